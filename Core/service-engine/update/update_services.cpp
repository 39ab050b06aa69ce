/*
 * Stops and starts named services for an update and ends processes by executable name.
 * UpdateServiceSteps holds the policy (timeouts, polling, what counts as success) and reaches the
 * system through UpdateServiceControl, which MachineControl implements with the service manager,
 * signals and /proc. The list methods run each service in turn through RunWithHeartbeat, which
 * publishes progress from a second thread while the calling thread waits. A list ends at its first
 * failure, and services already handled stay as they are.
 */
#include "Core/service-engine/update/update_services.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor {
namespace {

using brenmoor::platform::ServiceState;
using brenmoor::platform::ServiceStatus;
using Answer = UpdateServiceControl::Answer;

// Gives 100 ns units since the system clock's epoch, the same scale that FormatUpdatedAt starts
// from; one second is 10,000,000.
std::int64_t Ticks(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
}

class MachineControl final : public UpdateServiceControl {
 public:
  Answer Query(const std::string& name, ServiceStatus& status) override {
    return Map(manager_.QueryServiceStatus(name, status));
  }

  Answer RequestStop(const std::string& name) override {
    ServiceStatus status;
    const Answer found = Query(name, status);
    if (found != Answer::Ok) return found;
    // A pid of zero or less must not reach kill, which would take it as a process group and signal
    // more than this service. ESRCH below means the process went away after the query, so that too
    // counts as not active.
    if (status.state == ServiceState::Stopped || status.pid <= 0) return Answer::NotActive;
    // The service manager's stop control is SIGTERM to the service's process.
    return ::kill(status.pid, SIGTERM) == 0 ? Answer::Ok : (errno == ESRCH ? Answer::NotActive : Answer::Failed);
  }

  Answer Start(const std::string& name) override { return Map(manager_.StartService(name)); }

  // True means SIGKILL was sent, not that the process is gone: the wait can run out first. A
  // caller that needs certainty has to check afterwards, as StopServiceInternal does with a new
  // query.
  bool KillProcess(pid_t pid, std::chrono::milliseconds wait) override {
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
    auto runtime = brenmoor::platform::SystemRuntime();
    const auto deadline = runtime->SteadyNow() + wait;
    while (::kill(pid, 0) == 0 && runtime->SteadyNow() < deadline) runtime->Sleep(std::chrono::milliseconds(50));
    return true;
  }

  // Compares the target of each /proc/<pid>/exe link, not the command line, which a process can
  // set freely. If /proc cannot be opened, the list is empty, just as when nothing matches.
  std::vector<pid_t> ProcessesNamed(const std::string& executable) override {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const std::string wanted = ToLowerAscii(executable);
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      // Entries that are not purely a positive number are not processes; "self" parses as 0 and is
      // skipped.
      if (pid <= 0 || *end != '\0') continue;
      std::error_code ec;
      // The link can be unreadable, for instance when the process has just ended or belongs to
      // another user. The error code overload turns that into a skip instead of an exception.
      const auto exe = std::filesystem::read_symlink(std::filesystem::path("/proc") / entry->d_name / "exe", ec);
      if (!ec && ToLowerAscii(exe.filename().string()) == wanted) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
  }

 private:
  // Results without a case of their own become Failed, so a newly added ServiceResult is treated
  // as an error until it is mapped here.
  static Answer Map(const brenmoor::platform::ServiceOutcome& outcome) {
    switch (outcome.result) {
      case brenmoor::platform::ServiceResult::Ok:
        return Answer::Ok;
      case brenmoor::platform::ServiceResult::NotInstalled:
        return Answer::Missing;
      case brenmoor::platform::ServiceResult::AlreadyRunning:
        return Answer::AlreadyRunning;
      default:
        return Answer::Failed;
    }
  }

  brenmoor::platform::ServiceControlManager manager_;
};

}  // namespace

std::shared_ptr<UpdateServiceControl> MachineServiceControl() { return std::make_shared<MachineControl>(); }

UpdateServiceSteps::UpdateServiceSteps(std::shared_ptr<UpdateServiceControl> control,
                                       std::shared_ptr<brenmoor::platform::Runtime> runtime,
                                       std::function<void(const UpdateEvent&)> publish, std::string own_service)
    : control_(std::move(control)),
      runtime_(std::move(runtime)),
      publish_(std::move(publish)),
      own_service_(std::move(own_service)) {}

// Asks politely, polls until the timeout, then kills. A missing or already stopped service is
// success, since the aim is that it no longer runs. The timeout covers the polling alone; the
// forced kill can add up to 5 seconds. A zero timeout skips the polling and goes straight to the
// kill.
bool UpdateServiceSteps::StopServiceInternal(const std::string& name, std::chrono::milliseconds timeout) {
  ServiceStatus status;
  switch (control_->Query(name, status)) {
    case Answer::Missing:
      BRENMOOR_LOG(ServiceEngine, Warn, "Service " + name + " does not exist; treating as stopped");
      return true;
    case Answer::Ok:
      break;
    default:
      BRENMOOR_LOG(ServiceEngine, Error, "QueryServiceStatusEx failed for " + name + " (" + std::to_string(errno) + ")");
      return false;
  }
  if (status.state == ServiceState::Stopped) return true;
  // Remembered apart from status because later queries overwrite that; the last nonzero pid is the
  // one to kill.
  pid_t pid = status.pid;
  switch (control_->RequestStop(name)) {
    case Answer::Ok:
      break;
    case Answer::NotActive:
    case Answer::Missing:
      return true;
    default:
      BRENMOOR_LOG(ServiceEngine, Error, "ControlService failed for " + name + " (" + std::to_string(errno) + ")");
      return false;
  }
  // The steady clock keeps the timeout right when the system time is changed during the wait.
  const auto deadline = runtime_->SteadyNow() + timeout;
  while (runtime_->SteadyNow() < deadline) {
    const std::uint32_t hint = status.wait_hint_ms;
    // Uses the wait hint of the latest query, held between 100 and 1000 ms: 3000 becomes 1000, 50
    // becomes 100, and no hint gives 200.
    runtime_->Sleep(std::chrono::milliseconds(hint == 0 ? 200 : std::clamp<std::uint32_t>(hint, 100, 1000)));
    if (control_->Query(name, status) != Answer::Ok) {
      BRENMOOR_LOG(ServiceEngine, Error, "QueryServiceStatusEx failed during stop for " + name + " (" + std::to_string(errno) + ")");
      return false;
    }
    if (status.state == ServiceState::Stopped) return true;
    if (status.pid != 0) pid = status.pid;
  }
  if (pid > 0) {
    BRENMOOR_LOG(ServiceEngine, Warn,
                 "Service " + name + " did not stop within " + std::to_string(timeout.count()) + " ms; terminating PID " +
                     std::to_string(pid));
    // A sent kill is not enough for success: the service manager must also report the service as
    // stopped, otherwise this falls through to the final error.
    if (!control_->KillProcess(pid, std::chrono::milliseconds(5000))) {
      BRENMOOR_LOG(ServiceEngine, Error,
                   "Failed to open process " + std::to_string(pid) + " for termination (" + std::to_string(errno) + ")");
    } else if (control_->Query(name, status) == Answer::Ok && status.state == ServiceState::Stopped) {
      return true;
    }
  }
  BRENMOOR_LOG(ServiceEngine, Error, "Service " + name + " did not stop as requested");
  return false;
}

// A missing service counts as success, so a component whose service is not installed does not fail
// the update. Otherwise true needs a Running status or an AlreadyRunning answer; an accepted start
// request alone is not enough.
bool UpdateServiceSteps::StartServiceInternal(const std::string& name, std::chrono::milliseconds timeout) {
  ServiceStatus status;
  switch (control_->Query(name, status)) {
    case Answer::Missing:
      BRENMOOR_LOG(ServiceEngine, Warn, "Service " + name + " does not exist; skipping start");
      return true;
    case Answer::Ok:
      break;
    default:
      BRENMOOR_LOG(ServiceEngine, Error, "QueryServiceStatusEx failed for " + name + " (" + std::to_string(errno) + ")");
      return false;
  }
  if (status.state == ServiceState::Running) return true;
  switch (control_->Start(name)) {
    case Answer::Ok:
      break;
    case Answer::AlreadyRunning:
      return true;
    case Answer::Missing:
      BRENMOOR_LOG(ServiceEngine, Warn, "Service " + name + " does not exist; skipping start");
      return true;
    default:
      BRENMOOR_LOG(ServiceEngine, Error, "StartServiceW failed for " + name + " (" + std::to_string(errno) + ")");
      return false;
  }
  const auto deadline = runtime_->SteadyNow() + timeout;
  for (;;) {
    // The deadline is tested before each sleep, so the last query can come up to about 200 ms
    // after it.
    if (runtime_->SteadyNow() >= deadline) {
      BRENMOOR_LOG(ServiceEngine, Error, "Service " + name + " failed to reach RUNNING state");
      return false;
    }
    runtime_->Sleep(std::chrono::milliseconds(200));
    if (control_->Query(name, status) != Answer::Ok) {
      BRENMOOR_LOG(ServiceEngine, Error, "QueryServiceStatusEx failed during start for " + name + " (" + std::to_string(errno) + ")");
      return false;
    }
    if (status.state == ServiceState::Running) return true;
  }
}

// Runs operation on the calling thread and returns its result. publish_ is called on the heartbeat
// thread, so a listener must cope with that, and a slow one delays the return because of the join.
// Work that ends within a second normally publishes nothing.
bool UpdateServiceSteps::RunWithHeartbeat(const std::string& name, const std::string& label, bool stopping,
                                          const std::function<bool()>& operation) {
  std::atomic<bool> done{false};
  brenmoor::platform::StopSignal stop;
  brenmoor::platform::RuntimeThread heartbeat = runtime_->StartThread("update-heartbt", [&] {
    auto last = runtime_->SteadyNow();
    while (!done.load() && !stop.Requested()) {
      if (runtime_->SteadyNow() - last >= std::chrono::seconds(1)) {
        UpdateEvent event;
        event.stage = stopping ? UpdateStage::StoppingServices : UpdateStage::RestartingServices;
        event.message = AppendComponentLabel((stopping ? "Stopping service " : "Restarting service ") + name, label);
        event.componentId = label;
        // Fixed values for each phase: a heartbeat shows that the run is alive, not how far it has
        // come.
        event.progress = stopping ? 0.25 : 0.9;
        event.timestamp = Ticks(runtime_->SystemNow());
        // A listener that throws must not end the heartbeat or reach the run.
        try {
          publish_(event);
        } catch (const std::exception& e) {
          BRENMOOR_LOG(ServiceEngine, Error, std::string("Update heartbeat listener failed: ") + e.what());
        } catch (...) {
          BRENMOOR_LOG(ServiceEngine, Error, "Update heartbeat listener failed");
        }
        last = runtime_->SteadyNow();
      }
      runtime_->WaitFor(std::chrono::milliseconds(200), stop);
    }
  });
  bool ok = false;
  try {
    ok = operation();
  } catch (...) {
    // The thread uses this function's locals by reference, so it must be joined before they go out
    // of scope, also when operation throws.
    done.store(true);
    stop.Request();
    heartbeat.Join();
    throw;
  }
  done.store(true);
  stop.Request();
  heartbeat.Join();
  return ok;
}

bool UpdateServiceSteps::StopServiceList(const std::vector<std::string>& names, std::chrono::milliseconds timeout,
                                         const std::string& label, std::vector<std::string>* stopped) {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (!own_service_.empty() && name == own_service_) {
      BRENMOOR_LOG(ServiceEngine, Warn, "Not stopping " + name + ": the update runs inside it");
      continue;
    }
    ServiceStatus before;
    // Queried before the stop, because StopServiceInternal also returns true for services that
    // were missing or already stopped. This way stopped lists just those that were up and that
    // this call brought down, in order.
    const bool was_running = control_->Query(name, before) == Answer::Ok && before.state != ServiceState::Stopped;
    if (!RunWithHeartbeat(name, label, true, [&] { return StopServiceInternal(name, timeout); })) return false;
    if (stopped && was_running) stopped->push_back(name);
  }
  return true;
}

bool UpdateServiceSteps::StartServiceList(const std::vector<std::string>& names, std::chrono::milliseconds timeout,
                                          const std::string& label) {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (!RunWithHeartbeat(name, label, false, [&] { return StartServiceInternal(name, timeout); })) return false;
  }
  return true;
}

// Carries on after a failure and reports it at the end; no match at all gives true. The waits run
// one after another, so three processes can take up to three times wait.
bool UpdateServiceSteps::TerminateProcessesByName(const std::string& executable, std::chrono::milliseconds wait) {
  bool all = true;
  for (const pid_t pid : control_->ProcessesNamed(executable)) {
    if (!control_->KillProcess(pid, wait)) all = false;
  }
  return all;
}

}  // namespace Brenmoor
