#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "Platform/runtime/runtime.h"
#include "Platform/service_control/service_control.h"

// The service manager, seen from the service's own process. A service
// program's main thread calls BlockStopSignals first, then
// RunServiceDispatcher with the service's main function. That function
// registers a control handler, which gives it a ServiceStatusReporter, and
// reports its states (start pending, running, stop pending, stopped) through
// it. A stop request (SIGTERM or SIGINT, from a user, the updater or systemd;
// SIGHUP, from a terminal that closed)
// reaches the control handler as ServiceControlCode::Stop.
//
// As with any service manager, a control reaches the handler only while the
// service's last report accepts it: a stop is handed over while that report
// has kAcceptStop and is not Stopped. A stop that comes earlier (say during
// a start pending report that accepts nothing) waits for the first report
// that accepts it; it is never lost, and never reaches a handler whose
// service is not yet ready to act on it.

namespace brenmoor::platform {

enum class ServiceControlCode : std::uint32_t {
  Stop = 1,
};

// Called on the dispatcher's control thread, one call at a time. Keep it
// short: record the request and wake whoever does the work. `requested_at`
// is when the control thread took the stop signal, on the dispatcher's
// runtime clock: on a busy machine, or with a stop held until the service
// accepts it, the hand-over comes seconds later, and a stop's time is
// counted from the signal.
using ServiceControlHandler = std::function<void(ServiceControlCode, SteadyTime requested_at)>;

// The service's main function; the service has stopped when it returns.
using ServiceMainFunction = std::function<void()>;

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread; threads started from it
// afterwards inherit the block. Call it first thing in main, before any
// thread exists: a stop signal must reach the dispatcher's control thread,
// not end the process on whichever thread happens to take it.
void BlockStopSignals();

enum class DispatchResult {
  Ran,                         // the service main function ran and returned
  NotStartedByServiceManager,  // the process was not started as this service
  AlreadyRunning,              // a dispatcher already runs in this process
  Failed,                      // see `error` and `detail`
};

struct DispatchOutcome {
  DispatchResult result = DispatchResult::Ran;
  int error = 0;       // errno of the call that failed, when one did
  std::string detail;  // e.g. "not started by the service manager"
};

// Connects the process to the service manager as `service_name` and runs
// `service_main` on a thread of its own ("service-main", started on
// `runtime` like the control thread "svc-control"); returns when it has
// returned. Stop
// signals are taken on a control thread for the whole run and handed to the
// registered control handler as described above.
//
// Connects only when BRENMOOR_SERVICE_NAME names `service_name`, i.e. the
// service manager started this process as that service. Otherwise returns
// NotStartedByServiceManager at once without calling `service_main`, and
// unblocks SIGTERM and SIGINT in the calling thread again, so that a program
// run by hand can still be interrupted.
DispatchOutcome RunServiceDispatcher(std::string_view service_name, ServiceMainFunction service_main,
                                     std::shared_ptr<Runtime> runtime = SystemRuntime());

// Reports the service's state to the service manager. Cheap to copy; stays
// usable from any thread for the rest of the process.
struct ServiceDispatchState;

class ServiceStatusReporter {
 public:
  // Publishes `status`; its `pid` is ignored and this process's is recorded.
  // Reports from several threads each arrive whole; the last one counts.
  // False when the report could not be written (the controls it accepts
  // still take effect, so that a stop always gets through); `why`, when
  // given, then says why (std::errc::timed_out: the status lock stayed held
  // by another process for kServiceStatusLockWait).
  bool Report(const ServiceStatus& status, std::error_code* why = nullptr) const;

 private:
  friend std::optional<ServiceStatusReporter> RegisterServiceControlHandler(std::string_view,
                                                                            ServiceControlHandler);
  ServiceStatusReporter(std::shared_ptr<ServiceDispatchState> dispatch, std::filesystem::path status_file)
      : dispatch_(std::move(dispatch)), status_file_(std::move(status_file)) {}

  std::shared_ptr<ServiceDispatchState> dispatch_;
  std::filesystem::path status_file_;
};

// Registers the service's control handler; call it from the service main
// function. Empty when no dispatcher runs for `service_name` in this process.
std::optional<ServiceStatusReporter> RegisterServiceControlHandler(std::string_view service_name,
                                                                   ServiceControlHandler handler);

}  // namespace brenmoor::platform
