#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Brenmoor {

// One progress event of an update check or run.
struct UpdateEvent {
  std::string message;
  std::string componentId;
  double progress = 0.0;
  bool terminal = false;
};

// The self-updater. Until it is built it only carries the progress events
// to their listeners.
class UpdateManager {
 public:
  using Listener = std::function<void(const UpdateEvent&)>;

  // When set, Publish delivers nothing; the shut-down sets it first thing so
  // that no event reaches a web server that is going away.
  std::atomic<bool> eventsSuppressed{false};

  UpdateManager() = default;

  // The process-wide manager: the one SetInstance gave, else a new one,
  // created on first use.
  static UpdateManager& GetInstance();
  // Makes `manager` the process-wide one; false (and nothing changes) once
  // GetInstance has handed one out or another was set.
  static bool SetInstance(std::shared_ptr<UpdateManager> manager);

  std::uint64_t Subscribe(Listener listener);
  void Unsubscribe(std::uint64_t id);
  // Calls every listener with `event`, outside the lock, unless suppressed.
  void Publish(const UpdateEvent& event);
  void SuppressEvents();

  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_id_ = 1;
};

}  // namespace Brenmoor
