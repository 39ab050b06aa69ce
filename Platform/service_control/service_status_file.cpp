// A status file is a few "key=value" lines after a version line:
//
//   brenmoor-service-status 1
//   state=running
//   pid=4242
//   process_start_time=1234567
//   boot_id=6f0c...
//   controls_accepted=1
//   check_point=0
//   wait_hint_ms=0
//   exit_code=0
//   reason=

#include "Platform/service_control/service_status_file.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "Platform/files/files.h"
#include "Platform/files/trusted_files.h"
#include "Platform/process/process_identity.h"

namespace brenmoor::platform {
namespace {

constexpr std::string_view kHeader = "brenmoor-service-status 1";

const char* StateName(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::StartPending:
      return "start_pending";
    case ServiceState::StopPending:
      return "stop_pending";
    case ServiceState::Running:
      return "running";
  }
  return "stopped";
}

std::optional<ServiceState> StateFromName(std::string_view name) {
  for (auto state : {ServiceState::Stopped, ServiceState::StartPending, ServiceState::StopPending,
                     ServiceState::Running}) {
    if (name == StateName(state)) return state;
  }
  return std::nullopt;
}

template <typename Number>
bool ParseNumber(const std::string& text, Number& number) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, number);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// A reason is one line of the file: a line break in it would end the record.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::filesystem::path ServiceStatusFolder(const std::filesystem::path& run_folder) {
  return run_folder / "services";
}

std::filesystem::path ServiceStatusFile(const std::filesystem::path& run_folder, std::string_view name) {
  return ServiceStatusFolder(run_folder) / (std::string(name) + ".status");
}

std::string WriteServiceStatusText(const ServiceStatusRecord& record) {
  const ServiceStatus& s = record.status;
  std::ostringstream out;
  out << kHeader << '\n'
      << "state=" << StateName(s.state) << '\n'
      << "pid=" << s.pid << '\n'
      << "process_start_time=" << record.process_start_time << '\n'
      << "boot_id=" << record.boot_id << '\n'
      << "controls_accepted=" << s.controls_accepted << '\n'
      << "check_point=" << s.check_point << '\n'
      << "wait_hint_ms=" << s.wait_hint_ms << '\n'
      << "exit_code=" << s.exit_code << '\n'
      << "reason=" << OneLine(s.reason) << '\n';
  return out.str();
}

std::optional<ServiceStatusRecord> ReadServiceStatusText(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  std::map<std::string, std::string> fields;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    fields[line.substr(0, equals)] = line.substr(equals + 1);
  }

  ServiceStatusRecord record;
  auto state = StateFromName(fields["state"]);
  if (!state) return std::nullopt;
  record.status.state = *state;
  record.boot_id = fields["boot_id"];
  record.status.reason = fields["reason"];
  if (!ParseNumber(fields["pid"], record.status.pid) ||
      !ParseNumber(fields["process_start_time"], record.process_start_time)) {
    return std::nullopt;
  }
  // Counters a future writer might leave out default to 0; a present one
  // must be a number.
  for (auto [key, target] : {std::pair{"controls_accepted", &record.status.controls_accepted},
                             std::pair{"check_point", &record.status.check_point},
                             std::pair{"wait_hint_ms", &record.status.wait_hint_ms},
                             std::pair{"exit_code", &record.status.exit_code}}) {
    auto it = fields.find(key);
    if (it != fields.end() && !ParseNumber(it->second, *target)) return std::nullopt;
  }
  return record;
}

std::filesystem::path ServiceStatusLockFile(const std::filesystem::path& status_file) {
  return status_file.parent_path() / "locks" / (status_file.filename().string() + ".lock");
}

UniqueFd LockServiceStatus(const std::filesystem::path& status_file, std::error_code& error, Runtime& runtime) {
  error.clear();
  // Readable by the accounts that query a service, writable by its own.
  error = CreateMissingFoldersWithMode(status_file.parent_path(), 0755);
  if (error) return UniqueFd();
  // The lock itself lies where no other account can open it: whoever can
  // open a lock file can hold its lock, and with it the service's stop.
  const auto lock_file = ServiceStatusLockFile(status_file);
  error = PrivateLockFolder(lock_file.parent_path());
  if (error) return UniqueFd();
  return LockFileExclusively(lock_file, 0600, kServiceStatusLockWait, error, runtime);
}

UniqueFd LockServiceStatus(const std::filesystem::path& status_file, std::error_code& error) {
  return LockServiceStatus(status_file, error, *SystemRuntime());
}

std::error_code WriteServiceStatusFile(const std::filesystem::path& status_file,
                                       const ServiceStatusRecord& record) {
  // A writer killed between writing its temporary file and renaming it
  // leaves that file behind. Every writer holds the status lock, so any
  // temporary file of this status seen now is such a leftover.
  const std::string prefix = status_file.filename().string() + ".tmp-";
  std::error_code listing;
  for (std::filesystem::directory_iterator entry(status_file.parent_path(), listing), end; !listing && entry != end;
       entry.increment(listing)) {
    std::error_code ignored;
    if (entry->path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry->path(), ignored);
  }
  return WriteFileAtomically(status_file, WriteServiceStatusText(record));
}

StatusFileRead ReadServiceStatusFile(const std::filesystem::path& status_file, ServiceStatusRecord& record) {
  std::ifstream in(status_file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    return std::filesystem::exists(status_file, ec) || ec ? StatusFileRead::Damaged : StatusFileRead::Missing;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = ReadServiceStatusText(text.str());
  if (!parsed) return StatusFileRead::Damaged;
  record = std::move(*parsed);
  return StatusFileRead::Found;
}

ServiceStatusRecord RecordOfThisProcess(const ServiceStatus& status) {
  // Neither changes while the process lives.
  static const std::optional<ProcessIdentity> self = CurrentProcessIdentity();
  static const std::string boot_id = CurrentBootId();
  ServiceStatusRecord record;
  record.status = status;
  record.status.pid = ::getpid();
  record.process_start_time = self ? self->start_time : 0;
  record.boot_id = boot_id;
  return record;
}

bool IsRecordedProcessRunning(const ServiceStatusRecord& record, const std::filesystem::path& proc_root) {
  // Start times count from boot, so they only compare within one boot.
  if (record.status.pid <= 0 || record.boot_id != CurrentBootId(proc_root)) return false;
  return IsProcessRunning(ProcessIdentity{record.status.pid, record.process_start_time}, proc_root);
}

ServiceStatus EffectiveServiceStatus(const ServiceStatusRecord& record, bool process_running) {
  ServiceStatus status = record.status;
  if (process_running) {
    if (status.state == ServiceState::Stopped) status.state = ServiceState::StopPending;
    return status;
  }
  ServiceStatus stopped;
  stopped.exit_code = status.exit_code;
  stopped.reason = status.reason;
  return stopped;
}

}  // namespace brenmoor::platform
