#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>

#include "Platform/files/files.h"
#include "Platform/files/trusted_files.h"

namespace brenmoor::platform {
namespace {

// How often a waiting lock looks again. flock has no wait with a time limit,
// so a bounded wait tries without blocking and sleeps in between.
constexpr std::chrono::milliseconds kRetryEvery{10};

std::mutex reporter_mutex;
LockWaitReporter& Reporter() {
  static LockWaitReporter reporter;
  return reporter;
}

void ReportExpiredWait(const std::filesystem::path& lock_file, std::chrono::milliseconds waited) {
  LockWaitReporter reporter;
  {
    std::lock_guard lock(reporter_mutex);
    reporter = Reporter();
  }
  if (reporter) {
    reporter(lock_file, waited);
  } else {
    std::cerr << "The lock " << lock_file.string() << " was still held by another process after "
              << waited.count() << " ms; gave up waiting for it\n";
  }
}

std::error_code Errno() { return {errno, std::generic_category()}; }

}  // namespace

void SetLockWaitReporter(LockWaitReporter reporter) {
  std::lock_guard lock(reporter_mutex);
  Reporter() = std::move(reporter);
}

std::error_code PrivateLockFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (std::error_code error = CreateMissingFoldersWithMode(folder.parent_path(), 0755)) return error;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return Errno();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Errno();
  }
  // Looked at through a descriptor opened without following a link: the
  // owner and mode checked are those of the folder that is then used.
  const UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!descriptor) return errno == ELOOP ? std::make_error_code(std::errc::not_a_directory) : Errno();
  if (::fstat(descriptor.get(), &info) != 0) return Errno();
  // Root could give another account's folder any mode, but its owner could
  // change it back and put files of its own inside.
  if (info.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
  if ((info.st_mode & 07777) != 0700 && ::fchmod(descriptor.get(), 0700) != 0) return Errno();
  return {};
}

UniqueFd LockFileExclusively(const std::filesystem::path& lock_file, mode_t mode, std::chrono::milliseconds wait,
                             std::error_code& error) {
  return LockFileExclusively(lock_file, mode, wait, error, *SystemRuntime());
}

UniqueFd LockFileExclusively(const std::filesystem::path& lock_file, mode_t mode, std::chrono::milliseconds wait,
                             std::error_code& error, Runtime& runtime) {
  error.clear();
  UniqueFd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!lock) {
    error = Errno();
    return lock;
  }
  struct stat info {};
  if (::fstat(lock.get(), &info) != 0) {
    error = Errno();
    return UniqueFd();
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    error = std::make_error_code(std::errc::permission_denied);
    return UniqueFd();
  }
  // A file left with a wider mode (or made under another umask) is narrowed.
  if ((info.st_mode & 07777) != (mode & 07777) && ::fchmod(lock.get(), mode & 07777) != 0) {
    error = Errno();
    return UniqueFd();
  }

  const SteadyTime deadline = runtime.SteadyNow() + std::max(wait, std::chrono::milliseconds(0));
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = Errno();
      return UniqueFd();
    }
    const SteadyTime now = runtime.SteadyNow();
    if (now >= deadline) break;
    runtime.Sleep(std::min<std::chrono::nanoseconds>(kRetryEvery, deadline - now));
  }
  error = std::make_error_code(std::errc::timed_out);
  ReportExpiredWait(lock_file, wait);
  return UniqueFd();
}

}  // namespace brenmoor::platform
