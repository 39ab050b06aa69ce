#include "Core/service-engine/flags/service_flags.h"

namespace Brenmoor {

std::atomic<bool> StopRequested{false};
std::atomic<bool> KeepRunning{true};

}  // namespace Brenmoor
