/*
 * Turns the hardware monitor's top-process views into per-program rows stored beside an alert.
 * Control starts in CaptureProcessesForAlert, which reads five lists under a shared lock on the
 * monitor pointer, then groups them in memory and writes the groups through the SQLite manager
 * once that lock is released. Grouping has two stages: records are merged by process id, then
 * summed under a normalised program name and ranked per resource. Setting or clearing the monitor
 * takes the same mutex exclusively, so neither can happen while the lists are being read.
 */
#include "Core/database/alert_process_capture.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>

#include "Core/database/sqlite_manager.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::Database {
namespace {

using brenmoor::hardware::ProcessInfo;

// Must equal the default of the rank fields in AlertProcessGroup. Five lists of at most 10 give at
// most 50 groups, so no real rank reaches it and sorting by rank puts unranked groups last.
constexpr int kNotRanked = 999;
constexpr std::size_t kListLimit = 10;
constexpr double kBytesPerMiB = 1048576.0;

// A figure the views could not measure counts as nothing rather than
// poisoning a program's total.
double Figure(double value) { return std::isfinite(value) ? value : 0.0; }

// One process while its views are merged, in the units of AlertProcessGroup. gpu, network and disk
// stay 0 unless their own view lists the process; cpu and memory come from the record that created
// the entry.
struct ProcessFigures {
  std::string name;
  std::string path;
  double cpu = 0.0;
  double memory = 0.0;
  double gpu = 0.0;
  double network = 0.0;
  double disk = 0.0;
};

ProcessFigures FromRecord(const ProcessInfo& record) {
  ProcessFigures entry;
  entry.name = record.name;
  entry.path = record.path;
  entry.cpu = Figure(record.cpu_percent);
  entry.memory = static_cast<double>(record.working_set_mb);
  return entry;
}

// The first record seen for a process id wins; later ones only reach the existing entry. The
// reference stays valid across further inserts because std::map does not move its nodes.
ProcessFigures& EntryFor(std::map<std::uint32_t, ProcessFigures>& entries, const ProcessInfo& record) {
  auto found = entries.find(record.pid);
  if (found == entries.end()) found = entries.emplace(record.pid, FromRecord(record)).first;
  return found->second;
}

// Sorts pointers rather than the groups, so the vector keeps its key order. Totals 5, 0, 9, 5 get
// ranks 2, 999, 1, 3: equal totals rank in key order because the sort is stable.
void Rank(std::vector<AlertProcessGroup>& groups, double AlertProcessGroup::*total, int AlertProcessGroup::*rank) {
  std::vector<AlertProcessGroup*> order;
  for (auto& group : groups) order.push_back(&group);
  std::stable_sort(order.begin(), order.end(),
                   [&](const AlertProcessGroup* a, const AlertProcessGroup* b) { return a->*total > b->*total; });
  int next = 1;
  for (auto* group : order) group->*rank = group->*total > 0.0 ? next++ : kNotRanked;
}

// table_info gives one row per column with the name at index 1. A missing table gives no rows,
// hence false.
bool HasDiskColumn(SQLiteManager& manager) {
  auto columns = manager.CreateStatement("PRAGMA table_info(alert_processes)");
  if (!columns) return false;
  while (columns->Step()) {
    if (columns->ColumnText(1) == "disk_mbps") return true;
  }
  return false;
}

// Totals are checked again because a sum of finite figures can still overflow to infinity.
bool BindFigure(SQLiteStatement& statement, int index, double value) {
  return std::isfinite(value) ? statement.BindDouble(index, value) : statement.BindDouble(index, 0.0);
}

int StoredRank(int rank) { return rank < 1 ? kNotRanked : rank; }

}  // namespace

std::string NormaliseProgramName(const std::string& name, const std::string& path) {
  std::string program = name;
  if (!path.empty()) {
    std::string file;
    const std::size_t slash = path.find_last_of("\\/");
    // With a separator, the part after the last one counts: "C:\Tools\App.EXE" ends up as "app".
    if (slash != std::string::npos) {
      file = path.substr(slash + 1);
    } else if (path.size() >= 2 && path[1] == ':') {
      file = path.substr(2);  // a drive-relative path such as "C:tool.exe"
    } else {
      file = path;
    }
    // A path ending in a separator has no file part, so the given name stays in use.
    if (!file.empty()) program = file;
  }
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : program) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The minimum of 5 keeps a file called just ".exe" from becoming an empty key.
  if (program.size() >= 5 && program.compare(program.size() - 4, 4, ".exe") == 0) program.resize(program.size() - 4);
  return program;
}

std::vector<AlertProcessGroup> GroupAlertProcesses(const AlertProcessLists& lists) {
  std::map<std::uint32_t, ProcessFigures> entries;
  // A process listed twice in the CPU view keeps its later record.
  for (const auto& record : lists.cpu) entries[record.pid] = FromRecord(record);
  // Only adds processes the CPU view did not list; for the others the CPU record's memory figure
  // stays. The returned reference is not needed.
  for (const auto& record : lists.memory) EntryFor(entries, record);
  for (const auto& record : lists.gpu) EntryFor(entries, record).gpu = Figure(record.gpu_percent);
  for (const auto& record : lists.network) {
    EntryFor(entries, record).network = Figure(record.net_bytes_per_sec) / kBytesPerMiB;
  }
  for (const auto& record : lists.disk) EntryFor(entries, record).disk = Figure(record.disk_bytes_per_sec) / kBytesPerMiB;

  std::map<std::string, AlertProcessGroup> by_program;
  // Entries come in ascending process id, so the lowest id supplies the display name. Processes 10
  // and 11 of one program, at 3 and 4 percent CPU, become one group at 7.
  for (const auto& [pid, entry] : entries) {
    const std::string key = NormaliseProgramName(entry.name, entry.path);
    AlertProcessGroup& group = by_program[key];
    group.key = key;
    if (group.display_name.empty()) group.display_name = entry.name.empty() ? key : entry.name;
    group.cpu += entry.cpu;
    group.memory += entry.memory;
    group.gpu += entry.gpu;
    group.network += entry.network;
    group.disk += entry.disk;
  }

  std::vector<AlertProcessGroup> groups;
  groups.reserve(by_program.size());
  for (auto& [key, group] : by_program) groups.push_back(std::move(group));
  Rank(groups, &AlertProcessGroup::cpu, &AlertProcessGroup::rank_cpu);
  Rank(groups, &AlertProcessGroup::memory, &AlertProcessGroup::rank_memory);
  Rank(groups, &AlertProcessGroup::gpu, &AlertProcessGroup::rank_gpu);
  Rank(groups, &AlertProcessGroup::network, &AlertProcessGroup::rank_network);
  Rank(groups, &AlertProcessGroup::disk, &AlertProcessGroup::rank_disk);
  return groups;
}

DbResult StoreAlertProcessGroups(SQLiteManager& manager, const std::string& alertId,
                                 const std::vector<AlertProcessGroup>& groups) {
  if (groups.empty()) return DbResult{true, "", 0, 0};
  const bool with_disk = HasDiskColumn(manager);
  const std::string sql =
      with_disk ? "INSERT OR IGNORE INTO alert_processes (alert_id, process_name, process_pid, cpu_percent, "
                  "memory_mb, gpu_percent, network_mbps, disk_mbps, rank_cpu, rank_memory, rank_disk, user_name, "
                  "command_line) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                : "INSERT OR IGNORE INTO alert_processes (alert_id, process_name, process_pid, cpu_percent, "
                  "memory_mb, gpu_percent, network_mbps, rank_cpu, rank_memory, user_name, command_line) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // Counts statements that ran, so a row skipped by OR IGNORE counts as written too.
  int written = 0;
  for (const auto& group : groups) {
    auto statement = manager.CreateStatement(sql);
    if (!statement) break;
    auto& s = *statement;
    // A running index lets the optional disk columns shift the later ones: rank_cpu is parameter 9
    // with them and 8 without. The bind order must follow the column lists above.
    int index = 1;
    bool bound = s.BindText(index++, alertId) && s.BindText(index++, group.display_name) && s.BindInt(index++, 0) &&
                 BindFigure(s, index++, group.cpu) && BindFigure(s, index++, group.memory) &&
                 BindFigure(s, index++, group.gpu) && BindFigure(s, index++, group.network);
    if (with_disk) bound = bound && BindFigure(s, index++, group.disk);
    bound = bound && s.BindInt(index++, StoredRank(group.rank_cpu)) && s.BindInt(index++, StoredRank(group.rank_memory));
    if (with_disk) bound = bound && s.BindInt(index++, StoredRank(group.rank_disk));
    // A group stands for several processes, so it has no single user or command line; its process
    // id is likewise stored as 0.
    bound = bound && s.BindText(index++, "") && s.BindText(index++, "<aggregated>");
    if (bound && s.Execute()) ++written;
  }
  if (written < static_cast<int>(groups.size())) {
    return DbResult{false,
                    "Failed to store " + std::to_string(groups.size() - static_cast<std::size_t>(written)) + " of " +
                        std::to_string(groups.size()) + " process groups",
                    0, written};
  }
  return DbResult{true, "", 0, written};
}

void DbOperationsHandler::SetHardwareMonitor(brenmoor::hardware::HardwareMonitor* monitor) {
  std::unique_lock lock(hardwareMonitorMutex);
  hardwareMonitor = monitor;
}

// Clears the pointer only if it still names this monitor, so a late release by an old owner does
// not remove its successor.
void DbOperationsHandler::ReleaseHardwareMonitor(const brenmoor::hardware::HardwareMonitor* monitor) {
  std::unique_lock lock(hardwareMonitorMutex);
  if (hardwareMonitor == monitor) hardwareMonitor = nullptr;
}

DbResult DbOperationsHandler::CaptureProcessesForAlert(const std::string& alertId) {
  return SafeExecute(
      [this, &alertId] {
        // Held until the lists are read: the monitor's owner waits for it
        // before the monitor goes.
        std::shared_lock monitor_lock(hardwareMonitorMutex);
        brenmoor::hardware::HardwareMonitor* monitor = hardwareMonitor;
        if (monitor == nullptr) return DbResult{false, "Hardware monitor not available", 0, 0};
        AlertProcessLists lists;
        lists.cpu = monitor->GetTopProcesses(0, kListLimit);
        lists.memory = monitor->GetTopProcesses(2, kListLimit);
        lists.gpu = monitor->GetTopProcesses(1, kListLimit);
        lists.network = monitor->GetTopNetworkProcesses(kListLimit);
        lists.disk = monitor->GetTopDiskProcesses(kListLimit);
        // Grouping and storing need only the lists, so a slow database write does not hold up a
        // monitor change.
        monitor_lock.unlock();
        const auto groups = GroupAlertProcesses(lists);
        DbResult result = StoreAlertProcessGroups(Manager(), alertId, groups);
        // Logged whatever the store returned: the number is groups formed, while the result
        // carries the rows written.
        BRENMOOR_LOG(Database, Debug,
                     "[DB] Captured (aggregated) " + std::to_string(groups.size()) + " process groups for alert " +
                         alertId + " (CPU list: " + std::to_string(lists.cpu.size()) +
                         ", Memory list: " + std::to_string(lists.memory.size()) +
                         ", GPU list: " + std::to_string(lists.gpu.size()) +
                         ", Network list: " + std::to_string(lists.network.size()) + ")");
        return result;
      },
      "CaptureProcessesForAlert");
}

}  // namespace Brenmoor::Database
