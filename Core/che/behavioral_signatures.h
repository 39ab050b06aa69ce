#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

// Times are 100-ns ticks since 1970 UTC.
struct BehavioralSignature {
  std::string processName;
  std::string processPath;
  double avgCpuUsage = 0.0;
  double avgMemoryMb = 0.0;
  double avgIoMbps = 0.0;
  double avgNetworkMbps = 0.0;
  double cpuVariance = 0.0;
  double memoryVariance = 0.0;
  double ioVariance = 0.0;
  std::int32_t typicalDurationSeconds = 0;
  std::vector<std::int32_t> activeHours;
  std::vector<std::int32_t> activeWeekdays;
  bool networkSeen = false;
  bool diskIoSeen = false;
  double trustScore = 0.5;
  std::int32_t executionCount = 0;
  std::int32_t anomalyCount = 0;
  std::int64_t firstSeen = 0;
  std::int64_t lastSeen = 0;
};

// The recent samples of one process; the four queues always match in length.
struct ProcessSampleWindow {
  std::deque<double> cpu;
  std::deque<double> memory;
  std::deque<double> io;
  std::deque<double> network;
  std::int64_t runStart = 0;
  std::int64_t lastSample = 0;
  bool started = false;
};

struct BehavioralSignatureCollectorOptions {
  // Not owned; must outlive the collector. Null: memory only.
  Database::DbOperationsHandler* database = nullptr;
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // Short-lived processes with fresh names (build tools, installers) would
  // otherwise grow both maps without end; the least recently seen go first.
  std::size_t maxProcesses = 4096;
};

// Per-process behaviour learned from the figures the engine hands over:
// averages over the recent samples, runs, active hours and days. Loaded at
// construction, written back when the save manager asks. Any thread.
class BehavioralSignatureCollector {
 public:
  using Options = BehavioralSignatureCollectorOptions;

  explicit BehavioralSignatureCollector(Options options = {});
  ~BehavioralSignatureCollector() = default;

  BehavioralSignatureCollector(const BehavioralSignatureCollector&) = delete;
  BehavioralSignatureCollector& operator=(const BehavioralSignatureCollector&) = delete;

  // A sample with a non-finite figure is dropped whole.
  void RecordProcessBehavior(const std::string& processName, const std::string& processPath, double cpuPercent,
                             double memoryMb, double ioMbps, double networkMbps);
  std::vector<BehavioralSignature> GetSignatures() const;
  // How many signatures GetSignatures would copy.
  std::size_t SignatureCount() const;
  // The window of a name as it stands; empty when the name has none.
  ProcessSampleWindow GetWindow(const std::string& processName) const;
  void LoadFromDatabase();
  // Queues one write per signature; the row of a machine, name and path is
  // updated in place, never added twice.
  void SaveToDatabase();

 private:
  void UpdateStatistics(BehavioralSignature& signature, const ProcessSampleWindow& window, std::int64_t now) const;
  void DropLeastRecentlySeenLocked(const std::string& keep);
  std::int64_t NowTicks() const;

  Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, BehavioralSignature> signatures_;
  std::unordered_map<std::string, ProcessSampleWindow> windows_;
};

// Fixed trust scores of well-known system and browser processes and of
// known crypto miners.
class ProcessTrustTable {
 public:
  ProcessTrustTable();

  std::unordered_map<std::string, double> TrustedProcesses() const;
  std::unordered_map<std::string, double> SuspiciousProcesses() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, double> trustedProcesses_;
  std::unordered_map<std::string, double> suspiciousProcesses_;
};

}  // namespace Brenmoor::CHE
