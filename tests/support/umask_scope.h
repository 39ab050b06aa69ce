#pragma once

#include <sys/stat.h>

namespace brenmoor::testing {

// Sets the process's umask for one scope and puts the old one back, also
// when an assertion leaves the scope early. The umask is per process: use
// it only where no other thread of the test creates files meanwhile.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

}  // namespace brenmoor::testing
