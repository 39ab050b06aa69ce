#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/che/che_decision_manager.h"
#include "Core/che/che_engine.h"
#include "tests/database/database_rig.h"

namespace Brenmoor::CHE {

// Reaches the engine's decision manager, which only the engine's proposal
// door feeds.
class CHEEngineTestPeer {
 public:
  static CheDecisionManager& Decisions(CHEEngine& engine) { return *engine.decision_manager_; }
  static void StartDecisionExpiry(CHEEngine& engine) { engine.StartDecisionExpiry(); }
  static void StopDecisionExpiry(CHEEngine& engine) { engine.StopDecisionExpiry(); }
};

namespace {

using brenmoor::platform::FakeRuntime;
using brenmoor::platform::SystemTime;
using brenmoor::testing::DatabaseRun;
using brenmoor::testing::TempDataFolder;

class CloudSaysRest : public CloudAdviceSource {
 public:
  bool TryFetchCloudAdvice(const ProposedEvent&, std::string& english, std::string& greek, double&,
                           double&) override {
    english = "Rest";
    greek = "Ξεκουραστείτε";
    return true;
  }
};

class EngineDecisionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.Open();
    runtime_->SetSystemNow(SystemTime{} + std::chrono::seconds(1'700'000'000));
  }

  CHEEngine::Options Options() {
    CHEEngine::Options options;
    options.runtime = runtime_;
    options.randomSeed = 7;
    options.database = &run_.db();
    return options;
  }

  ProposedEvent Proposal(double confidence, int severity, std::string metric) {
    ProposedEvent event(*runtime_);
    event.componentType = "GPU";
    event.componentId = "0";
    event.metricName = std::move(metric);
    event.confidence = confidence;
    event.severity = severity;
    return event;
  }

  TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  DatabaseRun run_{runtime_};
};

TEST_F(EngineDecisionsTest, TheEngineListsTheManagersAlarmsAndEarlyWarnings) {
  CHEEngine engine(Options());
  EXPECT_TRUE(engine.GetActiveAlarms().empty());
  EXPECT_TRUE(engine.GetEarlyWarnings().empty());
  auto& decisions = CHEEngineTestPeer::Decisions(engine);
  const std::string alarm = decisions.OnProposedEvent(Proposal(0.9, 3, "temperature")).alertId;
  decisions.OnProposedEvent(Proposal(0.6, 1, "load_percent"));
  const std::string warning = decisions.OnProposedEvent(Proposal(0.6, 1, "load_percent")).alertId;

  const auto alarms = engine.GetActiveAlarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].id, alarm);
  EXPECT_EQ(alarms[0].proposalKey, "GPU:0:temperature");
  const auto warnings = engine.GetEarlyWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].id, warning);
}

TEST_F(EngineDecisionsTest, InitializeHandsTheDatabaseAndTheAdviceReachesTheRow) {
  CHEEngine engine(Options());
  auto& decisions = CHEEngineTestPeer::Decisions(engine);
  const std::string before = decisions.OnProposedEvent(Proposal(0.9, 3, "temperature")).alertId;
  EXPECT_TRUE(run_.Rows("SELECT 1 FROM alerts WHERE alert_id = '" + before + "'").empty())
      << "nothing is stored before the engine has its database";

  ASSERT_TRUE(engine.Initialize(nullptr, &run_.db()));
  engine.SetCloudAdviceSource(std::make_shared<CloudSaysRest>());
  const std::string after = decisions.OnProposedEvent(Proposal(0.9, 3, "power")).alertId;
  EXPECT_EQ(run_.Rows("SELECT recommended_action, tier FROM alerts WHERE alert_id = '" + after + "'"),
            (std::vector<std::vector<std::string>>{{"Rest\nΞεκουραστείτε", "alarm"}}));
}

// The engine's timer ends a decision whose proposals stopped, on the fake
// clock, with no other proposal coming: within its check interval (5 s)
// after the 600 s the last proposal lives.
TEST_F(EngineDecisionsTest, TheEnginesTimerEndsADecisionWhoseProposalsStopped) {
  // A clock of its own, so that the timer's is the one wait on it (the
  // database's writer waits on the fixture's).
  auto clock = std::make_shared<FakeRuntime>();
  clock->SetSystemNow(runtime_->SystemNow());
  CHEEngine::Options options = Options();
  options.runtime = clock;
  CHEEngine engine(options);
  // The database alone, without the other threads Initialize starts.
  CHEEngineTestPeer::Decisions(engine).SetDbHandler(&run_.db());
  ProposedEvent proposal(*clock);
  proposal.componentType = "GPU";
  proposal.componentId = "0";
  proposal.metricName = "temperature";
  proposal.confidence = 0.9;
  proposal.severity = 3;
  const std::string id = CHEEngineTestPeer::Decisions(engine).OnProposedEvent(proposal).alertId;
  CHEEngineTestPeer::StartDecisionExpiry(engine);
  const auto status = [&] {
    const auto rows = run_.Rows("SELECT status FROM alerts WHERE alert_id = '" + id + "'");
    return rows.empty() ? std::string() : rows[0][0];
  };
  // One timer wait at a time: the clock moves only once the timer sleeps
  // again, so every check runs at the time it was due.
  const auto step = [&] {
    ASSERT_TRUE(clock->AwaitBlockedWaits(1));
    clock->Advance(std::chrono::seconds(5));
  };
  for (int i = 0; i < 119; ++i) step();  // 595 s
  ASSERT_TRUE(clock->AwaitBlockedWaits(1));
  EXPECT_EQ(status(), "active");
  EXPECT_EQ(engine.GetActiveAlarms().size(), 1u);
  step();  // 600 s: the check that falls on the deadline
  ASSERT_TRUE(clock->AwaitBlockedWaits(1));
  EXPECT_EQ(status(), "resolved");
  EXPECT_TRUE(engine.GetActiveAlarms().empty());
  CHEEngineTestPeer::StopDecisionExpiry(engine);
  EXPECT_TRUE(clock->AwaitAllThreadsEnded());
  EXPECT_EQ(clock->StartedThreads(), std::vector<std::string>{"che-decisions"});
}

// Decisions do not survive a restart, so the alerts an earlier run left open
// are resolved when the engine gets its database: the alert list
// (/api/alerts reads the open ones) no longer shows them.
TEST_F(EngineDecisionsTest, InitializeResolvesTheAlertsAnEarlierRunLeftOpen) {
  std::string before;
  {
    CHEEngine earlier(Options());
    ASSERT_TRUE(earlier.Initialize(nullptr, &run_.db()));
    before = CHEEngineTestPeer::Decisions(earlier).OnProposedEvent(Proposal(0.9, 3, "temperature")).alertId;
  }
  std::vector<Database::Alert> open;
  ASSERT_TRUE(run_.db().QueryActiveAlerts(open).success);
  ASSERT_EQ(open.size(), 1u);

  CHEEngine engine(Options());
  ASSERT_TRUE(engine.Initialize(nullptr, &run_.db()));
  ASSERT_TRUE(run_.db().QueryActiveAlerts(open).success);
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(run_.Rows("SELECT status, resolution_notes FROM alerts WHERE alert_id = '" + before + "'"),
            (std::vector<std::vector<std::string>>{{"resolved", "service_restarted [alarm_resolved]"}}));
}

// A drive that keeps failing for four hours, reported every five minutes
// with its power-on hours in the first evidence line, is one problem: one
// alert row, from the first report to the last.
TEST_F(EngineDecisionsTest, AFailingDriveReportedForHoursKeepsOneRow) {
  CHEEngine engine(Options());
  ASSERT_TRUE(engine.Initialize(nullptr, &run_.db()));
  runtime_->Advance(std::chrono::seconds(90));  // past the warm-up
  for (int report = 0; report < 48; ++report) {
    CHEEngine::AnomalyReport r;
    r.component_type = "Disk sda";
    r.component_id = "sda";
    r.metric_name = "failure_probability";
    r.description = "Disk failure risk detected for sda: media wear";
    r.severity = "critical";
    r.score = 0.85;
    r.confidence = 0.8;
    r.evidence = {"Power-on hours: " + std::to_string(20000 + report / 12), "Reallocated sectors: 120",
                  "Pending sectors: 8"};
    r.timestamp = std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
    engine.EmitAlert(r);
    runtime_->Advance(std::chrono::seconds(300));
  }
  EXPECT_EQ(run_.Rows("SELECT component_type, status, tier FROM alerts"),
            (std::vector<std::vector<std::string>>{{"Disk sda", "active", "alarm"}}));
}

// A report inside its cool-down renews a decision that is open but never
// opens one: a finding that came twice within a minute raises nothing that
// the first did not, and a temperature reported every 5 minutes (its
// cool-down is 30) keeps its one row instead of expiring between cool-downs
// and coming back as a second.
TEST_F(EngineDecisionsTest, AReportInsideItsCoolDownRenewsAnOpenRowButOpensNone) {
  CHEEngine engine(Options());
  ASSERT_TRUE(engine.Initialize(nullptr, &run_.db()));
  runtime_->Advance(std::chrono::seconds(90));  // past the warm-up
  const auto report = [&](const std::string& title, const std::string& metric, double confidence) {
    CHEEngine::AnomalyReport r;
    r.component_type = "GPU";
    r.component_id = "gpu0";
    r.metric_name = metric;
    r.description = title;
    r.severity = "warning";
    r.score = 0.7;
    r.confidence = confidence;
    r.evidence = {"GPU " + metric + " far above usual", "second signal"};
    r.timestamp = std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
    return r;
  };
  // Two proposals of 0.6 would open an early warning; the second report is
  // inside the first's cool-down.
  engine.EmitAlert(report("GPU load far above its baseline", "usage_percent", 0.6));
  runtime_->Advance(std::chrono::seconds(60));
  engine.EmitAlert(report("GPU load far above its baseline", "usage_percent", 0.6));
  EXPECT_TRUE(run_.Rows("SELECT 1 FROM alerts").empty());
  EXPECT_TRUE(engine.GetEarlyWarnings().empty());

  for (int i = 0; i < 12; ++i) {  // an hour
    engine.EmitAlert(report("GPU Temperature far above its baseline", "temperature", 0.8));
    runtime_->Advance(std::chrono::seconds(300));
  }
  EXPECT_EQ(run_.Rows("SELECT status, tier FROM alerts"),
            (std::vector<std::vector<std::string>>{{"active", "alarm"}}));
}

}  // namespace
}  // namespace Brenmoor::CHE
