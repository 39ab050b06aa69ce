#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/runtime/runtime.h"

namespace Brenmoor {

// The service's side of the service manager: the dispatcher, ServiceMain and
// its status reports, the stop control and the worker thread that runs the
// ordered start-up and shut-down. Also installs and starts the service when
// the program is run by hand.
class ServiceManager {
 public:
  // Runs the dispatcher for `service_name`: 0 when the process ran as the
  // service (which has stopped by now), 1 when it was not started as one,
  // kRunFailed when it was but could not run as the service (the reason in
  // RunFailure()).
  static constexpr int kRunFailed = 2;
  static int Run(const std::string& service_name);
  static std::string RunFailure();

  // True only when the service was newly installed. When it was neither
  // installed nor found installed, InstallFailure() says why.
  static bool Install(const std::string& service_name, const std::string& display_name,
                      const std::string& description);
  static std::string InstallFailure();

  static void ServiceMain();
  // `requested_at`: when the stop signal came (see ServiceControlHandler);
  // the stop's time is counted from it.
  static void ServiceCtrlHandler(std::uint32_t control, brenmoor::platform::SteadyTime requested_at);
  static void ServiceWorkerThread();

  // Asks the running service to stop from inside the process; without a
  // service context it runs the shut-down on the caller's thread. The stop's
  // time is counted from `requested_at` when given (a stop route's request),
  // from now otherwise.
  static void RequestServiceStop(std::optional<brenmoor::platform::SteadyTime> requested_at = std::nullopt);

  static bool Initialize();
  static void Cleanup();

  // Waits for a shut-down that outlived ServiceMain's wait for the worker
  // thread, so that process exit never tears down what it still uses.
  static void WaitForWorkerThread();

  // Records the service as stopped with `exit_code` and `reason`, for a
  // process that ends before ServiceMain could (the stop's guard).
  static void ReportEnded(std::uint32_t exit_code, const std::string& reason);
};

struct ServiceStartOutcome {
  bool running = false;      // the service runs now
  bool was_running = false;  // it already ran; nothing was started
  int pid = 0;               // its process, when it runs
  std::string failure;       // why it does not run, when it does not
};

// Starts an installed service and polls its state every 200 ms (on
// `runtime`) until it runs or `timeout_ms` has passed.
ServiceStartOutcome StartAndWaitForService(const std::string& service_name, std::uint32_t timeout_ms,
                                           brenmoor::platform::Runtime& runtime);

}  // namespace Brenmoor
