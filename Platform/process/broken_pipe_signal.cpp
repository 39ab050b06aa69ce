/*
 * Installs SIG_IGN for SIGPIPE through sigaction, with no flags and an empty signal mask.
 */
#include <signal.h>

#include "Platform/process/process.h"

namespace brenmoor::platform {

bool IgnoreBrokenPipeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGPIPE, &action, nullptr) == 0;
}

}  // namespace brenmoor::platform
