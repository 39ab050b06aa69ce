/*
 * Picks the UI file that answers a request path, names content types and reads file bytes. Resolve
 * tries the literal path, then fixed aliases, then a similarly named asset or, for a path without
 * a dot, the index page. Whatever it returns has passed Servable, which refuses missing entries,
 * folders and files outside the UI folder. Each lookup asks the disk anew, so nothing is cached
 * between calls.
 */
#include "Bridge/browser/http-server/static_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

namespace brenmoor::service {
namespace fs = std::filesystem;

namespace {

bool EntryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Splits a file name at its last '.': ("index-1a2b", ".js").
std::pair<std::string, std::string> StemAndExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string MimeTypeForPath(const std::string& path) {
  static const std::unordered_map<std::string, std::string> kTypes = {
      {"html", "text/html"},        {"htm", "text/html"},       {"css", "text/css"},
      {"js", "application/javascript"}, {"json", "application/json"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"webp", "image/webp"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},    {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
  };
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string extension = path.substr(dot + 1);
  // Plain ASCII arithmetic does not depend on the locale, and unlike std::tolower it is defined
  // for negative char values.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  const auto found = kTypes.find(extension);
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

// Binary mode keeps line endings as stored. An empty file and one that cannot be opened give the
// same result.
std::string ReadFileContents(const std::string& file_path) {
  std::ifstream in(file_path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool StaticFiles::Contains(const fs::path& file) const {
  std::error_code ec;
  const fs::path root = fs::canonical(ui_root_, ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(file, ec);
  if (ec) return false;
  // Compares whole path components, not characters: with root "/ui", "/ui/a.js" uses up the root
  // and is inside, while "/ui-old/a.js" differs at "ui-old".
  const auto [root_end, target_at] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return root_end == root.end();
}

std::optional<fs::path> StaticFiles::Servable(const fs::path& file) const {
  if (!EntryExists(file) || IsFolder(file) || !Contains(file)) return std::nullopt;
  return file;
}

std::optional<fs::path> StaticFiles::Resolve(const std::string& request_path) const {
  const std::string path = request_path.empty() || request_path == "/" ? "/index.html" : request_path;
  // The empty path was replaced above, so front() has a character to read.
  if (path.front() != '/' || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }

  // Joined as strings, because the path starts with '/' and operator/ would discard the UI folder.
  const fs::path direct = ui_root_ + path;
  if (EntryExists(direct)) {
    // No fall-back for a folder or for a file outside the UI folder.
    return Servable(direct);
  }

  if (path == "/index.js" || path == "/index.css" || path == "/react-vendor.js") {
    if (auto file = Servable(ui_root_ + "/assets" + path)) return file;
  }
  if (path == "/brenmoor-icon.png") {
    if (auto file = Servable(ui_root_ + "/favicon.ico")) return file;
  }
  if (path == "/brenmoor-logo.png") {
    if (auto file = Servable(ui_root_ + "/Brenmoor.png")) return file;
  }

  const bool has_dot = path.find('.') != std::string::npos;
  const bool in_assets = path.find("/assets/") != std::string::npos;
  // Must come before the dot test, which would refuse "/assets/index-1a2b.js".
  if (in_assets) return FindSubstituteAsset(path);
  if (has_dot) return std::nullopt;
  return Servable(ui_root_ + "/index.html");
}

std::optional<fs::path> StaticFiles::FindSubstituteAsset(const std::string& path) const {
  const std::string name = path.substr(path.rfind('/') + 1);
  const auto [stem, extension] = StemAndExtension(name);
  const std::size_t dash = stem.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  // The dash stays in the prefix: "index-1a2b" gives "index-", which does not match
  // "indexer-3c.js".
  const std::string wanted = stem.substr(0, dash) + "-";

  std::error_code ec;
  fs::directory_iterator entries(ui_root_ + "/assets", ec);
  if (ec) return std::nullopt;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code type_ec;
    // A separate error code, so an entry whose type cannot be read is skipped without ending the
    // search.
    if (!entries->is_regular_file(type_ec)) continue;
    const std::string candidate = entries->path().filename().string();
    if (candidate.rfind(wanted, 0) != 0 || StemAndExtension(candidate).second != extension) continue;
    return Servable(entries->path());
  }
  return std::nullopt;
}

}  // namespace brenmoor::service
