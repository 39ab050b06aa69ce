// The version of the installed package that owns a file, from the dpkg
// database: "info/<package>[:<arch>].list" names each package's files and
// "status" holds the versions of the installed packages.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/file_version/file_version.h"

namespace brenmoor::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxNumber = 0xFFFF;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsMergedFolder(std::string_view name) {
  return name == "bin" || name == "sbin" || name == "lib" || name == "lib32" || name == "lib64" || name == "libx32";
}

// The spellings under which a package may list `file`: as given, resolved,
// and, on a system whose /bin, /sbin and /lib* are links into /usr, with and
// without that "/usr" prefix (packages still list many files as /bin/x).
std::set<std::string> ListedNames(const fs::path& file) {
  std::error_code ec;
  std::vector<fs::path> forms;
  const fs::path absolute = fs::absolute(file, ec);
  if (!ec) forms.push_back(absolute.lexically_normal());
  const fs::path resolved = fs::canonical(file, ec);
  if (!ec) forms.push_back(resolved);

  std::set<std::string> names;
  for (const fs::path& form : forms) {
    const std::string text = form.string();
    names.insert(text);
    auto it = form.begin();
    if (it == form.end() || ++it == form.end()) continue;  // past the root
    const std::string first = it->string();
    if (first == "usr") {
      if (++it != form.end() && IsMergedFolder(it->string())) names.insert(text.substr(4));
    } else if (IsMergedFolder(first)) {
      names.insert("/usr" + text);
    }
  }
  return names;
}

bool ListsAny(const std::string& list, const std::set<std::string>& names) {
  for (const std::string& name : names) {
    std::size_t at = 0;
    while ((at = list.find(name, at)) != std::string::npos) {
      const bool starts_line = at == 0 || list[at - 1] == '\n';
      const std::size_t end = at + name.size();
      const bool ends_line = end == list.size() || list[end] == '\n';
      if (starts_line && ends_line) return true;
      at = end;
    }
  }
  return false;
}

struct Owner {
  std::string package;
  std::string architecture;  // empty when the list file names none
};

std::optional<Owner> FindOwner(const fs::path& database, const std::set<std::string>& names) {
  std::error_code ec;
  for (fs::directory_iterator it(database / "info", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& list = it->path();
    if (list.extension() != ".list") continue;
    if (!ListsAny(ReadWhole(list), names)) continue;
    const std::string stem = list.stem().string();
    const std::size_t colon = stem.find(':');
    if (colon == std::string::npos) return Owner{stem, {}};
    return Owner{stem.substr(0, colon), stem.substr(colon + 1)};
  }
  return std::nullopt;
}

// The "Version" of the installed package's stanza in the status file.
std::optional<std::string> InstalledVersion(const fs::path& database, const Owner& owner) {
  std::ifstream in(database / "status");
  if (!in) return std::nullopt;
  std::string package;
  std::string architecture;
  std::string status;
  std::string version;
  const auto matches = [&] {
    return package == owner.package &&
           (owner.architecture.empty() || architecture == owner.architecture || architecture == "all") &&
           status.ends_with(" installed") && !version.empty();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (matches()) return version;
      package.clear();
      architecture.clear();
      status.clear();
      version.clear();
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || line[0] == ' ' || line[0] == '\t') continue;
    const std::string field = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    const std::size_t begin = value.find_first_not_of(" \t");
    value = begin == std::string::npos ? std::string() : value.substr(begin);
    if (field == "Package") package = value;
    else if (field == "Architecture") architecture = value;
    else if (field == "Status") status = value;
    else if (field == "Version") version = value;
  }
  if (matches()) return version;
  return std::nullopt;
}

// "1:2.36.1-9+deb12u4" gives 2.36.1.0: the epoch and the packaging revision
// say nothing about the program itself.
FileVersion FromPackageVersion(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      text.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
    text.remove_prefix(colon + 1);
  }
  const std::size_t dash = text.rfind('-');
  if (dash != std::string_view::npos) text = text.substr(0, dash);

  std::uint16_t numbers[4] = {};
  for (int index = 0; index < 4 && !text.empty(); ++index) {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
      value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text[digits] - '0'), kMaxNumber);
      ++digits;
    }
    if (digits == 0) break;
    numbers[index] = static_cast<std::uint16_t>(value);
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

}  // namespace

std::optional<FileVersion> FileVersionReader::ReadPackageVersion(const fs::path& file) const {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const std::optional<Owner> owner = FindOwner(package_database_, ListedNames(file));
    if (!owner) return std::nullopt;
    const std::optional<std::string> version = InstalledVersion(package_database_, *owner);
    if (!version) return std::nullopt;
    return FromPackageVersion(*version);
  } catch (const std::exception&) {
    // An unreadable package database: the file has no known version.
    return std::nullopt;
  }
}

}  // namespace brenmoor::platform
