// The program's own open(2): every open of the test program, the service's
// code linked into it included, comes here and goes on to the kernel as it
// came, noted when a recorder lives. The C library's inline checking
// version of open would clash with a definition of the function itself.
#undef _FORTIFY_SOURCE
#include "tests/update/open_recorder.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <set>
#include <string>

namespace brenmoor::testing {
namespace {

std::atomic<bool> recording{false};

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::string>& OpenedNames() {
  static std::set<std::string> opened;
  return opened;
}

}  // namespace

OpenRecorder::OpenRecorder() {
  {
    std::lock_guard lock(Mutex());
    OpenedNames().clear();
  }
  recording.store(true);
}

OpenRecorder::~OpenRecorder() { recording.store(false); }

bool OpenRecorder::Opened(const std::filesystem::path& path) const {
  std::lock_guard lock(Mutex());
  return OpenedNames().count(path.string()) != 0;
}

}  // namespace brenmoor::testing

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
  }
  if (brenmoor::testing::recording.load() && (flags & O_PATH) == 0 && path != nullptr) {
    std::lock_guard lock(brenmoor::testing::Mutex());
    brenmoor::testing::OpenedNames().insert(path);
  }
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
