#include "Core/shared-utils/src/logging/stop_waits.h"

#include <map>
#include <mutex>
#include <utility>

namespace Brenmoor::Logging {
namespace {

struct Entry {
  std::string what;
  brenmoor::platform::SteadyTime since;
};

struct Registry {
  std::mutex lock;
  std::uint64_t next = 0;                  // under lock
  std::map<std::uint64_t, Entry> entries;  // under lock, in the order they began
};

// Never destroyed: a wait may end on a thread that outlives the statics.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

NamedStopWait::NamedStopWait(const brenmoor::platform::Runtime& runtime, std::string what) {
  Registry& registry = TheRegistry();
  const brenmoor::platform::SteadyTime now = runtime.SteadyNow();
  std::lock_guard lock(registry.lock);
  id_ = registry.next++;
  registry.entries.emplace(id_, Entry{std::move(what), now});
}

NamedStopWait::~NamedStopWait() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.lock);
  registry.entries.erase(id_);
}

std::vector<StopWaitInProgress> StopWaitsInProgress(const brenmoor::platform::Runtime& runtime) {
  Registry& registry = TheRegistry();
  const brenmoor::platform::SteadyTime now = runtime.SteadyNow();
  std::vector<StopWaitInProgress> waits;
  std::lock_guard lock(registry.lock);
  for (const auto& [id, entry] : registry.entries) {
    waits.push_back({entry.what, std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.since)});
  }
  return waits;
}

std::string DescribeStopWaits(const brenmoor::platform::Runtime& runtime) {
  std::string text;
  for (const StopWaitInProgress& wait : StopWaitsInProgress(runtime)) {
    if (!text.empty()) text += "; ";
    text += wait.what + " (for " + std::to_string(wait.waited.count()) + " ms)";
  }
  return text.empty() ? "nothing named" : text;
}

}  // namespace Brenmoor::Logging
