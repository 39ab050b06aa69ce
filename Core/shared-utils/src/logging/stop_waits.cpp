/*
 * Keeps a process-wide table of the waits now going on. NamedStopWait's constructor enters a row
 * stamped with the runtime's steady clock; its destructor takes the row out and may log how long
 * the wait lasted. StopWaitsInProgress copies the table under its lock, and DescribeStopWaits
 * builds its text from that copy.
 */
#include "Core/shared-utils/src/logging/stop_waits.h"

#include <map>
#include <mutex>
#include <utility>

#include "Core/shared-utils/src/logging/logger.h"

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

NamedStopWait::NamedStopWait(const brenmoor::platform::Runtime& runtime, std::string what, Said said)
    : runtime_(runtime), said_(said) {
  Registry& registry = TheRegistry();
  const brenmoor::platform::SteadyTime now = runtime.SteadyNow();
  std::lock_guard lock(registry.lock);
  // The growing id is the map's key, so walking the map gives the rows in order of entry.
  id_ = registry.next++;
  registry.entries.emplace(id_, Entry{std::move(what), now});
}

NamedStopWait::~NamedStopWait() {
  Registry& registry = TheRegistry();
  Entry entry;
  {
    std::lock_guard lock(registry.lock);
    const auto found = registry.entries.find(id_);
    if (found == registry.entries.end()) return;
    // Moved out so that the lock is free again before the clock is read and a line is logged; a
    // slow log write then holds up no other wait.
    entry = std::move(found->second);
    registry.entries.erase(found);
  }
  if (said_ != Said::WhenLong) return;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(runtime_.SteadyNow() - entry.since);
  // The cast drops fractions: 1999.9 ms counts as 1999 and stays unsaid, 2000 ms is logged.
  if (took < kLongStopWait || !ShouldLog(LogLevel::Warn)) return;
  try {
    Logger::GetInstance().Log(LogComponent::ServiceEngine, LogLevel::Warn,
                              "Stopping: " + entry.what + " took " + std::to_string(took.count()) + " ms");
  } catch (...) {
    // A destructor: the wait is over whether or not it could be said.
  }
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
  // Each row adds text, so an empty string here means that no wait was entered.
  return text.empty() ? "nothing named" : text;
}

}  // namespace Brenmoor::Logging
