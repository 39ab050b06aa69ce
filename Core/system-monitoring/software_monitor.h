#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/registry/registry.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::SystemMonitoring {

// One program the Uninstall keys list as installed.
struct SoftwareInfo {
  std::string name;
  std::string version;
  std::string publisher;
  std::string install_date;
  std::string install_location;
  std::string uninstall_string;
  std::int64_t size_bytes = 0;
  std::string registry_key;
};

// One detected install, update or uninstall of a program.
struct SoftwareChange {
  std::string change_id;
  std::int64_t timestamp = 0;  // seconds since 1970
  std::string change_type;     // "install", "update" or "uninstall"
  std::string software_name;
  std::string version_before;
  std::string version_after;
  std::string publisher;
  std::int64_t size_bytes = 0;
  std::string registry_key;
  std::string install_location;
  std::string uninstall_string;
};

// How the machine was doing while nothing was being installed.
struct PerformanceBaseline {
  double cpu_usage_percent = 0.0;
  double memory_load_percent = 0.0;  // 0: no baseline exists
  std::int64_t captured_at = 0;
};

// What the post-install check tells the health engine when a change made the
// machine noticeably slower.
struct DegradationProposal {
  std::string kind = "degradation";
  std::string component_type = "System";
  std::string component_id;
  std::string metric_name = "perf_index_drop";
  std::string metric_units = "%";
  double value = 0.0;
  double reference = 15.0;
  double confidence = 0.7;
  int severity = 0;
  std::string summary;
  std::string evidence;
  std::vector<std::string> reasons;
  std::string source = "SoftwareMonitor";
  std::int64_t created_at = 0;  // 100-ns ticks since 1970
  int ttl_seconds = 86400;
};

// The verdict of one post-install check, shared by every change of its batch.
struct PostInstallImpact {
  double memory_rise = 0.0;
  double performance_score = 100.0;
  double performance_drop = 0.0;
  int severity = 0;
};

// Rise of the memory load over the baseline turned into score and severity;
// a baseline of 0 means none was taken.
PostInstallImpact AssessPostInstallImpact(double baseline_memory_load, double current_memory_load);
DegradationProposal BuildDegradationProposal(const SoftwareChange& change, const PostInstallImpact& impact);

// The software monitor's way to the database. Rows are written on the
// caller's thread with a definite answer, so rows the database did not take
// can be written again.
class SystemMonitorThreadSafe {
 public:
  explicit SystemMonitorThreadSafe(Database::DbOperationsHandler* db) : db_(db) {}

  Database::DbOperationsHandler* db() const { return db_; }

  // One software_changes row per record, all in one transaction. True only
  // once it is committed; on false none of them is stored (a full disk, a
  // closed database, no facade).
  bool SaveSoftwareChanges(const std::vector<SoftwareChange>& changes);
  // One performance_degradation_events row per change of a post-install
  // check, with the check's verdict and time, all in one transaction. True
  // only once it is committed; on false none of them is stored.
  bool SavePerformanceDegradations(const std::vector<SoftwareChange>& changes, std::int64_t detected_at,
                                   double cpu_impact, double memory_impact, double disk_impact, double overall_score);

 private:
  Database::DbOperationsHandler* db_;
};

struct SoftwareMonitorOptions {
  std::shared_ptr<brenmoor::platform::Runtime> runtime;  // null: the system runtime
  // Null: the machine's registry.
  std::shared_ptr<brenmoor::platform::Registry> registry;
  // The facade asked whether software_changes is still empty; null: the
  // process-wide one.
  Database::DbOperationsHandler* database = nullptr;
  // Memory load and busy share of the processors since boot, in percent;
  // empty when they cannot be read. Null: read from the system.
  std::function<std::optional<double>()> read_memory_load;
  std::function<std::optional<double>()> read_cpu_busy;
  // Where degradation proposals go; null: nowhere.
  std::function<void(const DegradationProposal&)> submit_proposal;
  std::chrono::milliseconds post_install_wait{std::chrono::minutes(10)};
};

// Notices programs being installed, updated or removed, records each change,
// and checks some minutes later whether the machine got slower.
class SoftwareMonitor {
 public:
  explicit SoftwareMonitor(SystemMonitorThreadSafe* db_wrapper, SoftwareMonitorOptions options = {});
  ~SoftwareMonitor();

  SoftwareMonitor(const SoftwareMonitor&) = delete;
  SoftwareMonitor& operator=(const SoftwareMonitor&) = delete;

  void Initialize();
  void StartMonitoring();
  // Also ends the post-install checks still waiting; they record nothing.
  void StopMonitoring();
  std::vector<SoftwareChange> CheckForChanges();

  std::vector<SoftwareInfo> ScanRegistry() const;
  std::vector<SoftwareChange> DetectChanges(const std::vector<SoftwareInfo>& current,
                                            const std::vector<SoftwareInfo>& previous) const;
  static std::string GenerateChangeId();
  static bool ShouldIncludeSoftware(const SoftwareInfo& info);

  const PerformanceBaseline& performance_baseline() const { return performance_baseline_; }
  std::vector<SoftwareInfo> installed_software() const;
  // Post-install checks started and not yet finished.
  int PendingChecks() const;
  // Change records, the first run's included, whose rows the database has
  // not committed yet; each call of CheckForChanges writes them again.
  std::size_t UnsavedChanges() const { return unsaved_.size(); }

 private:
  struct Scan {
    std::vector<SoftwareInfo> programs;
    std::vector<bool> roots_read;  // one per scanned Uninstall key
  };
  Scan ScanAll() const;
  std::optional<std::vector<SoftwareInfo>> ScanUninstallKey(brenmoor::platform::RegistryRoot root,
                                                            const std::string& path) const;
  SoftwareInfo ReadSoftwareEntry(const brenmoor::platform::RegistryKey& key, const std::string& subkey_name) const;
  // Whether `scan` may replace the known list: a scan that lost a source
  // the known list came from says nothing about what was removed.
  bool Trustworthy(const Scan& scan) const;
  void CapturePerformanceBaseline();
  // Writes `unsaved_` in one transaction and empties it once committed.
  bool SaveUnsaved();
  // Asks the database whether this is the first run and, when it is, queues
  // the baseline: with `keep_unsaved`, the programs found at start followed
  // by what is still unsaved; otherwise the programs installed now, in
  // place of what is unsaved. False when the database could not be asked.
  bool SaveBaselineOnFirstRun(bool keep_unsaved);
  void StartPostInstallCheck(const std::vector<SoftwareChange>& changes);
  void RunPostInstallCheck(PerformanceBaseline baseline, std::vector<SoftwareChange> changes,
                           brenmoor::platform::StopSignal stop);
  void ReapFinishedChecks();
  std::int64_t NowTicks() const;
  std::int64_t NowSeconds() const;

  SoftwareMonitorOptions options_;
  bool enabled_ = false;
  bool initialized_ = false;
  brenmoor::platform::SteadyTime last_scan_time_{};
  std::int64_t scan_interval_ms_ = 300000;
  SystemMonitorThreadSafe* db_wrapper_;
  std::vector<SoftwareInfo> installed_software_;
  std::vector<bool> roots_read_;
  bool has_reference_ = false;  // some Uninstall key was readable in the known list's scan
  mutable std::mutex mutex_;
  PerformanceBaseline performance_baseline_;
  // A change is detected once: its record stays here until the database has
  // committed it, older records first, so that none is lost to a failed
  // write and no later run takes a half-written first run for a whole one.
  std::vector<SoftwareChange> unsaved_;
  bool save_failing_ = false;  // the last write of `unsaved_` failed
  bool baseline_undecided_ = false;  // the first-run question could not be asked yet
  // While it could not: the baseline of the programs found at start.
  std::vector<SoftwareChange> start_baseline_;

  struct Check {
    brenmoor::platform::RuntimeThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  brenmoor::platform::StopSignal checks_stop_;
  std::vector<Check> checks_;
};

}  // namespace Brenmoor::SystemMonitoring
