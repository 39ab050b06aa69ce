/*
 * Checks what a new proposal and a new decision hold, how a proposal's key is built, and the form
 * of random ids. Time is tested twice: against a fake clock for an exact tick value, then against
 * the real one between two readings. The tests share no state.
 */
#include "Core/che/che_decision_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "Platform/runtime/fake_runtime.h"

namespace {

using namespace std::chrono_literals;
using Brenmoor::CHE::Decision;
using Brenmoor::CHE::ProposedEvent;

TEST(DecisionRecordsTest, ProposalDefaultsTakeTheRuntimeClock) {
  brenmoor::platform::FakeRuntime runtime;
  runtime.SetSystemNow(brenmoor::platform::SystemTime{} + 1700000000s + 123ms);
  const ProposedEvent event(runtime);
  // Ticks are 100 ns long: 1700000000.123 s times 10,000,000 gives this value, and dividing by
  // 10,000 leaves milliseconds.
  EXPECT_EQ(event.createdAt, 17000000001230000);
  EXPECT_EQ(event.createdAt / 10000, 1700000000123);
  EXPECT_EQ(event.ttlSeconds, 600);
  EXPECT_EQ(event.severity, 0);
  EXPECT_EQ(event.value, 0.0);
  EXPECT_TRUE(event.kind.empty());
  EXPECT_TRUE(event.reasons.empty());

  const auto before = Brenmoor::CHE::DecisionTicksNow(*brenmoor::platform::SystemRuntime()) / 10000000;
  const ProposedEvent now;
  const auto after = Brenmoor::CHE::DecisionTicksNow(*brenmoor::platform::SystemRuntime()) / 10000000;
  // Whole seconds are compared, so the stamp must fall between the two readings, ends included.
  EXPECT_GE(now.createdAt / 10000000, before);
  EXPECT_LE(now.createdAt / 10000000, after);

  const Decision decision;
  EXPECT_FALSE(decision.emitted);
  EXPECT_EQ(decision.state, 0);
  EXPECT_EQ(decision.holdUntil, 0);
  EXPECT_FALSE(decision.firstEmission);
  EXPECT_TRUE(decision.alertId.empty());
}

TEST(DecisionRecordsTest, KeyJoinsTheThreeNamesUnescaped) {
  struct Case {
    std::string type, id, metric, key;
  };
  // The colon in "C:" is kept beside the separator, so a key cannot be split back reliably; empty
  // names still leave both separators.
  const Case cases[] = {
      {"Disk", "C:", "temperature", "Disk:C::temperature"},
      {"CPU", "", "usage", "CPU::usage"},
      {"GPU", "0", "Θερμοκρασία", "GPU:0:Θερμοκρασία"},
      {"", "", "", "::"},
  };
  for (const auto& c : cases) {
    ProposedEvent event;
    event.componentType = c.type;
    event.componentId = c.id;
    event.metricName = c.metric;
    EXPECT_EQ(event.GetKey(), c.key);
  }
}

TEST(DecisionRecordsTest, AlertIdsAreGroupedLowercaseHexAndDiffer) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = Brenmoor::CHE::GenerateRandomId();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so one duplicate id would leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
