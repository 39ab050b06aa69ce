#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/runtime/runtime.h"

namespace brenmoor::platform {
class CpuidSource;
}

namespace Brenmoor::Database {

class DbOperationsHandler;
class SQLiteManager;

// The in-memory form of the machine_identity row.
struct MachineIdentity {
  std::string machine_id;
  std::string company_name;
  std::string user_name;
  std::string user_full_name;
  std::string computer_name;
  std::string hostname;
  std::int64_t installation_date = 0;
  std::string windows_product_id;
  std::string motherboard_serial;
  std::string cpu_id;
  std::string primary_mac_address;
  std::string windows_version;
  std::int64_t last_seen = 0;
  double total_runtime_hours = 0.0;
  std::string installer_version;
  std::string installation_type;
};

struct MachineIdentityOptions {
  // Null selects the process-wide facade.
  DbOperationsHandler* database = nullptr;
  // Null selects the facade's runtime.
  std::shared_ptr<brenmoor::platform::Runtime> runtime;
  // sysfs, procfs and /etc are read below this folder.
  std::filesystem::path system_root = "/";
  // Null selects this processor's instruction.
  std::shared_ptr<const brenmoor::platform::CpuidSource> cpuid;
  // Empty selects the account this process runs under.
  std::string user_name;
};

// The one machine_identity row of this installation: created at the first
// start, its last-seen time refreshed at every later one.
class MachineIdentityManager {
 public:
  // True once the row is in the database, found or written now; false when
  // the database is closed or did not take the row (a full disk), for the
  // caller to call again later.
  static bool InitializeMachineIdentity(const MachineIdentityOptions& options = {});
  // Queues the refresh of last_seen. The running total of service hours is
  // kept by the session heartbeats, which know the time since the last one.
  static void UpdateLastSeen(const MachineIdentityOptions& options = {});

  // Inside a writer job: sets last_seen to `now` and adds `runtime_seconds`
  // to the running total of service hours.
  static void RefreshLastSeen(SQLiteManager& manager, std::int64_t now, std::int64_t runtime_seconds);

  // Stable for the same processor, first physical Ethernet address and
  // computer name.
  static std::string GenerateMachineId(const MachineIdentityOptions& options = {});
  static std::string GetCpuIdentifier(const MachineIdentityOptions& options = {});
  // The address of the first physical, wired Ethernet adapter; empty when
  // there is none.
  static std::string GetPrimaryMacAddress(const MachineIdentityOptions& options = {});
  static std::string GetLocalComputerName(const MachineIdentityOptions& options = {});
  static std::string GetWindowsVersionString(const MachineIdentityOptions& options = {});
};

// The local time as "%Y-%m-%d %H:%M:%S", the readable copy of a Unix time.
std::string FormatLocalTime(std::int64_t unix_seconds);

}  // namespace Brenmoor::Database
