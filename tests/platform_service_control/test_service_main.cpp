// A small service for the service-control tests. It runs the dispatcher as
// "BrenmoorTestService" and reports the states a service host reports, with
// the same controls accepted, waiting at two points for a file to appear in
// its working folder so that a test can look at a state while it holds:
//
//   start pending (check point 1, accepts nothing)
//   ... until "run" exists ...
//   running (accepts stop)
//   ... until the stop control: stop pending (check point 2) ...
//   stopped
//   ... until "exit" exists ... the process ends with 0.
//
// Ends with 2 at once when the dispatcher refuses it, and with 3 when a file
// it waits for does not come within a minute (a test that failed half-way).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/service_control/service_dispatcher.h"

namespace {

using namespace brenmoor::platform;

constexpr const char* kName = "BrenmoorTestService";

void WaitForFile(const char* name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(name)) {
    if (std::chrono::steady_clock::now() > deadline) std::exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main() {
  BlockStopSignals();

  std::mutex mutex;
  std::condition_variable stop_requested;
  bool stop = false;
  std::optional<ServiceStatusReporter> reporter;

  auto outcome = RunServiceDispatcher(kName, [&] {
    reporter = RegisterServiceControlHandler(kName, [&](ServiceControlCode code, SteadyTime) {
      if (code != ServiceControlCode::Stop) return;
      reporter->Report({ServiceState::StopPending, kAcceptStop, 0, 2, 60000});
      std::lock_guard lock(mutex);
      stop = true;
      stop_requested.notify_all();
    });
    if (!reporter) return;
    reporter->Report({ServiceState::StartPending, 0, 0, 1, 3000});
    WaitForFile("run");
    reporter->Report({ServiceState::Running, kAcceptStop, 0, 0, 0});
    {
      std::unique_lock lock(mutex);
      stop_requested.wait(lock, [&] { return stop; });
    }
    reporter->Report({ServiceState::Stopped, kAcceptStop, 0, 0, 0});
  });
  if (outcome.result != DispatchResult::Ran) return 2;
  WaitForFile("exit");
  return 0;
}
