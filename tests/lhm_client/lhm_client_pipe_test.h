#pragma once

#include <filesystem>

#include "LHMService/integration/lhm_service_loader.h"

namespace brenmoor::hardware {

// Starts `program` as an instance left from an earlier run, serving the pipe,
// then starts `client` and expects the stale instance to have ended because it
// was asked to (exit code 0) and the client to run a sibling of its own.
void ExpectStaleInstanceStoppedFirst(const std::filesystem::path& program, LHMServiceWrapper& client);

// Runs a sensor-service client in a helper process with the sibling found in
// `sibling_folder`, kills the helper with SIGKILL and expects the sibling to
// end as well (bounded polling).
void ExpectSiblingEndsWithKilledOwner(const std::filesystem::path& sibling_folder);

}  // namespace brenmoor::hardware
