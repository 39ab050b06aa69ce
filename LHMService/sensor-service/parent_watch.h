#pragma once

#include <sys/types.h>

#include "Platform/process/unique_fd.h"

namespace brenmoor::sensor_service {

// Watches the process that started the sensor service, given by its pid on
// the command line, so that the sensor service ends with it. A pidfd keeps
// naming that one process even after its pid is reused; getppid() and
// PR_SET_PDEATHSIG would follow the spawning thread or the reparenting
// instead of the service.
class ParentWatch {
 public:
  explicit ParentWatch(pid_t parent);

  // True once the watched process has ended; never waits.
  bool Gone();
  // The pidfd, readable once the process has ended; -1 when the kernel
  // gave none (then only Gone tells).
  int ReadableFd() const { return pidfd_.get(); }

 private:
  pid_t parent_;
  platform::UniqueFd pidfd_;
  bool gone_ = false;
};

}  // namespace brenmoor::sensor_service
