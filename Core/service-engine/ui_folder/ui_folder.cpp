#include "Core/service-engine/ui_folder/ui_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/files/trusted_files.h"
#include "Platform/paths/paths.h"

namespace Brenmoor {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAssetMarker = "/assets/";
// An asset reference ends at the attribute's closing quote, at a query
// string, or at a blank.
constexpr std::string_view kAssetNameEnd = "\"'? ";
constexpr int kMinimumAssetReferences = 2;

// Build-specific bundle names and the fixed names the served UI asks for.
struct AssetRule {
  std::string_view target;
  std::string_view prefix;
  std::string_view extension;
};
constexpr std::array<AssetRule, 3> kAssetRules{{
    {"index.js", "index-", ".js"},
    {"react-vendor.js", "react-vendor", ".js"},
    {"index.css", "index", ".css"},
}};

// Whether `path` exists as any kind of entry. A test that fails for another
// reason than "not there" (access denied, link loop, name too long) counts as
// absent: a folder we cannot examine is no folder we can serve, and the
// service must come up regardless.
bool IsPresent(const fs::path& path) {
  std::error_code ec;
  const bool present = fs::exists(path, ec);
  if (ec) {
    BRENMOOR_LOG(ServiceMain, Warn, "Cannot check UI path " + path.string() + ": " + ec.message());
    return false;
  }
  return present;
}

// The end of the file name from its last dot; empty without a dot.
std::string_view ExtensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool ReadWholeFile(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool ValidateUiDirectoryOrThrow(const fs::path& dir) {
  const fs::path index = dir / "index.html";
  if (!IsPresent(index)) return false;

  std::string text;
  if (!ReadWholeFile(index, text)) return false;

  const fs::path assets = dir / "assets";
  int references = 0;
  std::size_t pos = 0;
  while ((pos = text.find(kAssetMarker, pos)) != std::string::npos) {
    const std::size_t start = pos + kAssetMarker.size();
    std::size_t end = text.find_first_of(kAssetNameEnd, start);
    if (end == std::string::npos) end = text.size();
    pos = end;
    if (end == start) continue;

    // Joined as text so that a name with a leading slash stays inside the
    // assets folder instead of replacing the whole path.
    fs::path asset = assets;
    asset += "/";
    asset += text.substr(start, end - start);
    if (!IsPresent(asset)) return false;
    ++references;
  }
  return references >= kMinimumAssetReferences;
}

// What a browser page is made of, by extension; a build tool's own files
// (Makefile, *.cmake, *.make, progress marks, dependency lists) are none of it.
constexpr std::array<std::string_view, 22> kPageExtensions{{
    ".html", ".htm", ".css", ".js", ".mjs", ".map", ".json", ".webmanifest", ".txt", ".xml", ".png",
    ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".ico", ".woff", ".woff2", ".ttf", ".otf", ".avif",
}};
// Build-tool files that carry a page extension all the same.
constexpr std::array<std::string_view, 3> kBuildFileNames{{"CMakeCache.txt", "CMakeLists.txt", "install_manifest.txt"}};

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsPageFile(const fs::path& relative) {
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    if (name == "CMakeFiles" || name.starts_with('.')) return false;
  }
  const std::string name = relative.filename().string();
  for (const std::string_view build_file : kBuildFileNames) {
    if (name == build_file) return false;
  }
  const std::string extension = LowerAscii(ExtensionOf(name));
  for (const std::string_view page_extension : kPageExtensions) {
    if (extension == page_extension) return true;
  }
  return false;
}

// Copies one regular file without following a link at either end: the
// source is opened with O_NOFOLLOW and must be a regular file; the copy is
// written to a new file beside the destination and renamed onto it, which
// replaces a link there instead of writing through it.
void CopyRegularFileNoFollow(const fs::path& source, const fs::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) throw fs::filesystem_error("cannot open", source, std::error_code(errno, std::generic_category()));
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    throw fs::filesystem_error("not a regular file", source, std::make_error_code(std::errc::invalid_argument));
  }
  const fs::path temporary = destination.string() + ".part";
  ::unlink(temporary.c_str());
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const std::error_code error(errno, std::generic_category());
    ::close(in);
    throw fs::filesystem_error("cannot create", temporary, error);
  }
  // Served to every account, changed by the service alone, whatever the umask.
  bool ok = ::fchmod(out, 0644) == 0;
  char buffer[65536];
  while (ok) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t n = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += n;
    }
    if (!ok) break;
  }
  const std::error_code error(errno, std::generic_category());
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    ::unlink(temporary.c_str());
    throw fs::filesystem_error("cannot copy", source, temporary, error);
  }
  fs::rename(temporary, destination);
}

// Creates `relative` below `root` folder by folder; a link met on the way is
// replaced by a real folder, so that nothing is written through it.
void CreateFoldersNoFollow(const fs::path& root, const fs::path& relative) {
  fs::path folder = root;
  for (const fs::path& part : relative) {
    folder /= part;
    const fs::file_status status = fs::symlink_status(folder);
    if (fs::is_directory(status)) continue;
    if (fs::is_symlink(status)) fs::remove(folder);
    if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0755) != 0) {
      throw fs::filesystem_error("cannot create", folder, std::error_code(errno, std::generic_category()));
    }
  }
}

// Takes out of the data folder's copy what an earlier, indiscriminate copy
// left there: a build folder's Makefile and CMake files must not be served.
void RemoveForeignFiles(const fs::path& ui_dir) {
  try {
    std::vector<fs::path> foreign;
    for (fs::recursive_directory_iterator it(ui_dir), end; it != end; ++it) {
      const fs::path relative = it->path().lexically_relative(ui_dir);
      const fs::file_status status = it->symlink_status();
      // A link is no part of a copied page (the copy makes none), and only
      // CMake's own folder goes.
      if (fs::is_directory(status)) {
        if (relative.filename() == "CMakeFiles") {
          foreign.push_back(it->path());
          it.disable_recursion_pending();
        }
        continue;
      }
      if (!fs::is_regular_file(status) || !IsPageFile(relative)) foreign.push_back(it->path());
    }
    for (const fs::path& path : foreign) fs::remove_all(path);
    if (!foreign.empty()) {
      BRENMOOR_LOG(ServiceMain, Info,
                   "Removed " + std::to_string(foreign.size()) + " files that are not part of the UI from " +
                       ui_dir.string());
    }
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceMain, Error, std::string("Failed to clean the UI copy: ") + e.what());
  }
}

std::vector<std::string> BuildUiCandidates(const std::string& exe_dir, const fs::path& data_ui) {
  return {
      exe_dir + "/../../../Frontend/react-ui/dist",
      exe_dir + "/dist",
      exe_dir + "/../ui",
      exe_dir + "/output/ui",
      exe_dir + "/ui",
      data_ui.string(),
  };
}

UiFolderSelection SelectUiFolderOrThrow(const std::string& exe_dir, const fs::path& data_folder) {
  const fs::path data_ui = EnsureProgramDataUi(exe_dir, data_folder);
  const std::vector<std::string> candidates = BuildUiCandidates(exe_dir, data_ui);

  for (const std::string& candidate : candidates) {
    try {
      if (IsPresent(candidate) && IsTrustedUiSource(candidate) && ValidateUiDirectory(candidate)) {
        BRENMOOR_LOG(ServiceMain, Info, "[HTTP] Serving UI from: " + candidate);
        return {candidate, true};
      }
    } catch (...) {
      // One bad candidate must not hide the ones after it.
    }
  }

  const fs::path last_source = fs::path(exe_dir) / ".." / "ui";
  if (IsPresent(last_source / "index.html") && IsTrustedUiSource(last_source)) {
    CopyUiTree(last_source, data_ui);
    NormalizeUiAssets(data_ui);
    if (ValidateUiDirectory(data_ui)) return {data_ui.string(), true};
  }

  BRENMOOR_LOG(ServiceMain, Error, "Warning: Could not find UI dist folder. UI will not be available.");
  BRENMOOR_LOG(ServiceMain, Error, "Searched in:");
  for (const std::string& candidate : candidates) {
    BRENMOOR_LOG(ServiceMain, Error, candidate);
  }
  try {
    NormalizeUiAssets(data_ui);
  } catch (...) {
  }
  return {data_ui.string(), false};
}

}  // namespace

bool IsTrustedUiSource(const fs::path& folder) {
  const std::string why = brenmoor::platform::WhyNotTrustedFolder(folder);
  if (why.empty()) return true;
  std::error_code ec;
  if (fs::exists(folder, ec)) BRENMOOR_LOG(ServiceMain, Warn, "Not using UI folder " + folder.string() + ": " + why);
  return false;
}

bool ValidateUiDirectory(const fs::path& dir) {
  try {
    return ValidateUiDirectoryOrThrow(dir);
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceMain, Warn, "Cannot check UI folder " + dir.string() + ": " + e.what());
    return false;
  }
}

void CopyUiTree(const fs::path& source, const fs::path& target) {
  try {
    if (fs::is_symlink(fs::symlink_status(target))) {
      BRENMOOR_LOG(ServiceMain, Error, "Failed to copy UI files: " + target.string() + " is a link");
      return;
    }
    if (const std::error_code error = brenmoor::platform::CreateMissingFoldersWithMode(target, 0755)) {
      throw fs::filesystem_error("cannot create", target, error);
    }
    const fs::path root = fs::weakly_canonical(source);
    // No link is followed: a linked file could hand the content of any file
    // on the machine to the page, and a linked folder anything below it.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
      const fs::file_status status = it->symlink_status();
      if (fs::is_directory(status)) continue;
      const fs::path relative = it->path().lexically_relative(root);
      // A source may be a build folder too; only the page is served.
      if (!IsPageFile(relative)) continue;
      if (!fs::is_regular_file(status)) {
        BRENMOOR_LOG(ServiceMain, Warn, "Not copying UI entry " + it->path().string() + ": not a regular file");
        continue;
      }
      CreateFoldersNoFollow(target, relative.parent_path());
      CopyRegularFileNoFollow(it->path(), target / relative);
    }
    BRENMOOR_LOG(ServiceMain, Info, "Copied UI files from " + source.string() + " to " + target.string());
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceMain, Error, std::string("Failed to copy UI files: ") + e.what());
  }
}

void NormalizeUiAssets(const fs::path& ui_dir) {
  try {
    const fs::path assets = ui_dir / "assets";
    if (!fs::exists(assets)) return;

    for (const AssetRule& rule : kAssetRules) {
      const fs::path target = assets / rule.target;
      // A link of that name counts as present too: nothing is written through it.
      if (fs::exists(fs::symlink_status(target))) continue;

      fs::path chosen;
      std::uintmax_t chosen_size = 0;  // an empty bundle is never chosen
      for (const fs::directory_entry& entry : fs::directory_iterator(assets)) {
        std::error_code ec;
        if (!entry.is_regular_file(ec) || ec || entry.is_symlink(ec)) continue;
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(rule.prefix) || ExtensionOf(name) != rule.extension) continue;
        const std::uintmax_t size = fs::file_size(entry.path(), ec);
        if (ec) continue;
        if (size > chosen_size) {
          chosen_size = size;
          chosen = entry.path();
        }
      }
      if (chosen.empty()) continue;

      CopyRegularFileNoFollow(chosen, target);
      BRENMOOR_LOG(ServiceMain, Info,
                   "Normalized UI asset: " + chosen.filename().string() + " -> " + std::string(rule.target));
    }
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceMain, Error, std::string("UI asset normalization failed: ") + e.what());
  }
}

fs::path EnsureProgramDataUi(const std::string& exe_dir, const fs::path& data_folder) {
  const fs::path target = data_folder / "ui";
  if (ValidateUiDirectory(target)) {
    RemoveForeignFiles(target);
    return target;
  }

  const fs::path exe(exe_dir);
  for (const fs::path& source : {exe / "ui", exe / ".." / "ui", exe / "dist"}) {
    if (IsPresent(source / "index.html") && IsTrustedUiSource(source)) {
      CopyUiTree(source, target);
      break;
    }
  }
  NormalizeUiAssets(target);
  return target;
}

fs::path EnsureProgramDataUi(const std::string& exe_dir) {
  return EnsureProgramDataUi(exe_dir, brenmoor::platform::DataFolder());
}

UiFolderSelection SelectUiFolder(const std::string& exe_dir, const fs::path& data_folder) {
  try {
    return SelectUiFolderOrThrow(exe_dir, data_folder);
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceMain, Error, std::string("UI folder selection failed: ") + e.what());
  } catch (...) {
    BRENMOOR_LOG(ServiceMain, Error, "UI folder selection failed");
  }
  // Without a folder the web server still comes up, with the data folder's
  // copy, so that the API answers.
  return {(data_folder / "ui").string(), false};
}

UiFolderSelection SelectUiFolder() {
  return SelectUiFolder(brenmoor::platform::ExecutableFolder().string(), brenmoor::platform::DataFolder());
}

}  // namespace Brenmoor
