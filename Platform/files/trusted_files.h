#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

// What the service may load or run, and how it makes the folders it writes.
// The service runs as root: a library or program that another account could
// replace, or a folder whose mode follows whatever umask the service was
// started with, would hand that account the service's rights.

namespace brenmoor::platform {

// Empty when `path` is fit to be loaded or run by this process; otherwise why
// not. The path must be absolute and name a regular file (after its links).
// That file and every folder above it must belong to root or to this
// process's own user, and none may be writable by group or others, except a
// folder with the sticky bit (such as /tmp), where no other account can
// replace what is inside.
std::string WhyNotTrustedToRun(const std::filesystem::path& path);

// The same rule for a file the service reads and acts on (an update feed's
// manifest): empty when `path` (after its links) is a regular file that,
// like every folder above it, belongs to root or this process's user and is
// writable by nobody else (a sticky folder above it counts); otherwise why not.
std::string WhyNotTrustedFile(const std::filesystem::path& path);

// The same rule for a folder whose files the service reads and hands on (the
// page it serves): empty when `folder` (after its links) is a folder that,
// like every folder above it, belongs to root or this process's user and is
// writable by nobody else (a sticky folder above it counts); otherwise why
// not.
std::string WhyNotTrustedFolder(const std::filesystem::path& folder);

// Creates `folder` and any missing folder above it with exactly `mode`
// whatever the umask, and gives an existing `folder` that mode too (only the
// last one; the folders above that already existed keep theirs). A link in
// place of `folder` is refused.
std::error_code CreateFolderWithMode(const std::filesystem::path& folder, mode_t mode);

// Creates `folder` and any missing folder above it, each with exactly `mode`
// whatever the umask; folders that already exist keep their mode (a run
// folder given by the environment may be a shared one). A link in place of
// `folder` is refused.
std::error_code CreateMissingFoldersWithMode(const std::filesystem::path& folder, mode_t mode);

}  // namespace brenmoor::platform
