#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small helpers for reading kernel files below a root folder ("/" on a
// machine, a fixture tree in tests). Every reader reports an unreadable file
// as empty: a missing or failing sensor is left out, never an error.

namespace brenmoor::sensor_service {

// `absolute` ("/sys/class/hwmon") below `root`.
std::filesystem::path UnderRoot(const std::filesystem::path& root, std::string_view absolute);

// The first line of a small kernel file, with blanks at both ends removed and
// control characters turned into blanks. Empty when it cannot be read.
std::optional<std::string> ReadLine(const std::filesystem::path& file);

// A file holding one whole decimal number (hex with "0x" accepted).
std::optional<long long> ReadInteger(const std::filesystem::path& file);

// The entries of `folder` named `prefix` followed by a decimal number
// ("hwmon3", "thermal_zone0", "card1"), in numeric order.
std::vector<std::filesystem::path> ListNumbered(const std::filesystem::path& folder, std::string_view prefix);

// The number in `name` right after `prefix` up to `suffix` ("temp12_input"
// with "temp", "_input" gives 12); empty when the name has another shape.
std::optional<int> NumberBetween(std::string_view name, std::string_view prefix, std::string_view suffix);

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// The main board as the firmware names it ("ASUSTeK COMPUTER INC. PRIME
// Z690-P"); "Unknown" when the firmware tables say nothing.
std::string ReadBoardName(const std::filesystem::path& root);

}  // namespace brenmoor::sensor_service
