/*
 * Compares the programs listed under the registry's Uninstall keys with the last accepted scan and
 * records installs, updates and removals in the database. Initialize takes the first picture and
 * stores it as a baseline when the change table is empty. CheckForChanges first writes rows left
 * over from earlier, then scans once the interval has passed, and passes what changed to
 * SaveUnsaved and to a check on its own thread that compares memory load before and after.
 * StartMonitoring has to come first, and StopMonitoring ends and joins those checks. The mutex
 * covers replacing the program list and copying it out; the other scan state takes no lock, so the
 * calls that change it must not overlap.
 */
#include "Core/system-monitoring/software_monitor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::SystemMonitoring {
namespace {

using brenmoor::platform::Registry;
using brenmoor::platform::RegistryKey;
using brenmoor::platform::RegistryRoot;
using brenmoor::platform::RegistryValue;

constexpr const char* kNativeUninstallPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Where 32-bit programs register on 64-bit Windows. A program found here with the same name and
// version as under a native key ends up as one entry in ScanAll.
constexpr const char* kWow64UninstallPath = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct UninstallSource {
  RegistryRoot root;
  const char* path;
};
// The order matters: ScanAll adds one flag to roots_read for each entry, and Trustworthy compares
// those flags by index from one scan to the next.
constexpr UninstallSource kSources[] = {
    {RegistryRoot::LocalMachine, kNativeUninstallPath},
    {RegistryRoot::CurrentUser, kNativeUninstallPath},
    {RegistryRoot::LocalMachine, kWow64UninstallPath},
};

// How long a post-install check waits before it writes its rows again
// after the database did not take them: the monitor's own rhythm.
constexpr std::chrono::seconds kSaveRetryWait{30};

// Longest string value taken whole; anything longer reads as missing.
constexpr size_t kMaxStringValue = 1023;

// A string value as the scan keeps it: empty when missing, of another type or
// longer than a program's entry may be, and cut at an embedded NUL.
std::string StringOf(const std::optional<RegistryValue>& value) {
  const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
  // The size is tested before the cut at a NUL, so a 1023-byte value is kept and one of 1024 reads
  // as empty, wherever its NUL lies.
  if (text == nullptr || text->size() > kMaxStringValue) return "";
  return text->substr(0, text->find('\0'));
}

void LogInfo(const std::string& text) { BRENMOOR_LOG(Sensors, Info, text); }
void LogError(const std::string& text) { BRENMOOR_LOG(Sensors, Error, text); }

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Fills what installs, updates and removals have in common. The versions are left to the caller:
// an install has one after, a removal one before, an update both.
SoftwareChange MakeChange(const char* type, const SoftwareInfo& info, std::int64_t timestamp) {
  SoftwareChange change;
  change.change_id = SoftwareMonitor::GenerateChangeId();
  change.timestamp = timestamp;
  change.change_type = type;
  change.software_name = info.name;
  change.publisher = info.publisher;
  change.size_bytes = info.size_bytes;
  change.registry_key = info.registry_key;
  return change;
}

// Serves the baseline rows too, and updates, for which DetectChanges replaces the type and adds
// the earlier version.
SoftwareChange InstallRecord(const SoftwareInfo& info, std::int64_t timestamp) {
  SoftwareChange change = MakeChange("install", info, timestamp);
  change.version_after = info.version;
  change.install_location = info.install_location;
  change.uninstall_string = info.uninstall_string;
  return change;
}

// The default memory reader: the share of memory that is not available, in percent. A total of
// 16000 with 12000 available gives 25. Both figures carry the same unit, so it cancels out. There
// is no value when either line is missing.
std::optional<double> ReadSystemMemoryLoad() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long long value = 0;
  std::string unit;
  long long total = -1;
  long long available = -1;
  while (in >> key >> value) {
    // Takes the rest of the line, with or without a unit, so that the next read starts at a key.
    std::getline(in, unit);
    if (key == "MemTotal:") total = value;
    if (key == "MemAvailable:") available = value;
  }
  // Nothing available is a valid reading of 100 percent, but a total of zero would be divided by
  // below.
  if (total <= 0 || available < 0) return std::nullopt;
  // A whole percentage, as the memory load has always been reported.
  return std::round(100.0 * static_cast<double>(total - std::min(available, total)) / static_cast<double>(total));
}

// The default processor reader. The kernel's counters run from boot, so this is the average busy
// share since then, not the load of the moment.
std::optional<double> ReadSystemCpuBusy() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  // In the kernel's order: user, nice, system, idle, iowait, irq, softirq, steal. The guest
  // counters that follow are already contained in user and nice and would be counted twice.
  unsigned long long fields[8] = {};
  for (auto& field : fields) {
    if (!(in >> field)) return std::nullopt;
  }
  // Waiting for I/O counts as idle. With 250 idle, 50 iowait and a total of 400, the result is 25
  // percent busy.
  const unsigned long long idle = fields[3] + fields[4];
  unsigned long long total = 0;
  for (auto field : fields) total += field;
  if (total == 0) return std::nullopt;
  return (1.0 - static_cast<double>(idle) / static_cast<double>(total)) * 100.0;
}

}  // namespace

// Judges by the rise in memory load alone, in percentage points. From 40 to 58 the rise is 18, the
// score 82, the drop 18 and the severity 1. A reading that is not finite gives the default impact.
PostInstallImpact AssessPostInstallImpact(double baseline_memory_load, double current_memory_load) {
  PostInstallImpact impact;
  if (!std::isfinite(baseline_memory_load) || !std::isfinite(current_memory_load)) return impact;
  // A baseline of zero stands for a failed reading, as CapturePerformanceBaseline stores it;
  // without this test the whole current load would pass for a rise. A fall in load counts as no
  // rise.
  impact.memory_rise = baseline_memory_load > 0.0 ? std::max(current_memory_load - baseline_memory_load, 0.0) : 0.0;
  // The rise is capped at 50 for the score only: a rise of 70 gives a score of 50 and a drop of
  // 50, while memory_rise stays 70.
  impact.performance_score = std::max(100.0 - std::min(impact.memory_rise, 50.0), 0.0);
  impact.performance_drop = 100.0 - impact.performance_score;
  // The limits belong to the higher step: a drop of exactly 15 is severity 1, exactly 30 is
  // severity 2.
  impact.severity = impact.performance_drop >= 30.0 ? 2 : impact.performance_drop >= 15.0 ? 1 : 0;
  return impact;
}

// Leaves created_at to the sender, which stamps it just before submitting.
DegradationProposal BuildDegradationProposal(const SoftwareChange& change, const PostInstallImpact& impact) {
  DegradationProposal proposal;
  proposal.component_id = change.software_name;
  proposal.value = impact.performance_drop;
  proposal.severity = impact.severity;
  proposal.summary = "Performance drop after installing " + change.software_name;
  // The text rounds the rise, 17.6 becoming "+18%", while the proposal's value keeps the unrounded
  // drop.
  proposal.evidence =
      "Memory impact: +" + std::to_string(static_cast<long long>(std::llround(impact.memory_rise))) + "%.";
  if (!change.install_location.empty()) proposal.evidence += " Install path: " + change.install_location;
  // The change id links the proposal to the change and degradation rows, which carry the same id.
  proposal.reasons = {"software_install", change.change_id};
  return proposal;
}

namespace {

// One statement per change, all in one transaction: true only once it is
// committed; on false none of them is stored.
template <typename StatementOf>
bool CommitOnePerChange(Database::DbOperationsHandler* db, const std::vector<SoftwareChange>& changes,
                        StatementOf statement_of) {
  // Tested before the empty list, so a missing handler gives false even when there is nothing to
  // store; with a handler, an empty list succeeds without a transaction.
  if (db == nullptr) return false;
  if (changes.empty()) return true;
  std::vector<Database::BoundStatement> statements;
  statements.reserve(changes.size());
  for (const auto& change : changes) statements.push_back(statement_of(change));
  return db->ExecuteStatementsInTransaction(statements).success;
}

}  // namespace

// The record's registry key and uninstall string are not handed to the statement; they live only
// in the record in memory.
bool SystemMonitorThreadSafe::SaveSoftwareChanges(const std::vector<SoftwareChange>& changes) {
  return CommitOnePerChange(db_, changes, [](const SoftwareChange& c) {
    return Database::DbOperationsHandler::SoftwareChangeStatement(c.change_id, c.timestamp, c.change_type,
                                                                  c.software_name, c.version_before,
                                                                  c.version_after, c.publisher, c.size_bytes,
                                                                  c.install_location);
  });
}

// One measurement covers the whole batch, so the rows of a call differ only in their change id.
bool SystemMonitorThreadSafe::SavePerformanceDegradations(const std::vector<SoftwareChange>& changes,
                                                          std::int64_t detected_at, double cpu_impact,
                                                          double memory_impact, double disk_impact,
                                                          double overall_score) {
  return CommitOnePerChange(db_, changes, [&](const SoftwareChange& change) {
    return Database::DbOperationsHandler::PerformanceDegradationStatement(change.change_id, detected_at, cpu_impact,
                                                                          memory_impact, disk_impact, overall_score);
  });
}

// Fills the runtime, the registry and the two readers when the caller left them empty, so later
// code uses them untested. The database and submit_proposal may stay empty and are tested where
// they are needed. Without a wrapper the scans still run, but no change is stored.
SoftwareMonitor::SoftwareMonitor(SystemMonitorThreadSafe* db_wrapper, SoftwareMonitorOptions options)
    : options_(std::move(options)), db_wrapper_(db_wrapper) {
  if (!options_.runtime) options_.runtime = brenmoor::platform::SystemRuntime();
  if (!options_.registry) options_.registry = std::make_shared<Registry>(Registry::Machine());
  if (!options_.read_memory_load) options_.read_memory_load = ReadSystemMemoryLoad;
  if (!options_.read_cpu_busy) options_.read_cpu_busy = ReadSystemCpuBusy;
  LogInfo(std::string("[SOFTWARE_MONITOR] Constructor called, db_wrapper=") + (db_wrapper_ ? "valid" : "NULL"));
}

// The check threads hold a pointer to this object, so they have to be joined before its members
// go.
SoftwareMonitor::~SoftwareMonitor() { StopMonitoring(); }

// Steps of 100 ns, 10000000 to the second, as the proposals' created_at takes them; the change and
// degradation rows use NowSeconds.
std::int64_t SoftwareMonitor::NowTicks() const {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(options_.runtime->SystemNow().time_since_epoch()).count();
}

std::int64_t SoftwareMonitor::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.runtime->SystemNow().time_since_epoch()).count();
}

// Gives 32 random hex digits, four bits each and 128 in all. Uniqueness rests on chance; nothing
// is looked up.
std::string SoftwareMonitor::GenerateChangeId() {
  static std::mt19937 generator{std::random_device{}()};
  static std::mutex generator_mutex;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id;
  // The one generator is shared by all callers and changes with each draw, so the lock is held for
  // the whole id.
  std::lock_guard lock(generator_mutex);
  for (int i = 0; i < 32; ++i) id += "0123456789abcdef"[digit(generator)];
  return id;
}

// Turns one Uninstall subkey into a program. An entry without a display name goes by its subkey's
// name. System updates come back as an empty record, whose empty name tells ScanUninstallKey to
// skip it.
SoftwareInfo SoftwareMonitor::ReadSoftwareEntry(const RegistryKey& key, const std::string& subkey_name) const {
  // A scan reads every program's entry: its values are read in one go.
  static constexpr std::string_view kNames[] = {"DisplayName",     "DisplayVersion",  "Publisher",     "InstallDate",
                                                "InstallLocation", "UninstallString", "EstimatedSize"};
  // The values are taken by position, so the indexes below must follow the order of kNames.
  const auto values = key.ReadValues(kNames);
  SoftwareInfo info;
  info.name = StringOf(values[0]);
  if (info.name.empty()) info.name = subkey_name;
  if (StartsWith(info.name, "KB") || StartsWith(info.name, "Update for")) return SoftwareInfo();
  info.version = StringOf(values[1]);
  info.publisher = StringOf(values[2]);
  info.install_date = StringOf(values[3]);
  info.install_location = StringOf(values[4]);
  info.uninstall_string = StringOf(values[5]);
  // EstimatedSize is in KiB; a missing value or one of another type counts as 0. It is widened
  // before the multiplication because 4194304 KiB, or 4 GiB, would no longer fit in 32 bits as
  // bytes.
  const auto* size_kib = values[6] ? std::get_if<std::uint32_t>(&*values[6]) : nullptr;
  info.size_bytes = static_cast<std::int64_t>(size_kib != nullptr ? *size_kib : 0) * 1024;
  return info;
}

// Gives no value when the Uninstall key itself cannot be opened, but an empty list when it opens
// and holds no programs. Trustworthy depends on that difference.
std::optional<std::vector<SoftwareInfo>> SoftwareMonitor::ScanUninstallKey(RegistryRoot root,
                                                                           const std::string& path) const {
  auto uninstall = options_.registry->OpenKey(root, path);
  if (!uninstall) return std::nullopt;
  std::vector<SoftwareInfo> programs;
  for (const auto& name : uninstall->SubkeyNames()) {
    const std::string key_path = path + "\\" + name;
    auto key = options_.registry->OpenKey(root, key_path);
    // The subkey may have gone since the names were listed, as during an uninstall; the rest of
    // the scan goes on.
    if (!key) continue;
    SoftwareInfo info = ReadSoftwareEntry(*key, name);
    if (info.name.empty()) continue;
    info.registry_key = key_path;
    programs.push_back(std::move(info));
  }
  return programs;
}

// Decides by name and publisher, with case counting. Updates and hotfixes are dropped whoever
// published them; any other program is kept unless its publisher is exactly "Microsoft
// Corporation", for which the name decides.
bool SoftwareMonitor::ShouldIncludeSoftware(const SoftwareInfo& info) {
  const std::string_view name = info.name;
  if (StartsWith(name, "KB") || StartsWith(name, "Update for")) return false;
  if (Contains(name, "Security Update") || Contains(name, "Hotfix")) return false;
  if (info.publisher != "Microsoft Corporation") return true;
  // Has to come before the last test: "Windows SQL Tools" from this publisher is kept here, while
  // "Windows Tools" is dropped below.
  if (Contains(name, "Visual") || Contains(name, "Office") || Contains(name, ".NET") || Contains(name, "SQL")) {
    return true;
  }
  return !StartsWith(name, "Windows");
}

// Gathers the programs of the sources into one list, sorted by name and version, without
// duplicates or filtered entries, and notes which sources could be read. Exceptions end here, so
// callers learn of a failure from the flags.
SoftwareMonitor::Scan SoftwareMonitor::ScanAll() const {
  Scan scan;
  try {
    for (const auto& source : kSources) {
      auto programs = ScanUninstallKey(source.root, source.path);
      // A source that could not be read gets its flag too, or the later flags would slip to the
      // wrong index.
      scan.roots_read.push_back(programs.has_value());
      if (programs) scan.programs.insert(scan.programs.end(), programs->begin(), programs->end());
    }
    auto& list = scan.programs;
    // unique removes only neighbours, so equal entries must first be brought together. The same
    // name in versions 1.0 and 2.0 stays as two entries.
    std::sort(list.begin(), list.end(), [](const SoftwareInfo& a, const SoftwareInfo& b) {
      return a.name != b.name ? a.name < b.name : a.version < b.version;
    });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const SoftwareInfo& a, const SoftwareInfo& b) {
                             return a.name == b.name && a.version == b.version;
                           }),
               list.end());
    list.erase(std::remove_if(list.begin(), list.end(), [](const SoftwareInfo& info) {
                 return !ShouldIncludeSoftware(info);
               }),
               list.end());
  } catch (const std::exception& e) {
    // With each flag false, Trustworthy refuses the scan whatever programs were gathered before
    // the error.
    LogError(std::string("[SOFTWARE_MONITOR] ERROR in ScanRegistry(): ") + e.what());
    // Half a scan would read as removals.
    scan.roots_read.assign(std::size(kSources), false);
  } catch (...) {
    LogError("[SOFTWARE_MONITOR] UNKNOWN ERROR in ScanRegistry()");
    scan.roots_read.assign(std::size(kSources), false);
  }
  // The next scan is minutes away: the programs' keys are built again then,
  // rather than held in between. The service's minute trim of the allocator
  // hands the pages back.
  options_.registry->ReleaseComputedViews();
  return scan;
}

std::vector<SoftwareInfo> SoftwareMonitor::ScanRegistry() const { return ScanAll().programs; }

// Hands out a copy, so the caller can go on reading while a check replaces the list.
std::vector<SoftwareInfo> SoftwareMonitor::installed_software() const {
  std::lock_guard lock(mutex_);
  return installed_software_;
}

// Guards against taking an unreadable registry for a wave of removals. A refused scan leaves the
// known list and flags as they were, so the comparison stays with the last good state.
bool SoftwareMonitor::Trustworthy(const Scan& scan) const {
  if (std::none_of(scan.roots_read.begin(), scan.roots_read.end(), [](bool read) { return read; })) return false;
  // A machine that had programs is not believed to have lost them all at once.
  if (scan.programs.empty() && !installed_software_.empty()) return false;
  for (size_t i = 0; i < roots_read_.size() && i < scan.roots_read.size(); ++i) {
    // A root read before must be readable now; one that was never readable may stay so. After yes,
    // yes, no, a scan with yes, no, no is refused and one with yes, yes, yes is accepted.
    if (roots_read_[i] && !scan.roots_read[i]) return false;
  }
  return true;
}

// Matches programs by name: a new name is an install, a different version an update, a vanished
// name an uninstall. The maps point into the two lists, which must stay unchanged until the
// return. Within each group the order of the changes is not defined.
std::vector<SoftwareChange> SoftwareMonitor::DetectChanges(const std::vector<SoftwareInfo>& current,
                                                           const std::vector<SoftwareInfo>& previous) const {
  const std::int64_t t = NowSeconds();
  std::unordered_map<std::string, const SoftwareInfo*> now_by_name;
  std::unordered_map<std::string, const SoftwareInfo*> before_by_name;
  // When a name has several versions the last one stays, which after ScanAll's sort is the
  // greatest as text: "9.0" comes after "10.0". A lower version that comes or goes beside it gives
  // no change.
  for (const auto& info : current) now_by_name[info.name] = &info;
  for (const auto& info : previous) before_by_name[info.name] = &info;

  std::vector<SoftwareChange> changes;
  for (const auto& [name, c] : now_by_name) {
    auto before = before_by_name.find(name);
    if (before == before_by_name.end()) {
      changes.push_back(InstallRecord(*c, t));
    } else if (before->second->version != c->version) {
      // Any difference counts, so going back from 2.1 to 2.0 is an update as well.
      SoftwareChange change = InstallRecord(*c, t);
      change.change_type = "update";
      change.version_before = before->second->version;
      changes.push_back(std::move(change));
    }
  }
  for (const auto& [name, p] : before_by_name) {
    if (now_by_name.count(name) != 0) continue;
    SoftwareChange change = MakeChange("uninstall", *p, t);
    change.version_before = p->version;
    changes.push_back(std::move(change));
  }
  return changes;
}

// A reading that fails is stored as 0, which the impact assessment takes as no baseline.
void SoftwareMonitor::CapturePerformanceBaseline() {
  performance_baseline_.cpu_usage_percent = options_.read_cpu_busy().value_or(0.0);
  performance_baseline_.memory_load_percent = options_.read_memory_load().value_or(0.0);
  performance_baseline_.captured_at = NowSeconds();
}

// Takes the reference that later scans are compared with. An error leaves initialized_ false, so
// the next StartMonitoring tries again.
void SoftwareMonitor::Initialize() {
  if (initialized_) {
    LogInfo("[SOFTWARE_MONITOR] Already initialized, skipping");
    return;
  }
  try {
    LogInfo("[SOFTWARE_MONITOR] Initialize() starting...");
    Scan scan = ScanAll();
    {
      std::lock_guard lock(mutex_);
      installed_software_ = std::move(scan.programs);
    }
    roots_read_ = std::move(scan.roots_read);
    // One readable root is enough for a reference. With none, CheckForChanges takes its first
    // readable scan as the reference instead.
    has_reference_ = std::any_of(roots_read_.begin(), roots_read_.end(), [](bool read) { return read; });
    const std::string count = std::to_string(installed_software_.size());
    LogInfo("[SOFTWARE_MONITOR] Initial scan found " + count + " programs");

    if (db_wrapper_ != nullptr && !installed_software_.empty()) {
      // The result says whether the first-run question was answered, not whether the rows were
      // stored; rows that failed wait in unsaved_.
      baseline_undecided_ = !SaveBaselineOnFirstRun(false);
      if (baseline_undecided_) {
        const std::int64_t t = NowSeconds();
        // Keeps the picture with the time of this start, so that programs installed before the
        // database answers still appear as changes of their own.
        for (const auto& info : installed_software_) start_baseline_.push_back(InstallRecord(info, t));
      }
    } else if (db_wrapper_ == nullptr && !installed_software_.empty()) {
      LogInfo("[SOFTWARE_MONITOR] Initial scan complete: " + count + " programs found. No database wrapper available.");
    }

    // Has its own handler because a failed measurement must not undo the finished scan.
    try {
      CapturePerformanceBaseline();
    } catch (const std::exception& e) {
      LogError(std::string("[SOFTWARE_MONITOR] ERROR capturing baseline: ") + e.what());
    } catch (...) {
      LogError("[SOFTWARE_MONITOR] UNKNOWN ERROR capturing baseline");
    }
    // The scan just made counts, so the first check scans only after a full interval.
    last_scan_time_ = options_.runtime->SteadyNow();
    initialized_ = true;
    LogInfo("[SOFTWARE_MONITOR] Initialization complete!");
  } catch (const std::exception& e) {
    LogError(std::string("[SOFTWARE_MONITOR] FATAL ERROR in Initialize(): ") + e.what());
    initialized_ = false;
  } catch (...) {
    LogError("[SOFTWARE_MONITOR] FATAL UNKNOWN ERROR in Initialize()");
    initialized_ = false;
  }
}

// Returns false when the database could not say whether it holds changes, and the caller asks
// again later. Once it has answered, the result is true even if the write fails. keep_unsaved is
// false from Initialize, which lists the programs afresh, and true from CheckForChanges, which
// uses the picture kept from the start.
bool SoftwareMonitor::SaveBaselineOnFirstRun(bool keep_unsaved) {
  const std::string count = std::to_string(installed_software_.size());
  bool first_run = false;
  try {
    Database::DbOperationsHandler& db =
        options_.database != nullptr ? *options_.database : Database::DbOperationsHandler::GetInstance();
    int existing = 0;
    const Database::DbResult result = db.QuerySingleInt("SELECT COUNT(*) FROM software_changes", existing);
    if (!result.success) {
      // No database yet (a full disk at start): whether this is the first
      // run is asked again at each check until it can be answered.
      if (!baseline_undecided_) LogError("[SOFTWARE_MONITOR] Failed to query database: " + result.error);
      return false;
    }
    // An empty change table is what makes a first run.
    first_run = existing == 0;
    LogInfo("[SOFTWARE_MONITOR] Database check: " + std::to_string(existing) +
            " existing records. First run: " + (first_run ? "YES" : "NO"));
  } catch (const std::exception& e) {
    LogError(std::string("[SOFTWARE_MONITOR] Error checking database: ") + e.what());
    return false;
  }
  if (first_run) {
    try {
      LogInfo("[SOFTWARE_MONITOR] First run detected - saving initial baseline");
      std::vector<SoftwareChange> records;
      if (keep_unsaved) {
        // The picture taken at start, as it would have been stored then;
        // the changes seen since, still unsaved, follow it.
        records = std::move(start_baseline_);
        records.insert(records.end(), unsaved_.begin(), unsaved_.end());
      } else {
        // An earlier Initialize that failed may have left its baseline
        // here; this one lists the same programs as they are now.
        const std::int64_t t = NowSeconds();
        std::lock_guard lock(mutex_);
        records.reserve(installed_software_.size());
        for (const auto& info : installed_software_) records.push_back(InstallRecord(info, t));
      }
      // A vector that was moved from has no promised content; clearing it makes sure the picture
      // is not stored twice.
      start_baseline_.clear();
      // The rows go into unsaved_ before the write, so a failed one is repeated by the next check
      // without building them again.
      unsaved_ = std::move(records);
      if (SaveUnsaved()) {
        LogInfo("[SOFTWARE_MONITOR] Baseline saved: " + count + " programs");
      }
    } catch (const std::exception& e) {
      LogError(std::string("[SOFTWARE_MONITOR] ERROR saving baseline: ") + e.what());
    } catch (...) {
      LogError("[SOFTWARE_MONITOR] UNKNOWN ERROR saving baseline");
    }
  } else {
    // The table already has a history, so the start picture is dropped. Changes waiting in
    // unsaved_ stay and are written by the next SaveUnsaved.
    start_baseline_.clear();
    LogInfo("[SOFTWARE_MONITOR] Not first run - skipping baseline save. Found " + count +
            " programs. Monitoring for changes...");
  }
  return true;
}

// Writes the waiting rows in one transaction and forgets them only after the commit, so a failure
// loses none and stores none twice. Nothing waiting counts as success.
bool SoftwareMonitor::SaveUnsaved() {
  if (unsaved_.empty()) return true;
  const std::string count = std::to_string(unsaved_.size());
  if (db_wrapper_ == nullptr || !db_wrapper_->SaveSoftwareChanges(unsaved_)) {
    // One error line per outage: the flag silences the repeats until a write succeeds, which is
    // then logged once.
    if (!save_failing_) {
      LogError("[SOFTWARE_MONITOR] " + count +
               " software change records not stored: the database did not commit them; trying again at the next "
               "check");
    }
    save_failing_ = true;
    return false;
  }
  if (save_failing_) LogInfo("[SOFTWARE_MONITOR] " + count + " software change records stored after a failed write");
  save_failing_ = false;
  unsaved_.clear();
  return true;
}

void SoftwareMonitor::StartMonitoring() {
  if (!initialized_) Initialize();
  // Checks of an earlier start were ended at its stop; new ones need a
  // signal nobody has requested yet.
  if (checks_stop_.Requested()) checks_stop_ = brenmoor::platform::StopSignal();
  enabled_ = true;
}

void SoftwareMonitor::StopMonitoring() {
  enabled_ = false;
  // The request must come before the joins, or each Join would last as long as the check's
  // remaining wait. A second call finds no checks left and does no harm.
  checks_stop_.Request();
  for (auto& check : checks_) check.thread.Join();
  checks_.clear();
}

// One round of the monitor, meant to be called again and again. The result is empty when
// monitoring is off, the interval has not passed, the scan was refused, nothing changed or an
// error was caught.
std::vector<SoftwareChange> SoftwareMonitor::CheckForChanges() {
  if (!enabled_) {
    LogInfo("[SOFTWARE_MONITOR] CheckForChanges called but monitoring is disabled");
    return {};
  }
  try {
    // The first-run baseline of a start without a database comes first,
    // then records a failed write left behind, before anything newer.
    if (baseline_undecided_) baseline_undecided_ = !SaveBaselineOnFirstRun(true);
    // Stands before the interval test, so failed rows are tried at each call and not only when a
    // scan is due.
    SaveUnsaved();
    // On the steady clock: a clock set back must not stop the scans until it
    // has caught up, nor one set forward bring a scan early.
    const brenmoor::platform::SteadyTime now = options_.runtime->SteadyNow();
    if (now - last_scan_time_ < std::chrono::milliseconds(scan_interval_ms_)) return {};

    LogInfo("[SOFTWARE_MONITOR] Scanning registry for changes...");
    Scan scan = ScanAll();
    LogInfo("[SOFTWARE_MONITOR] Current scan found " + std::to_string(scan.programs.size()) + " programs");
    if (!has_reference_ && std::any_of(scan.roots_read.begin(), scan.roots_read.end(), [](bool read) { return read; })) {
      // The first scan saw no Uninstall key at all; this one is the first
      // picture of the machine, not a burst of installs.
      LogInfo("[SOFTWARE_MONITOR] Current scan is the first readable one; monitoring for changes from here");
      std::lock_guard lock(mutex_);
      installed_software_ = std::move(scan.programs);
      roots_read_ = std::move(scan.roots_read);
      has_reference_ = true;
      last_scan_time_ = now;
      // The load is measured along with the new reference, so that a later check compares with
      // this moment.
      CapturePerformanceBaseline();
      return {};
    }
    if (!Trustworthy(scan)) {
      LogError("[SOFTWARE_MONITOR] Scan incomplete (Uninstall keys unreadable or empty); keeping the known list of " +
               std::to_string(installed_software_.size()) + " programs");
      // A refused scan also uses up the interval, so an unreadable registry is not scanned again
      // at each call.
      last_scan_time_ = now;
      return {};
    }

    LogInfo("[SOFTWARE_MONITOR] Detecting changes...");
    std::vector<SoftwareChange> changes = DetectChanges(scan.programs, installed_software_);
    LogInfo("[SOFTWARE_MONITOR] Detected " + std::to_string(changes.size()) + " changes");
    {
      // The list is replaced only now because DetectChanges needed the old one.
      std::lock_guard lock(mutex_);
      installed_software_ = std::move(scan.programs);
    }
    roots_read_ = std::move(scan.roots_read);
    last_scan_time_ = now;

    if (changes.empty()) {
      // Only a scan without changes renews the baseline. After an install it stays at the last
      // quiet scan, which gives the check a load from before the change.
      CapturePerformanceBaseline();
      return changes;
    }
    try {
      if (db_wrapper_ != nullptr) {
        LogInfo("[SOFTWARE_MONITOR] Saving changes to database...");
        // New changes go behind those still waiting, so the older ones come first in the shared
        // transaction.
        unsaved_.insert(unsaved_.end(), changes.begin(), changes.end());
        if (SaveUnsaved()) LogInfo("[SOFTWARE_MONITOR] Changes saved successfully");
      } else {
        LogError("[SOFTWARE_MONITOR] WARNING: db_wrapper_ is NULL, cannot save changes");
      }
      // Runs even when the rows were not stored or there is no database, since the check can still
      // submit proposals.
      StartPostInstallCheck(changes);
    } catch (const std::exception& e) {
      LogError(std::string("[SOFTWARE_MONITOR] ERROR saving changes: ") + e.what());
    } catch (...) {
      LogError("[SOFTWARE_MONITOR] UNKNOWN ERROR saving changes");
    }
    // The caller gets the changes whether or not they could be saved.
    return changes;
  } catch (const std::exception& e) {
    LogError(std::string("[SOFTWARE_MONITOR] ERROR in CheckForChanges(): ") + e.what());
  } catch (...) {
    LogError("[SOFTWARE_MONITOR] UNKNOWN ERROR in CheckForChanges()");
  }
  return {};
}

// Joins only threads that have set their flag as their last step, so it does not wait for a check
// still running.
void SoftwareMonitor::ReapFinishedChecks() {
  for (auto it = checks_.begin(); it != checks_.end();) {
    if (it->done->load()) {
      it->thread.Join();
      it = checks_.erase(it);
    } else {
      ++it;
    }
  }
}

// A finished check that has not been reaped yet is not counted.
int SoftwareMonitor::PendingChecks() const {
  return static_cast<int>(std::count_if(checks_.begin(), checks_.end(), [](const Check& c) { return !c.done->load(); }));
}

// Called for each batch of changes, so several checks may run side by side, each with its own
// baseline.
void SoftwareMonitor::StartPostInstallCheck(const std::vector<SoftwareChange>& changes) {
  ReapFinishedChecks();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A copy, because a later start puts a new signal in checks_stop_; the thread keeps the one it
  // began with. The baseline is copied too, as later scans overwrite it while the thread waits.
  brenmoor::platform::StopSignal stop = checks_stop_;
  PerformanceBaseline baseline = performance_baseline_;
  Check check;
  check.done = done;
  check.thread = options_.runtime->StartThread("SoftwareImpact", [this, baseline, changes, stop, done] {
    RunPostInstallCheck(baseline, changes, stop);
    // Reached on each way out, early returns included, because RunPostInstallCheck catches its
    // exceptions; otherwise the check would count as pending for good.
    done->store(true);
  });
  checks_.push_back(std::move(check));
}

// Runs on its own thread; the monitor joins it before it goes away, and a
// stop ends the wait with nothing recorded.
void SoftwareMonitor::RunPostInstallCheck(PerformanceBaseline baseline, std::vector<SoftwareChange> changes,
                                          brenmoor::platform::StopSignal stop) {
  try {
    if (!options_.runtime->WaitFor(options_.post_install_wait, stop)) return;
    // A failed reading becomes 0, which gives no rise and so no proposal.
    const PostInstallImpact impact =
        AssessPostInstallImpact(baseline.memory_load_percent, options_.read_memory_load().value_or(0.0));
    const std::int64_t detected_at = NowSeconds();
    // Holds the measured figures and their time, so a retry writes the same rows as the first try.
    // Only memory is assessed, so the processor and disk impacts are written as 0.
    const auto save = [&] {
      return db_wrapper_->SavePerformanceDegradations(changes, detected_at, 0.0, impact.memory_rise, 0.0,
                                                      impact.performance_score);
    };
    const bool has_database = db_wrapper_ != nullptr && db_wrapper_->db() != nullptr;
    // Without a database there is nothing to store and saved starts as true, which also keeps the
    // retry loop below from using a null handler.
    bool saved = !has_database || save();
    for (const auto& change : changes) {
      try {
        DegradationProposal proposal = BuildDegradationProposal(change, impact);
        // Severity above 0 means a drop of at least 15 points. Proposals go out before the retry
        // loop, so a database that refuses rows does not delay them, and one that throws does not
        // stop the next.
        if (impact.severity > 0 && options_.submit_proposal) {
          proposal.created_at = NowTicks();
          options_.submit_proposal(proposal);
        }
      } catch (const std::exception& e) {
        LogError(std::string("[SOFTWARE_MONITOR] Failed to submit CHE proposal: ") + e.what());
      } catch (...) {
        LogError("[SOFTWARE_MONITOR] Unknown error submitting CHE proposal");
      }
    }
    // The verdict is measured once: rows the database did not take (a full
    // disk) are written again until it takes them, the service stops, or
    // there is no database this run.
    if (!saved) {
      LogError("[SOFTWARE_MONITOR] " + std::to_string(changes.size()) +
               " post-install check rows not stored: the database did not commit them; trying again");
    }
    while (!saved && db_wrapper_->db()->IsInitialized()) {
      // A stop during this wait gives up the rows; they are held only by this thread.
      if (!options_.runtime->WaitFor(kSaveRetryWait, stop)) return;
      saved = save();
      if (saved) LogInfo("[SOFTWARE_MONITOR] Post-install check rows stored after a failed write");
    }
  } catch (const std::exception& e) {
    LogError(std::string("[SOFTWARE_MONITOR] Impact worker error: ") + e.what());
  } catch (...) {
    LogError("[SOFTWARE_MONITOR] Impact worker unknown error");
  }
}

}  // namespace Brenmoor::SystemMonitoring
