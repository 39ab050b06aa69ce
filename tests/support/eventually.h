#pragma once

#include <chrono>
#include <thread>

namespace brenmoor::testing {

// Waits for a condition that another thread or process makes true. The limit
// only keeps a broken component from hanging the test; nothing depends on how
// long it takes.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace brenmoor::testing
