/*
 * Converts clock readings into the ticks that decision records carry, stamps new proposals with
 * them, joins the key that identifies a proposal, and draws random alert ids.
 */
#include "Core/che/che_decision_records.h"

#include <chrono>
#include <mutex>
#include <random>

namespace Brenmoor::CHE {

std::int64_t ToDecisionTicks(brenmoor::platform::SystemTime time) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  // The cast truncates toward zero, so a clock finer than 100 ns loses the remainder; 1 ms becomes
  // 10,000 ticks.
  return std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
}

std::int64_t DecisionTicksNow(const brenmoor::platform::Runtime& runtime) {
  return ToDecisionTicks(runtime.SystemNow());
}

ProposedEvent::ProposedEvent() : ProposedEvent(*brenmoor::platform::SystemRuntime()) {}

ProposedEvent::ProposedEvent(const brenmoor::platform::Runtime& runtime) : createdAt(DecisionTicksNow(runtime)) {}

std::string ProposedEvent::GetKey() const { return componentType + ":" + componentId + ":" + metricName; }

std::string GenerateRandomId() {
  static std::mt19937 generator{std::random_device{}()};
  // The decision manager calls this under its own lock, but nothing else
  // stops another caller from drawing at the same time.
  static std::mutex generator_mutex;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id;
  id.reserve(36);
  std::lock_guard lock(generator_mutex);
  for (int position = 0; position < 32; ++position) {
    // A dash goes in before digits 8, 12, 16 and 20, which with the 32 digits fills the 36
    // characters reserved.
    if (position == 8 || position == 12 || position == 16 || position == 20) id += '-';
    id += kDigits[digit(generator)];
  }
  return id;
}

}  // namespace Brenmoor::CHE
