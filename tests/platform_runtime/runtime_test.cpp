// The runtime's promises: a stop ends a wait at once, a thread has its name,
// its crash signal stack and a border nothing escapes, background work hands
// back its result or its exception, and the fake's clock moves only when the
// test moves it.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <stdexcept>

#include "Platform/crash/crash_signals.h"
#include "Platform/runtime/fake_runtime.h"
#include "Platform/runtime/runtime.h"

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
