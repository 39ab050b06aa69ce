/*
 * Builds the machine_identity row from processor, network, host name and os-release data, stores
 * it, and later refreshes its last-seen time. InitializeMachineIdentity needs an open database; it
 * looks for a row first, then either queues a refresh or gathers the values and inserts them
 * directly. Paths, clock and processor source come from MachineIdentityOptions, so a call can be
 * pointed at another root or runtime. GenerateMachineId hashes what three of the readers return,
 * so changing the text they produce also changes the id computed for the same machine.
 */
#include "Core/database/machine_identity_manager.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/cpuid/cpuid.h"

namespace Brenmoor::Database {
namespace {

namespace fs = std::filesystem;

std::string Trim(std::string text) {
  const char* blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  // Text of blanks alone has no first character to cut from, so it ends here; past this point last
  // is a valid position too. For " ab " first is 1 and last is 2, which gives a length of 2.
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// A file that is missing, unreadable or empty gives the same empty string as a blank first line,
// so callers need only one test for "no value".
std::string ReadFirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return Trim(line);
}

// Joining a path that starts with a slash would discard root, so the slash is taken off first:
// root "/tmp/x" with "/sys/class/net" gives "/tmp/x/sys/class/net".
fs::path Below(const fs::path& root, const char* absolute) { return root / fs::path(absolute).relative_path(); }

DbOperationsHandler& FacadeOf(const MachineIdentityOptions& options) {
  return options.database != nullptr ? *options.database : DbOperationsHandler::GetInstance();
}

// Whole seconds since the Unix epoch, from the runtime in the options or else the facade's, so
// that replacing the runtime also replaces the clock used here.
std::int64_t UnixNow(const MachineIdentityOptions& options) {
  brenmoor::platform::Runtime& runtime = options.runtime ? *options.runtime : FacadeOf(options).Runtime();
  return std::chrono::duration_cast<std::chrono::seconds>(runtime.SystemNow().time_since_epoch()).count();
}

std::string AccountName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The entry's strings point into buffer, so the name must be copied into the returned string
  // before buffer is destroyed. A lookup error, an account without an entry and an entry without a
  // name all end as "Unknown".
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return "Unknown";
  }
  return found->pw_name;
}

// The value of KEY="value" in an os-release file; empty when missing.
std::string OsReleaseValue(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line and be followed directly by "=", so a longer key that merely
    // contains it does not match. The first matching line decides, even if its value is empty.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = Trim(line.substr(key.size() + 1));
    // The length is tested first because front() and back() need a character, and because a lone
    // quote is both first and last without being a pair. Only matching quotes are removed; escapes
    // inside them stay as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

}  // namespace

std::string FormatLocalTime(std::int64_t unix_seconds) {
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char text[64];
  // The text depends on the time zone of the process, so the number stays the reliable value. This
  // format takes 19 characters for a four-digit year, well within the buffer.
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Prefers the processor's brand text and falls back to the shorter vendor text when the brand
// leaves are not offered or hold only blanks. Without a CPUID source the result is empty.
std::string MachineIdentityManager::GetCpuIdentifier(const MachineIdentityOptions& options) {
  const std::shared_ptr<const brenmoor::platform::CpuidSource> cpuid =
      options.cpuid ? options.cpuid : brenmoor::platform::MachineCpuid();
  if (!cpuid) return "";
  auto append = [](std::string& text, std::uint32_t value) {
    // CPUID packs text with the lowest byte first: 0x756e6547 appends 0x47, 0x65, 0x6e, 0x75,
    // which reads "Genu".
    for (int i = 0; i < 4; ++i) text.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  const auto leaf0 = cpuid->Query(0, 0);
  std::string vendor;
  // The vendor text is spread over EBX, EDX, ECX in that order, not in the alphabetical order the
  // brand leaves use.
  append(vendor, leaf0.ebx);
  append(vendor, leaf0.edx);
  append(vendor, leaf0.ecx);
  vendor = vendor.substr(0, vendor.find('\0'));

  const auto extended = cpuid->Query(0x80000000u, 0);
  // Leaf 0x80000000 reports the highest extended leaf. All three brand leaves must exist, each
  // giving 16 bytes, for 48 in total.
  if (extended.eax >= 0x80000004u) {
    std::string brand;
    for (std::uint32_t leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
      const auto regs = cpuid->Query(leaf, 0);
      append(brand, regs.eax);
      append(brand, regs.ebx);
      append(brand, regs.ecx);
      append(brand, regs.edx);
    }
    brand = Trim(brand.substr(0, brand.find('\0')));
    if (!brand.empty()) return brand;
  }
  return vendor;
}

// Wired adapters of real hardware only: an adapter without a device behind
// it (bridges, tunnels, ifb, veth) or a wireless one would change or vanish
// with the network setup, and the machine id must not.
std::string MachineIdentityManager::GetPrimaryMacAddress(const MachineIdentityOptions& options) {
  const fs::path net = Below(options.system_root, "/sys/class/net");
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(net, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is not defined, so the names are sorted to make "first adapter" mean the same
  // one on each run while the names stay the same.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path adapter = net / name;
    if (!fs::exists(adapter / "device", error)) continue;
    if (fs::exists(adapter / "wireless", error) || fs::exists(adapter / "phy80211", error)) continue;
    // Entries in this folder are normally links, so the path is resolved to see whether the
    // adapter really lives under the virtual devices.
    const fs::path real = fs::weakly_canonical(adapter, error);
    if (error || real.string().find("/devices/virtual/") != std::string::npos) continue;
    // Type 1 is Ethernet in the kernel's numbering; other link types are passed over.
    if (ReadFirstLine(adapter / "type") != "1") continue;
    std::string address = ReadFirstLine(adapter / "address");
    std::transform(address.begin(), address.end(), address.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Six two-digit pairs and five colons make 17 characters. An address of another length, or one
    // of all zeros, would not tell machines apart, so the next adapter is tried.
    if (address.size() != 17 || address == "00:00:00:00:00:00") continue;
    return address;
  }
  return "";
}

std::string MachineIdentityManager::GetLocalComputerName(const MachineIdentityOptions& options) {
  const std::string name = ReadFirstLine(Below(options.system_root, "/proc/sys/kernel/hostname"));
  // The fallback also goes into the id hash, so an unreadable host name yields a different id than
  // a readable one.
  return name.empty() ? "Unknown" : name;
}

std::string MachineIdentityManager::GetWindowsVersionString(const MachineIdentityOptions& options) {
  std::string name = OsReleaseValue(Below(options.system_root, "/etc/os-release"), "PRETTY_NAME");
  if (name.empty()) name = OsReleaseValue(Below(options.system_root, "/usr/lib/os-release"), "PRETTY_NAME");
  if (name.empty()) name = "Linux";
  const std::string build = ReadFirstLine(Below(options.system_root, "/proc/sys/kernel/osrelease"));
  if (build.empty()) return name;
  // The kernel release stands in the build position: "Linux" with release "6.1.0" becomes "Linux
  // (Build 6.1.0)".
  return name + " (Build " + build + ")";
}

std::string MachineIdentityManager::GenerateMachineId(const MachineIdentityOptions& options) {
  const std::string source = GetCpuIdentifier(options) + GetPrimaryMacAddress(options) + GetLocalComputerName(options);
  // This is the 64-bit FNV-1a hash: each byte is XORed in before the multiplication, which wraps
  // at 64 bits. The start value, the multiplier and the order of the three parts must stay as they
  // are, or existing machines would compute new ids.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : source) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char text[17];
  // No zero padding is applied, so the id can be shorter than 16 digits; 17 bytes hold the longest
  // one and its terminator.
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(hash));
  return text;
}

bool MachineIdentityManager::InitializeMachineIdentity(const MachineIdentityOptions& options) {
  DbOperationsHandler& database = FacadeOf(options);
  if (!database.IsInitialized()) return false;
  int count = 0;
  const DbResult counted = database.QuerySingleInt("SELECT COUNT(*) FROM machine_identity", count);
  // A failed count does not end the call: it goes on to the insert, whose result then decides the
  // return value.
  if (counted.success && count > 0) {
    UpdateLastSeen(options);
    BRENMOOR_LOG(Database, Info, "Machine identity already exists, updating last seen.");
    return true;
  }

  MachineIdentity identity;
  identity.machine_id = GenerateMachineId(options);
  identity.computer_name = GetLocalComputerName(options);
  identity.user_name = options.user_name.empty() ? AccountName() : options.user_name;
  identity.user_full_name = "--";
  identity.company_name = "--";
  identity.windows_version = GetWindowsVersionString(options);
  identity.cpu_id = GetCpuIdentifier(options);
  identity.primary_mac_address = GetPrimaryMacAddress(options);
  identity.installer_version = "2.0.0";
  identity.installation_type = "new";
  identity.total_runtime_hours = 0.0;
  identity.installation_date = UnixNow(options);
  identity.last_seen = identity.installation_date;
  const std::string stamp = FormatLocalTime(identity.installation_date);

  if (identity.machine_id.empty()) {
    BRENMOOR_LOG(Database, Error, "ERROR: Machine ID is empty, cannot store identity!");
    return false;
  }
  // These placeholders go only into the stored row. The id was computed above from the empty
  // strings, so rewording them leaves it unchanged.
  if (identity.cpu_id.empty()) identity.cpu_id = "Unknown CPU";
  if (identity.primary_mac_address.empty()) identity.primary_mac_address = "00:00:00:00:00:00";
  identity.motherboard_serial = "Not Available";
  if (identity.installation_date < 1577836800) {
    BRENMOOR_LOG(Database, Error, "ERROR: Invalid installation date: " + std::to_string(identity.installation_date));
    identity.installation_date = UnixNow(options);
    identity.last_seen = identity.installation_date;
  }

  // Written here, not through the writer: the inventory store, the session
  // record and the first-run page all read this row, and the services that
  // start next would otherwise race the writer for it.
  const DbResult written = database.ExecuteStatement(
      "INSERT INTO machine_identity (machine_id, computer_name, hostname, user_name, user_full_name, company_name, "
      "windows_version, cpu_id, primary_mac_address, motherboard_serial, windows_product_id, installation_date, "
      "installation_date_str, last_seen, last_seen_str, total_runtime_hours, installer_version, installation_type) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {identity.machine_id, identity.computer_name, identity.hostname, identity.user_name, identity.user_full_name,
       identity.company_name, identity.windows_version, identity.cpu_id, identity.primary_mac_address,
       identity.motherboard_serial, identity.windows_product_id, identity.installation_date, stamp,
       identity.last_seen, stamp, identity.total_runtime_hours, identity.installer_version,
       identity.installation_type});
  if (!written.success) {
    BRENMOOR_LOG(Database, Error, "Failed to store the machine identity: " + written.error);
    return false;
  }
  BRENMOOR_LOG(Database, Info, "Machine identity created successfully!");
  BRENMOOR_LOG(Database, Info, "Machine ID: " + identity.machine_id);
  BRENMOOR_LOG(Database, Info, "Computer: " + identity.computer_name);
  BRENMOOR_LOG(Database, Info, "User: " + identity.user_name);
  BRENMOOR_LOG(Database, Info, "Windows: " + identity.windows_version);
  return true;
}

void MachineIdentityManager::UpdateLastSeen(const MachineIdentityOptions& options) {
  DbOperationsHandler& database = FacadeOf(options);
  const std::int64_t now = UnixNow(options);
  SQLiteManager* manager = &database.Manager();
  // The time is taken at the call, not when the job runs. The job holds a plain pointer, so the
  // manager must outlive it, and 0 seconds leaves the runtime total as it was.
  database.QueueWriteOperation([manager, now] { RefreshLastSeen(*manager, now, 0); },
                               "MachineIdentityManager::UpdateLastSeen");
}

void MachineIdentityManager::RefreshLastSeen(SQLiteManager& manager, std::int64_t now, std::int64_t runtime_seconds) {
  // There is no WHERE clause because the table is meant to hold one row; a second row would be
  // updated as well. COALESCE lets a NULL total start from 0.
  auto update = manager.CreateStatement(
      "UPDATE machine_identity SET last_seen = ?, last_seen_str = ?, "
      "total_runtime_hours = COALESCE(total_runtime_hours,0) + ?");
  if (!update) return;
  update->BindInt64(1, now);
  update->BindText(2, FormatLocalTime(now));
  // Seconds become hours, so 1800 adds 0.5. A negative span counts as 0 and cannot lower the
  // total.
  update->BindDouble(3, static_cast<double>(std::max<std::int64_t>(0, runtime_seconds)) / 3600.0);
  update->Execute();
}

}  // namespace Brenmoor::Database
