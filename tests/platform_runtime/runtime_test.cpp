// The runtime's promises: a stop ends a wait at once, a thread has its name,
// its crash signal stack and a border nothing escapes, background work hands
// back its result or its exception, a worker runs many pieces on one thread,
// and the fake's clock moves only when the test moves it.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/crash/crash_signals.h"
#include "Platform/runtime/fake_runtime.h"
#include "Platform/runtime/runtime.h"
#include "Platform/runtime/runtime_worker.h"

namespace brenmoor::platform {
namespace {

using namespace std::chrono_literals;

TEST(SystemRuntimeTest, AStopEndsAWaitAtOnceAndAStoppedSignalNeverWaits) {
  Runtime& runtime = *SystemRuntime();
  StopSignal stop;
  EXPECT_TRUE(runtime.WaitFor(1ms, stop));
  EXPECT_TRUE(runtime.WaitFor(-1s, stop));

  RuntimeThread stopper = runtime.StartThread("stopper", [&] {
    runtime.Sleep(20ms);
    stop.Request();
  });
  // Only the stop can end this wait within the test's life.
  EXPECT_FALSE(runtime.WaitFor(std::chrono::hours(1), stop));
  stopper.Join();
  EXPECT_FALSE(runtime.WaitFor(std::chrono::hours(1), stop));
  EXPECT_TRUE(stop.Requested());
}

TEST(SystemRuntimeTest, ThreadsAreNamedAndHaveTheirOwnCrashStack) {
  PrepareCrashHandling(64 * 1024);
  char name[16] = {};
  stack_t alternate{};
  RuntimeThread thread = SystemRuntime()->StartThread("a-rather-long-thread-name", [&] {
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    ::sigaltstack(nullptr, &alternate);
  });
  thread.Join();
  EXPECT_STREQ(name, "a-rather-long-t");
  EXPECT_FALSE(alternate.ss_flags & SS_DISABLE);
  EXPECT_GE(alternate.ss_size, 64u * 1024u);
}

TEST(SystemRuntimeTest, WhatEscapesAThreadIsReportedAndTheProcessGoesOn) {
  struct Case {
    std::function<void()> body;
    std::string expected;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("disk gone"); }, "worker: disk gone"},
      {[] { throw 42; }, "worker: unknown exception"},
  };
  for (const Case& c : cases) {
    std::mutex lock;
    std::string reported;
    SetThreadEscapeReporter([&](std::string_view thread, std::string_view what) {
      std::lock_guard guard(lock);
      reported = std::string(thread) + ": " + std::string(what);
    });
    SystemRuntime()->StartThread("worker", c.body).Join();
    SetThreadEscapeReporter({});
    EXPECT_EQ(reported, c.expected);
  }
}

TEST(SystemRuntimeTest, BackgroundWorkHandsBackItsResultOrItsException) {
  auto answer = RunInBackground(*SystemRuntime(), "answer", [] { return 42; });
  EXPECT_TRUE(answer.Valid());
  EXPECT_EQ(answer.Get(), 42);
  EXPECT_FALSE(answer.Valid());

  auto failing = RunInBackground(*SystemRuntime(), "failing", []() -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(failing.Get(), std::runtime_error);
}

TEST(SystemRuntimeTest, LeavingAScopeWaitsForItsWork) {
  std::atomic<bool> done{false};
  {
    auto task = RunInBackground(*SystemRuntime(), "slow", [&] {
      SystemRuntime()->Sleep(20ms);
      done = true;
    });
  }
  EXPECT_TRUE(done);
  {
    RuntimeThread thread = SystemRuntime()->StartThread("slow", [&] {
      SystemRuntime()->Sleep(20ms);
      done = false;
    });
  }
  EXPECT_FALSE(done);
}

TEST(RuntimeWorkerTest, ManyPiecesRunInOrderOnOneThreadThatStopEnds) {
  FakeRuntime runtime;
  RuntimeWorker worker(runtime, "worker");
  EXPECT_TRUE(runtime.StartedThreads().empty()) << "no thread before the first piece";
  std::vector<int> order;  // written only on the worker's thread
  std::vector<BackgroundTask<int>> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(worker.Run([&order, i] {
      order.push_back(i);
      return i * i;
    }));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(tasks[i].Get(), i * i);
  EXPECT_EQ(order.size(), 20u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  auto failing = worker.Run([]() -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(failing.Get(), std::runtime_error);
  EXPECT_EQ(runtime.StartedThreads(), std::vector<std::string>{"worker"});

  worker.Stop();
  EXPECT_FALSE(worker.Running());
  EXPECT_TRUE(runtime.AwaitAllThreadsEnded());
  // A piece after the stop starts the thread again.
  EXPECT_EQ(worker.Run([] { return 7; }).Get(), 7);
  EXPECT_EQ(runtime.StartedThreads().size(), 2u);
}

TEST(RuntimeWorkerTest, StopFinishesThePieceInProgressAndDropsTheRest) {
  FakeRuntime runtime;
  RuntimeWorker worker(runtime, "worker");
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto first = worker.Run([&] {
    started.set_value();
    released.wait();
    finished = true;
  });
  auto second = worker.Run([] { return 2; });
  started.get_future().wait();
  std::thread stopper([&] { worker.Stop(); });
  // Once the stop has begun it waits for the piece in progress, which the
  // test then lets end.
  while (worker.Running()) std::this_thread::yield();
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_NO_THROW(first.Get());
  EXPECT_THROW(second.Get(), std::future_error);
  EXPECT_TRUE(runtime.AwaitAllThreadsEnded());
}

TEST(FakeRuntimeTest, AWaitEndsOnlyWhenTheClockPassesItsEnd) {
  FakeRuntime runtime;
  StopSignal stop;
  const SteadyTime start = runtime.SteadyNow();
  std::atomic<int> result{-1};
  RuntimeThread waiter = runtime.StartThread("waiter", [&] { result = runtime.WaitFor(10s, stop) ? 1 : 0; });
  ASSERT_TRUE(runtime.AwaitBlockedWaits(1));
  runtime.Advance(9s);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(runtime.BlockedWaits(), 1);
  runtime.Advance(1s);
  waiter.Join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(runtime.SteadyNow() - start, 10s);
}

// A test parks its workers, moves the clock, and waits for them to park
// again: a wait the clock has ended must leave the count when the clock
// moves, not when its thread gets to run, or the test moves the clock again
// while a worker is still awake and that worker misses the step. Two waits
// on one stop signal are told apart.
TEST(FakeRuntimeTest, AWaitTheClockEndsLeavesTheBlockedCountAtOnce) {
  FakeRuntime runtime;
  StopSignal shared;
  std::atomic<int> short_result{-1};
  std::atomic<int> long_result{-1};
  RuntimeThread short_wait =
      runtime.StartThread("short", [&] { short_result = runtime.WaitFor(10s, shared) ? 1 : 0; });
  RuntimeThread long_wait = runtime.StartThread("long", [&] { long_result = runtime.WaitFor(1h, shared) ? 1 : 0; });
  ASSERT_TRUE(runtime.AwaitBlockedWaits(2));
  runtime.Advance(10s);
  EXPECT_EQ(runtime.BlockedWaits(), 1);
  short_wait.Join();
  EXPECT_EQ(short_result, 1);
  EXPECT_EQ(long_result, -1);
  EXPECT_EQ(runtime.BlockedWaits(), 1);
  shared.Request();
  long_wait.Join();
  EXPECT_EQ(long_result, 0);
  EXPECT_EQ(runtime.BlockedWaits(), 0);
}

TEST(FakeRuntimeTest, AStopEndsABlockedWait) {
  FakeRuntime runtime;
  StopSignal stop;
  std::atomic<int> result{-1};
  RuntimeThread waiter = runtime.StartThread("waiter", [&] { result = runtime.WaitFor(1h, stop) ? 1 : 0; });
  ASSERT_TRUE(runtime.AwaitBlockedWaits(1));
  stop.Request();
  waiter.Join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(runtime.BlockedWaits(), 0);
}

TEST(FakeRuntimeTest, WaitsThatReturnAtOnceMoveTheClock) {
  FakeRuntime runtime(FakeRuntime::Waits::ReturnAtOnce);
  const SteadyTime steady = runtime.SteadyNow();
  const SystemTime system = runtime.SystemNow();
  EXPECT_TRUE(runtime.WaitFor(3s, StopSignal::Never()));
  runtime.Sleep(2s);
  EXPECT_EQ(runtime.SteadyNow() - steady, 5s);
  EXPECT_EQ(runtime.SystemNow() - system, 5s);
  StopSignal stop;
  stop.Request();
  EXPECT_FALSE(runtime.WaitFor(3s, stop));
  EXPECT_EQ(runtime.SteadyNow() - steady, 5s);
}

TEST(FakeRuntimeTest, CountsItsThreadsAndRecordsWhatEscapes) {
  FakeRuntime runtime;
  StopSignal stop;
  RuntimeThread quiet = runtime.StartThread("quiet", [&] { runtime.WaitFor(1h, stop); });
  RuntimeThread loud = runtime.StartThread("loud", [] { throw std::runtime_error("boom"); });
  loud.Join();
  EXPECT_EQ(runtime.RunningThreads(), 1);
  stop.Request();
  EXPECT_TRUE(runtime.AwaitAllThreadsEnded());
  EXPECT_EQ(runtime.StartedThreads(), (std::vector<std::string>{"quiet", "loud"}));
  EXPECT_EQ(runtime.Escapes(), std::vector<std::string>{"loud: boom"});
}

TEST(FakeRuntimeTest, SteadyClockStartsFarFromItsEpoch) {
  // Components take the steady clock's epoch for "never filled".
  FakeRuntime runtime;
  EXPECT_GT(runtime.SteadyNow() - SteadyTime{}, std::chrono::hours(24));
}

}  // namespace
}  // namespace brenmoor::platform
