#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/service-engine/update/update_types.h"
#include "Platform/runtime/runtime.h"
#include "Platform/service_control/service_control.h"

// Stopping and starting the services that hold a component's files, and
// closing the desktop application, for an update.

namespace Brenmoor {

// What the update run needs of the service manager and of processes; tests
// hand in a fake.
class UpdateServiceControl {
 public:
  enum class Answer { Ok, Missing, NotActive, AlreadyRunning, Failed };

  virtual ~UpdateServiceControl() = default;
  virtual Answer Query(const std::string& name, brenmoor::platform::ServiceStatus& status) = 0;
  // Sends the stop control; NotActive when the service is not running.
  virtual Answer RequestStop(const std::string& name) = 0;
  virtual Answer Start(const std::string& name) = 0;
  // Ends a process by force and waits up to `wait` for it to go.
  virtual bool KillProcess(pid_t pid, std::chrono::milliseconds wait) = 0;
  // Processes whose executable's file name is `executable` (ASCII case ignored).
  virtual std::vector<pid_t> ProcessesNamed(const std::string& executable) = 0;
};

// The machine's service manager and processes.
std::shared_ptr<UpdateServiceControl> MachineServiceControl();

// Stops, starts and closes through one control, timing and heartbeats on one
// runtime. `own_service` is never stopped: the run itself lives in it.
class UpdateServiceSteps {
 public:
  UpdateServiceSteps(std::shared_ptr<UpdateServiceControl> control, std::shared_ptr<brenmoor::platform::Runtime> runtime,
                     std::function<void(const UpdateEvent&)> publish, std::string own_service);

  bool StopServiceInternal(const std::string& name, std::chrono::milliseconds timeout);
  bool StartServiceInternal(const std::string& name, std::chrono::milliseconds timeout);
  bool StopServiceList(const std::vector<std::string>& names, std::chrono::milliseconds timeout,
                       const std::string& label, std::vector<std::string>* stopped = nullptr);
  bool StartServiceList(const std::vector<std::string>& names, std::chrono::milliseconds timeout,
                        const std::string& label);
  bool TerminateProcessesByName(const std::string& executable, std::chrono::milliseconds wait);

 private:
  bool RunWithHeartbeat(const std::string& name, const std::string& label, bool stopping,
                        const std::function<bool()>& operation);

  std::shared_ptr<UpdateServiceControl> control_;
  std::shared_ptr<brenmoor::platform::Runtime> runtime_;
  std::function<void(const UpdateEvent&)> publish_;
  std::string own_service_;
};

}  // namespace Brenmoor
