/*
 * Keeps one tree per root in a fixed array, indexed by the root's numeric value. The caller's
 * function runs on the tree itself under one shared mutex, so it must not call back into the same
 * store.
 */
#pragma once

#include <array>
#include <mutex>

#include "Platform/registry/registry_store.h"

namespace brenmoor::platform {

// A registry in memory, for tests: Registry registry(std::make_shared<FakeRegistryStore>());
class FakeRegistryStore final : public RegistryStore {
 public:
  RegistryStatus Read(RegistryRoot root,
                      const std::function<RegistryStatus(const Hive&)>& read) override {
    std::lock_guard lock(mutex_);
    return read(hives_[static_cast<size_t>(root)]);
  }

  RegistryStatus Modify(RegistryRoot root,
                        const std::function<RegistryStatus(Hive&)>& change) override {
    std::lock_guard lock(mutex_);
    return change(hives_[static_cast<size_t>(root)]);
  }

 private:
  std::mutex mutex_;
  std::array<Hive, 3> hives_;
};

}  // namespace brenmoor::platform
