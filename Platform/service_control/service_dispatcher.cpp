#include "Platform/service_control/service_dispatcher.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "Platform/paths/paths.h"
#include "Platform/service_control/service_status_file.h"
#include "Platform/service_control/stop_signal_source.h"

namespace brenmoor::platform {

// The service this process runs, while RunServiceDispatcher runs (and as
// long as a reporter refers to it).
struct ServiceDispatchState {
  ServiceDispatchState(std::string service_name, StopSignalSource signal_source)
      : name(std::move(service_name)), source(std::move(signal_source)) {}

  const std::string name;
  StopSignalSource source;

  std::mutex mutex;  // guards everything below
  ServiceControlHandler handler;
  bool accepts_stop = false;  // the last report accepts a stop
  bool stop_waiting = false;  // a stop arrived that was not yet handed over
  SteadyTime stop_arrived{};   // when the first stop not yet handed over arrived
  bool finishing = false;
};

namespace {

std::mutex dispatch_mutex;
std::shared_ptr<ServiceDispatchState> current_dispatch;  // guarded by dispatch_mutex

// The control thread: turns stop signals into stop controls for the
// registered handler, and hands over a stop that came too early as soon as
// a report accepts it.
void DeliverControls(ServiceDispatchState& dispatch, Runtime& runtime) {
  for (;;) {
    SteadyTime now{};
    const auto event = dispatch.source.Wait(runtime, now);
    ServiceControlHandler deliver_to;
    SteadyTime arrived;
    {
      std::lock_guard lock(dispatch.mutex);
      if (dispatch.finishing || event == StopSignalSource::Event::Failed) return;
      if (event == StopSignalSource::Event::StopSignal && !dispatch.stop_waiting) {
        dispatch.stop_waiting = true;
        dispatch.stop_arrived = now;
      }
      if (dispatch.stop_waiting && dispatch.accepts_stop && dispatch.handler) {
        dispatch.stop_waiting = false;
        deliver_to = dispatch.handler;
        arrived = dispatch.stop_arrived;
      }
    }
    if (!deliver_to) continue;
    try {
      deliver_to(ServiceControlCode::Stop, arrived);
    } catch (...) {
      // The handler belongs to the service; its failure must not end the
      // control thread and with it every later stop.
    }
  }
}

void RunServiceMain(const ServiceMainFunction& service_main) {
  try {
    service_main();
  } catch (...) {
    // The service main function is the service's to guard; here it only
    // must not take the process down.
  }
}

DispatchOutcome Failed(int error, const std::string& what) {
  return DispatchOutcome{DispatchResult::Failed, error, what + ": " + std::strerror(error)};
}

void UnblockStopSignals() {
  sigset_t set;
  StopSignalSet(set);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

DispatchOutcome RunServiceDispatcher(std::string_view service_name, ServiceMainFunction service_main,
                                     std::shared_ptr<Runtime> runtime) {
  if (!runtime) runtime = SystemRuntime();
  const char* marker = std::getenv(kServiceNameVariable);
  if (marker == nullptr || service_name != marker) {
    UnblockStopSignals();
    return DispatchOutcome{DispatchResult::NotStartedByServiceManager, 0, "not started by the service manager"};
  }

  std::shared_ptr<ServiceDispatchState> dispatch;
  {
    std::lock_guard lock(dispatch_mutex);
    if (current_dispatch) {
      return DispatchOutcome{DispatchResult::AlreadyRunning, 0, "a service dispatcher already runs"};
    }
    // Threads started from here on (the control thread, the service main
    // thread and everything it starts) inherit the block.
    BlockStopSignals();
    int error = 0;
    auto source = StopSignalSource::Open(error);
    if (!source) return Failed(error, "cannot receive stop signals");
    dispatch = std::make_shared<ServiceDispatchState>(std::string(service_name), std::move(*source));
    current_dispatch = dispatch;
  }
  auto forget = [&dispatch] {
    std::lock_guard lock(dispatch_mutex);
    if (current_dispatch == dispatch) current_dispatch.reset();
  };

  RuntimeThread control_thread;
  try {
    control_thread = runtime->StartThread("svc-control",
                                          [&dispatch = *dispatch, runtime] { DeliverControls(dispatch, *runtime); });
  } catch (const std::system_error& e) {
    forget();
    return Failed(e.code().value(), "cannot start the control thread");
  }
  auto stop_control_thread = [&] {
    {
      std::lock_guard lock(dispatch->mutex);
      dispatch->finishing = true;
    }
    dispatch->source.Wake();
    control_thread.Join();
    forget();
  };

  try {
    runtime->StartThread("service-main", [&service_main] { RunServiceMain(service_main); }).Join();
  } catch (const std::system_error& e) {
    stop_control_thread();
    return Failed(e.code().value(), "cannot start the service main thread");
  }
  stop_control_thread();
  return DispatchOutcome{DispatchResult::Ran, 0, {}};
}

std::optional<ServiceStatusReporter> RegisterServiceControlHandler(std::string_view service_name,
                                                                   ServiceControlHandler handler) {
  std::shared_ptr<ServiceDispatchState> dispatch;
  {
    std::lock_guard lock(dispatch_mutex);
    if (!current_dispatch || current_dispatch->name != service_name) return std::nullopt;
    dispatch = current_dispatch;
  }
  {
    std::lock_guard lock(dispatch->mutex);
    dispatch->handler = std::move(handler);
  }
  return ServiceStatusReporter(dispatch, ServiceStatusFile(RunFolder(), service_name));
}

bool ServiceStatusReporter::Report(const ServiceStatus& status, std::error_code* why) const {
  std::error_code error;
  UniqueFd lock = LockServiceStatus(status_file_, error);
  if (lock) error = WriteServiceStatusFile(status_file_, RecordOfThisProcess(status));
  const bool written = lock && !error;
  if (why != nullptr) *why = error;

  // Changed under the status lock and after the write, so that the accepted
  // controls follow the reports in the order they were written, and a stop
  // handed over now (whose handler reports stop pending) comes after this
  // report rather than before it.
  const bool accepts_stop =
      (status.controls_accepted & kAcceptStop) != 0 && status.state != ServiceState::Stopped;
  {
    std::lock_guard state_lock(dispatch_->mutex);
    dispatch_->accepts_stop = accepts_stop;
  }
  if (accepts_stop) dispatch_->source.Wake();
  return written;
}

}  // namespace brenmoor::platform
