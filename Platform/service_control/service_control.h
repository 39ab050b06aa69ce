#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/process/process.h"
#include "Platform/registry/registry.h"

// The service manager, seen from a program that installs, starts or watches
// a service (the service host run by hand, the updater, the capability
// probe). The service side (dispatcher, control handler, status reports) is
// in service_dispatcher.h.
//
// Services are entries of the registry under
// HKLM\SYSTEM\CurrentControlSet\Services\<name>. Starting one runs its program
// detached, in a session of its own, with BRENMOOR_SERVICE_NAME=<name> added
// to the starter's environment and the data folder as working folder. The
// running service reports its state into <run folder>/services/<name>.status;
// a query reads that report and checks that the reporting process still runs.

namespace brenmoor::platform {

// The environment variable that tells a started program which service it is.
inline constexpr const char* kServiceNameVariable = "BRENMOOR_SERVICE_NAME";

enum class ServiceState {
  Stopped,
  StartPending,
  StopPending,
  Running,
};

// Bits of ServiceStatus::controls_accepted.
inline constexpr std::uint32_t kAcceptStop = 1;

// A service's state as the service reports it and as a query returns it.
struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t controls_accepted = 0;  // kAcceptStop when a stop is taken
  std::uint32_t exit_code = 0;          // why a service stopped; 0 when all went well
  std::uint32_t check_point = 0;        // rises with each report of a long start or stop
  std::uint32_t wait_hint_ms = 0;       // time the pending start or stop still needs
  pid_t pid = 0;                        // the service's process; 0 when stopped
  std::string reason;                   // why it stopped, when exit_code is not 0; one line
};

enum class ServiceStartType {
  Automatic,  // started with the machine (where systemd can do it)
  Manual,     // started only on request
  Disabled,   // cannot be started
};

// What installing a service records.
struct ServiceDefinition {
  std::string name;  // letters, digits, '_', '-' and '.'; used in file names
  std::string display_name;
  std::string description;
  std::filesystem::path image_path;  // absolute path of the program
  ServiceStartType start_type = ServiceStartType::Automatic;
};

enum class ServiceResult {
  Ok,
  AlreadyExists,   // install: the service is installed already and was left as it is
  NotInstalled,    // start, query: no such service
  AlreadyRunning,  // start: the service's process still runs (also while it stops)
  Disabled,        // start: the service is disabled
  InvalidName,     // the name is empty or holds other characters than allowed
  Failed,          // see `error` and `detail`
};

// A short English text for logs, e.g. "already exists".
const char* ToString(ServiceResult result);
const char* ToString(ServiceState state);

struct ServiceOutcome {
  ServiceResult result = ServiceResult::Ok;
  int error = 0;       // errno of the call that failed, when one did
  std::string detail;  // what failed, for the caller's log

  bool ok() const { return result == ServiceResult::Ok; }
};

// Where the service manager keeps and finds things.
struct ServiceControlOptions {
  std::filesystem::path run_folder;   // status files live in <run_folder>/services
  std::filesystem::path data_folder;  // working folder of started services
  // Where installing also writes a systemd unit, so that an automatic service
  // starts with the machine; unset: no unit is written.
  std::optional<std::filesystem::path> systemd_unit_folder;
};

// RunFolder() and DataFolder(); a unit in /etc/systemd/system only when
// systemd runs the machine and the data folder is the machine's default one
// (never for a test, which always sets its own ProgramData).
ServiceControlOptions DefaultServiceControlOptions();

class ServiceControlManager {
 public:
  // The machine's registry and DefaultServiceControlOptions().
  ServiceControlManager();
  ServiceControlManager(Registry registry, ServiceControlOptions options);

  // Records the service. An installed service gives AlreadyExists and is
  // neither changed nor replaced.
  ServiceOutcome InstallService(const ServiceDefinition& service);

  // Starts the installed service's program and returns once it runs as a
  // process; the service itself reports when it is running (poll
  // QueryServiceStatus). Until its first report the service reads as
  // StartPending, so a second start meanwhile gives AlreadyRunning.
  ServiceOutcome StartService(std::string_view name);

  // The service's current state. A reported state whose process has ended
  // reads as Stopped; a reported Stopped whose process still runs reads as
  // StopPending, since its shut-down is not over and a new start would run
  // beside it. A service that never ran reads as Stopped.
  ServiceOutcome QueryServiceStatus(std::string_view name, ServiceStatus& status);

 private:
  void ReapStartedServices();

  Registry registry_;
  ServiceControlOptions options_;
  std::mutex mutex_;
  // Services this object started that are still this process's children:
  // reaped once they end, so that none lingers as a zombie.
  std::vector<ChildProcess> started_;
};

}  // namespace brenmoor::platform
