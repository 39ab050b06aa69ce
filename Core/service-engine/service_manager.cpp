#include "Core/service-engine/service_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/host/service_host.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/paths/paths.h"
#include "Platform/service_control/service_control.h"
#include "Platform/service_control/service_dispatcher.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor {
namespace {

using brenmoor::platform::ServiceState;
using brenmoor::platform::ServiceStatus;
using Logging::LogLevel;

constexpr const char* kServiceName = "BrenmoorService";
constexpr std::uint32_t kStartWaitHintMs = 3000;
constexpr std::uint32_t kStopWaitHintMs = 60000;
// While the worker finishes (it saves the models and the history on its way
// out), the service says every so often that its stop is still under way.
constexpr auto kStopProgressReport = std::chrono::milliseconds(5000);
// The longest the worker sleeps on the stop signal before it looks at the
// running flag again, should a stop ever lower the flag without the signal.
constexpr auto kStopWatch = std::chrono::seconds(60);
constexpr auto kStartPoll = std::chrono::milliseconds(200);

void LogEngine(LogLevel level, const std::string& message,
               const std::source_location& location = std::source_location::current()) {
  if (!Logging::ShouldLog(level)) return;
  Logging::Logger::GetInstance().Log(Logging::LogComponent::ServiceEngine, level, message, location);
}

// A manual-reset event: once set it stays set, and every wait returns.
class ManualResetEvent {
 public:
  void Set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    signal_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    signal_.wait(lock, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool set_ = false;
};

// Status reports come from ServiceMain, the control thread and any thread
// that requests a stop; one lock keeps each report and its check point whole.
std::mutex StatusMutex;
std::optional<brenmoor::platform::ServiceStatusReporter> ServiceStatusHandle;
std::uint32_t CheckPointCounter = 1;

std::atomic<bool> ServiceRunning{false};
// Requested when ServiceRunning falls. A stop request may end the host's
// main loop before the thread that lowers the flag has run (on a loaded
// machine, long before); the worker then waits on this, so its shut-down
// follows the flag at once, with no poll that only the clock would end.
std::mutex RunningLock;
brenmoor::platform::StopSignal RunningEndedSignal;  // under RunningLock

void BeginRunning() {
  std::lock_guard lock(RunningLock);
  RunningEndedSignal = brenmoor::platform::StopSignal();
  ServiceRunning.store(true);
}

void EndRunning() {
  brenmoor::platform::StopSignal ended;
  {
    std::lock_guard lock(RunningLock);
    ServiceRunning.store(false);
    ended = RunningEndedSignal;
  }
  ended.Request();
}

brenmoor::platform::StopSignal RunningEnded() {
  std::lock_guard lock(RunningLock);
  return RunningEndedSignal;
}

// Created by ServiceMain, never destroyed: the stop control and late stop
// requests may still signal it after ServiceMain has returned.
std::atomic<ManualResetEvent*> ServiceStopEvent{nullptr};

brenmoor::platform::RuntimeThread WorkerThread;
// Requested once the worker has finished its shut-down: it ends the wait for
// it at once.
brenmoor::platform::StopSignal WorkerFinished;

void ReportStatusLocked(ServiceState state, std::uint32_t exit_code, std::uint32_t wait_hint_ms,
                        const std::string& reason) {
  if (!ServiceStatusHandle) return;
  ServiceStatus status;
  status.state = state;
  status.controls_accepted = state == ServiceState::StartPending ? 0 : brenmoor::platform::kAcceptStop;
  status.exit_code = exit_code;
  status.reason = reason;
  status.wait_hint_ms = wait_hint_ms;
  const bool pending = state == ServiceState::StartPending || state == ServiceState::StopPending;
  status.check_point = pending ? CheckPointCounter++ : 0;
  // A report that cannot be written changes nothing else: the service goes
  // on starting, serving or stopping, and says so here.
  std::error_code why;
  if (!ServiceStatusHandle->Report(status, &why)) {
    LogEngine(LogLevel::Warn, std::string("Service status not recorded: ") +
                                  (why == std::errc::timed_out ? "its lock is held by another process"
                                                               : why.message()));
  }
}

void ReportStatus(ServiceState state, std::uint32_t exit_code, std::uint32_t wait_hint_ms,
                  const std::string& reason = {}) {
  std::lock_guard lock(StatusMutex);
  ReportStatusLocked(state, exit_code, wait_hint_ms, reason);
}

// Why the last hand run's steps failed, for the person who ran the program.
std::string RunFailureText;
std::string InstallFailureText;

}  // namespace

int ServiceManager::Run(const std::string& service_name) {
  const auto outcome =
      brenmoor::platform::RunServiceDispatcher(service_name, [] { ServiceMain(); }, ServiceHostRuntime());
  if (outcome.result == brenmoor::platform::DispatchResult::Ran) return 0;
  LogEngine(LogLevel::Error, "StartServiceCtrlDispatcher failed: " + outcome.detail);
  if (outcome.result == brenmoor::platform::DispatchResult::NotStartedByServiceManager) return 1;
  RunFailureText = outcome.detail;
  return kRunFailed;
}

std::string ServiceManager::RunFailure() { return RunFailureText; }

std::string ServiceManager::InstallFailure() { return InstallFailureText; }

bool ServiceManager::Install(const std::string& service_name, const std::string& display_name,
                             const std::string& description) {
  std::optional<brenmoor::platform::ServiceControlManager> manager;
  try {
    manager.emplace();
  } catch (const std::exception& e) {
    LogEngine(LogLevel::Error, std::string("Failed to open Service Control Manager: ") + e.what());
    InstallFailureText = std::string("the service manager cannot be opened: ") + e.what();
    return false;
  }
  const auto image = brenmoor::platform::ExecutablePath();
  if (image.empty()) {
    InstallFailureText = "the program's own path cannot be read";
    return false;
  }

  brenmoor::platform::ServiceDefinition service;
  service.name = service_name;
  service.display_name = display_name;
  service.description = description;
  service.image_path = image;
  service.start_type = brenmoor::platform::ServiceStartType::Automatic;
  const auto outcome = manager->InstallService(service);
  switch (outcome.result) {
    case brenmoor::platform::ServiceResult::Ok:
      LogEngine(LogLevel::Info, "Service installed successfully");
      return true;
    case brenmoor::platform::ServiceResult::AlreadyExists:
      LogEngine(LogLevel::Warn, "Service already exists");
      return false;
    default:
      LogEngine(LogLevel::Error, "Failed to create service: " + std::to_string(outcome.error) +
                                     (outcome.detail.empty() ? "" : " (" + outcome.detail + ")"));
      InstallFailureText = "it cannot be installed: " +
                           (outcome.detail.empty() ? "error " + std::to_string(outcome.error) : outcome.detail);
      return false;
  }
}

void ServiceManager::ServiceMain() {
  LogEngine(LogLevel::Info, "ServiceMain started");
  auto reporter = brenmoor::platform::RegisterServiceControlHandler(
      kServiceName, [](brenmoor::platform::ServiceControlCode code, brenmoor::platform::SteadyTime requested_at) {
        ServiceCtrlHandler(static_cast<std::uint32_t>(code), requested_at);
      });
  if (!reporter) {
    LogEngine(LogLevel::Error, "RegisterServiceCtrlHandler failed");
    return;
  }
  {
    std::lock_guard lock(StatusMutex);
    ServiceStatusHandle = *reporter;
  }
  ReportStatus(ServiceState::StartPending, 0, kStartWaitHintMs);

  auto* stop_event = new ManualResetEvent;
  ServiceStopEvent.store(stop_event);
  Initialize();
  ReportStatus(ServiceState::Running, 0, 0);
  LogEngine(LogLevel::Info, "Service is running");

  // Marked before the worker exists rather than by the worker itself: a stop
  // that was waiting for the running report may wake this thread before the
  // new thread has run a single line, and a flag the worker set after the
  // clearing below would keep it waiting (and the process waiting for it)
  // for ever.
  BeginRunning();
  WorkerFinished = brenmoor::platform::StopSignal();
  try {
    WorkerThread = ServiceHostRuntime()->StartThread("service-worker", ServiceWorkerThread);
  } catch (const std::system_error& e) {
    EndRunning();
    ReportStatus(ServiceState::Stopped, static_cast<std::uint32_t>(e.code().value()), 0,
                 std::string("its worker thread cannot be started: ") + e.what());
    return;
  }

  stop_event->Wait();
  EndRunning();
  // Stopped means the worker has finished: a service manager that sees it
  // may end the process, and the worker may still be saving. However long
  // that takes, the stop stays pending, with a new check point each time.
  const auto runtime = ServiceHostRuntime();
  while (runtime->WaitFor(kStopProgressReport, WorkerFinished)) {
    ReportStatus(ServiceState::StopPending, 0, kStopWaitHintMs);
  }
  Cleanup();
  // A stop the service made itself, because it could not do its work, ends
  // the process with 1: the status says so, and why.
  const std::string self_stop = SelfStopReason();
  ReportStatus(ServiceState::Stopped, self_stop.empty() ? 0 : 1, 0, self_stop);
  LogEngine(LogLevel::Info, "Service stopped");
}

void ServiceManager::ServiceCtrlHandler(std::uint32_t control, brenmoor::platform::SteadyTime requested_at) {
  if (control != static_cast<std::uint32_t>(brenmoor::platform::ServiceControlCode::Stop)) return;
  // Before the log line, whose write can wait on a busy disk.
  NoteStopBegan(requested_at);
  LogEngine(LogLevel::Info, "SERVICE_CONTROL_STOP received");
  ReportStatus(ServiceState::StopPending, 0, kStopWaitHintMs);
  RequestStop();
  if (auto* event = ServiceStopEvent.load()) event->Set();
}

void ServiceManager::ServiceWorkerThread() {
  const auto runtime = ServiceHostRuntime();
  // Nothing may escape a thread body: it would end the process mid-shutdown.
  try {
    LogEngine(LogLevel::Info, "Worker thread started");
    try {
      StartServices();
    } catch (const std::exception& e) {
      LogEngine(LogLevel::Error, std::string("Error starting services: ") + e.what());
    } catch (...) {
      LogEngine(LogLevel::Error, "Error starting services: unknown exception");
    }
    // Every stop requests the service's stop signal before the flag falls.
    // The worker sleeps on that signal, and once it is requested, on the
    // flag's own fall, which another thread brings as soon as it runs.
    const brenmoor::platform::StopSignal running_ended = RunningEnded();
    while (ServiceRunning.load()) {
      const brenmoor::platform::StopSignal stop = ServiceStopSignal();
      runtime->WaitFor(kStopWatch, stop.Requested() ? running_ended : stop);
    }
    try {
      StopServices();
    } catch (const std::exception& e) {
      LogEngine(LogLevel::Error, std::string("Error stopping services: ") + e.what());
    } catch (...) {
      LogEngine(LogLevel::Error, "Error stopping services: unknown exception");
    }
    LogEngine(LogLevel::Info, "Worker thread stopped");
  } catch (...) {
  }
  WorkerFinished.Request();
}

void ServiceManager::RequestServiceStop(std::optional<brenmoor::platform::SteadyTime> requested_at) {
  NoteStopBegan(requested_at);
  LogEngine(LogLevel::Info, "Internal stop request received");
  RequestStop();
  EndRunning();
  ReportStatus(ServiceState::StopPending, 0, kStopWaitHintMs);
  if (auto* event = ServiceStopEvent.load()) {
    event->Set();
    return;
  }
  StopServices();
}

bool ServiceManager::Initialize() {
  try {
    LogEngine(LogLevel::Info, "Initializing hardware monitoring");
    LogEngine(LogLevel::Info, "Hardware monitoring initialized successfully");
    return true;
  } catch (const std::exception& e) {
    LogEngine(LogLevel::Error, std::string("Exception during initialization: ") + e.what());
    return false;
  }
}

void ServiceManager::Cleanup() {
  // The stop event stays alive (see ServiceStopEvent): a stop control that
  // races with the end of ServiceMain may still signal it.
  LogEngine(LogLevel::Info, "Cleaning up resources");
}

void ServiceManager::WaitForWorkerThread() { WorkerThread.Join(); }

void ServiceManager::ReportEnded(std::uint32_t exit_code, const std::string& reason) {
  // The stop's guard must end the process whatever holds up a report on
  // another thread: it does not wait for one.
  std::unique_lock lock(StatusMutex, std::try_to_lock);
  if (lock.owns_lock()) ReportStatusLocked(ServiceState::Stopped, exit_code, 0, reason);
}

ServiceStartOutcome StartAndWaitForService(const std::string& service_name, std::uint32_t timeout_ms,
                                           brenmoor::platform::Runtime& runtime) {
  ServiceStartOutcome outcome;
  const auto query_failed = [&outcome](const brenmoor::platform::ServiceOutcome& query) {
    outcome.failure = "its state cannot be read: " +
                      (query.detail.empty() ? "error " + std::to_string(query.error) : query.detail);
    return outcome;
  };
  try {
    brenmoor::platform::ServiceControlManager manager;
    ServiceStatus status;
    if (const auto query = manager.QueryServiceStatus(service_name, status); !query.ok()) return query_failed(query);
    if (status.state == ServiceState::Running) {
      outcome.running = outcome.was_running = true;
      outcome.pid = status.pid;
      return outcome;
    }
    const auto started = manager.StartService(service_name);
    // A start the service manager refused can only time out: say why now.
    if (!started.ok() && started.result != brenmoor::platform::ServiceResult::AlreadyRunning) {
      outcome.failure = "it cannot be started: " + (started.detail.empty()
                                                        ? std::string(brenmoor::platform::ToString(started.result))
                                                        : started.detail);
      return outcome;
    }
    const auto start = runtime.SteadyNow();
    while (true) {
      runtime.Sleep(kStartPoll);
      if (const auto query = manager.QueryServiceStatus(service_name, status); !query.ok()) return query_failed(query);
      if (status.state == ServiceState::Running) {
        outcome.running = true;
        outcome.pid = status.pid;
        return outcome;
      }
      if (runtime.SteadyNow() - start >= std::chrono::milliseconds(timeout_ms)) {
        outcome.failure = "it did not start within " + std::to_string(timeout_ms / 1000) + " s";
        return outcome;
      }
    }
  } catch (const std::exception& e) {
    outcome.failure = std::string("the service manager cannot be opened: ") + e.what();
    return outcome;
  } catch (...) {
    outcome.failure = "the service manager cannot be opened";
    return outcome;
  }
}

}  // namespace Brenmoor
