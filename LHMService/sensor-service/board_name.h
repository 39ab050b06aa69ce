#pragma once

#include <filesystem>
#include <string>

namespace brenmoor::sensor_service {

// The main board as the firmware names it ("ASUSTeK COMPUTER INC. PRIME
// Z690-P"); "Unknown" when the firmware tables say nothing.
std::string ReadBoardName(const std::filesystem::path& root);

}  // namespace brenmoor::sensor_service
