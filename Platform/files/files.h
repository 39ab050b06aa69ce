#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "Platform/process/unique_fd.h"
#include "Platform/runtime/runtime.h"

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
// waiting at most `wait` (on `runtime`'s clock) while another process or
// thread holds it. The lock lasts until the returned descriptor is closed. A
// link in place of the lock file, or a lock file of another account, is
// refused; one of ours that others could open gets `mode` back. A wait that
// runs out fails with std::errc::timed_out and is told to the lock-wait
// reporter. On failure the descriptor is empty and `error` says why.
//
// Any account that can open a lock file can hold its lock (flock grants an
// exclusive lock on a descriptor opened only for reading), so a lock that
// guards the service belongs in a folder of PrivateLockFolder, with mode
// 0600, and every wait for it is bounded.
UniqueFd LockFileExclusively(const std::filesystem::path& lock_file, mode_t mode, std::chrono::milliseconds wait,
                             std::error_code& error, Runtime& runtime);
UniqueFd LockFileExclusively(const std::filesystem::path& lock_file, mode_t mode, std::chrono::milliseconds wait,
                             std::error_code& error);

// Makes `folder` (and any missing folder above it, with mode 0755) a folder
// that only this process's account can enter or write: mode 0700, owned by
// that account. A link in its place, or a folder another account owns, is
// refused.
std::error_code PrivateLockFolder(const std::filesystem::path& folder);

// Told when a wait for a lock runs out: the lock file and how long was
// waited. The service host points it at its log; until then, and after a
// reset with an empty reporter, it goes to standard error.
using LockWaitReporter = std::function<void(const std::filesystem::path& lock_file, std::chrono::milliseconds waited)>;
void SetLockWaitReporter(LockWaitReporter reporter);

}  // namespace brenmoor::platform
