#pragma once

#include <atomic>

namespace Brenmoor::Database {

// The session record of each run of the service.
class ActiveTimeEventManager {
 public:
  // Id of the open session row; 0 when none exists.
  std::atomic<int> currentSessionId{0};

  static ActiveTimeEventManager& GetInstance();

  void StartNewSession();
  void UpdateSessionHeartbeat();
  void EndCurrentSession();

  ActiveTimeEventManager(const ActiveTimeEventManager&) = delete;
  ActiveTimeEventManager& operator=(const ActiveTimeEventManager&) = delete;

 private:
  ActiveTimeEventManager() = default;
};

}  // namespace Brenmoor::Database
