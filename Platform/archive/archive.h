#pragma once

#include <filesystem>
#include <string>

// Package archives of the self-updater: zip (and the other formats libarchive
// reads) expanded into a folder, and a folder packed as a zip for a feed.

namespace brenmoor::platform {

struct ArchiveOutcome {
  bool ok = false;
  // An entry was refused as leaving the folder: the archive is hostile, not
  // merely unreadable, and no other tool should try it.
  bool refused = false;
  std::string detail;  // what failed, for the caller's log
};

// Expands `archive` into `destination` (created when missing). Only regular
// files and folders are extracted: an entry that is a symbolic or hard link,
// a device, a fifo or a socket, or whose name would land outside
// `destination` (an absolute name, a ".." step) refuses the whole archive
// before anything is written, and `destination` is not even created. A
// failure while writing leaves what was written inside `destination`, which
// the caller discards.
ArchiveOutcome ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Packs the content of `folder` (regular files and folders, names relative
// to it) into a new zip file `archive`; anything else in it fails the packing.
ArchiveOutcome WriteZipArchive(const std::filesystem::path& folder, const std::filesystem::path& archive);

}  // namespace brenmoor::platform
