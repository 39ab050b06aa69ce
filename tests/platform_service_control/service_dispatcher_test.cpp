// The dispatcher inside one process: who it accepts, and when a stop reaches
// the control handler.

#include "Platform/service_control/service_dispatcher.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/runtime/fake_runtime.h"
#include "Platform/service_control/service_status_file.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

constexpr const char* kName = "BrenmoorTestService";

bool StopSignalsBlocked() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGTERM) && sigismember(&mask, SIGINT);
}

// Restores the calling thread's signal mask and the service marker.
class SignalAndMarkerGuard {
 public:
  SignalAndMarkerGuard() { ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_); }
  ~SignalAndMarkerGuard() {
    ::unsetenv(kServiceNameVariable);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  sigset_t mask_;
};

// The process as the service manager starts the service: a data folder of
// its own, the service marker set and the stop signals blocked; the mask and
// the marker are put back at the end.
struct StartedByServiceManager {
  StartedByServiceManager() {
    ::setenv(kServiceNameVariable, kName, 1);
    BlockStopSignals();
  }
  testing::TempDataFolder data;
  SignalAndMarkerGuard guard;
};

// Sends the process a SIGTERM (blocked in every thread but the control
// thread) and waits until the control thread has taken it off the pending
// set. Gives the real-time limit of a hung test, for the waits that follow.
std::chrono::steady_clock::time_point SendStopAndAwaitItsTaking() {
  ::kill(::getpid(), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGTERM) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return deadline;
}

TEST(ServiceDispatcherTest, RefusesAProcessNotStartedAsTheService) {
  SignalAndMarkerGuard guard;
  for (const char* marker : {static_cast<const char*>(nullptr), "OtherService", ""}) {
    if (marker == nullptr) {
      ::unsetenv(kServiceNameVariable);
    } else {
      ::setenv(kServiceNameVariable, marker, 1);
    }
    BlockStopSignals();
    ASSERT_TRUE(StopSignalsBlocked());
    bool ran = false;
    DispatchOutcome outcome = RunServiceDispatcher(kName, [&ran] { ran = true; });
    EXPECT_EQ(outcome.result, DispatchResult::NotStartedByServiceManager);
    EXPECT_EQ(outcome.detail, "not started by the service manager");
    EXPECT_FALSE(ran);
    EXPECT_FALSE(StopSignalsBlocked()) << "a program run by hand can be interrupted again";
  }
  EXPECT_FALSE(RegisterServiceControlHandler(kName, [](ServiceControlCode, SteadyTime) {}).has_value());
}

// A stop handed over late (held while the service starts, or a control
// thread that a busy machine runs late) comes with the time its signal was
// taken, on the dispatcher's clock: the service's stop is counted from then.
TEST(ServiceDispatcherTest, HandsOverAStopWithTheTimeItsSignalCame) {
  StartedByServiceManager started;
  const auto runtime = std::make_shared<FakeRuntime>();
  std::mutex mutex;
  std::condition_variable called;
  std::vector<SteadyTime> handed;
  SteadyTime signalled{};

  DispatchOutcome outcome = RunServiceDispatcher(
      kName,
      [&] {
        auto reporter = RegisterServiceControlHandler(kName, [&](ServiceControlCode, SteadyTime requested_at) {
          std::lock_guard lock(mutex);
          handed.push_back(requested_at);
          called.notify_all();
        });
        ASSERT_TRUE(reporter.has_value());
        ASSERT_TRUE(reporter->Report({ServiceState::StartPending, 0, 0, 1, 3000}));
        signalled = runtime->SteadyNow();
        const auto deadline = SendStopAndAwaitItsTaking();
        // The service takes 3 s more before it accepts the stop.
        runtime->Advance(std::chrono::seconds(3));
        ASSERT_TRUE(reporter->Report({ServiceState::Running, kAcceptStop, 0, 0, 0}));
        {
          std::unique_lock lock(mutex);
          called.wait_until(lock, deadline, [&] { return !handed.empty(); });
        }
        reporter->Report({ServiceState::Stopped, kAcceptStop, 0, 0, 0});
      },
      runtime);

  EXPECT_EQ(outcome.result, DispatchResult::Ran);
  EXPECT_EQ(handed, std::vector<SteadyTime>{signalled});
}

TEST(ServiceDispatcherTest, HoldsAStopUntilAReportAcceptsItThenHandsItToTheHandler) {
  StartedByServiceManager started;

  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  std::thread::id handler_thread;
  std::thread::id main_thread;
  DispatchOutcome nested;
  bool held_while_starting = false;

  DispatchOutcome outcome = RunServiceDispatcher(kName, [&] {
    main_thread = std::this_thread::get_id();
    nested = RunServiceDispatcher(kName, [] {});
    auto reporter = RegisterServiceControlHandler(kName, [&](ServiceControlCode code, SteadyTime) {
      std::lock_guard lock(mutex);
      if (code == ServiceControlCode::Stop) ++calls;
      handler_thread = std::this_thread::get_id();
      called.notify_all();
    });
    ASSERT_TRUE(reporter.has_value());
    ASSERT_TRUE(reporter->Report({ServiceState::StartPending, 0, 0, 1, 3000}));

    // The stop comes while the service accepts nothing yet. Once the control
    // thread has taken the signal, the handler still must not have run.
    const auto deadline = SendStopAndAwaitItsTaking();
    {
      std::lock_guard lock(mutex);
      held_while_starting = calls == 0;
    }

    ASSERT_TRUE(reporter->Report({ServiceState::Running, kAcceptStop, 0, 0, 0}));
    {
      std::unique_lock lock(mutex);
      called.wait_until(lock, deadline, [&] { return calls > 0; });
    }
    reporter->Report({ServiceState::Stopped, kAcceptStop, 0, 0, 0});
  });

  EXPECT_EQ(outcome.result, DispatchResult::Ran);
  EXPECT_EQ(nested.result, DispatchResult::AlreadyRunning);
  EXPECT_TRUE(held_while_starting);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(handler_thread, main_thread) << "controls arrive on the dispatcher's own thread";
  EXPECT_NE(handler_thread, std::this_thread::get_id());

  ServiceStatusRecord record;
  ASSERT_EQ(ReadServiceStatusFile(ServiceStatusFile(started.data.run_folder(), kName), record), StatusFileRead::Found);
  EXPECT_EQ(record.status.state, ServiceState::Stopped);
  EXPECT_EQ(record.status.pid, ::getpid());
  EXPECT_FALSE(RegisterServiceControlHandler(kName, [](ServiceControlCode, SteadyTime) {}).has_value())
      << "the dispatcher has ended";
}

// Each signal that asks a service to stop reaches its handler as the stop
// control, and none ends the process on its own: a terminal that closes
// (SIGHUP) stops a service run in the foreground as Ctrl+C does.
TEST(ServiceDispatcherTest, EveryStopSignalReachesTheHandlerAsAStop) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    StartedByServiceManager started;
    std::mutex mutex;
    std::condition_variable called;
    int stops = 0;
    const DispatchOutcome outcome = RunServiceDispatcher(kName, [&] {
      auto reporter = RegisterServiceControlHandler(kName, [&](ServiceControlCode code, SteadyTime) {
        std::lock_guard lock(mutex);
        if (code == ServiceControlCode::Stop) ++stops;
        called.notify_all();
      });
      ASSERT_TRUE(reporter.has_value());
      ASSERT_TRUE(reporter->Report({ServiceState::Running, kAcceptStop, 0, 0, 0}));
      ::kill(::getpid(), signal);
      {
        std::unique_lock lock(mutex);
        called.wait_for(lock, std::chrono::seconds(20), [&] { return stops > 0; });
      }
      reporter->Report({ServiceState::Stopped, kAcceptStop, 0, 0, 0});
    });
    EXPECT_EQ(outcome.result, DispatchResult::Ran);
    EXPECT_EQ(stops, 1);
  }
}

// Both of the dispatcher's threads come from the runtime it is given, under
// their names, and have ended when it returns.
TEST(ServiceDispatcherTest, StartsItsThreadsThroughItsRuntime) {
  StartedByServiceManager started;
  auto runtime = std::make_shared<FakeRuntime>();
  std::string main_name;

  const DispatchOutcome outcome = RunServiceDispatcher(
      kName,
      [&] {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        main_name = name;
      },
      runtime);

  EXPECT_EQ(outcome.result, DispatchResult::Ran);
  EXPECT_EQ(runtime->StartedThreads(), (std::vector<std::string>{"svc-control", "service-main"}));
  EXPECT_EQ(main_name, "service-main");
  EXPECT_EQ(runtime->RunningThreads(), 0);
}

}  // namespace
}  // namespace brenmoor::platform
