/*
 * Installs, starts and queries services from two stores: the registry entry says what a service
 * is, the status file in the run folder says what its process last reported. Installing writes the
 * entry, and before it a systemd unit when a unit folder is set. Starting goes from the entry
 * through the status file to a new process and leaves a first status record for it; querying reads
 * the same two stores. The started children are shared state under mutex_, and both starting and
 * querying reap the ended ones before they look at the status file.
 */
#include <cerrno>
#include <cstring>

#include "Platform/files/trusted_files.h"
#include "Platform/paths/paths.h"
#include "Platform/process/process_identity.h"
#include "Platform/service_control/service_control.h"
#include "Platform/service_control/service_database.h"
#include "Platform/service_control/service_status_file.h"
#include "Platform/service_control/systemd_unit.h"

namespace brenmoor::platform {
namespace {

ServiceOutcome Outcome(ServiceResult result, std::string detail = {}) {
  return ServiceOutcome{result, 0, std::move(detail)};
}

// Appends the system's text for the errno, so Failure(EINVAL, "x") has the detail "x: Invalid
// argument", and keeps the number in error.
ServiceOutcome Failure(int error, const std::string& what) {
  return ServiceOutcome{ServiceResult::Failed, error, what + ": " + std::strerror(error)};
}

// A RegistryStatus is no errno, so error stays 0 and only the text tells what went wrong.
ServiceOutcome RegistryFailure(RegistryStatus status, const std::string& what) {
  return Outcome(ServiceResult::Failed, what + ": " + ToString(status));
}

// Reads the service's entry; NotInstalled, Failed or Ok.
ServiceOutcome FindService(const Registry& registry, std::string_view name, ServiceDefinition& service) {
  // The name becomes part of a registry key here and of a file name in the callers, so it is
  // checked before either is built.
  if (!IsValidServiceName(name)) return Outcome(ServiceResult::InvalidName);
  RegistryStatus status = ReadServiceEntry(registry, name, service);
  if (status == RegistryStatus::NotFound) return Outcome(ServiceResult::NotInstalled);
  if (status != RegistryStatus::Ok) return RegistryFailure(status, "cannot read the service's entry");
  return Outcome(ServiceResult::Ok);
}

// A missing file counts as a service that never ran and gives a default status, Stopped with pid
// 0. A damaged one fails and leaves status as it was: taking it for stopped could let a second
// process start beside a running one.
ServiceOutcome ReadEffectiveStatus(const std::filesystem::path& status_file, ServiceStatus& status) {
  ServiceStatusRecord record;
  switch (ReadServiceStatusFile(status_file, record)) {
    case StatusFileRead::Missing:
      status = ServiceStatus();
      return Outcome(ServiceResult::Ok);
    case StatusFileRead::Damaged:
      return Outcome(ServiceResult::Failed, "cannot read the service's status file " + status_file.string());
    case StatusFileRead::Found:
      break;
  }
  status = EffectiveServiceStatus(record, IsRecordedProcessRunning(record));
  return Outcome(ServiceResult::Ok);
}

}  // namespace

const char* ToString(ServiceResult result) {
  switch (result) {
    case ServiceResult::Ok:
      return "ok";
    case ServiceResult::AlreadyExists:
      return "already exists";
    case ServiceResult::NotInstalled:
      return "not installed";
    case ServiceResult::AlreadyRunning:
      return "already running";
    case ServiceResult::Disabled:
      return "disabled";
    case ServiceResult::InvalidName:
      return "invalid service name";
    case ServiceResult::Failed:
      return "failed";
  }
  return "unknown";
}

const char* ToString(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::StartPending:
      return "start pending";
    case ServiceState::StopPending:
      return "stop pending";
    case ServiceState::Running:
      return "running";
  }
  return "unknown";
}

ServiceControlOptions DefaultServiceControlOptions() {
  ServiceControlOptions options;
  options.run_folder = RunFolder();
  options.data_folder = DataFolder();
  // With ec passed, a check that fails gives false instead of throwing, and no unit folder is set.
  std::error_code ec;
  if (std::filesystem::exists("/run/systemd/system", ec) && IsDefaultDataFolder()) {
    options.systemd_unit_folder = "/etc/systemd/system";
  }
  return options;
}

ServiceControlManager::ServiceControlManager()
    : ServiceControlManager(Registry::Machine(), DefaultServiceControlOptions()) {}

ServiceControlManager::ServiceControlManager(Registry registry, ServiceControlOptions options)
    : registry_(std::move(registry)), options_(std::move(options)) {}

ServiceOutcome ServiceControlManager::InstallService(const ServiceDefinition& service) {
  if (!IsValidServiceName(service.name)) return Outcome(ServiceResult::InvalidName);
  if (!service.image_path.is_absolute()) {
    return Failure(EINVAL, "the service's program path " + service.image_path.string() + " is not absolute");
  }

  ServiceDefinition existing;
  RegistryStatus status = ReadServiceEntry(registry_, service.name, existing);
  if (status == RegistryStatus::Ok) return Outcome(ServiceResult::AlreadyExists);
  // Only NotFound leads on to the writes. After any other error an entry may well exist, and
  // writing would replace it.
  if (status != RegistryStatus::NotFound) return RegistryFailure(status, "cannot read the service's entry");

  // The unit first: when it cannot be written (not root), nothing is
  // recorded and a later install tries again.
  if (options_.systemd_unit_folder) {
    if (auto error = InstallSystemdUnit(*options_.systemd_unit_folder, service, options_.data_folder)) {
      return Failure(error.value(), "cannot write the systemd unit in " + options_.systemd_unit_folder->string());
    }
  }
  status = WriteServiceEntry(registry_, service);
  if (status != RegistryStatus::Ok) return RegistryFailure(status, "cannot write the service's entry");
  return Outcome(ServiceResult::Ok);
}

ServiceOutcome ServiceControlManager::StartService(std::string_view name) {
  ServiceDefinition service;
  ServiceOutcome found = FindService(registry_, name, service);
  if (!found.ok()) return found;
  if (service.start_type == ServiceStartType::Disabled) return Outcome(ServiceResult::Disabled);

  // Held until the start is over, so a query on the same object waits at its own lock meanwhile.
  // Taken before the status file's lock.
  std::lock_guard lock(mutex_);
  // An ended child keeps its pid until it is waited for, so this comes before the check whether
  // the recorded process still runs.
  ReapStartedServices();

  // Held from the check to the first report, so that two starters cannot
  // both find the service stopped and start it twice.
  const auto status_file = ServiceStatusFile(options_.run_folder, name);
  std::error_code error;
  UniqueFd status_lock = LockServiceStatus(status_file, error);
  if (!status_lock) return Failure(error.value(), "cannot lock " + status_file.string());

  ServiceStatus current;
  ServiceOutcome read = ReadEffectiveStatus(status_file, current);
  if (!read.ok()) return read;
  // StopPending refuses a start too: the old process has not ended yet.
  if (current.state != ServiceState::Stopped) return Outcome(ServiceResult::AlreadyRunning);

  std::filesystem::create_directories(options_.data_folder, error);
  if (error) return Failure(error.value(), "cannot create " + options_.data_folder.string());

  // Started as root: only a program that no other account can replace.
  // (A missing program is left to the start, which says so.)
  if (std::filesystem::exists(service.image_path, error)) {
    if (const std::string why = WhyNotTrustedToRun(service.image_path); !why.empty()) {
      return ServiceOutcome{ServiceResult::Failed, EACCES, "refused to start " + service.image_path.string() + ": " + why};
    }
  }

  SpawnOptions spawn;
  spawn.environment = CurrentEnvironment();
  // RunServiceDispatcher in the new process compares this variable with its own service name and
  // does not run the service when they differ.
  SetEnvironmentValue(*spawn.environment, kServiceNameVariable, name);
  spawn.working_folder = options_.data_folder;
  // In a session of its own the service does not get the signals of the starter's terminal, such
  // as Ctrl-C.
  spawn.new_session = true;
  SpawnResult started = SpawnProcess(service.image_path, spawn);
  if (!started.ok()) return ServiceOutcome{ServiceResult::Failed, started.error, started.detail};

  // Stands for the service until its own first report replaces it. Should
  // it fail, the service still runs and reports for itself.
  ServiceStatusRecord record;
  record.status.state = ServiceState::StartPending;
  record.status.pid = started.child.pid();
  // A pid can be given to another process later, or after a reboot; the start time and the boot id
  // tie the record to this one process.
  if (auto identity = IdentifyProcess(started.child.pid())) record.process_start_time = identity->start_time;
  record.boot_id = CurrentBootId();
  // Written while the status lock is still held. ServiceStatusReporter::Report takes the lock of
  // its status file too, so a quick first report waits its turn and is not overwritten by this
  // older StartPending.
  WriteServiceStatusFile(status_file, record);

  started_.push_back(std::move(started.child));
  return Outcome(ServiceResult::Ok);
}

ServiceOutcome ServiceControlManager::QueryServiceStatus(std::string_view name, ServiceStatus& status) {
  ServiceDefinition service;
  // Looked up first, so that a status file without an installed service gives NotInstalled rather
  // than a state.
  ServiceOutcome found = FindService(registry_, name, service);
  if (!found.ok()) return found;
  {
    // The lock covers only started_ and is released before the status file is read.
    std::lock_guard lock(mutex_);
    ReapStartedServices();
  }
  return ReadEffectiveStatus(ServiceStatusFile(options_.run_folder, name), status);
}

// The caller must hold mutex_. TryWait gives a value once the child has ended, and that child is
// dropped; one without a value still runs and stays for a later call.
void ServiceControlManager::ReapStartedServices() {
  std::erase_if(started_, [](ChildProcess& child) { return child.TryWait().has_value(); });
}

}  // namespace brenmoor::platform
