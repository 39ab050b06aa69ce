#include "Core/che/che_decision_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/che/che_explanations.h"
#include "tests/database/database_rig.h"

namespace {

using namespace std::chrono_literals;
using Brenmoor::CHE::CheDecisionManager;
using Brenmoor::CHE::CloudAdviceSource;
using Brenmoor::CHE::Decision;
using Brenmoor::CHE::ProposedEvent;
using Brenmoor::Database::SqlValue;
using brenmoor::platform::FakeRuntime;
using brenmoor::platform::SystemTime;
using brenmoor::testing::DatabaseRun;
using brenmoor::testing::TempDataFolder;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::int64_t kTicks = 10'000'000;
constexpr std::int64_t kStartSeconds = 1'700'000'000;

bool LooksLikeAlertId(const std::string& id) {
  static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return std::regex_match(id, pattern);
}

// Advice as the cloud would give it, with a hook that runs while the
// request is "on the network".
class FakeAdvice : public CloudAdviceSource {
 public:
  bool TryFetchCloudAdvice(const ProposedEvent& event, std::string& english, std::string& greek, double& warning,
                           double& critical) override {
    ++calls;
    asked = event;
    if (during) during();
    if (fails) throw std::runtime_error("resolver gave up");
    english = this->english;
    greek = this->greek;
    warning = this->warning;
    critical = 99.0;
    return answers;
  }

  bool answers = true;
  bool fails = false;
  std::string english;
  std::string greek;
  double warning = 0.0;
  int calls = 0;
  ProposedEvent asked;
  std::function<void()> during;
};

class DecisionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.Open();
    runtime_->SetSystemNow(SystemTime{} + std::chrono::seconds(kStartSeconds));
  }

  CheDecisionManager& Manager() {
    if (!manager_) {
      Brenmoor::CHE::CheDecisionManagerOptions options;
      options.runtime = runtime_;
      options.database = with_database_ ? &run_.db() : nullptr;
      options.advice = advice_;
      options.causeProcess = [this] {
        if (cause_fails_) throw std::runtime_error("process list busy");
        return cause_;
      };
      manager_ = std::make_unique<CheDecisionManager>(options);
    }
    return *manager_;
  }

  // Sets the time of day to `seconds` after the start and moves the steady
  // clock on by as much (it never goes back: a script that starts again at
  // 0 with a new manager only moves the time of day).
  void At(std::int64_t seconds) {
    if (seconds > steady_at_) runtime_->Advance(std::chrono::seconds(seconds - steady_at_));
    steady_at_ = seconds;
    runtime_->SetSystemNow(SystemTime{} + std::chrono::seconds(kStartSeconds + seconds));
  }
  // Moves only the time of day, as a user or a time service setting the
  // clock does; the steady clock stays.
  void SetClock(std::int64_t seconds) {
    runtime_->SetSystemNow(SystemTime{} + std::chrono::seconds(kStartSeconds + seconds));
  }
  // Moves only the steady clock.
  void Wait(std::int64_t seconds) {
    runtime_->Advance(std::chrono::seconds(seconds));
    steady_at_ += seconds;
  }
  static std::int64_t TicksAt(std::int64_t seconds) { return (kStartSeconds + seconds) * kTicks; }

  ProposedEvent Proposal(double confidence, int severity = 0, std::string id = "cpu0") {
    ProposedEvent event(*runtime_);
    event.kind = "che_anomaly";
    event.componentType = "CPU";
    event.componentId = std::move(id);
    event.metricName = "utilization_percent";
    event.metricUnits = "%";
    event.value = 97.0;
    event.reference = 85.0;
    event.confidence = confidence;
    event.severity = severity;
    event.summary = "CPU load far above its baseline";
    event.source = "statistical";
    return event;
  }

  Decision Propose(double confidence, int severity = 0, std::string id = "cpu0") {
    return Manager().OnProposedEvent(Proposal(confidence, severity, std::move(id)));
  }

  // The stored columns of one alert row; empty when there is none.
  std::vector<std::string> Row(const std::string& id, const std::string& columns) {
    Rows rows;
    const auto result =
        run_.db().QueryRows("SELECT " + columns + " FROM alerts WHERE alert_id = ?", {SqlValue{id}}, rows);
    EXPECT_TRUE(result.success) << result.error;
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }

  TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  DatabaseRun run_{runtime_};
  bool with_database_ = true;
  std::shared_ptr<FakeAdvice> advice_;
  std::string cause_;
  bool cause_fails_ = false;
  std::unique_ptr<CheDecisionManager> manager_;
  std::int64_t steady_at_ = 0;
};

// ---- Tier changes, as a script per case ----------------------------------------

enum class Outcome {
  None,
  Hold,
  WarningRaised,
  AlarmRaised,
  WarningGoesOn,
  AlarmGoesOn,
  WarningResolved,
  AlarmResolved,
};

struct Step {
  std::int64_t at;  // seconds after the start
  double confidence;
  int severity;
  Outcome expect;
  // A bottleneck step: value against reference 100 unless given.
  double bottleneckValue = -1.0;
  double reference = 100.0;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(DecisionManagerTest, TierChangesFollowTheRules) {
  const Script scripts[] = {
      {"a high-confidence proposal raises an alarm at once", {{0, 0.8, 1, Outcome::AlarmRaised}}},
      {"an emergency raises an alarm whatever its confidence", {{0, 0.1, 3, Outcome::AlarmRaised}}},
      {"two moderate proposals give an early warning",
       {{0, 0.6, 0, Outcome::None}, {10, 0.6, 0, Outcome::WarningRaised}}},
      {"a confidence of exactly 0.4125 is not high",
       {{0, 0.6, 0, Outcome::None},
        {10, 0.4125, 0, Outcome::None},
        {20, 0.6, 0, Outcome::None},
        {30, 0.6, 0, Outcome::WarningRaised}}},
      {"nothing changes for ten minutes after a raise",
       {{0, 0.8, 1, Outcome::AlarmRaised},
        {300, 0.1, 3, Outcome::Hold},
        {599, 0.0, 0, Outcome::Hold},
        {600, 0.8, 0, Outcome::AlarmGoesOn}}},
      {"an emergency escalates an early warning under the same id",
       {{0, 0.6, 0, Outcome::None},
        {10, 0.6, 0, Outcome::WarningRaised},
        {300, 0.6, 3, Outcome::Hold},
        {610, 0.6, 0, Outcome::WarningGoesOn},
        {620, 0.5, 3, Outcome::AlarmRaised},
        {700, 0.1, 0, Outcome::Hold}}},
      {"a run of three high proposals escalates an early warning",
       {{0, 0.6, 0, Outcome::None},
        {10, 0.6, 0, Outcome::WarningRaised},
        {300, 0.8, 0, Outcome::Hold},
        {610, 0.8, 0, Outcome::WarningGoesOn},
        {620, 0.8, 0, Outcome::AlarmRaised}}},
      {"an early warning drops on the third low proposal and rises again under its id",
       {{0, 0.6, 0, Outcome::None},
        {10, 0.6, 0, Outcome::WarningRaised},
        {300, 0.2, 0, Outcome::Hold},
        {610, 0.2, 0, Outcome::WarningGoesOn},
        {620, 0.2, 0, Outcome::WarningResolved},
        {630, 0.6, 0, Outcome::None},
        {640, 0.6, 0, Outcome::WarningRaised}}},
      {"an alarm resolves on the third low proposal in a row",
       {{0, 0.8, 1, Outcome::AlarmRaised},
        {500, 0.5, 0, Outcome::Hold},
        {600, 0.2, 0, Outcome::AlarmGoesOn},
        {610, 0.2, 0, Outcome::AlarmGoesOn},
        {620, 0.2, 0, Outcome::AlarmResolved},
        {630, 0.8, 0, Outcome::AlarmRaised}}},
      {"proposals of 0.4 never resolve an alarm",
       {{0, 0.8, 1, Outcome::AlarmRaised},
        {500, 0.2, 0, Outcome::Hold},
        {510, 0.2, 0, Outcome::Hold},
        {600, 0.4, 0, Outcome::AlarmGoesOn},
        {610, 0.2, 0, Outcome::AlarmGoesOn},
        {620, 0.2, 0, Outcome::AlarmGoesOn},
        {630, 0.4, 0, Outcome::AlarmGoesOn},
        {640, 0.4, 0, Outcome::AlarmGoesOn}}},
      // Persistence is a run at the limit that has lasted a minute, measured
      // from the newest sample at least a minute old, with 80 % of the
      // samples since at the limit. At 60 s the run since 0 holds 40 s below
      // it (3 of 4); at 80 s the run since 20 s does (3 of 4); at 100 s the
      // minute begins below it; at 120 s the minute since 60 s is all at it.
      {"a bottleneck alarm needs a minute at the limit with 80 % of its samples at it",
       {{0, 0.5, 3, Outcome::None, 99},
        {20, 0.5, 3, Outcome::None, 99},
        {40, 0.5, 3, Outcome::None, 50},
        {60, 0.5, 3, Outcome::None, 99},
        {80, 0.5, 3, Outcome::None, 99},
        {100, 0.5, 3, Outcome::None, 99},
        {120, 0.5, 3, Outcome::AlarmRaised, 99}}},
      {"a bottleneck without a reference is never at its limit",
       {{0, 0.9, 3, Outcome::None, 99, 0}, {60, 0.9, 3, Outcome::None, 99, 0}, {120, 0.9, 3, Outcome::None, 99, 0}}},
      // Two samples are enough when they span the minute: a slow pace.
      {"two bottleneck samples at the limit exactly a minute apart raise the alarm",
       {{0, 0.5, 3, Outcome::None, 99}, {60, 0.5, 3, Outcome::AlarmRaised, 99}}},
      {"two bottleneck samples at the limit less than a minute apart raise nothing",
       {{0, 0.5, 3, Outcome::None, 99}, {59, 0.5, 3, Outcome::None, 99}}},
      // The run starts at 21 s: at 80 s the newest sample a minute old is
      // that of 1 s, below the limit; at 81 s it is that of 21 s.
      {"a bottleneck's minute is counted from its first sample at the limit",
       {{0, 0.5, 3, Outcome::None, 50},
        {1, 0.5, 3, Outcome::None, 50},
        {21, 0.5, 3, Outcome::None, 99},
        {41, 0.5, 3, Outcome::None, 99},
        {61, 0.5, 3, Outcome::None, 99},
        {80, 0.5, 3, Outcome::None, 99},
        {81, 0.5, 3, Outcome::AlarmRaised, 99}}},
      // At 60 s the run since 0 holds 8 of 10 at the limit, but the last
      // 30 s hold 30 and 60 s at it, 40 and 50 s below: 0.5.
      {"a bottleneck early warning also looks at the last 30 s",
       {{0, 0.6, 0, Outcome::None, 99},
        {5, 0.6, 0, Outcome::None, 99},
        {10, 0.6, 0, Outcome::None, 99},
        {15, 0.6, 0, Outcome::None, 99},
        {20, 0.6, 0, Outcome::None, 99},
        {25, 0.6, 0, Outcome::None, 99},
        {30, 0.6, 0, Outcome::None, 99},
        {40, 0.6, 0, Outcome::None, 50},
        {50, 0.6, 0, Outcome::None, 50},
        {60, 0.6, 0, Outcome::None, 99}}},
      // Samples 20 s apart: at 60 s the first has lasted a minute; fewer than
      // four samples would do at a slower pace.
      {"bottleneck samples at the limit over a whole minute raise the alarm",
       {{0, 0.9, 3, Outcome::None, 99},
        {20, 0.9, 3, Outcome::None, 99},
        {40, 0.9, 3, Outcome::None, 99},
        {60, 0.9, 3, Outcome::AlarmRaised, 99}}},
      {"a run at the limit that began after a sample below it raises an early warning a minute later",
       {{0, 0.6, 0, Outcome::None, 20},
        {40, 0.6, 0, Outcome::None, 99},
        {50, 0.6, 0, Outcome::None, 99},
        {60, 0.6, 0, Outcome::None, 99},
        {70, 0.6, 0, Outcome::None, 99},
        {99, 0.6, 0, Outcome::None, 99},
        {100, 0.6, 0, Outcome::WarningRaised, 99}}},
      // A lone sample after a minute below the limit.
      {"a bottleneck sample alone in its minute raises no alarm",
       {{0, 0.9, 0, Outcome::None, 20}, {100, 0.9, 3, Outcome::None, 99}}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    manager_.reset();
    std::int32_t tier = 0;
    std::int64_t hold = 0;
    std::string id;
    for (const Step& step : script.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at) + " s");
      At(step.at);
      ProposedEvent event = Proposal(step.confidence, step.severity);
      if (step.bottleneckValue >= 0) {
        event.kind = "bottleneck";
        event.value = step.bottleneckValue;
        event.reference = step.reference;
      }
      const Decision d = Manager().OnProposedEvent(event);
      const std::int64_t newHold = TicksAt(step.at + 600);
      switch (step.expect) {
        case Outcome::None:
          EXPECT_FALSE(d.emitted);
          EXPECT_EQ(d.state, 0);
          EXPECT_EQ(d.holdUntil, 0);
          EXPECT_FALSE(d.firstEmission);
          EXPECT_EQ(d.alertId, "");
          break;
        case Outcome::Hold:
          EXPECT_FALSE(d.emitted);
          EXPECT_EQ(d.state, tier);
          EXPECT_EQ(d.holdUntil, hold);
          EXPECT_FALSE(d.firstEmission);
          EXPECT_EQ(d.alertId, "");
          break;
        case Outcome::WarningRaised:
        case Outcome::AlarmRaised:
          tier = step.expect == Outcome::AlarmRaised ? 2 : 1;
          hold = newHold;
          EXPECT_TRUE(d.emitted);
          EXPECT_EQ(d.state, tier);
          EXPECT_EQ(d.holdUntil, hold);
          EXPECT_TRUE(d.firstEmission);
          EXPECT_TRUE(LooksLikeAlertId(d.alertId)) << d.alertId;
          if (!id.empty()) {
            EXPECT_EQ(d.alertId, id) << "a track keeps its alert id";
          }
          id = d.alertId;
          break;
        case Outcome::WarningGoesOn:
        case Outcome::AlarmGoesOn:
          EXPECT_TRUE(d.emitted);
          EXPECT_EQ(d.state, step.expect == Outcome::AlarmGoesOn ? 2 : 1);
          EXPECT_EQ(d.state, tier);
          EXPECT_EQ(d.holdUntil, 0);
          EXPECT_FALSE(d.firstEmission);
          EXPECT_EQ(d.alertId, id);
          break;
        case Outcome::WarningResolved:
        case Outcome::AlarmResolved:
          tier = 0;
          hold = newHold;
          EXPECT_FALSE(d.emitted);
          EXPECT_EQ(d.state, 0);
          EXPECT_EQ(d.holdUntil, hold);
          EXPECT_FALSE(d.firstEmission);
          EXPECT_EQ(d.alertId, step.expect == Outcome::AlarmResolved ? id : "");
          EXPECT_TRUE(d.reasons.empty());
          break;
      }
      const auto alarms = Manager().GetActiveAlarms();
      const auto warnings = Manager().GetEarlyWarnings();
      ASSERT_EQ(alarms.size(), tier == 2 ? 1u : 0u);
      ASSERT_EQ(warnings.size(), tier == 1 ? 1u : 0u);
      if (tier == 2) {
        EXPECT_EQ(alarms[0].id, id);
      }
      if (tier == 1) {
        EXPECT_EQ(warnings[0].id, id);
      }
    }
  }
}

TEST_F(DecisionManagerTest, ConfidenceIsSmoothedAndReasonsGatheredOnce) {
  ProposedEvent first = Proposal(0.5);
  first.reasons = {"z_score", "", "sustained"};
  Decision d = Manager().OnProposedEvent(first);
  EXPECT_DOUBLE_EQ(d.confidence, 0.5) << "a fresh track takes the first confidence as it is";
  ProposedEvent second = Proposal(0.6);
  second.reasons = {"sustained", "thermal"};
  At(10);
  d = Manager().OnProposedEvent(second);
  EXPECT_DOUBLE_EQ(d.confidence, 0.3 * 0.6 + 0.7 * 0.5);
  EXPECT_EQ(d.reasons, (std::vector<std::string>{"z_score", "sustained", "thermal"}));
}

TEST_F(DecisionManagerTest, SnapshotsCopyTheTrack) {
  ProposedEvent event = Proposal(0.6);
  event.reasons = {"z_score"};
  Manager().OnProposedEvent(event);
  At(20);
  event.value = 98.5;
  event.createdAt = TicksAt(20);
  const Decision raised = Manager().OnProposedEvent(event);
  ASSERT_EQ(raised.state, 1);
  const auto warnings = Manager().GetEarlyWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].proposalKey, "CPU:cpu0:utilization_percent");
  EXPECT_EQ(warnings[0].event.value, 98.5);
  EXPECT_EQ(warnings[0].firstSeenAt, TicksAt(0));
  EXPECT_EQ(warnings[0].lastUpdatedAt, TicksAt(20));
  EXPECT_DOUBLE_EQ(warnings[0].confidence, 0.6);
  EXPECT_EQ(warnings[0].reasons, std::vector<std::string>{"z_score"});
}

// ---- Expiry ----------------------------------------------------------------------

TEST_F(DecisionManagerTest, AnAlarmWhoseProposalsStopExpiresAtTheNextProposal) {
  const std::string id = Propose(0.8, 1).alertId;
  At(700);
  EXPECT_EQ(Manager().GetActiveAlarms().size(), 1u) << "snapshots do not expire tracks";
  Propose(0.1, 0, "other");
  EXPECT_TRUE(Manager().GetActiveAlarms().empty());
  EXPECT_EQ(Row(id, "status, resolution_notes, cooling_until, tier"),
            (std::vector<std::string>{"resolved", "expired [alarm_resolved]", std::to_string(kStartSeconds + 1300),
                                      "alarm"}));
}

TEST_F(DecisionManagerTest, AProposalWithoutTimeToLiveKeepsItsTrackHalfAnHour) {
  ProposedEvent event = Proposal(0.8, 1);
  event.ttlSeconds = 0;
  Manager().OnProposedEvent(event);
  At(1799);
  Propose(0.1, 0, "other");
  EXPECT_EQ(Manager().GetActiveAlarms().size(), 1u);
  At(1800);
  Propose(0.1, 0, "other");
  EXPECT_TRUE(Manager().GetActiveAlarms().empty());
}

TEST_F(DecisionManagerTest, AnExpiredTrackComesBackFreshWithANewAlertId) {
  const std::string first = Propose(0.8, 1).alertId;
  At(600);  // the deadline itself counts as passed
  const Decision again = Propose(0.8, 1);
  ASSERT_EQ(again.state, 2);
  EXPECT_TRUE(again.firstEmission);
  EXPECT_NE(again.alertId, first);
  EXPECT_EQ(Row(first, "status")[0], "resolved");
  EXPECT_EQ(Row(again.alertId, "status")[0], "active");
}

TEST_F(DecisionManagerTest, AnEarlyWarningThatDropsIsStoredAsResolved) {
  Propose(0.6);
  At(10);
  const std::string id = Propose(0.6).alertId;
  for (std::int64_t at : {300, 610, 620}) {
    At(at);
    Propose(0.2);
  }
  EXPECT_EQ(Row(id, "status, resolution_notes, tier"),
            (std::vector<std::string>{"resolved", "confidence_dropped [warning_resolved]", "early_warning"}));
}

// Every tier change reaches the observer once, with its tier and the id of
// the alert it concerns: a warning raised, escalated, the alarm resolved,
// and a second track's alarm expiring.
TEST_F(DecisionManagerTest, TheObserverSeesEachTierChange) {
  std::vector<std::string> seen;
  Manager().SetChangeObserver([&](const Brenmoor::CHE::DecisionChange& change) {
    seen.push_back(change.change + " " + std::to_string(change.tier) + " " + change.event.componentId + " " +
                   change.reason + (change.alertId.empty() ? " no id" : ""));
  });
  Propose(0.6);
  At(10);
  const std::string id = Propose(0.6).alertId;  // raised as an early warning, held until 610
  for (std::int64_t at : {300, 500, 611}) {  // the third high one comes after the hold
    At(at);
    Propose(0.8);
  }
  for (std::int64_t at : {800, 1000, 1211}) {  // so does the third low one
    At(at);
    Propose(0.2);
  }
  At(1220);
  Propose(0.9, 1, "gpu0");
  At(1820);  // its 600 s are over: the next proposal expires it
  Propose(0.2);
  EXPECT_EQ(seen, (std::vector<std::string>{"raised 1 cpu0 ", "escalated 2 cpu0 ", "resolved 2 cpu0 alarm_resolved",
                                            "raised 2 gpu0 ", "resolved 2 gpu0 expired"}));
  EXPECT_FALSE(id.empty());
}

// The owner's timer ends a decision whose proposals stopped: no other
// proposal has to come. A track lives the time to live of its last
// proposal (600 s) and is then resolved with reason "expired".
TEST_F(DecisionManagerTest, TheTimerEndsADecisionWhoseProposalsStopped) {
  const std::string alarm = Propose(0.8, 1).alertId;
  Propose(0.6, 0, "gpu0");
  At(100);
  const std::string warning = Propose(0.6, 0, "gpu0").alertId;
  ASSERT_FALSE(warning.empty());
  At(599);
  Manager().ExpireStaleTracks();
  EXPECT_EQ(Row(alarm, "status")[0], "active");
  EXPECT_EQ(Manager().GetActiveAlarms().size(), 1u);
  At(600);
  Manager().ExpireStaleTracks();
  EXPECT_TRUE(Manager().GetActiveAlarms().empty());
  EXPECT_EQ(Row(alarm, "status, resolution_notes, resolved_at"),
            (std::vector<std::string>{"resolved", "expired [alarm_resolved]", std::to_string(kStartSeconds + 600)}));
  EXPECT_EQ(Row(warning, "status")[0], "active") << "its last proposal came at 100 s";
  EXPECT_EQ(Manager().GetEarlyWarnings().size(), 1u);
  At(700);
  Manager().ExpireStaleTracks();
  EXPECT_EQ(Row(warning, "status, resolution_notes"),
            (std::vector<std::string>{"resolved", "expired [warning_resolved]"}));
  EXPECT_TRUE(Manager().GetEarlyWarnings().empty());
}

// A refresh (a report inside its cool-down) renews an open decision for
// another time to live, but opens none: without an open track it leaves no
// track behind, and the next proposal counts from nothing.
TEST_F(DecisionManagerTest, ARefreshRenewsAnOpenDecisionButNeverOpensOne) {
  EXPECT_EQ(Manager().RefreshOpenTrack(Proposal(0.9, 3, "gpu0")).state, 0);
  EXPECT_TRUE(Manager().GetActiveAlarms().empty());
  EXPECT_EQ(run_.Rows("SELECT 1 FROM alerts").size(), 0u);
  // Two refreshes of 0.6 would raise an early warning as proposals.
  Manager().RefreshOpenTrack(Proposal(0.6, 1, "gpu0"));
  Manager().RefreshOpenTrack(Proposal(0.6, 1, "gpu0"));
  EXPECT_TRUE(Manager().GetEarlyWarnings().empty());
  EXPECT_EQ(Propose(0.6, 1, "gpu0").state, 0) << "the refreshes counted nothing";

  const std::string alarm = Propose(0.8, 1).alertId;  // open until 600 s
  At(500);
  const Decision renewed = Manager().RefreshOpenTrack(Proposal(0.8, 1));
  EXPECT_EQ(renewed.state, 2);
  At(1099);
  Manager().ExpireStaleTracks();
  EXPECT_EQ(Row(alarm, "status")[0], "active") << "renewed at 500 s until 1100 s";
  At(1100);
  Manager().ExpireStaleTracks();
  EXPECT_EQ(Row(alarm, "status, resolution_notes"), (std::vector<std::string>{"resolved", "expired [alarm_resolved]"}));
  EXPECT_EQ(run_.Rows("SELECT 1 FROM alerts").size(), 1u);
}

// Without readings of its own, each of the engine's bottleneck analyses is
// one reading of its moment, a sample of every bottleneck window: one that
// found no bottleneck, one that proposed another component and one whose
// load the state explains are samples below the limit. A caller's analysis
// (a page asking) is decided but is no sample at all, wherever it falls.
// Every proposal here is the CPU's at 99 % of 85 (at its limit) with
// confidence 0.8 and severity 2, enough for an alarm once the windows show
// persistence; the tier is the CPU track's after each step.
TEST_F(DecisionManagerTest, EveryAnalysisOfTheEngineIsASampleOfTheBottleneckWindows) {
  enum class Source { kQuiet, kOwn, kOwnExplained, kCaller, kOwnMemory };
  struct AnalysisStep {
    std::int64_t at;
    Source source;
    int tier;  // the CPU track's tier after the step
  };
  struct AnalysisScript {
    const char* name;
    std::vector<AnalysisStep> steps;
  };
  const AnalysisScript scripts[] = {
      // The minute since 0 holds 0 and 20 below the limit.
      {"two spikes 20 s apart after quiet analyses raise nothing",
       {{0, Source::kQuiet, 0}, {20, Source::kQuiet, 0}, {40, Source::kOwn, 0}, {60, Source::kOwn, 0}}},
      // At 80 the run would start at 20, below the limit; at 100 it starts
      // at 40 and holds 40 to 100, all at it.
      {"a minute of analyses at the limit raises the alarm, less raises nothing",
       {{0, Source::kQuiet, 0},
        {20, Source::kQuiet, 0},
        {40, Source::kOwn, 0},
        {60, Source::kOwn, 0},
        {80, Source::kOwn, 0},
        {100, Source::kOwn, 2}}},
      // A build: the load is at its limit, but the state explains it.
      {"a load the state explains is a sample below the limit",
       {{0, Source::kOwnExplained, 0},
        {20, Source::kOwnExplained, 0},
        {40, Source::kOwnExplained, 0},
        {60, Source::kOwnExplained, 0},
        {80, Source::kOwn, 0},
        {100, Source::kOwn, 0}}},
      {"a caller's analysis in the second of the engine's adds no sample",
       {{0, Source::kQuiet, 0},
        {20, Source::kOwn, 0},
        {40, Source::kOwn, 0},
        {40, Source::kCaller, 0},
        {60, Source::kOwn, 0}}},
      // Counted, the callers' samples from 5 to 55 s would make a minute at
      // the limit at 60 s, the engine's at 20 and 40 s between them.
      {"callers asking every 5 s between the engine's analyses add no sample",
       {{0, Source::kQuiet, 0},
        {5, Source::kCaller, 0},
        {10, Source::kCaller, 0},
        {15, Source::kCaller, 0},
        {20, Source::kOwn, 0},
        {25, Source::kCaller, 0},
        {30, Source::kCaller, 0},
        {35, Source::kCaller, 0},
        {40, Source::kOwn, 0},
        {45, Source::kCaller, 0},
        {50, Source::kCaller, 0},
        {55, Source::kCaller, 0},
        {60, Source::kCaller, 0},
        {65, Source::kCaller, 0},
        {70, Source::kCaller, 0}}},
      // The callers leave the engine's run alone: at 80 it has lasted the
      // minute since 20.
      {"a caller's analysis between the engine's neither breaks nor makes its run",
       {{0, Source::kQuiet, 0},
        {20, Source::kOwn, 0},
        {30, Source::kCaller, 0},
        {40, Source::kOwn, 0},
        {60, Source::kOwn, 0},
        {70, Source::kCaller, 0},
        {80, Source::kOwn, 2}}},
      // The memory's proposals at 20 and 40 are samples below the limit for
      // the CPU: 0 and 60 at the limit of four.
      {"an analysis proposing another component is a sample below the limit",
       {{0, Source::kOwn, 0},
        {10, Source::kCaller, 0},
        {20, Source::kOwnMemory, 0},
        {30, Source::kCaller, 0},
        {40, Source::kOwnMemory, 0},
        {60, Source::kOwn, 0}}},
  };
  for (const AnalysisScript& script : scripts) {
    SCOPED_TRACE(script.name);
    manager_.reset();
    Wait(3600);  // the last script's analyses are out of every window
    steady_at_ = 0;
    for (const AnalysisStep& step : script.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at) + " s");
      At(step.at);
      ProposedEvent cpu = Proposal(0.8, 2);
      cpu.kind = "bottleneck";
      cpu.componentId = "GLOBAL";
      cpu.metricName = "cpu_usage";
      cpu.value = 99.0;
      cpu.reference = 85.0;
      ProposedEvent memory = cpu;
      memory.componentType = "Memory";
      memory.metricName = "memory_usage";
      switch (step.source) {
        case Source::kQuiet: Manager().OnBottleneckAnalysis(nullptr, false); break;
        case Source::kOwn: Manager().OnBottleneckAnalysis(&cpu, false); break;
        case Source::kOwnExplained: Manager().OnBottleneckAnalysis(&cpu, true); break;
        case Source::kCaller: Manager().OnCallersBottleneckAnalysis(cpu); break;
        case Source::kOwnMemory: Manager().OnBottleneckAnalysis(&memory, false); break;
      }
      int tier = 0;
      for (const auto& alarm : Manager().GetActiveAlarms()) {
        if (alarm.proposalKey == "CPU:GLOBAL:cpu_usage") tier = 2;
      }
      for (const auto& warning : Manager().GetEarlyWarnings()) {
        if (warning.proposalKey == "CPU:GLOBAL:cpu_usage") tier = 1;
      }
      EXPECT_EQ(tier, step.tier);
    }
  }
}

// Persistence is time at the limit, whatever the pace: the engine reads the
// machine once per collector cycle (the poll setting less 50 ms) and hands
// the readings over at its analyses, every 20th cycle. At every pace from
// 250 ms to ten minutes, a load at the limit that goes on raises the alarm
// at the first analysis once its run has lasted a minute (so within a
// minute, one analysis and one cycle of its start); a load that ends
// before, two bursts with a pause between, and a load that leaves its limit
// for 20 s of every minute raise nothing, however often pages ask. Each
// shape is tried with the load starting at three points between analyses.
TEST_F(DecisionManagerTest, PersistenceIsAMinuteAtTheLimitWhateverThePace) {
  with_database_ = false;  // the decisions only, not their rows
  using Shape = std::function<bool(double seconds_into_load)>;
  struct ShapeCase {
    const char* name;
    double length;  // seconds
    Shape at_limit;
    bool raises;
    std::vector<std::int64_t> paces_ms;  // the poll setting
  };
  const Shape always = [](double) { return true; };
  const std::vector<std::int64_t> usual = {250, 1000, 2000, 5000};
  const ShapeCase shapes[] = {
      {"ten minutes at the limit", 600, always, true, usual},
      {"40 s at the limit, pages asking", 40, always, false, {250, 1000, 2000, 5000, 600'000}},
      {"two bursts of 20 s, 20 s apart", 60, [](double t) { return t < 20 || t >= 40; }, false, usual},
      {"40 s at the limit and 20 s quiet, for 15 minutes", 900, [](double t) { return std::fmod(t, 60.0) < 40; },
       false, usual},
      // Readings ten minutes apart: two in a row at the limit are the run.
      {"eight hours at the limit", 8 * 3600, always, true, {600'000}},
  };
  ProposedEvent cpu = Proposal(0.8, 2);
  cpu.kind = "bottleneck";
  cpu.componentId = "GLOBAL";
  cpu.metricName = "cpu_usage";
  cpu.value = 99.0;
  cpu.reference = 85.0;
  const std::string key = cpu.GetKey();
  for (const ShapeCase& shape : shapes) {
    for (const std::int64_t pace : shape.paces_ms) {
      const auto cycle = std::chrono::milliseconds(pace - 50);
      const double cycle_s = std::chrono::duration<double>(cycle).count();
      const double analysis_s = 20 * cycle_s;
      for (const double phase : {0.0, 0.37, 0.81}) {
        SCOPED_TRACE(std::to_string(pace) + " ms, " + shape.name + ", phase " + std::to_string(phase));
        manager_.reset();
        Wait(24 * 3600);  // every window of the last case is long gone
        // A quiet hour of analyses (at least two), then the load.
        const double load_start = std::max(3600.0, 2 * analysis_s) + phase * analysis_s;
        const double end = load_start + shape.length + std::max(1800.0, 2 * analysis_s);
        std::vector<Brenmoor::CHE::BottleneckReading> readings;
        std::optional<double> raised_at;
        double t = 0;
        for (std::int64_t n = 1; t < end; ++n) {
          runtime_->Advance(cycle);
          t += cycle_s;
          const bool loaded = t >= load_start && t < load_start + shape.length && shape.at_limit(t - load_start);
          readings.push_back({runtime_->SteadyNow(), loaded ? key : std::string()});
          if (loaded) {
            // Pages asking, three at once, at every cycle of the load.
            for (int page = 0; page < 3; ++page) Manager().OnCallersBottleneckAnalysis(cpu);
          }
          if (n % 20 == 0) {
            Manager().OnBottleneckAnalysis(loaded ? &cpu : nullptr, false, readings);
            readings.clear();
          }
          if (!raised_at && !Manager().GetActiveAlarms().empty()) raised_at = t - load_start;
          if (!Manager().GetEarlyWarnings().empty()) {
            ADD_FAILURE() << "an early warning at " << t - load_start << " s into the load";
            break;
          }
        }
        if (!shape.raises) {
          EXPECT_FALSE(raised_at) << "raised " << *raised_at << " s into the load";
          continue;
        }
        ASSERT_TRUE(raised_at);
        // The run is counted from its first reading at the limit, within a
        // cycle of the load's start; readings farther apart than a minute
        // need two of them.
        EXPECT_GE(*raised_at, 60.0);
        EXPECT_LE(*raised_at, std::max(60.0, cycle_s) + analysis_s + cycle_s);
      }
    }
  }
}

// The collector's figures are averages over the interval before each poll,
// so a reading at the limit is evidence of load across what it covers: a
// run counts from the start of its first loaded reading's interval and is a
// minute long once its loaded readings together cover a minute. The reading
// where it begins may fall short of the minute by a twentieth of its
// interval (the collector's cycle is 50 ms short of the poll). A reading
// covers no further back than the reading before it, and one of its moment
// counts from its own time. Ten quiet readings, then the case's, each
// handed over at an analysis of its own: the alarm rises at the case's
// reading (counted from 1), or never (0).
TEST_F(DecisionManagerTest, ARunCountsTheIntervalsItsReadingsCover) {
  with_database_ = false;  // the decisions only, not their rows
  struct Case {
    const char* name;
    std::int64_t gap_ms;     // between readings
    std::int64_t covers_ms;  // what each reading says it covers
    const char* pattern;     // at the limit ('1') or not, repeated
    int readings;
    int raised_at;
  };
  const Case cases[] = {
      // 60 s covered at once; before, the run began at the reading's own
      // time and needed a second one a minute later.
      {"a 60-s poll: one loaded reading", 60000, 60000, "1", 3, 1},
      // 59.95 s covered, 50 ms short of the minute: within 3 s.
      {"a 60-s poll as the collector keeps it", 59950, 59950, "1", 3, 1},
      // 45 s are not a minute; 90 s are.
      {"a 45-s poll: two loaded readings", 45000, 45000, "1", 4, 2},
      {"a 30-s poll: two loaded readings", 30000, 30000, "1", 4, 2},
      // 59.9 s covered, within 1.5 s of the minute.
      {"a 30-s poll as the collector keeps it", 29950, 29950, "1", 4, 2},
      // The first covers from 1 s before its time: at the 60th, 60 s are covered.
      {"a 1-s poll: sixty loaded readings", 1000, 1000, "1", 70, 60},
      // The first loaded reading reaches back only to the quiet one 30 s
      // before it, not 120 s.
      {"a reading claims more than the gap before it", 30000, 120000, "1", 4, 2},
      // From the first at 0 to the third at 60 s.
      {"a 30-s poll of readings of their moment", 30000, 0, "1", 4, 3},
      // 40 s of load in one 45-s interval: a reading at the limit, then quiet.
      {"40 s at the limit at a 45-s poll", 45000, 45000, "10000", 5, 0},
      // 40 s on and 20 s off: the 20 s fall in every other 30-s interval,
      // or in one of every three 20-s ones.
      {"40 on, 20 off at a 30-s poll", 30000, 30000, "10", 30, 0},
      {"40 on, 20 off at a 20-s poll", 20000, 20000, "110", 45, 0},
      {"two bursts of 20 s, 20 s apart, at a 20-s poll", 20000, 20000, "10100000", 8, 0},
  };
  ProposedEvent cpu = Proposal(0.8, 2);
  cpu.kind = "bottleneck";
  cpu.componentId = "GLOBAL";
  cpu.metricName = "cpu_usage";
  cpu.value = 99.0;
  cpu.reference = 85.0;
  const std::string key = cpu.GetKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    Wait(3600);  // every window of the last case is long gone
    const auto read = [&](bool loaded) {
      runtime_->Advance(std::chrono::milliseconds(c.gap_ms));
      Brenmoor::CHE::BottleneckReading reading;
      reading.at = runtime_->SteadyNow();
      reading.key = loaded ? key : std::string();
      reading.covers = std::chrono::milliseconds(c.covers_ms);
      Manager().OnBottleneckAnalysis(loaded ? &cpu : nullptr, false, {reading});
    };
    for (int i = 0; i < 10; ++i) read(false);
    const std::string pattern = c.pattern;
    int raised = 0;
    for (int n = 1; n <= c.readings; ++n) {
      read(pattern[static_cast<std::size_t>(n - 1) % pattern.size()] == '1');
      if (raised == 0 && !Manager().GetActiveAlarms().empty()) raised = n;
      EXPECT_TRUE(Manager().GetEarlyWarnings().empty()) << "an early warning at reading " << n;
    }
    EXPECT_EQ(raised, c.raised_at);
  }
}

// A refresh of an open track renews its time to live and nothing else:
// three refreshes of 0.8 after the hold would escalate an early warning as
// proposals (a run of three at 0.75 or more), three of 0.2 would resolve it;
// as refreshes they leave its counts, its smoothed confidence and its
// reasons as they were.
TEST_F(DecisionManagerTest, ARefreshCountsTowardNeitherEscalationNorResolution) {
  Propose(0.6);
  const std::string id = Propose(0.6).alertId;  // early warning at 0 s, highCount back to 0
  ASSERT_FALSE(id.empty());
  At(590);
  Propose(0.6);  // in the hold: highCount 1; the track lives until 1190 s
  At(600);
  for (int i = 0; i < 3; ++i) {
    ProposedEvent refresh = Proposal(0.8, 0);
    refresh.reasons = {"refreshed"};
    EXPECT_EQ(Manager().RefreshOpenTrack(refresh).state, 1);
  }
  EXPECT_EQ(Manager().OnProposedEvent(Proposal(0.8)).state, 1) << "two high proposals are no run of three";
  At(620);
  for (int i = 0; i < 3; ++i) Manager().RefreshOpenTrack(Proposal(0.2));
  const Decision low = Propose(0.2);
  EXPECT_TRUE(low.emitted) << "one low proposal resolves nothing";
  EXPECT_EQ(low.state, 1);
  EXPECT_EQ(low.alertId, id);
  const auto warnings = Manager().GetEarlyWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  // 0.6 after the three proposals of 0.6, then those of 0.8 and 0.2:
  // 0.3 x 0.8 + 0.7 x 0.6 = 0.66, 0.3 x 0.2 + 0.7 x 0.66 = 0.522.
  EXPECT_NEAR(warnings[0].confidence, 0.522, 1e-9);
  EXPECT_TRUE(warnings[0].reasons.empty());
  EXPECT_EQ(warnings[0].lastUpdatedAt, TicksAt(620));
}

// The database takes no row for a while (as on a full disk): an alarm
// raised then and the expiry of an earlier one are not lost. The decisions
// go on, and the timer's first check once rows are taken again writes both,
// each with the time it happened: the page shows the new alarm and no
// longer shows the ended one as open.
TEST_F(DecisionManagerTest, RowsTheDatabaseRefusedAreWrittenAtALaterCheck) {
  const std::string ended = Propose(0.8, 1, "gpu0").alertId;  // lives until 600 s
  ASSERT_EQ(Row(ended, "status")[0], "active");
  ASSERT_TRUE(run_.db().ExecuteSQL("PRAGMA query_only = ON").success);
  At(100);
  const std::string raised = Propose(0.8, 1).alertId;  // lives until 700 s
  ASSERT_FALSE(raised.empty());
  EXPECT_TRUE(Row(raised, "status").empty());
  At(600);
  Manager().ExpireStaleTracks();
  EXPECT_EQ(Manager().GetActiveAlarms().size(), 1u);
  EXPECT_EQ(Row(ended, "status")[0], "active");

  ASSERT_TRUE(run_.db().ExecuteSQL("PRAGMA query_only = OFF").success);
  At(640);
  Manager().ExpireStaleTracks();
  EXPECT_EQ(Row(raised, "status, tier, timestamp, cooling_until"),
            (std::vector<std::string>{"active", "alarm", std::to_string(kStartSeconds + 100),
                                      std::to_string(kStartSeconds + 700)}));
  EXPECT_EQ(Row(ended, "status, resolution_notes, resolved_at"),
            (std::vector<std::string>{"resolved", "expired [alarm_resolved]", std::to_string(kStartSeconds + 600)}));

  // An alarm whose row was never written ends before the database takes
  // rows again: its row is written and closed.
  ASSERT_TRUE(run_.db().ExecuteSQL("PRAGMA query_only = ON").success);
  At(700);
  const std::string brief = Propose(0.8, 1, "disk0").alertId;
  At(1300);
  Manager().ExpireStaleTracks();
  EXPECT_TRUE(Manager().GetActiveAlarms().empty());
  ASSERT_TRUE(run_.db().ExecuteSQL("PRAGMA query_only = OFF").success);
  At(1340);
  Manager().ExpireStaleTracks();
  EXPECT_EQ(Row(brief, "status, resolution_notes, resolved_at"),
            (std::vector<std::string>{"resolved", "expired [alarm_resolved]", std::to_string(kStartSeconds + 1300)}));
}

// Holds and expiry run on the steady clock. A clock set back an hour must
// neither freeze a decision (its hold and its expiry an hour longer) nor a
// clock set forward end one early and open a second row for the same
// problem; the rows still carry the time of day.
TEST_F(DecisionManagerTest, AClockSetBackOrForwardNeitherFreezesNorDuplicatesADecision) {
  struct Case {
    const char* name;
    std::int64_t jump;  // seconds, right after the raise
  };
  for (const Case& c : {Case{"set back an hour", -3600}, Case{"set forward an hour", 3600}}) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    run_.db().ExecuteSQL("DELETE FROM alerts");
    At(0);
    const Decision raised = Propose(0.8, 1);
    ASSERT_EQ(raised.state, 2);
    SetClock(c.jump);
    Wait(10);
    const Decision held = Propose(0.2);
    EXPECT_EQ(held.state, 2);
    EXPECT_FALSE(held.emitted) << "still in its hold";
    EXPECT_EQ(held.holdUntil, TicksAt(600)) << "the hold as a time of day, as the raise set it";
    Wait(590);  // 600 s after the raise on the steady clock
    EXPECT_EQ(Propose(0.2).alertId, raised.alertId) << "the hold is over; the same track goes on";
    Wait(10);
    const Decision resolved = Propose(0.2);
    EXPECT_EQ(resolved.state, 0) << "the third low proposal after the hold resolves it";
    EXPECT_EQ(resolved.alertId, raised.alertId);
    EXPECT_EQ(resolved.holdUntil, TicksAt(c.jump + 610 + 600));
    Rows rows;
    ASSERT_TRUE(run_.db().QueryRows("SELECT alert_id, status, resolution_notes, resolved_at FROM alerts", rows).success);
    EXPECT_EQ(rows, (Rows{{raised.alertId, "resolved", "alarm_resolved [alarm_resolved]",
                           std::to_string(kStartSeconds + c.jump + 610)}}))
        << "one row for the one problem";
  }
}

TEST_F(DecisionManagerTest, AClockSetBackDoesNotKeepASilentDecisionAlive) {
  const std::string id = Propose(0.8, 1).alertId;
  SetClock(-3600);
  Wait(599);
  Manager().ExpireStaleTracks();
  EXPECT_EQ(Manager().GetActiveAlarms().size(), 1u);
  Wait(1);
  Manager().ExpireStaleTracks();
  EXPECT_TRUE(Manager().GetActiveAlarms().empty()) << "600 s without a proposal, whatever the time of day says";
  EXPECT_EQ(Row(id, "status")[0], "resolved");
}

TEST_F(DecisionManagerTest, AHugeTimeToLiveNeverExpiresInsteadOfWrappingAround) {
  ProposedEvent event = Proposal(0.8, 1);
  event.ttlSeconds = std::numeric_limits<std::int64_t>::max();
  Manager().OnProposedEvent(event);
  At(100000);
  Propose(0.1, 0, "other");
  EXPECT_EQ(Manager().GetActiveAlarms().size(), 1u);
}

// ---- Alert rows ------------------------------------------------------------------

TEST_F(DecisionManagerTest, RaisedAlarmRowCarriesTextsAndDecision) {
  cause_ = "Chrome.exe";
  ProposedEvent event = Proposal(0.8, 1);
  event.reasons = {"z_score", "sustained"};
  event.evidence = "z=4.20 over 12 samples";
  const Decision d = Manager().OnProposedEvent(event);
  ASSERT_EQ(d.state, 2);

  Brenmoor::CHE::ExplanationContext context;
  context.component = "CPU";
  context.metric = "utilization_percent";
  context.units = "%";
  context.value = 97.0;
  context.threshold = 85.0;
  context.topProcess = "Chrome.exe";
  context.detector = "statistical";
  const std::vector<std::string> reasons = {"z_score", "sustained"};
  EXPECT_EQ(Row(d.alertId,
                "timestamp, component_type, component_id, alert_type, severity, title, description, "
                "technical_details, current_value, threshold_value, confidence_score, recommended_action, status, "
                "tier, proposal_key, decision_confidence, cooling_until, reason_codes, source"),
            (std::vector<std::string>{
                std::to_string(kStartSeconds), "CPU", "cpu0", "anomaly", "critical",
                "CPU load far above its baseline",
                Brenmoor::CHE::ComposeAlarmDescription(context, "z=4.20 over 12 samples", reasons),
                "metric=utilization_percent, value=97, reference=85, units=%, severity=1, cause_process=Chrome.exe, "
                "reasons=z_score|sustained",
                "97.0", "85.0", "0.8", Brenmoor::CHE::ComposeRecommendedAction(context, reasons), "active", "alarm",
                "CPU:cpu0:utilization_percent", "0.8", std::to_string(kStartSeconds + 600), "z_score,sustained",
                "statistical"}));
}

TEST_F(DecisionManagerTest, RowSeverityAndTierFollowTheTrack) {
  Propose(0.6, 1);
  At(10);
  const std::string id = Propose(0.6, 1).alertId;
  EXPECT_EQ(Row(id, "severity, tier"), (std::vector<std::string>{"warning", "early_warning"}));
  At(300);
  Propose(0.6, 1);
  At(610);
  EXPECT_EQ(Propose(0.5, 4).alertId, id);
  EXPECT_EQ(Row(id, "severity, tier, status"), (std::vector<std::string>{"emergency", "alarm", "active"}));

  const std::string quiet = Propose(0.9, 0, "quiet").alertId;
  EXPECT_EQ(Row(quiet, "severity")[0], "critical") << "an alarm is never stored as info";
}

// An early warning is stored with the severity its proposal named (0 info,
// 1 warning, 2 critical, 3 or more emergency); an alarm is critical, or an
// emergency when its proposal was one.
TEST_F(DecisionManagerTest, TheStoredSeverityFollowsTheTier) {
  struct Case {
    int severity;
    bool alarm;
    const char* stored;
  };
  const Case cases[] = {
      {0, false, "info"},    {1, false, "warning"}, {2, false, "critical"},
      {0, true, "critical"}, {1, true, "critical"}, {2, true, "critical"},  {3, true, "emergency"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.severity) + (c.alarm ? " alarm" : " early warning"));
    const std::string id = "track" + std::to_string(n++);
    // An early warning: two proposals of 0.6 (one of severity 3 would
    // raise an alarm at once).
    Decision d;
    if (c.alarm) {
      d = Propose(0.9, c.severity, id);
    } else {
      Propose(0.6, c.severity, id);
      d = Propose(0.6, c.severity, id);
    }
    ASSERT_EQ(d.state, c.alarm ? 2 : 1);
    EXPECT_EQ(Row(d.alertId, "severity, tier"),
              (std::vector<std::string>{c.stored, c.alarm ? "alarm" : "early_warning"}));
  }
}

TEST_F(DecisionManagerTest, TechnicalDetailsUseTheStreamsDefaultFormat) {
  ProposedEvent event = Proposal(0.8, 2);
  event.value = 0.1234567;
  event.reference = 12345678;
  event.metricUnits = "";
  const std::string id = Manager().OnProposedEvent(event).alertId;
  EXPECT_EQ(Row(id, "technical_details")[0],
            "metric=utilization_percent, value=0.123457, reference=1.23457e+07, units=, severity=2");
}

TEST_F(DecisionManagerTest, ACauseQueryThatThrowsStillWritesTheRow) {
  cause_fails_ = true;
  const std::string id = Propose(0.8, 1).alertId;
  EXPECT_EQ(Row(id, "technical_details")[0],
            "metric=utilization_percent, value=97, reference=85, units=%, severity=1");
}

TEST_F(DecisionManagerTest, CloudAdviceReplacesTheLocalActionAndMayLowerTheThreshold) {
  struct Case {
    const char* name;
    double reference;
    bool answers;
    bool fails;
    std::string english;
    std::string greek;
    double warning;
    std::string threshold;
    bool local;  // the locally composed action is stored
    std::string action;
  };
  const Case cases[] = {
      {"a lower warning level replaces the reference", 80, true, false, "Close the game", "Κλείστε το παιχνίδι", 70,
       "70.0", false, "Close the game\nΚλείστε το παιχνίδι"},
      {"a higher one does not", 80, true, false, "Close the game", "", 90, "80.0", false, "Close the game"},
      {"without a reference any warning level is taken", 0, true, false, "", "Κλείστε το παιχνίδι", 90, "90.0",
       false, "Κλείστε το παιχνίδι"},
      {"empty texts leave the local action and the reference", 80, true, false, "", "", 70, "80.0", true, ""},
      {"no answer", 80, false, false, "Close the game", "", 70, "80.0", true, ""},
      {"a failing source counts as no answer", 80, true, true, "Close the game", "", 70, "80.0", true, ""},
      {"a warning level that is not a number is ignored", 80, true, false, "Close the game", "",
       std::numeric_limits<double>::infinity(), "80.0", false, "Close the game"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    advice_ = std::make_shared<FakeAdvice>();
    advice_->answers = c.answers;
    advice_->fails = c.fails;
    advice_->english = c.english;
    advice_->greek = c.greek;
    advice_->warning = c.warning;
    ProposedEvent event = Proposal(0.8, 1, "advice" + std::to_string(n++));
    event.reference = c.reference;
    const std::string id = Manager().OnProposedEvent(event).alertId;
    EXPECT_EQ(advice_->calls, 1);
    EXPECT_EQ(advice_->asked.GetKey(), event.GetKey());
    const auto row = Row(id, "threshold_value, recommended_action");
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0], c.threshold);
    Brenmoor::CHE::ExplanationContext context;
    context.component = "CPU";
    context.metric = "utilization_percent";
    context.units = "%";
    context.value = 97;
    context.threshold = c.reference;
    context.detector = "statistical";
    EXPECT_EQ(row[1], c.local ? Brenmoor::CHE::ComposeRecommendedAction(context, {}) : c.action);
  }
}

TEST_F(DecisionManagerTest, WithoutADatabaseDecisionsStillWork) {
  with_database_ = false;
  advice_ = std::make_shared<FakeAdvice>();
  const Decision d = Propose(0.8, 1);
  EXPECT_EQ(d.state, 2);
  EXPECT_EQ(advice_->calls, 0) << "nothing to store, nothing to ask";
  EXPECT_TRUE(Row(d.alertId, "alert_id").empty());
  At(700);
  Propose(0.1, 0, "other");  // the expiry has nothing to write either
  EXPECT_TRUE(Manager().GetActiveAlarms().empty());
}

// ---- Rows of an earlier run -------------------------------------------------------

// Decisions do not outlive their run: the rows an earlier run left open are
// resolved at the start, with the reason and the tag of their tier; a row
// that a track of this run holds stays, and so do closed rows.
TEST_F(DecisionManagerTest, RowsAnEarlierRunLeftOpenAreResolved) {
  const std::string alarm = Propose(0.9, 1, "a").alertId;
  Propose(0.6, 0, "w");
  const std::string warning = Propose(0.6, 0, "w").alertId;
  const std::string acknowledged = Propose(0.9, 1, "k").alertId;
  const std::string suppressed = Propose(0.9, 1, "s").alertId;
  ASSERT_TRUE(run_.db().UpdateAlertStatus(acknowledged, "acknowledged").success);
  ASSERT_TRUE(run_.db().SuppressAlert(suppressed, kStartSeconds + 86400).success);
  ASSERT_TRUE(run_.db().ResolveDecisionAlert(Propose(0.9, 1, "r").alertId, "alarm_resolved", "expired", 0, 0.9,
                                             "alarm").success);

  manager_.reset();  // the service stops; a new run starts
  At(60);
  const std::string current = Propose(0.9, 1, "new").alertId;
  EXPECT_EQ(Manager().ResolveRowsOfEarlierRun(), 4);
  for (const auto& [id, notes] : std::vector<std::pair<std::string, std::string>>{
           {alarm, "service_restarted [alarm_resolved]"},
           {warning, "service_restarted [warning_resolved]"},
           {acknowledged, "service_restarted [alarm_resolved]"},
           {suppressed, "service_restarted [alarm_resolved]"}}) {
    EXPECT_EQ(Row(id, "status, resolution_notes, resolved_at"),
              (std::vector<std::string>{"resolved", notes, std::to_string(kStartSeconds + 60)}));
  }
  EXPECT_EQ(Row(current, "status")[0], "active");
  std::vector<Brenmoor::Database::Alert> open;
  ASSERT_TRUE(run_.db().QueryActiveAlerts(open).success);
  ASSERT_EQ(open.size(), 1u) << "the alert list shows only this run's decision";
  EXPECT_EQ(open[0].alert_id, current);
  EXPECT_EQ(Manager().ResolveRowsOfEarlierRun(), 0);
}

// ---- Figures that are not numbers -------------------------------------------------

// The database takes no change when a run starts (as on a full disk): the
// rows the earlier run left open are closed at the timer's first check once
// it does, as of the start.
TEST_F(DecisionManagerTest, RowsAnEarlierRunLeftOpenAreResolvedOnceTheDatabaseTakesTheChange) {
  const std::string alarm = Propose(0.9, 1, "a").alertId;
  manager_.reset();  // the service stops; a new run starts
  At(60);
  ASSERT_TRUE(run_.db().ExecuteSQL("PRAGMA query_only = ON").success);
  EXPECT_EQ(Manager().ResolveRowsOfEarlierRun(), 0);
  Manager().ExpireStaleTracks();
  EXPECT_EQ(Row(alarm, "status")[0], "active");

  ASSERT_TRUE(run_.db().ExecuteSQL("PRAGMA query_only = OFF").success);
  At(100);
  const std::string current = Propose(0.9, 1, "new").alertId;
  Manager().ExpireStaleTracks();
  EXPECT_EQ(Row(alarm, "status, resolution_notes, resolved_at"),
            (std::vector<std::string>{"resolved", "service_restarted [alarm_resolved]",
                                      std::to_string(kStartSeconds + 60)}));
  EXPECT_EQ(Row(current, "status")[0], "active");
}

TEST_F(DecisionManagerTest, NonFiniteFiguresNeverReachTheRowOrTheSnapshots) {
  advice_ = std::make_shared<FakeAdvice>();
  advice_->answers = false;
  ProposedEvent event = Proposal(std::numeric_limits<double>::quiet_NaN(), 3);
  event.value = std::numeric_limits<double>::infinity();
  event.reference = std::numeric_limits<double>::quiet_NaN();
  const Decision d = Manager().OnProposedEvent(event);
  ASSERT_EQ(d.state, 2);
  EXPECT_EQ(d.confidence, 0.0);
  EXPECT_EQ(advice_->asked.value, 0.0) << "the advice request carries only finite figures";
  EXPECT_EQ(advice_->asked.reference, 0.0);
  const auto alarms = Manager().GetActiveAlarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].event.value, 0.0);
  EXPECT_EQ(alarms[0].event.reference, 0.0);
  EXPECT_EQ(alarms[0].event.confidence, 0.0);
  EXPECT_EQ(alarms[0].confidence, 0.0);
  EXPECT_EQ(Row(d.alertId,
                "typeof(current_value), current_value, typeof(threshold_value), typeof(confidence_score), "
                "typeof(decision_confidence), technical_details"),
            (std::vector<std::string>{"real", "0.0", "real", "real", "real",
                                      "metric=utilization_percent, value=0, reference=0, units=%, severity=3"}));

  // The smoothed confidence is not poisoned: the next real figure is taken.
  At(10);
  EXPECT_DOUBLE_EQ(Propose(0.8, 0).confidence, 0.8);
}

// ---- The advice request and the decision lock ------------------------------------

TEST_F(DecisionManagerTest, TheAdviceRequestRunsWithoutTheDecisionLock) {
  advice_ = std::make_shared<FakeAdvice>();
  advice_->english = "Close the game";
  bool readersWaited = true;
  bool proposerWaited = true;
  // Kept out here so that, were the lock held, they would finish after the
  // request instead of blocking it.
  std::future<std::size_t> reader;
  std::future<int> proposer;
  advice_->during = [&] {
    reader = std::async(std::launch::async, [&] { return Manager().GetActiveAlarms().size(); });
    proposer = std::async(std::launch::async, [&] { return Propose(0.1, 0, "gpu0").state; });
    readersWaited = reader.wait_for(5s) != std::future_status::ready;
    proposerWaited = proposer.wait_for(5s) != std::future_status::ready;
  };
  const Decision d = Propose(0.8, 1);
  EXPECT_FALSE(readersWaited);
  EXPECT_FALSE(proposerWaited);
  EXPECT_EQ(reader.get(), 1u) << "the raise is decided before the request";
  EXPECT_EQ(proposer.get(), 0);
  EXPECT_EQ(Row(d.alertId, "recommended_action, status"), (std::vector<std::string>{"Close the game", "active"}));
}

TEST_F(DecisionManagerTest, ARaiseThatExpiredDuringItsRequestWritesNoRow) {
  advice_ = std::make_shared<FakeAdvice>();
  advice_->english = "Close the game";
  std::string expired;
  std::future<int> other;
  advice_->during = [&] {
    expired = Manager().GetActiveAlarms().at(0).id;
    // A slow answer: meanwhile the track's time runs out and another
    // proposal expires it.
    At(700);
    other = std::async(std::launch::async, [&] { return Propose(0.1, 0, "gpu0").state; });
    other.wait_for(5s);
  };
  Propose(0.8, 1);
  other.get();
  ASSERT_FALSE(expired.empty());
  EXPECT_TRUE(Row(expired, "alert_id").empty()) << "an expired raise must not leave an active row behind";
  EXPECT_TRUE(Manager().GetActiveAlarms().empty());
}

TEST_F(DecisionManagerTest, AProposalDuringTheRequestDoesNotStopTheRow) {
  advice_ = std::make_shared<FakeAdvice>();
  advice_->english = "Close the game";
  std::future<int> again;
  advice_->during = [&] {
    At(30);
    // The same key, within the hold.
    again = std::async(std::launch::async, [&] { return Propose(0.2).state; });
    again.wait_for(5s);
  };
  const Decision d = Propose(0.8, 1);
  EXPECT_EQ(again.get(), 2);
  EXPECT_EQ(Row(d.alertId, "status, decision_confidence, timestamp"),
            (std::vector<std::string>{"active", "0.8", std::to_string(kStartSeconds)}))
      << "the row shows the track as its raise left it";
}

}  // namespace
