#include "LHMService/sensor-service/parent_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace brenmoor::sensor_service {

ParentWatch::ParentWatch(pid_t parent) : parent_(parent) {
  const long fd = ::syscall(SYS_pidfd_open, parent, 0);
  if (fd >= 0) {
    pidfd_.Reset(static_cast<int>(fd));
  } else if (errno == ESRCH) {
    gone_ = true;
  }
  // Other failures (a kernel before 5.3, a filter that forbids the call)
  // leave the pid test of Gone() as the only watch.
}

bool ParentWatch::Gone() {
  if (gone_) return true;
  if (pidfd_) {
    pollfd entry{pidfd_.get(), POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) gone_ = true;
  } else if (::kill(parent_, 0) != 0 && errno == ESRCH) {
    gone_ = true;
  }
  return gone_;
}

}  // namespace brenmoor::sensor_service
