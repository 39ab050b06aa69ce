/*
 * Learns how each process usually behaves from resource samples and keeps the result in a
 * database. Every accepted sample joins a bounded window for its process name, and once the window
 * is long enough the averages and variances of that name's signature are recomputed from it.
 * Windows and signatures live in two maps under one mutex, bounded separately, so a name can be in
 * one and not in the other. Loading fills only the signatures; saving copies them first and queues
 * the writes outside the lock. A separate table with its own mutex hands out copies of fixed trust
 * scores.
 */
#include "Core/che/behavioral_signatures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

// One second divided by 100 ns. The database holds whole seconds, so this factor is also the
// conversion on load and save.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// A gap this long between two samples ends a run.
constexpr std::int64_t kNewRunGapTicks = 31 * kTicksPerSecond;
constexpr std::size_t kWindowSamples = 1000;
// Has to stay at 2 or more, because SampleVariance divides by the count minus one.
constexpr std::size_t kSamplesForStatistics = 10;

// LoadFromDatabase reads these columns by position, so the order here and the indexes there must
// change together. Variances, active hours and days and the two seen flags are not read, so a
// loaded signature starts with their defaults.
constexpr const char* kSelectSignatures =
    "SELECT process_name, process_path, avg_cpu_usage, avg_memory_mb, avg_io_mbps, avg_network_mbps, "
    "typical_duration_seconds, trust_score, anomaly_count, execution_count, first_seen, last_seen "
    "FROM che_behavioral_signatures WHERE machine_id = 'local'";

// first_seen is left out on purpose of the assignments: an existing row keeps the time it was
// inserted with.
constexpr const char* kUpdateSignature =
    "UPDATE che_behavioral_signatures SET avg_cpu_usage = ?, avg_memory_mb = ?, avg_io_mbps = ?, "
    "avg_network_mbps = ?, trust_score = ?, execution_count = ?, anomaly_count = ?, last_seen = ? "
    "WHERE machine_id = 'local' AND process_name = ? AND process_path = ?";

// The table's only key is a random id, so the insert itself checks that the
// machine, name and path have no row yet.
constexpr const char* kInsertSignature =
    "INSERT INTO che_behavioral_signatures (signature_id, machine_id, process_name, process_path, "
    "avg_cpu_usage, avg_memory_mb, avg_io_mbps, avg_network_mbps, trust_score, execution_count, "
    "anomaly_count, first_seen, last_seen) "
    "SELECT lower(hex(randomblob(16))), 'local', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11 "
    "WHERE NOT EXISTS (SELECT 1 FROM che_behavioral_signatures WHERE machine_id = 'local' "
    "AND process_name = ?1 AND process_path = ?2)";

void Log(Logging::LogLevel level, const std::string& message) {
  Logging::Logger::GetInstance().Log(Logging::LogComponent::CheEngine, level, message);
}

// A linear search is enough, as the lists passed in hold at most 24 hours or 7 weekdays.
void PushUnique(std::vector<std::int32_t>& list, std::int32_t value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// An empty queue would divide zero by zero and give NaN; the sample threshold in
// RecordProcessBehavior rules that out.
double Mean(const std::deque<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Divides by n - 1: for 2, 4, 6 with mean 4 the squares sum to 8 and the result is 8 / 2 = 4.
double SampleVariance(const std::deque<double>& values, double mean) {
  double sum = 0.0;
  for (double v : values) sum += (v - mean) * (v - mean);
  return sum / static_cast<double>(values.size() - 1);
}

double FiniteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

}  // namespace

// The runtime must be set before the load, which asks it for the current time. A limit of 0
// becomes 1, since with 0 the load would stop before its first row.
BehavioralSignatureCollector::BehavioralSignatureCollector(Options options) : options_(std::move(options)) {
  if (!options_.runtime) options_.runtime = brenmoor::platform::SystemRuntime();
  if (options_.maxProcesses == 0) options_.maxProcesses = 1;
  LoadFromDatabase();
}

// Wall-clock time, so it can step backwards when the system clock is set; callers must cope with a
// value below an earlier one.
std::int64_t BehavioralSignatureCollector::NowTicks() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(options_.runtime->SystemNow().time_since_epoch())
             .count() /
         100;
}

// Both maps are keyed by name alone: processes with the same name and different paths share one
// signature, which keeps the path it was created with.
void BehavioralSignatureCollector::RecordProcessBehavior(const std::string& processName,
                                                         const std::string& processPath, double cpuPercent,
                                                         double memoryMb, double ioMbps, double networkMbps) {
  if (processName.empty() || processName.size() > 256) {
    Log(Logging::LogLevel::Error, "[CHE] WARNING: Invalid process name in RecordProcessBehavior");
    return;
  }
  // One NaN in a window would make every average of the process NaN for the
  // next thousand samples, and the save would store it.
  if (!std::isfinite(cpuPercent) || !std::isfinite(memoryMb) || !std::isfinite(ioMbps) ||
      !std::isfinite(networkMbps)) {
    return;
  }
  // Clamping comes after the finite check because it cannot turn NaN into a bounded number. A CPU
  // figure of 250 counts as 100, a negative one as 0.
  const double cpu = std::clamp(cpuPercent, 0.0, 100.0);
  const double memory = std::clamp(memoryMb, 0.0, 1'000'000.0);
  const double io = std::clamp(ioMbps, 0.0, 10'000.0);
  const double network = std::clamp(networkMbps, 0.0, 10'000.0);

  std::lock_guard<std::mutex> lock(mutex_);
  // Room is made before the operator[] calls below insert the name, so neither map grows past the
  // limit. The helper leaves alone a map that already holds the name.
  if (!windows_.contains(processName) || !signatures_.contains(processName)) {
    DropLeastRecentlySeenLocked(processName);
  }
  ProcessSampleWindow& window = windows_[processName];
  const std::int64_t now = NowTicks();
  // A fresh window always starts a run, so a loaded signature with 5 executions goes to 6 on its
  // first sample. After a sample at 100 s, one at 130 s continues the run and one at 131 s starts
  // a new one. A clock set back gives a negative gap and continues the run.
  const bool newRun =
      !window.started || (window.lastSample != 0 && now - window.lastSample >= kNewRunGapTicks);
  if (newRun) {
    window.started = true;
    window.runStart = now;
  }
  window.lastSample = now;

  window.cpu.push_back(cpu);
  window.memory.push_back(memory);
  window.io.push_back(io);
  window.network.push_back(network);
  // Only the CPU queue is measured, so all four must be pushed and popped together to stay equal
  // in length.
  while (window.cpu.size() > kWindowSamples) {
    window.cpu.pop_front();
    window.memory.pop_front();
    window.io.pop_front();
    window.network.pop_front();
  }

  // Accepted names are never empty, so an empty processName marks an entry that operator[] has
  // just created. Its count starts at 1 and the newRun branch is skipped, or the first run would
  // count twice.
  BehavioralSignature& signature = signatures_[processName];
  if (signature.processName.empty()) {
    signature.processName = processName;
    signature.processPath = processPath;
    signature.firstSeen = now;
    signature.executionCount = 1;
  } else if (newRun) {
    signature.executionCount += 1;
  }
  signature.lastSeen = now;

  // Until the window has ten samples, a loaded signature keeps its stored averages; from then on
  // they are replaced, not blended.
  if (window.cpu.size() >= kSamplesForStatistics) UpdateStatistics(signature, window, now);

  // Both flags only ever switch on here, and the limits are exclusive: exactly 0.1 or 1.0 does not
  // count.
  if (network > 0.1) signature.networkSeen = true;
  if (io > 1.0) signature.diskIoSeen = true;
}

// Recomputes everything from the whole window on each call. A new run resets runStart but does not
// empty the window, so the averages can span several runs while the duration covers the current
// one.
void BehavioralSignatureCollector::UpdateStatistics(BehavioralSignature& signature,
                                                    const ProcessSampleWindow& window, std::int64_t now) const {
  signature.avgCpuUsage = Mean(window.cpu);
  signature.avgMemoryMb = Mean(window.memory);
  signature.avgIoMbps = Mean(window.io);
  signature.avgNetworkMbps = Mean(window.network);
  signature.cpuVariance = SampleVariance(window.cpu, signature.avgCpuUsage);
  signature.memoryVariance = SampleVariance(window.memory, signature.avgMemoryMb);
  signature.ioVariance = SampleVariance(window.io, signature.avgIoMbps);
  // A run started at 100 s and sampled at 190 s gives 90. The clamp turns a negative span, after
  // the clock was set back, into 0 and keeps the narrowing cast in range.
  const std::int64_t seconds = (now - window.runStart) / kTicksPerSecond;
  signature.typicalDurationSeconds = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<std::int32_t>::max()));

  // Hours (0 to 23) and weekdays (0 is Sunday) are in the machine's local time zone. If the
  // conversion fails, both lists stay as they are.
  const std::time_t unix_seconds = static_cast<std::time_t>(now / kTicksPerSecond);
  std::tm local{};
  if (localtime_r(&unix_seconds, &local) != nullptr) {
    PushUnique(signature.activeHours, local.tm_hour);
    PushUnique(signature.activeWeekdays, local.tm_wday);
  }
}

// The caller must hold mutex_. Each eviction scans the whole map, which happens only when a new
// name meets a full map.
void BehavioralSignatureCollector::DropLeastRecentlySeenLocked(const std::string& keep) {
  auto dropOldest = [&keep](auto& map, auto lastSeenOf) {
    auto oldest = map.end();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->first == keep) continue;
      if (oldest == map.end() || lastSeenOf(it->second) < lastSeenOf(oldest->second)) oldest = it;
    }
    if (oldest != map.end()) map.erase(oldest);
  };
  // With a limit of 4096 and 4096 windows held, one is erased and the caller's insert brings the
  // count back to 4096. The size check ends the loop if nothing could be erased.
  while (windows_.size() >= options_.maxProcesses && !windows_.contains(keep)) {
    const auto before = windows_.size();
    dropOldest(windows_, [](const ProcessSampleWindow& w) { return w.lastSample; });
    if (windows_.size() == before) break;
  }
  // Loaded signatures carry their stored lastSeen, so processes not seen for long go before those
  // active now.
  while (signatures_.size() >= options_.maxProcesses && !signatures_.contains(keep)) {
    const auto before = signatures_.size();
    dropOldest(signatures_, [](const BehavioralSignature& s) { return s.lastSeen; });
    if (signatures_.size() == before) break;
  }
}

// Returns copies, so callers can work on them without the lock; their order is that of the hash
// map and means nothing.
std::vector<BehavioralSignature> BehavioralSignatureCollector::GetSignatures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BehavioralSignature> copy;
  copy.reserve(signatures_.size());
  for (const auto& [name, signature] : signatures_) copy.push_back(signature);
  return copy;
}

std::size_t BehavioralSignatureCollector::SignatureCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signatures_.size();
}

ProcessSampleWindow BehavioralSignatureCollector::GetWindow(const std::string& processName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = windows_.find(processName);
  return found == windows_.end() ? ProcessSampleWindow{} : found->second;
}

// Replaces all signatures in memory, including changes not yet saved, but leaves the windows
// alone. Without a database or a statement nothing changes. Rows are collected before the lock is
// taken, so recording is not held up by the query.
void BehavioralSignatureCollector::LoadFromDatabase() {
  if (options_.database == nullptr) return;
  auto statement = options_.database->Manager().CreateStatement(kSelectSignatures);
  if (!statement) return;
  const std::int64_t now = NowTicks();
  std::vector<BehavioralSignature> rows;
  while (statement->Step()) {
    BehavioralSignature signature;
    signature.processName = statement->ColumnText(0);
    signature.processPath = statement->ColumnText(1);
    signature.avgCpuUsage = FiniteOr(statement->ColumnDouble(2), 0.0);
    signature.avgMemoryMb = FiniteOr(statement->ColumnDouble(3), 0.0);
    signature.avgIoMbps = FiniteOr(statement->ColumnDouble(4), 0.0);
    signature.avgNetworkMbps = FiniteOr(statement->ColumnDouble(5), 0.0);
    signature.typicalDurationSeconds = statement->ColumnInt(6);
    signature.trustScore = FiniteOr(statement->ColumnDouble(7), 0.5);
    signature.anomalyCount = statement->ColumnInt(8);
    signature.executionCount = statement->ColumnInt(9);
    const long long first = statement->ColumnInt64(10);
    const long long last = statement->ColumnInt64(11);
    // A stored time below 1 counts as missing: first falls back to now, last to first. A stored
    // 1,000 s becomes 10,000,000,000 ticks.
    signature.firstSeen = first < 1 ? now : first * kTicksPerSecond;
    signature.lastSeen = last < 1 ? signature.firstSeen : last * kTicksPerSecond;
    rows.push_back(std::move(signature));
  }
  statement.reset();

  std::size_t held = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signatures_.clear();
    // Rows that share a name but differ in path compete for one key, and try_emplace keeps the one
    // read first. The name is copied out before the row is moved from.
    for (auto& signature : rows) {
      if (signatures_.size() >= options_.maxProcesses) break;
      const std::string name = signature.processName;
      signatures_.try_emplace(name, std::move(signature));
    }
    held = signatures_.size();
  }
  Log(Logging::LogLevel::Info, "[CHE] Loaded " + std::to_string(held) + " behavioral signatures from database.");
}

void BehavioralSignatureCollector::SaveToDatabase() {
  if (options_.database == nullptr) return;
  const std::vector<BehavioralSignature> snapshot = GetSignatures();
  Database::DbOperationsHandler* database = options_.database;
  for (const auto& signature : snapshot) {
    // The queued write owns its copy and does not capture the collector; the database handler it
    // points to must still exist when it runs. Name and path are cut before both statements, so
    // the key looked up equals the key inserted.
    BehavioralSignature row = signature;
    row.processName = row.processName.substr(0, 100);
    row.processPath = row.processPath.substr(0, 200);
    database->QueueWriteOperation(
        [database, row] {
          Database::SQLiteManager& manager = database->Manager();
          // The update goes first. If it matches no row, the insert adds one; if a row exists, the
          // insert's own check makes it add nothing.
          manager.ExecuteTransaction([&manager, &row] {
            const long long first = row.firstSeen / kTicksPerSecond;
            const long long last = row.lastSeen / kTicksPerSecond;
            auto update = manager.CreateStatement(kUpdateSignature);
            if (!update || !update->IsValid()) return false;
            update->BindDouble(1, row.avgCpuUsage);
            update->BindDouble(2, row.avgMemoryMb);
            update->BindDouble(3, row.avgIoMbps);
            update->BindDouble(4, row.avgNetworkMbps);
            update->BindDouble(5, row.trustScore);
            update->BindInt(6, row.executionCount);
            update->BindInt(7, row.anomalyCount);
            update->BindInt64(8, last);
            update->BindText(9, row.processName);
            update->BindText(10, row.processPath);
            if (!update->Execute()) return false;
            auto insert = manager.CreateStatement(kInsertSignature);
            if (!insert || !insert->IsValid()) return false;
            insert->BindText(1, row.processName);
            insert->BindText(2, row.processPath);
            insert->BindDouble(3, row.avgCpuUsage);
            insert->BindDouble(4, row.avgMemoryMb);
            insert->BindDouble(5, row.avgIoMbps);
            insert->BindDouble(6, row.avgNetworkMbps);
            insert->BindDouble(7, row.trustScore);
            insert->BindInt(8, row.executionCount);
            insert->BindInt(9, row.anomalyCount);
            insert->BindInt64(10, first);
            insert->BindInt64(11, last);
            return insert->Execute();
          });
        },
        "Unknown");
  }
}

ProcessTrustTable::ProcessTrustTable() {
  std::lock_guard<std::mutex> lock(mutex_);
  trustedProcesses_.clear();
  suspiciousProcesses_.clear();
  trustedProcesses_.reserve(16);
  suspiciousProcesses_.reserve(8);
  // Keys are stored exactly as spelled here, extension and case included, so a lookup has to use
  // the same spelling.
  for (const auto& [name, score] : std::initializer_list<std::pair<const char*, double>>{
           {"System", 1.0},
           {"svchost.exe", 0.9},
           {"csrss.exe", 1.0},
           {"winlogon.exe", 1.0},
           {"services.exe", 1.0},
           {"lsass.exe", 1.0},
           {"explorer.exe", 0.9},
           {"dwm.exe", 0.9},
           {"chrome.exe", 0.8},
           {"firefox.exe", 0.8},
           {"msedge.exe", 0.8}}) {
    trustedProcesses_.emplace(name, score);
  }
  // These scores are at most 0.1, against at least 0.8 in the trusted list, and no name is in
  // both.
  for (const auto& [name, score] : std::initializer_list<std::pair<const char*, double>>{
           {"miner.exe", 0.1}, {"cryptominer.exe", 0.05}, {"xmrig.exe", 0.05}}) {
    suspiciousProcesses_.emplace(name, score);
  }
}

std::unordered_map<std::string, double> ProcessTrustTable::TrustedProcesses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trustedProcesses_;
}

std::unordered_map<std::string, double> ProcessTrustTable::SuspiciousProcesses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspiciousProcesses_;
}

}  // namespace Brenmoor::CHE
