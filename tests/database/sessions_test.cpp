#include "Core/database/active_time_event_manager.h"

#include <gtest/gtest.h>

#include "tests/database/database_rig.h"

namespace {

using namespace std::chrono_literals;
using Brenmoor::Database::ActiveTimeEventManager;
using Brenmoor::Database::ActiveTimeEventOptions;
using brenmoor::platform::FakeRuntime;
using brenmoor::testing::DatabaseRun;
using brenmoor::testing::TempDataFolder;
using Rows = std::vector<std::vector<std::string>>;

class SessionsTest : public ::testing::Test {
 protected:
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
  }
  static std::string Text(std::int64_t value) { return std::to_string(value); }

  // One run of the service as far as sessions go: open, start, heartbeats
  // every minute, then a clean end or none at all (a killed process).
  void RunService(std::chrono::seconds length, bool clean_end, int expected_id) {
    DatabaseRun run(runtime_, 1h);  // the writer stays in its start delay: sessions must not wait for it
    run.Open();
    ActiveTimeEventManager sessions(ActiveTimeEventOptions{&run.db(), runtime_});
    sessions.StartNewSession();
    ASSERT_EQ(sessions.currentSessionId.load(), expected_id);
    EXPECT_EQ(run.Rows("SELECT is_active FROM machine_sessions WHERE session_id = " + Text(expected_id)),
              (Rows{{"1"}}));
    for (auto ran = 0s; ran < length;) {
      const auto step = std::min<std::chrono::seconds>(60s, length - ran);
      runtime_->Advance(step);
      ran += step;
      if (step == 60s && ran < length) sessions.UpdateSessionHeartbeat();
    }
    if (clean_end) sessions.EndCurrentSession();
    ASSERT_TRUE(run.db().Shutdown().success);
  }

  TempDataFolder data_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
};

TEST_F(SessionsTest, CleanKilledCleanRunsEndNormalCrashNormal) {
  const std::int64_t first_start = Now();
  RunService(300s, true, 1);
  runtime_->Advance(50s);
  const std::int64_t second_start = Now();
  RunService(150s, false, 2);
  runtime_->Advance(100s);
  const std::int64_t third_start = Now();
  RunService(30s, true, 3);

  DatabaseRun check(runtime_);
  check.Open();
  const Rows expected = {
      {"1", Text(first_start), Text(first_start + 300), "300", "0", "NORMAL"},
      // Killed after its heartbeats at 60 and 120 s: closed when the next run
      // starts, keeping the time its heartbeats saw.
      {"2", Text(second_start), Text(third_start), "120", "0", "CRASH"},
      {"3", Text(third_start), Text(third_start + 30), "30", "0", "NORMAL"},
  };
  EXPECT_EQ(check.Rows("SELECT session_id, start_time, end_time, duration_seconds, is_active, termination_type "
                       "FROM machine_sessions ORDER BY session_id"),
            expected);
}

// Each heartbeat adds the time since the previous one (at most ten minutes)
// to the machine's running total, and a clean end adds the rest.
TEST_F(SessionsTest, HeartbeatsAddTheTimeSinceThePreviousOneToTheRunningTotal) {
  DatabaseRun run(runtime_);
  run.Open();
  ASSERT_TRUE(run.manager().ExecuteSQL(
      "INSERT INTO machine_identity (machine_id, computer_name, total_runtime_hours) VALUES ('m1', 'pc', 1.0)"));
  ActiveTimeEventManager sessions(ActiveTimeEventOptions{&run.db(), runtime_});
  sessions.StartNewSession();
  const std::int64_t start = Now();
  ASSERT_GT(sessions.currentSessionId.load(), 0);

  struct Step {
    std::chrono::seconds wait;
    double counted_seconds;
  };
  const Step steps[] = {{60s, 60}, {60s, 60}, {30min, 600}, {45s, 45}};
  double expected_seconds = 3600;
  for (const Step& step : steps) {
    runtime_->Advance(step.wait);
    sessions.UpdateSessionHeartbeat();
    ASSERT_TRUE(run.queue().WaitForDrain(10000));
    expected_seconds += step.counted_seconds;
    const Rows total = run.Rows("SELECT total_runtime_hours * 3600, last_seen FROM machine_identity");
    ASSERT_EQ(total.size(), 1u);
    EXPECT_NEAR(std::stod(total[0][0]), expected_seconds, 1e-6) << step.wait.count();
    EXPECT_EQ(total[0][1], Text(Now()));
  }
  EXPECT_EQ(run.Rows("SELECT last_heartbeat, duration_seconds, is_active FROM machine_sessions"),
            (Rows{{Text(Now()), Text(Now() - start), "1"}}));

  runtime_->Advance(20s);
  sessions.EndCurrentSession();
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  expected_seconds += 20;
  EXPECT_NEAR(std::stod(run.Rows("SELECT total_runtime_hours * 3600 FROM machine_identity")[0][0]), expected_seconds,
              1e-6);
  // Once ended, heartbeats and a second end change nothing.
  sessions.UpdateSessionHeartbeat();
  sessions.EndCurrentSession();
  EXPECT_EQ(sessions.currentSessionId.load(), 0);
}

// The wall clock set on by a day and back by an hour during a run: the
// session's length and the running total follow the time that passed; the
// stored times of day follow the wall clock.
TEST_F(SessionsTest, ClockJumpsChangeNeitherTheSessionLengthNorTheRunningTotal) {
  DatabaseRun run(runtime_);
  run.Open();
  ASSERT_TRUE(run.manager().ExecuteSQL(
      "INSERT INTO machine_identity (machine_id, computer_name, total_runtime_hours) VALUES ('m1', 'pc', 0.0)"));
  ActiveTimeEventManager sessions(ActiveTimeEventOptions{&run.db(), runtime_});
  sessions.StartNewSession();
  const std::int64_t start = Now();

  struct Step {
    std::chrono::seconds jump;  // the wall clock set by this much first
    std::chrono::seconds wait;
    std::int64_t session_seconds;
    double total_seconds;
  };
  const Step steps[] = {{0s, 60s, 60, 60}, {24h, 60s, 120, 120}, {-1h, 60s, 180, 180}};
  for (const Step& step : steps) {
    runtime_->SetSystemNow(runtime_->SystemNow() + step.jump);
    runtime_->Advance(step.wait);
    sessions.UpdateSessionHeartbeat();
    ASSERT_TRUE(run.queue().WaitForDrain(10000));
    EXPECT_EQ(run.Rows("SELECT last_heartbeat, duration_seconds FROM machine_sessions"),
              (Rows{{Text(Now()), Text(step.session_seconds)}}))
        << step.jump.count();
    EXPECT_NEAR(std::stod(run.Rows("SELECT total_runtime_hours * 3600 FROM machine_identity")[0][0]),
                step.total_seconds, 1e-6)
        << step.jump.count();
  }
  runtime_->Advance(20s);
  sessions.EndCurrentSession();
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(run.Rows("SELECT start_time, end_time, duration_seconds, termination_type FROM machine_sessions"),
            (Rows{{Text(start), Text(Now()), "200", "NORMAL"}}));
  EXPECT_NEAR(std::stod(run.Rows("SELECT total_runtime_hours * 3600 FROM machine_identity")[0][0]), 200, 1e-6);
}

// The database does not take the start of the run (as on a full disk): no
// session yet, and the first heartbeat once it takes rows again writes the
// session from the time the run began, closing a killed run's row as well.
TEST_F(SessionsTest, AStartTheDatabaseRefusedIsWrittenAtTheNextHeartbeat) {
  RunService(90s, false, 1);  // killed: its row is left open
  runtime_->Advance(10s);
  DatabaseRun run(runtime_);
  run.Open();
  ActiveTimeEventManager sessions(ActiveTimeEventOptions{&run.db(), runtime_});
  const std::int64_t start = Now();
  ASSERT_TRUE(run.db().ExecuteSQL("PRAGMA query_only = ON").success);
  sessions.StartNewSession();
  EXPECT_EQ(sessions.currentSessionId.load(), 0);
  runtime_->Advance(60s);
  sessions.UpdateSessionHeartbeat();
  EXPECT_EQ(sessions.currentSessionId.load(), 0);

  ASSERT_TRUE(run.db().ExecuteSQL("PRAGMA query_only = OFF").success);
  EXPECT_EQ(run.Rows("SELECT COUNT(*) FROM machine_sessions WHERE is_active = 1"), (Rows{{"1"}}));
  runtime_->Advance(60s);
  sessions.UpdateSessionHeartbeat();
  ASSERT_EQ(sessions.currentSessionId.load(), 2);
  EXPECT_EQ(run.Rows("SELECT session_id, start_time, last_heartbeat, is_active, termination_type FROM "
                     "machine_sessions ORDER BY session_id"),
            (Rows{{"1", Text(start - 100), Text(start - 100 + 60), "0", "CRASH"},
                  {"2", Text(start), Text(start + 120), "1", ""}}));
  runtime_->Advance(60s);
  sessions.EndCurrentSession();
  ASSERT_TRUE(run.queue().WaitForDrain(10000));
  EXPECT_EQ(run.Rows("SELECT end_time, duration_seconds, termination_type FROM machine_sessions WHERE session_id = 2"),
            (Rows{{Text(start + 180), "180", "NORMAL"}}));
}

TEST_F(SessionsTest, WithoutADatabaseThereIsNoSessionAndNothingFails) {
  DatabaseRun run(runtime_);
  ActiveTimeEventManager sessions(ActiveTimeEventOptions{&run.db(), runtime_});
  sessions.StartNewSession();
  EXPECT_EQ(sessions.currentSessionId.load(), 0);
  sessions.UpdateSessionHeartbeat();
  sessions.EndCurrentSession();
  EXPECT_EQ(sessions.currentSessionId.load(), 0);
}

}  // namespace
