#include "Core/database/active_time_event_manager.h"

namespace Brenmoor::Database {

ActiveTimeEventManager& ActiveTimeEventManager::GetInstance() {
  static ActiveTimeEventManager instance;
  return instance;
}

// Without a database there is no session row to open, refresh or close.
void ActiveTimeEventManager::StartNewSession() {}
void ActiveTimeEventManager::UpdateSessionHeartbeat() {}
void ActiveTimeEventManager::EndCurrentSession() {}

}  // namespace Brenmoor::Database
