#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/cloud_connection.h"
#include "Core/shared-utils/src/config/config_snapshot.h"
#include "Platform/registry/registry.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

class CHEEngine;

struct CloudExporterOptions {
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // The backend, asked at every request so that a changed configuration
  // applies; null: CloudConnectionFromConfig.
  std::function<std::shared_ptr<const CloudConnection>()> connection;
  // The configuration, read afresh at every use; null: the process-wide one.
  std::function<ConfigSnapshot()> config;
  // Counters and process signatures; null: neither is reported nor sent.
  CHEEngine* engine = nullptr;
  // The signatures as a JSON array text of at most the given count; null:
  // the engine's.
  std::function<std::string(int)> signatures;
  // The history (identity, inventory); null: the process-wide facade.
  Database::DbOperationsHandler* database = nullptr;
  // Where the installed versions are recorded; empty: the machine's registry.
  std::optional<brenmoor::platform::Registry> registry;
  // The folder of the service's executables; empty: this executable's folder.
  std::filesystem::path executable_folder;
};

// Hourly per-state rollups of the engine's metrics, the process signatures
// and the machine summary, sent to the cloud backend; and the backend's
// connectivity probe.
//
// AddSample only queues the sample: the schedule and its requests run on the
// exporter's own thread (Start), so the engine's worker never waits for the
// network. Without Start, ProcessPendingSamples runs them on the caller's
// thread. Everything below AddSample belongs to that one thread.
class CloudExporter {
 public:
  using Options = CloudExporterOptions;

  // The samples of one state since the last flush; the lists always have
  // the same length.
  struct Series {
    std::vector<double> cpu;
    std::vector<double> gpu;
    std::vector<double> ram;
    std::vector<double> disk;
    std::vector<double> net;
    std::vector<double> cpuTemp;
    std::vector<double> gpuTemp;
  };

  using HardwareFallback = CHE::HardwareFallback;

  explicit CloudExporter(Options options = {});
  // Stops the thread; samples not yet sent are lost.
  ~CloudExporter();
  CloudExporter(const CloudExporter&) = delete;
  CloudExporter& operator=(const CloudExporter&) = delete;

  // ---- Any thread --------------------------------------------------------

  // Queues one sample of the seven figures for `state` ("Idle", "Working",
  // "Gaming", "Conferencing"); never blocks on the network.
  void AddSample(double cpu, double gpu, double ram, double disk, double net, double cpuTemp, double gpuTemp,
                 const std::string& state);
  void RequestOpportunisticExport();
  // Starts the exporter's thread; nothing when it runs.
  void Start();
  // Ends the thread promptly (a request in flight ends within its time-outs).
  void Stop();
  std::int32_t OpportunisticSentToday() const { return opportunisticSentToday.load(); }
  std::int64_t OpportunisticLastMs() const { return opportunisticLastMs.load(); }

  // ---- The exporter's thread (or the caller, without Start) -------------

  // Takes the queued samples one by one into the series, running the
  // schedule after each.
  void ProcessPendingSamples();
  void MaybeFlush();
  void ClearSeries();
  bool FlushOneState(const std::string& state, const Series& series, std::int64_t bucketTs);
  bool BuildMachineSummary();
  HardwareFallback QueryHardwareComponents();
  std::string BuildBucketKey();
  void CheckConnectivity();
  bool ProbeEndpoint(const std::string& url, std::int32_t timeoutMs);
  bool PostJson(const std::string& url, const std::string& body, std::string& answer);

  // The value at position floor((n-1)*q) of the sorted finite values; 0 when
  // there are none.
  static double Percentile(std::vector<double> values, double q);
  // Cut before "+" and "-", blanks trimmed.
  static std::string NormalizeVersion(const std::string& text);
  // The compact text of the last summary built (empty before the first).
  const std::string& SummaryJson() const { return summaryJson; }

 private:
  struct QueuedSample {
    double figures[7];
    std::string state;
  };

  ConfigSnapshot Config() const;
  brenmoor::platform::StopSignal CurrentStop();
  std::shared_ptr<const CloudConnection> Connection() const;
  void ThreadBody();
  // Flushes every state that holds samples at `bucketTs`: whether any rollup
  // was answered, and in `samples` the samples of the states tried.
  bool FlushAll(std::int64_t bucketTs, std::int32_t& samples);
  void SendSignatures(const std::string& bucketKey, const std::string& state);
  std::string ReadRegistryString(const std::string& path, const std::string& name) const;
  std::string FileVersion(const std::string& fileName) const;

  Options options_;
  std::shared_ptr<brenmoor::platform::Runtime> runtime_;

  // The schedule's state, owned by the thread that runs it.
  std::unordered_map<std::string, Series> seriesByState;
  std::int64_t bucketStart = 0;
  std::string summarySignature;
  std::string summaryJson;
  bool summaryBuilt = false;
  bool summaryPending = true;
  bool startupFlushed = false;
  std::string lastSignaturesHash;
  std::int64_t lastSignaturesSent = 0;  // steady ns; 0 = never
  std::atomic<bool> exportRequested{false};
  std::int64_t lastOpportunisticExport = 0;  // steady ns; 0 = never
  std::int64_t opportunisticDay = 0;
  std::atomic<std::int32_t> opportunisticSentToday{0};
  std::atomic<std::int64_t> opportunisticLastMs{0};
  std::int64_t lastProbe = 0;  // steady ns; 0 = never

  // Whether the backend answered the last request sent to it. Only a change
  // is logged (and, while it stays away, a reminder an hour), so a backend
  // that is never there (the default address, a machine offline for days)
  // gives two lines, not one a minute.
  enum class Reach { Unknown, Answered, Unreachable };
  void NoteReach(bool answered, const std::string& error);
  Reach reach_ = Reach::Unknown;
  std::int64_t failedReaches_ = 0;
  std::int64_t lastReachReminder_ = 0;  // steady ns

  // Samples handed over and not yet taken in, newest last; bounded so that a
  // backend that keeps the thread waiting cannot grow it without end.
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<QueuedSample> queue_;  // under queue_mutex_
  bool stopping_ = false;           // under queue_mutex_
  // Ends a request in flight when Stop is called; a new one per Start.
  brenmoor::platform::StopSignal stop_;  // under queue_mutex_

  std::mutex thread_mutex_;
  brenmoor::platform::RuntimeThread thread_;  // under thread_mutex_
};

}  // namespace Brenmoor::CHE
