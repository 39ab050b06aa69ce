#include "Core/service-engine/update/update_manager.h"

#include <exception>
#include <string>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor {

UpdateManager& UpdateManager::GetInstance() {
  static UpdateManager instance;
  return instance;
}

std::uint64_t UpdateManager::Subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_listener_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void UpdateManager::Unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void UpdateManager::Publish(const UpdateEvent& event) {
  if (eventsSuppressed.load()) return;
  std::vector<Listener> listeners;
  {
    // A listener may subscribe or unsubscribe while it runs.
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) {
    if (!listener) continue;
    try {
      listener(event);
    } catch (const std::exception& e) {
      BRENMOOR_LOG(ServiceEngine, Error, std::string("[UPDATE] Progress listener failed: ") + e.what());
    } catch (...) {
      BRENMOOR_LOG(ServiceEngine, Error, "[UPDATE] Progress listener failed with an unknown exception");
    }
  }
}

void UpdateManager::SuppressEvents() { eventsSuppressed.store(true); }

}  // namespace Brenmoor
