#pragma once

#include <cstdint>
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

// The most entries a package may hold: files and folders, every entry of
// the archive counted (one name listed twice is two entries, each written
// in turn), and every folder an entry's name implies that the archive does
// not list counted once. A page or a program needs a few hundred at most,
// and every entry costs an inode and time to write, to back up and to
// remove again.
inline constexpr std::uint64_t kMaxArchiveEntries = 10000;

// How far an archive may expand. A small package can expand to gigabytes
// (a zip of zeros), and a root service that fills the disk stops everything
// else that writes there.
struct ExtractLimits {
  // The most entries the archive may hold.
  std::uint64_t max_entries = kMaxArchiveEntries;
  // The most bytes the entries may hold together, by their declared sizes and
  // by what is actually written alike.
  std::uint64_t max_expanded_bytes = 1024ull * 1024 * 1024;
  // Room that must stay free on the target's file system afterwards.
  std::uint64_t keep_free_bytes = 16ull * 1024 * 1024;
};

// Expands `archive` into `destination` (created when missing). Only regular
// files and folders are extracted: an entry that is a symbolic or hard link,
// a device, a fifo or a socket, or whose name would land outside
// `destination` (an absolute name, a ".." step) refuses the whole archive
// before anything is written, and `destination` is not even created; so does
// an archive with more entries than the limit, or whose declared sizes exceed
// the limit or the free space less the room kept free. A `destination` made
// here is 0700 while entries are written (nobody else can reach into it)
// and its missing parents 0755, whatever the umask. Every write is checked: a short or failed write (a full
// disk), or more bytes than declared or allowed, fails the archive, and
// everything written into `destination` is removed again (the folder too,
// when this call made it). What is extracted gets a fixed mode whatever the
// umask and the archive say: folders 0755, files 0755 when the archive marks
// them executable, else 0644.
ArchiveOutcome ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                              const ExtractLimits& limits = {});

// Packs the content of `folder` (regular files and folders, names relative
// to it) into a new zip file `archive`; anything else in it fails the packing.
ArchiveOutcome WriteZipArchive(const std::filesystem::path& folder, const std::filesystem::path& archive);

}  // namespace brenmoor::platform
