#pragma once

#include <filesystem>

namespace brenmoor::hardware {

// Runs a sensor-service client in a helper process with the sibling found in
// `sibling_folder`, kills the helper with SIGKILL and expects the sibling to
// end as well (bounded polling).
void ExpectSiblingEndsWithKilledOwner(const std::filesystem::path& sibling_folder);

}  // namespace brenmoor::hardware
