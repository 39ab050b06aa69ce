#pragma once

#include "Platform/runtime/fake_runtime.h"

// Transitional: the old name of the fake clock for callers that still hand
// it in as TelemetryServiceOptions::clock. New code hands a
// platform::FakeRuntime in as TelemetryServiceOptions::runtime.

namespace brenmoor::service {

using FakeServiceClock = platform::FakeRuntime;

}  // namespace brenmoor::service
