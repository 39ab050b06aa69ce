#include "Core/database/db_write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/database/database_rig.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using Brenmoor::Database::DbWriteQueue;
using Brenmoor::Database::DbWriteQueueOptions;
using brenmoor::platform::FakeRuntime;

class DbWriteQueueTest : public ::testing::Test {
 protected:
  DbWriteQueueOptions Options(std::chrono::milliseconds start_delay = 0ms) {
    DbWriteQueueOptions options;
    options.runtime = runtime_;
    options.start_delay = start_delay;
    options.job_pause = 0ms;
    return options;
  }

  // Records the order in which jobs ran.
  std::function<void()> Record(int number) {
    return [this, number] {
      std::lock_guard lock(ran_lock_);
      ran_.push_back(number);
    };
  }
  std::vector<int> Ran() {
    std::lock_guard lock(ran_lock_);
    return ran_;
  }

  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::mutex ran_lock_;
  std::vector<int> ran_;
};

TEST_F(DbWriteQueueTest, StopRunsEveryAcceptedJobInOrderAndRefusesLaterOnes) {
  // The start delay never passes: every job is still queued when Stop comes.
  DbWriteQueue queue(Options(1h));
  queue.Start();
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(queue.EnqueueWrite(Record(i)));
    expected.push_back(i);
  }
  queue.Stop();

  EXPECT_EQ(Ran(), expected);
  EXPECT_EQ(queue.ProcessedCount(), 50);
  EXPECT_EQ(queue.DroppedCount(), 0);
  EXPECT_FALSE(queue.IsRunning());
  EXPECT_FALSE(queue.EnqueueWrite(Record(99)));
  EXPECT_TRUE(queue.WaitForDrain(0));
  EXPECT_EQ(Ran(), expected);
}

// A job that stops the writer (a recovery reached from a write) must not
// make the writer join itself; jobs it queues still run, outside callers are
// refused from then on.
TEST_F(DbWriteQueueTest, StopFromAJobEndsTheWriterWithoutJoiningItself) {
  DbWriteQueue queue(Options());
  std::atomic<bool> refused_outside{false};
  std::mutex step_lock;
  std::condition_variable step;
  bool stop_asked = false;
  bool outside_tried = false;

  queue.Start();
  ASSERT_TRUE(queue.EnqueueWrite([&] {
    queue.Stop();
    EXPECT_TRUE(queue.EnqueueWrite(Record(2)));
    {
      std::lock_guard lock(step_lock);
      stop_asked = true;
    }
    step.notify_all();
    std::unique_lock lock(step_lock);
    step.wait(lock, [&] { return outside_tried; });
  }));
  {
    std::unique_lock lock(step_lock);
    step.wait(lock, [&] { return stop_asked; });
  }
  refused_outside = !queue.EnqueueWrite(Record(3));
  {
    std::lock_guard lock(step_lock);
    outside_tried = true;
  }
  step.notify_all();
  queue.Stop();

  EXPECT_TRUE(refused_outside.load());
  EXPECT_EQ(Ran(), std::vector<int>{2});
  EXPECT_FALSE(queue.IsRunning());
  EXPECT_TRUE(runtime_->Escapes().empty());

  // The writer can be started again afterwards.
  queue.Start();
  EXPECT_TRUE(queue.EnqueueWrite(Record(4)));
  EXPECT_TRUE(queue.WaitForDrain(10000));
  queue.Stop();
  EXPECT_EQ(Ran(), (std::vector<int>{2, 4}));
}

TEST_F(DbWriteQueueTest, JobsWaitForTheStartDelay) {
  DbWriteQueue queue(Options(3000ms));
  queue.Start();
  ASSERT_TRUE(queue.EnqueueWrite(Record(1)));
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  EXPECT_FALSE(queue.WaitForDrain(0));
  EXPECT_TRUE(Ran().empty());

  runtime_->Advance(3000ms);
  EXPECT_TRUE(queue.WaitForDrain(10000));
  EXPECT_EQ(Ran(), std::vector<int>{1});
  queue.Stop();
}

TEST_F(DbWriteQueueTest, FailingJobsAreCountedAndTheNextOneStillRuns) {
  DbWriteQueue queue(Options());
  queue.Start();
  ASSERT_TRUE(queue.EnqueueWrite([] { throw std::runtime_error("constraint failed"); }));
  ASSERT_TRUE(queue.EnqueueWrite([] { throw 42; }));
  ASSERT_TRUE(queue.EnqueueWrite(std::function<void()>()));
  ASSERT_TRUE(queue.EnqueueWrite(Record(1)));
  EXPECT_TRUE(queue.WaitForDrain(10000));
  queue.Stop();

  EXPECT_EQ(queue.FailedCount(), 3);
  EXPECT_EQ(queue.ProcessedCount(), 1);
  EXPECT_EQ(Ran(), std::vector<int>{1});
}

TEST_F(DbWriteQueueTest, StoppedQueueRefusesAndCountsAsDrained) {
  DbWriteQueue queue(Options());
  EXPECT_FALSE(queue.EnqueueWrite(Record(1)));
  EXPECT_TRUE(queue.WaitForDrain(10000));
  queue.Stop();
  EXPECT_TRUE(Ran().empty());
}

TEST_F(DbWriteQueueTest, DrainOnStopEndsAtItsLimitAndCountsWhatItDropped) {
  DbWriteQueueOptions options = Options(1h);
  options.stop_drain_limit = 10s;
  DbWriteQueue queue(options);
  queue.Start();
  ASSERT_TRUE(queue.EnqueueWrite([this] {
    Record(1)();
    runtime_->Advance(20s);  // a job that takes longer than the whole drain may
  }));
  ASSERT_TRUE(queue.EnqueueWrite(Record(2)));
  ASSERT_TRUE(queue.EnqueueWrite(Record(3)));
  queue.Stop();

  EXPECT_EQ(Ran(), std::vector<int>{1});
  EXPECT_EQ(queue.DroppedCount(), 2);
}

// The writer on a real database, its Debug lines counted: how often it
// looked at the WAL and how often it checkpointed.
class IdleWriterTest : public ::testing::Test {
 protected:
  IdleWriterTest() : manager_(Brenmoor::Database::SQLiteManagerOptions{data_.path(), runtime_}) {
    Brenmoor::Logging::SetLogRoot(logs_.path());
    Brenmoor::Logging::SetComponentLevel(kDatabase, 1);
  }
  ~IdleWriterTest() override {
    queue_.reset();
    manager_.Shutdown();
    Brenmoor::Logging::SetComponentLevel(kDatabase, std::nullopt);
  }

  void Start() {
    ASSERT_TRUE(manager_.Initialize(""));
    ASSERT_TRUE(manager_.ExecuteSQL("CREATE TABLE readings (value INTEGER);"));
    queue_ = std::make_unique<DbWriteQueue>(brenmoor::testing::FastWriter(runtime_, &manager_));
    queue_->Start();
    ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  }

  // Moves the clock on in steps of the idle look, letting the writer park
  // again after each.
  void IdleFor(std::chrono::milliseconds span) {
    for (std::chrono::milliseconds passed{0}; passed < span; passed += 100ms) {
      runtime_->Advance(100ms);
      std::this_thread::sleep_for(2ms);
      ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
    }
  }

  int Lines(const std::string& text) {
    std::istringstream in(brenmoor::testing::ReadFile(logs_.path() / "log" / "database.log"));
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    return count;
  }
  int Looks() { return Lines("[WAL_CHECK] Current WAL size"); }
  int Checkpoints() { return Lines("[REGULAR_CHECKPOINT] Starting"); }

  static constexpr std::int32_t kDatabase = static_cast<std::int32_t>(Brenmoor::Logging::LogComponent::Database);
  brenmoor::testing::TempFolder data_;
  brenmoor::testing::TempFolder logs_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  Brenmoor::Database::SQLiteManager manager_;
  std::unique_ptr<DbWriteQueue> queue_;
};

TEST_F(IdleWriterTest, RestsWhileTheCheckpointedWalStaysAsItWas) {
  Start();
  IdleFor(1000ms);
  ASSERT_GE(Checkpoints(), 1);

  // Nothing written since: neither a checkpoint nor a look.
  const int looks = Looks();
  const int checkpoints = Checkpoints();
  IdleFor(5000ms);
  EXPECT_EQ(Checkpoints(), checkpoints);
  EXPECT_EQ(Looks(), looks);

  // A job brings the cadence back: its frames are checkpointed soon after.
  ASSERT_TRUE(queue_->EnqueueWrite([this] { manager_.ExecuteSQL("INSERT INTO readings VALUES (1);"); }));
  ASSERT_TRUE(queue_->WaitForDrain(10000));
  IdleFor(1000ms);
  EXPECT_GT(Checkpoints(), checkpoints);

  // So does a write on the connection that did not go through the queue,
  // long before the rest would end by itself.
  const int before_direct = Checkpoints();
  IdleFor(2000ms);
  ASSERT_EQ(Checkpoints(), before_direct);
  ASSERT_TRUE(manager_.ExecuteSQL("INSERT INTO readings VALUES (2);"));
  IdleFor(2000ms);
  EXPECT_GT(Checkpoints(), before_direct);
}

// Another process's connection wakes nobody here: its frames are seen at the
// end of the rest, half a minute on, and checkpointed then.
TEST_F(IdleWriterTest, SeesAnotherConnectionsFramesWhenItsRestEnds) {
  Start();
  IdleFor(1000ms);
  const int checkpoints = Checkpoints();
  ASSERT_GE(checkpoints, 1);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(manager_.GetDatabasePath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const int written = sqlite3_exec(other, "INSERT INTO readings VALUES (3);", nullptr, nullptr, nullptr);
  sqlite3_close_v2(other);
  ASSERT_EQ(written, SQLITE_OK);

  IdleFor(28000ms);
  EXPECT_EQ(Checkpoints(), checkpoints);
  IdleFor(3000ms);
  EXPECT_EQ(Checkpoints(), checkpoints + 1);
}

// Frames written just after a checkpoint wait for the next one, and the
// writer does not look at them in between, whatever else is committed: one
// look when the job is done, the next when the checkpoint falls due.
TEST_F(IdleWriterTest, LooksAgainOnlyWhenTheCheckpointFallsDue) {
  Start();
  IdleFor(600ms);
  ASSERT_EQ(Checkpoints(), 1);
  const int looks = Looks();

  ASSERT_TRUE(queue_->EnqueueWrite([this] { manager_.ExecuteSQL("INSERT INTO readings VALUES (1);"); }));
  ASSERT_TRUE(queue_->WaitForDrain(10000));
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  for (int value = 2; value <= 4; ++value) {
    ASSERT_TRUE(manager_.ExecuteSQL("INSERT INTO readings VALUES (" + std::to_string(value) + ");"));
  }
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  EXPECT_EQ(Looks() - looks, 1);
  IdleFor(500ms);
  EXPECT_EQ(Looks() - looks, 1);
  EXPECT_EQ(Checkpoints(), 1);
  IdleFor(100ms);
  EXPECT_EQ(Looks() - looks, 2);
  EXPECT_EQ(Checkpoints(), 2);
}

// A checkpoint that empties the WAL is followed by the settled rest of half a
// minute, not by a look when the next checkpoint would be due (600 ms on)
// that finds the WAL as it was left.
TEST_F(IdleWriterTest, RestsStraightAfterACompleteCheckpoint) {
  Start();
  IdleFor(1600ms);
  const int checkpoints = Checkpoints();
  ASSERT_GE(checkpoints, 1);

  // Past the checkpoint interval: the job's frames are checkpointed as soon
  // as the job is done.
  ASSERT_TRUE(queue_->EnqueueWrite([this] { manager_.ExecuteSQL("INSERT INTO readings VALUES (1);"); }));
  ASSERT_TRUE(queue_->WaitForDrain(10000));
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  ASSERT_EQ(Checkpoints(), checkpoints + 1);
  const int looks = Looks();
  IdleFor(29900ms);
  EXPECT_EQ(Looks(), looks);
  IdleFor(100ms);
  EXPECT_EQ(Looks(), looks + 1);
  EXPECT_EQ(Checkpoints(), checkpoints + 1);
}

}  // namespace
