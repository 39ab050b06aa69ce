// dpkg records, for each installed package, the MD5 sum of every file it
// installed ("info/<package>[:<arch>].md5sums", lines "<sum>  <path without
// the leading slash>") and the package's stanza in "status".
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/executable_trust/executable_trust.h"

namespace brenmoor::platform {
namespace fs = std::filesystem;
namespace {

bool IsMergedFolder(std::string_view name) {
  return name == "bin" || name == "sbin" || name == "lib" || name == "lib32" || name == "lib64" || name == "libx32";
}

// The names under which a package may record `file`, without the leading
// slash: on a system whose /bin, /sbin and /lib* link into /usr, packages
// still record many files as bin/x while the kernel reports /usr/bin/x.
std::set<std::string> RecordedNames(const fs::path& file) {
  std::set<std::string> names;
  const fs::path normal = file.lexically_normal();
  if (!normal.is_absolute()) return names;
  const std::string text = normal.string().substr(1);
  names.insert(text);
  auto it = normal.begin();
  if (++it == normal.end()) return names;
  const std::string first = it->string();
  if (first == "usr") {
    if (++it != normal.end() && IsMergedFolder(it->string())) names.insert(text.substr(4));
  } else if (IsMergedFolder(first)) {
    names.insert("usr/" + text);
  }
  return names;
}

struct Record {
  std::string package;
  std::string sum;
};

std::optional<Record> FindRecord(const fs::path& database, const std::set<std::string>& names,
                                 const StopSignal& stop) {
  std::error_code error;
  for (fs::directory_iterator it(database / "info", error), end; !error && it != end; it.increment(error)) {
    // Thousands of lists: a stop ends the search between two of them.
    if (stop.Requested()) return std::nullopt;
    const fs::path& sums = it->path();
    if (sums.extension() != ".md5sums") continue;
    std::ifstream in(sums);
    std::string line;
    while (std::getline(in, line)) {
      // "<32 hex digits>  <path>"
      if (line.size() < 35 || line[32] != ' ' || line[33] != ' ') continue;
      if (!names.contains(line.substr(34))) continue;
      std::string stem = sums.stem().string();
      stem = stem.substr(0, stem.find(':'));
      return Record{stem, line.substr(0, 32)};
    }
  }
  return std::nullopt;
}

std::string MaintainerOf(const fs::path& database, const std::string& package) {
  std::ifstream in(database / "status");
  std::string line;
  bool in_package = false;
  while (std::getline(in, line)) {
    if (line.empty()) {
      in_package = false;
    } else if (line.starts_with("Package: ")) {
      in_package = line.substr(9) == package;
    } else if (in_package && line.starts_with("Maintainer: ")) {
      return line.substr(12);
    }
  }
  return {};
}

// Whether the file at `path`, each folder on the way and the file itself
// opened without following a link, is the file open as `descriptor`.
bool IsFileAt(int descriptor, const fs::path& path) {
  struct stat held {};
  if (!path.is_absolute() || ::fstat(descriptor, &held) != 0) return false;
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto part = path.begin();
  ++part;  // the root
  for (auto next = part; part != path.end(); part = next) {
    ++next;
    const std::string name = part->string();
    if (name.empty() || name == "." || name == "..") return false;
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (next == path.end() ? 0 : O_DIRECTORY);
    at = UniqueFd(::openat(at.get(), name.c_str(), flags));
    if (!at) return false;
  }
  struct stat found {};
  return ::fstat(at.get(), &found) == 0 && S_ISREG(found.st_mode) && found.st_dev == held.st_dev &&
         found.st_ino == held.st_ino;
}

}  // namespace

PackageTrust::PackageTrust(fs::path database) : database_(std::move(database)) {}

std::optional<PackageOwnership> PackageTrust::FindOwner(const fs::path& file) const {
  const std::optional<OpenedFile> opened = OpenRegularFile(file);
  if (!opened) return std::nullopt;
  return FindOwnerOfOpened(*opened);
}

std::optional<PackageOwnership> PackageTrust::FindOwnerOfOpened(const OpenedFile& opened,
                                                                const StopSignal& stop) const {
  try {
    auto record = FindRecord(database_, RecordedNames(opened.resolved), stop);
    if (!record || !IsFileAt(opened.descriptor.get(), opened.resolved)) return std::nullopt;
    PackageOwnership owner;
    owner.package = record->package;
    owner.maintainer = MaintainerOf(database_, record->package);
    auto sum = Md5OfDescriptor(opened.descriptor.get(), stop);
    owner.intact = sum && *sum == record->sum;
    return owner;
  } catch (const std::exception&) {
    // An unreadable package database vouches for nothing.
    return std::nullopt;
  }
}

}  // namespace brenmoor::platform
