#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace brenmoor::testing {

// The message parts of a component log: each line without its bracketed
// time, level, component and location.
std::vector<std::string> LogMessages(const std::filesystem::path& log_file);

// True when `expected` appear in `messages` in this order (other lines may
// stand between them).
bool ContainsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected);

// Polls `log_file` until a message starting with `prefix` shows up; false
// when `limit` passes first.
bool WaitForMessage(const std::filesystem::path& log_file, const std::string& prefix,
                    std::chrono::seconds limit);

}  // namespace brenmoor::testing
