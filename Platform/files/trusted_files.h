#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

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

// WhyNotTrustedFolder for a folder judged again and again (the page, at
// every request that serves a file from it), at the cost of one stat for
// each folder of the chain: the chain a name resolved to is kept with each
// folder's identity (device and inode), and each call judges the current
// state (owner, mode) of those same folders. The chain is worked out again
// from the name when one of them is no longer the same folder (renamed,
// replaced by a link), and every time for a name that goes through a link,
// which may lead elsewhere tomorrow. Safe to call from many threads.
class TrustedFolderCheck {
 public:
  std::string WhyNot(const std::filesystem::path& folder);

  struct Step {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
  };

 private:
  std::mutex mutex_;
  std::filesystem::path folder_;  // the name `chain_` was worked out for
  std::vector<Step> chain_;       // from the folder up to "/"; empty: none kept
};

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
