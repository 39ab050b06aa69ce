/*
 * Turns a log file into bare messages and matches them by prefix, in order; the polling wait
 * rereads the whole file on each pass.
 */
#include "tests/service_host/log_lines.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

std::vector<std::string> LogMessages(const std::filesystem::path& log_file) {
  std::vector<std::string> messages;
  std::istringstream in(ReadFile(log_file));
  for (std::string line; std::getline(in, line);) {
    // "[time] [LEVEL] [component] [file:line] message"
    std::size_t pos = 0;
    // Stops after four separators, so "[t] [INFO] [c] [f:1] [CHE] up" yields "[CHE] up", its own
    // bracket kept.
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
      pos = line.find("] ", pos);
      if (pos != std::string::npos) pos += 2;
    }
    // A line with fewer than four separators stays whole.
    messages.push_back(pos == std::string::npos ? line : line.substr(pos));
  }
  return messages;
}

bool ContainsInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
  auto next = messages.begin();
  for (const auto& wanted : expected) {
    next = std::find_if(next, messages.end(), [&](const std::string& m) { return m.rfind(wanted, 0) == 0; });
    if (next == messages.end()) return false;
    // Steps past the match, so a prefix expected twice needs two messages.
    ++next;
  }
  return true;
}

bool WaitForMessage(const std::filesystem::path& log_file, const std::string& prefix, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A zero limit gives false without reading the log.
  while (std::chrono::steady_clock::now() < deadline) {
    if (ContainsInOrder(LogMessages(log_file), {prefix})) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace brenmoor::testing
