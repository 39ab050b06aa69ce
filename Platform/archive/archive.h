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

// Expands `archive` into `destination` (created when missing). An entry that
// would land outside `destination` (an absolute name, a ".." step, a link
// whose target leaves the folder, a hard link to a name outside it, a path
// through a link) fails the whole extraction: whatever it wrote stays inside
// `destination`, which the caller discards.
ArchiveOutcome ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Packs the content of `folder` (files, folders and links, names relative to
// it) into a new zip file `archive`.
ArchiveOutcome WriteZipArchive(const std::filesystem::path& folder, const std::filesystem::path& archive);

}  // namespace brenmoor::platform
