#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/process/unique_fd.h"

// A local update feed, held open. The service installs, as root, what the
// feed's manifest names: the folder is looked up once, what was opened is
// what is checked, and the manifest and the packages are read through it,
// so that no one can swap the folder (a link, a rename) between the check
// and the reads.

namespace Brenmoor {

// The walk by which the feed folder is found, for any path the service acts
// on as root: `path` (made absolute against the working folder) is looked
// up from "/" one name at a time, each link followed only when the folder
// that holds it belongs to root or the service's user and nobody else can
// write it (a sticky folder counts as writable: its other users may replace
// their own links), with no more links than the kernel follows. What is
// reached, and every folder above it, must belong to root or the service's
// user and be writable by nobody else (a sticky folder above it counts). For
// PathEnd::Folder it is a folder that may not be open to others even when
// sticky; for PathEnd::File, a regular file. Empty, with `reached` the very
// file or folder that was judged (O_PATH) and `resolved` its name with the
// links followed; otherwise why not.
enum class PathEnd { Folder, File };
std::string WalkTrustedPath(const std::filesystem::path& path, PathEnd end, brenmoor::platform::UniqueFd& reached,
                            std::filesystem::path& resolved);

class LocalFeed {
 public:
  // Opens `folder` as WalkTrustedPath finds a folder. Null, with `why`, when
  // the folder may not be used.
  static std::shared_ptr<const LocalFeed> Open(const std::filesystem::path& folder, std::string& why);

  // The folder as it was resolved (links followed), for messages.
  const std::filesystem::path& path() const { return path_; }

  enum class Opened { Ok, Missing, Refused };
  // Opens `relative` below the feed for reading, one name at a time without
  // following a link: no ".." and no absolute name, every folder on the way
  // held to the folder rule, and the file itself a regular file of root or
  // the service's user that nobody else can write. Only such a file is
  // opened for reading (no device or fifo is ever opened). `why` says why
  // when the answer is not Ok.
  Opened OpenFile(const std::filesystem::path& relative, brenmoor::platform::UniqueFd& file, std::string& why) const;

  // The whole content of the file `name` of the feed, opened as OpenFile
  // does; a file larger than `max_bytes` is refused.
  Opened ReadFile(const std::filesystem::path& name, std::uint64_t max_bytes, std::string& content,
                  std::string& why) const;

 private:
  LocalFeed(brenmoor::platform::UniqueFd folder, std::filesystem::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}

  brenmoor::platform::UniqueFd folder_;  // O_PATH
  std::filesystem::path path_;
};

}  // namespace Brenmoor
