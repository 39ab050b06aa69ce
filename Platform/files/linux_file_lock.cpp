#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "Platform/files/files.h"

namespace brenmoor::platform {

UniqueFd LockFileExclusively(const std::filesystem::path& lock_file, mode_t mode, std::error_code& error) {
  error.clear();
  UniqueFd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!lock) {
    error.assign(errno, std::generic_category());
    return lock;
  }
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    error.assign(errno, std::generic_category());
    lock.Reset();
  }
  return lock;
}

}  // namespace brenmoor::platform
