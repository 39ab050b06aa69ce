#include "Core/service-engine/update/update_manager.h"

#include <exception>
#include <string>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor {

namespace {

std::mutex instance_lock;
std::atomic<UpdateManager*> current_instance{nullptr};

// Never destroyed: a web server stopping during exit may still unsubscribe.
std::shared_ptr<UpdateManager>& HeldInstance() {
  static auto* held = new std::shared_ptr<UpdateManager>();
  return *held;
}

}  // namespace

UpdateManager& UpdateManager::GetInstance() {
  if (UpdateManager* manager = current_instance.load(std::memory_order_acquire)) return *manager;
  std::lock_guard lock(instance_lock);
  if (!HeldInstance()) HeldInstance() = std::make_shared<UpdateManager>();
  current_instance.store(HeldInstance().get(), std::memory_order_release);
  return *HeldInstance();
}

bool UpdateManager::SetInstance(std::shared_ptr<UpdateManager> manager) {
  std::lock_guard lock(instance_lock);
  if (!manager || HeldInstance()) return false;
  HeldInstance() = std::move(manager);
  current_instance.store(HeldInstance().get(), std::memory_order_release);
  return true;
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
