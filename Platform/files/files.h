#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "Platform/process/unique_fd.h"

// The two ways the service writes a file that others read or write too: a
// whole replacement that readers see entirely or not at all, and an
// exclusive lock between processes and threads.

namespace brenmoor::platform {

struct AtomicWriteOptions {
  // Permissions of the file, whatever the umask.
  mode_t mode = 0644;
  // A link at `path` stays a link and its target gets the new content (a
  // user's file linked into our folder); otherwise the link is replaced by
  // a plain file. A dangling link names the file it would create.
  bool follow_links = false;
  // A replaced file keeps the permissions it had instead, less write access
  // for group and others.
  bool keep_existing_mode = true;
};

// Replaces the file at `path` with `content` so that a reader sees either the
// old file or the new one whole, never a mix, and the new content is on disk
// (through a crash or power cut) once this returns: a temporary file in the
// same folder, every write checked, flushed, then renamed over the old one.
// On an error the old file stays as it was. The folder must exist.
std::error_code WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                                    const AtomicWriteOptions& options = {});

// Takes an exclusive lock on `lock_file`, created with `mode` when missing,
// waiting for as long as another process or thread holds it. The lock lasts
// until the returned descriptor is closed. A link in place of the lock file
// is refused. On failure the descriptor is empty and `error` says why.
UniqueFd LockFileExclusively(const std::filesystem::path& lock_file, mode_t mode, std::error_code& error);

}  // namespace brenmoor::platform
