#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace Brenmoor {

// A process-wide owning slot for one server object. Readers take a shared
// reference for the length of their call, so emptying the slot during the
// shut-down never destroys a server that a request or the watchdog is still
// using: the last reference destroys it.
template <typename T>
class ServerSlot {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mutex_);
    return object_;
  }

  void Set(std::shared_ptr<T> object) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(object_, std::move(object));
    }
    // `old` dies here, outside the lock: its destructor may take long.
  }

  std::shared_ptr<T> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(object_, nullptr);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> object_;
};

}  // namespace Brenmoor
