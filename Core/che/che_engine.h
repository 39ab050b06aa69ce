#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/che/che_decision_records.h"
#include "Core/che/cooler_lag.h"
#include "Core/che/che_state_detector.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

namespace V3 {
class EvolvingNeuralNetwork;
}
class PatternMemory;
class StatisticalAnomalyDetector;
class TimeContextProvider;
class CorrelationDetector;
class LSTMNetwork;
class BehavioralSignatureCollector;
class ProcessTrustTable;
class BottleneckAnalyzer;
class FailurePredictor;
class DegradationScorer;
class ConfidenceCalculator;
class AlertPipeline;
class EnsembleVoter;
class AdaptiveThresholdManager;
class FeedbackLearning;
class AISaveManager;
class CheDecisionManager;
struct PipelineInput;
class CloudExporter;
struct CloudConnection;
struct AlarmRecord;
struct ThresholdStatistics;
struct FeedbackStatistics;
struct EarlyWarningRecord;
struct BottleneckAnalysis;
struct SystemHealthReport;
struct FailurePrediction;

struct CHEEngineOptions {
  // The engine's threads, waits and clocks.
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // Where the engine keeps its model files; empty: "che_ai" in the data folder.
  std::string modelFolder;
  // The database facade when Initialize is given none; null: the process-wide one.
  Database::DbOperationsHandler* database = nullptr;
  // Seed of every random draw of the engine; empty: the system's random device.
  std::optional<std::uint64_t> randomSeed;
};

// The on-device health engine: validates the telemetry it is fed, learns
// per-machine baselines through five learning phases, detects the system
// state and reports its status. One process-wide object, reached through
// GetInstance; tests build their own with a fake runtime.
class CHEEngine {
 public:
  using Options = CHEEngineOptions;

  // ---- Records --------------------------------------------------------

  // The metrics of one telemetry snapshot, sharing one steady-clock time
  // stamp in nanoseconds.
  struct TelemetryBatch {
    struct Item {
      std::string component_type;  // "CPU", "GPU", "Memory", "Disk", "Network", "Motherboard", "Process"
      std::string component_id;
      std::string metric_name;
      double value = 0.0;
    };
    std::vector<Item> items;
    std::int64_t timestamp = 0;
  };
  using TelemetryItem = TelemetryBatch::Item;

  // One queued metric sample.
  struct TelemetryData {
    std::string component_type;
    std::string component_id;
    std::string metric_name;
    double value = 0.0;
    std::int64_t timestamp = 0;  // the batch's steady-clock time, ns
    std::int32_t batch_id = 0;   // 1 for the first batch the process accepted
    bool is_last_in_batch = false;
  };

  struct AnomalyReport {
    std::string id;
    std::string component_type;  // for a disk, "Disk " followed by the drive
    std::string component_id;
    double score = 0.0;       // 0..1
    double confidence = 0.0;  // 0..1
    std::string severity;
    std::string description;
    std::string recommendation;
    std::vector<std::string> related_metrics;
    std::vector<std::string> evidence;
    std::string text;
    std::int64_t timestamp = 0;  // Unix seconds
    bool requires_action = false;
    bool acknowledged = false;
    // What is wrong with the component, e.g. "cpu_percent" or
    // "failure_probability": with the component it keys the decision and
    // the cool-down, so that one problem keeps one track and one alert row.
    // Empty: "anomaly_score".
    std::string metric_name;
  };

  struct PotentialAnomaly {
    std::string id;
    std::string detector;
    std::string component_type;
    std::string component_id;
    std::string description;
    double score = 0.0;
    double confidence = 0.0;
    double deviation = 0.0;
    double threshold = 0.0;
    std::int64_t timestamp = 0;  // Unix seconds
    std::string severity;
    bool validated = false;
    std::vector<std::string> details;
    // As AnomalyReport::metric_name; carried to the report it may become.
    std::string metric_name;
  };

  // Running statistics of one key (Welford's method).
  struct ComponentBaseline {
    double mean = 0.0;
    double std_dev = 0.0;
    double variance = 0.0;
    double min_value = std::numeric_limits<double>::max();
    double max_value = -std::numeric_limits<double>::max();
    double m2 = 0.0;
    std::int32_t count = 0;
    std::deque<double> recent_values;
  };

  struct RecentAlert {
    std::string id;
    std::int32_t level = 1;  // 1..4
    std::string title;
    std::string description;
    std::string recommendation;
    double confidence = 0.0;
    std::vector<std::string> evidence;
    std::vector<std::string> component_ids;
    bool high_confidence = false;
    bool acknowledged = false;
    std::int64_t timestamp = 0;  // Unix seconds
    std::string system_state;
    // Left empty by the engine.
    std::string explanation;
    std::string explanation_el;
    std::string advice;
    std::string advice_el;
    std::int64_t acknowledged_at = 0;
  };

  // A condition that keeps coming back (value type of deviation_tracker_).
  struct SustainedCondition {
    std::string condition;
    std::string component_id;
    double baseline = 0.0;  // stays 0
    std::int64_t first_seen = 0;  // steady clock, ns
    std::int64_t last_seen = 0;   // steady clock, ns
    std::int32_t count = 0;
    double peak_score = 0.0;
    bool active = false;
  };

  // One entry of anomaly_memory_.
  struct AnomalyMemoryEntry {
    std::string key;  // component type + "_" + metric name
    double value = 0.0;
    double mean = 0.0;
    double std_dev = 0.0;
    std::string context;    // state name
    std::int64_t time = 0;  // system clock, 100-ns ticks since 1970
    std::string component_type;
    std::string component_id;
  };

  // One row of che_anomaly_memory.
  struct AnomalyMemoryRecord {
    std::int64_t timestamp = 0;
    std::string componentType;
    std::string componentId;
    std::string anomalyType;
    std::int32_t severity = 0;
    double confidence = 0.0;
    std::string description;
    bool resolved = false;
  };

  struct BaselineSummary {
    double cpuMean = 0.0;
    double memoryMean = 0.0;
    double gpuMean = 0.0;
    double diskMean = 0.0;
    double networkMean = 0.0;
    double averageConfidence = 0.0;
    std::int32_t totalSamples = 0;
  };

  // One entry of seasonal_baselines_.
  struct SeasonalBaseline {
    double mean_temperature = 0.0;
    std::int32_t sample_count = 0;
  };

  struct Statistics {
    std::int32_t totalSamplesProcessed = 0;
    std::int32_t totalAnomaliesDetected = 0;
    std::int32_t totalPatternsLearned = 0;
    std::int32_t totalBehavioralSignatures = 0;
    double averageConfidence = 0.0;
    double neuralNetworkError = 0.0;
    double falsePositiveRate = 0.0;
    double detectionAccuracy = 0.0;
    double memoryUsageMB = 0.0;
    double processingTimeMs = 0.0;
    double lstmTrainingLoss = 0.0;
    double lstmReconstructionError = 0.0;
    std::int32_t lstmProcessedSamples = 0;
    std::int32_t lstmBatchesProcessed = 0;
    double lstmLearningRate = 0.001;
    double lstmGradientNorm = 0.0;
    double nnTrainingError = 0.0;
    double nnValidationAccuracy = 0.0;
    std::int32_t nnEpochsCompleted = 0;
    bool isTraining = false;
    std::int64_t lastTrainingTime = 0;
    std::int32_t trainingBatchSize = 32;
    std::int32_t samplesUntilNextTraining = 0;
  };

  struct LearningStatus {
    std::string phase;
    std::int32_t phaseNumber = 0;
    double learningProgress = 0.0;  // fraction of the phase, 0..1 and beyond in the last phase
    bool isActive = false;
    std::int64_t lastUpdateTime = 0;  // monotonic clock, whole seconds
    std::int32_t totalAnomaliesDetected = 0;
    double confidenceScore = 0.0;
    bool pipelineEnabled = false;
    bool neuralExpansionEnabled = false;
    double growthThreshold = 0.0;
    double pruneThreshold = 0.0;
    std::int32_t growthCooldownMs = 0;
    std::int32_t minNeuronAgeCycles = 0;
    std::int32_t warmupPredictions = 0;
    bool tuningEnabled = false;
  };

  struct LearningStage {
    std::int32_t number = 0;  // 1..5
    std::string name;
    std::string status;     // "Completed", "In Progress", "Pending"
    double progress = 0.0;  // percent
    std::int64_t startedAt = 0;
    std::int64_t completedAt = 0;
    std::int32_t samplesCollected = 0;
    std::int32_t samplesRequired = 0;
  };

  struct LearningStages {
    std::vector<LearningStage> stages;
    std::string currentPhase;
    double overallProgress = 0.0;  // percent
    std::int64_t estimatedCompletionTime = 0;
  };

  struct EnsembleVotes {
    double lstmScore = 0.0;
    double neuralScore = 0.0;
    double patternScore = 0.0;
    double statisticalScore = 0.0;
    double contextScore = 0.0;
    std::string lstmVote = "Learning";
    std::string neuralVote = "Learning";
    std::string patternVote = "Learning";
    std::string statisticalVote = "Learning";
    std::string contextVote = "Learning";
  };

  struct PipelineStage {
    std::string name;
    std::int32_t processed = 0;
    std::int32_t passed = 0;
    std::int32_t rejected = 0;
    double passRate = 0.0;  // percent
  };

  struct PipelineStageStats {
    std::vector<PipelineStage> stages;
    std::int32_t totalProcessed = 0;
    std::int32_t alertsGenerated = 0;
    double rejectionRate = 0.0;  // percent
    std::int64_t windowSeconds = 0;
  };

  // The learning phases, indexed by learning_phase_ (0..4).
  static constexpr std::array<const char*, 5> kPhaseNames = {
      "Initial Learning", "Pattern Discovery", "Behavior Profiling", "Deep Learning", "Continuous Refinement"};
  static constexpr std::array<std::int32_t, 5> kPhaseSampleTargets = {500, 2000, 5000, 10000, 20000};

  // ---- Life cycle ------------------------------------------------------

  explicit CHEEngine(Options options = {});
  // Stops the engine first (Stop), so no thread of it outlives it.
  ~CHEEngine();
  CHEEngine(const CHEEngine&) = delete;
  CHEEngine& operator=(const CHEEngine&) = delete;

  // The process-wide engine: the one SetInstance gave, else one with the
  // default options, created on first use.
  static CHEEngine& GetInstance();
  // Makes `engine` the process-wide one; false (and nothing changes) once
  // GetInstance has handed one out or another was set.
  static bool SetInstance(std::shared_ptr<CHEEngine> engine);

  // Hands the database to the components and restores the learned state.
  // True when every step ran. `context` is not used.
  bool Initialize(std::shared_ptr<void> context, Database::DbOperationsHandler* db);
  // The database given to Initialize could not be opened then and is open
  // now: restores the learned state from it and closes the rows an earlier
  // run left open, as Initialize would have done.
  void TakeUpDatabase();
  // Starts the worker and the priors threads; true when running.
  bool Start();
  // When a stop gives up waiting, so that the saves still fit in the
  // service's stop: for a training run to let go of its model (the save of
  // that model then fails and the rest is saved), and for the database
  // writer to run the saves handed to it (the service's stop drains what is
  // left after the session's end).
  struct StopBounds {
    brenmoor::platform::SteadyTime training_until;
    brenmoor::platform::SteadyTime drain_until;
  };
  // Stops and joins every engine thread and saves what the engine learned;
  // true when it did, false (and nothing done) when the engine was not
  // running. Without bounds a training run is waited for 10 s and the
  // writer as long as the save manager's limit.
  bool Stop(std::optional<StopBounds> bounds = std::nullopt);
  // Whether the last stop gave up on a training run that still runs: it
  // uses the engine, so the process must end without releasing it.
  bool LeftTrainingRunRunning() const { return training_run_left_.load(); }
  // What the last Stop could not save, each in words with its reason
  // ("models (neural_network.dat: No space left on device)"); empty when
  // everything it saved was written.
  std::vector<std::string> UnsavedAtLastStop() const;

  // ---- Intake ----------------------------------------------------------

  // Queues one sample per item for the worker; never waits for processing.
  // Ignored while the engine does not run.
  void ProcessTelemetryBatch(const TelemetryBatch& batch);
  // Analyses one process on the caller's thread; ignored while the engine
  // does not run.
  void ProcessProcessData(const std::string& name, const std::string& path, double cpu_percent, double memory,
                          double disk_io, double network_io, double gpu_percent);
  // Disk-failure analysis of one drive's SMART counters, on the caller's thread.
  void ProcessSMARTData(const std::string& drive, int reallocated_sectors, int pending_sectors,
                        int uncorrectable_errors, int crc_errors, int power_on_hours, int power_cycles,
                        int temperature);

  // ---- Status reports (safe from any thread) -----------------------------

  bool IsDecisionPipelineEnabled() const { return decision_pipeline_enabled_; }
  Statistics GetStatistics() const;
  LearningStatus GetLearningStatus() const;
  LearningStages GetLearningStages() const;
  EnsembleVotes GetEnsembleVotes() const;
  PipelineStageStats GetPipelineStageStats(int hours) const;
  double GetMLConfidence() const;
  double GetFeedbackReliability() const;
  // The state as the cloud names it: "Idle", "Gaming", "Conferencing", "Working".
  std::string GetCurrentStateName() const;
  // The statistics of the adaptive thresholds and of feedback learning;
  // nothing without the component.
  std::optional<ThresholdStatistics> GetThresholdStatistics() const;
  std::optional<FeedbackStatistics> GetFeedbackStatistics() const;
  // A copy of the latest system-wide metrics.
  StateMetrics GetCurrentMetrics() const;
  // Samples waiting for the worker.
  std::size_t QueuedSamples() const;

  // ---- Maintenance and helpers -------------------------------------------

  void ApplyCriticalFixes();
  // Whether an alert of the same title, system state and first component
  // came less than 300 s ago on the steady clock, 1800 s for a thermal
  // title; otherwise notes this one's time.
  bool IsAlertInCooldown(const RecentAlert& alert);
  bool IsSustainedAnomaly(const std::string& key, double value);
  bool IsSignificantDeviation(const TelemetryData& sample, const ComponentBaseline& baseline, double z,
                              int state) const;
  static bool IsRisingTrend(const std::deque<double>& values);
  static bool IsFallingTrend(const std::deque<double>& values);
  static double ComputeReconstructionError(const std::vector<double>& output, const std::vector<double>& target);
  static std::string NormalizeProcessName(std::string name);
  static std::string EscapeJsonString(const std::string& text);
  // Welford's update of `baseline` with `value`, keeping the newest
  // `keep_recent` values.
  static void UpdateBaseline(ComponentBaseline& baseline, double value, std::size_t keep_recent);
  // Whether a sample is plausible: finite, in its metric's range, with
  // short printable key texts.
  static bool ValidateTelemetryData(const TelemetryData& sample);

  // ---- Model files -------------------------------------------------------

  std::string GetCheAiFilePath(const std::string& fileName) const;
  // "che_ai" in the platform's data folder (or the folder the options name).
  std::filesystem::path CheAiFolder() const;
  // Removes the temporary copies that saves killed half-way left in it.
  void RemoveStaleTemporaryModelFiles();
  std::filesystem::path GetLegacyDataDatabaseFolder() const;
  std::filesystem::path GetLegacyExeDatabaseFolder() const;

  // ---- Learned state (database) ------------------------------------------

  void LoadLearningDataFromDatabase();
  void LoadLearningProgressFromDatabase();
  void SaveLearningProgressToDatabase();
  void SaveBaselineToDatabase(const std::string& name, const ComponentBaseline& baseline, const std::string& context);
  void SaveStateHistoryToDatabase();
  static std::string SanitizeIdentifier(const std::string& text, std::size_t max_length);
  static std::string MakeSeasonalKey(const std::string& component, std::int32_t hour, std::int32_t load_band);

  // ---- Cloud priors and counters -----------------------------------------

  void UpdateKnownProcesses(std::int32_t ttl_seconds, const std::map<SystemState, std::set<std::string>>& processes);
  void RecordAdviceResult(bool success, int latency_ms, bool cache_hit);
  void RecordRollupFlush(int states, int samples);
  void RecordConnectivityResult(bool ok);
  void RecordCloudRequestResult(bool ok);

  // ---- Alarms, alert texts, detectors, baseline queries -------------------

  std::vector<AlarmRecord> GetActiveAlarms() const;
  std::vector<EarlyWarningRecord> GetEarlyWarnings() const;
  std::string FindCauseProcess();
  std::string GetCauseProcess();
  RecentAlert BuildRecentAlert(const AnomalyReport& report);
  std::string DescribeAnomaly(const TelemetryData& sample, const ComponentBaseline& baseline, SystemState state);
  // Upper-case state names ("IDLE", "WORKING", ...).
  static std::string GetSystemStateName(SystemState state);
  double GetPhaseAnomalyThreshold(const std::string& component_type, int phase) const;
  std::string GenerateAnomalyId();
  std::vector<double> ExtractNeuralFeatures(const TelemetryData& sample) const;
  ComponentBaseline GetContextualBaseline(const std::string& component_type, const std::string& metric_name,
                                          const std::string& state_name);
  std::vector<double> GetRecentValues(const std::string& key, std::size_t n);
  BaselineSummary GetBaselineSummary();
  std::vector<AnomalyMemoryRecord> GetAnomalyMemoryRecords(int max_count);
  int TrackSustainedCondition(const std::string& condition, const std::string& component_id, double score);

 private:
  friend class CHEEngineTestPeer;
  // The save operations read the models and the pattern memory.
  friend class AISaveManager;

  // Worker side.
  void WorkerThreadFunc();
  // Ends the LSTM's training run for the stop, waiting at most 10 s for it.
  void StopLstmTraining(std::optional<brenmoor::platform::SteadyTime> until);
  std::atomic<bool> training_run_left_{false};
  // One sample taken from the queue, outside the queue's lock.
  void HandleSample(TelemetryData sample);
  void ProcessDataBatch(const TelemetryData& sample);
  void UpdateLearningPhase();
  void LogDashboard();
  void InitialPriorsFetch();
  void PriorsRefreshLoop();
  // Initialisation steps that read the database; a failure logs a warning
  // and leaves the fresh values.
  void LoadCloudStatistics();
  void LoadSeasonalBaselines();
  // One draw of the engine's seeded generator (thread-safe).
  std::uint64_t DrawRandom() const;
  // A fresh network as the constructor makes it, seeded from the engine's
  // generator.
  std::shared_ptr<V3::EvolvingNeuralNetwork> MakeNeuralNetwork();
  // The LSTM figures of GetStatistics over `n` counted samples; advances the
  // statistic memory.
  void FillLstmStatistics(Statistics& s, std::int64_t n) const;

  // Process-wide memory of GetStatistics between calls, under
  // statistics_memory_mutex_.
  struct StatisticsMemory {
    double processing_time_ms = 10.0;
    double previous_loss = -1.0;
    std::int32_t previous_batches = 0;
    double loss_at_previous_call = 0.0;
    std::int32_t stagnation = 0;
    std::int32_t last_countdown_logged = -1;
  };

  // Cloud call counters (reported by the cloud-statistics view).
  struct CloudCounters {
    std::atomic<std::int32_t> advice_success{0};
    std::atomic<std::int32_t> advice_failure{0};
    std::atomic<std::int32_t> advice_cache_hits{0};
    std::atomic<std::int64_t> advice_total_ms{0};
    std::atomic<std::int64_t> last_success_ms{0};
    std::atomic<std::int64_t> last_failure_ms{0};
    std::atomic<std::int64_t> conn_last_ok_ms{0};
    std::atomic<std::int64_t> conn_last_err_ms{0};
    std::atomic<std::int32_t> rollup_flushes{0};
    std::atomic<std::int64_t> rollup_states_total{0};
    std::atomic<std::int64_t> rollup_samples_total{0};
  };

  Options options_;
  std::shared_ptr<brenmoor::platform::Runtime> runtime_;

  // Owned components. The neural network is swapped whole by
  // ApplyCriticalFixes while reports and saves read it, hence the atomic
  // shared pointer.
  std::atomic<std::shared_ptr<V3::EvolvingNeuralNetwork>> neural_network_;
  std::unique_ptr<PatternMemory> pattern_memory_;
  std::unique_ptr<StatisticalAnomalyDetector> statistical_detector_;
  std::unique_ptr<SystemStateDetector> state_detector_;
  std::unique_ptr<TimeContextProvider> time_context_;
  std::unique_ptr<CorrelationDetector> correlation_detector_;
  std::unique_ptr<LSTMNetwork> lstm_network_;
  std::unique_ptr<BehavioralSignatureCollector> signature_collector_;
  std::unique_ptr<ProcessTrustTable> trust_table_;
  std::unique_ptr<BottleneckAnalyzer> bottleneck_analyzer_;
  std::unique_ptr<FailurePredictor> failure_predictor_;
  std::unique_ptr<DegradationScorer> degradation_scorer_;
  std::unique_ptr<ConfidenceCalculator> confidence_calculator_;
  std::unique_ptr<AlertPipeline> alert_pipeline_;
  std::unique_ptr<EnsembleVoter> ensemble_voter_;
  std::unique_ptr<AdaptiveThresholdManager> threshold_manager_;
  std::unique_ptr<FeedbackLearning> feedback_learning_;
  std::unique_ptr<AISaveManager> save_manager_;
  std::unique_ptr<CheDecisionManager> decision_manager_;

  // Settings: fixed at construction; the configuration file does not reach them.
  const bool decision_pipeline_enabled_ = true;
  const bool neural_expansion_enabled_ = true;
  const double growth_threshold_ = 0.22;
  const double prune_threshold_ = 0.01;
  const std::int32_t growth_cooldown_ms_ = 5000;
  const std::int32_t min_neuron_age_cycles_ = 500;
  const std::int32_t warmup_predictions_ = 500;
  const bool tuning_enabled_ = false;

  // The worker writes it, reports read a copy.
  mutable std::mutex metrics_mutex_;
  StateMetrics current_metrics_;  // under metrics_mutex_
  // The processes (name, process id) whose names current_metrics_ lists.
  std::set<std::pair<std::string, double>> listed_processes_;  // under metrics_mutex_
  // What the latest poll listed, for BuildJobsCarryTheLoad: the CPU's load,
  // how many logical processors it has figures of, and each listed
  // program's share.
  struct PolledList {
    double cpu = 0.0;
    int processors = 0;
    std::vector<std::pair<std::string, double>> programs;
    // Since the batch before, on the runtime's clock; zero for the first.
    std::chrono::nanoseconds interval{0};
  };
  PolledList polled_list_;      // under metrics_mutex_; the latest whole batch's
  PolledList assembling_list_;  // worker only; the batch under way
  std::optional<brenmoor::platform::SteadyTime> last_list_end_;  // worker only

  std::atomic<bool> running_{false};

  std::atomic<std::int32_t> learning_phase_{0};
  std::atomic<std::int64_t> total_samples_{0};
  std::atomic<std::int64_t> phase_samples_{0};
  std::atomic<std::int64_t> anomalies_detected_{0};
  std::atomic<std::int64_t> last_lstm_training_sample_{0};
  std::atomic<std::int32_t> patterns_learned_{0};
  std::atomic<std::int32_t> behavioral_signatures_{0};

  brenmoor::platform::RuntimeThread worker_thread_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<TelemetryData> sample_queue_;  // under queue_mutex_

  std::mutex reports_mutex_;
  std::deque<AnomalyReport> recent_reports_;  // under reports_mutex_, newest 100

  // The end of the start-up warm-up, on the steady clock.
  brenmoor::platform::SteadyTime proposal_grace_until_{};

  std::mutex alerts_mutex_;
  std::deque<RecentAlert> recent_alerts_;  // under alerts_mutex_
  // Problem key -> steady time of its last alert.
  std::map<std::string, brenmoor::platform::SteadyTime> alert_cooldowns_;  // under alerts_mutex_

  std::mutex potential_mutex_;
  std::deque<PotentialAnomaly> recent_potential_;  // under potential_mutex_, newest 500
  // Early-warning kind -> steady time of its last warning: the component
  // type + "_thermal" (all CPUs share one), "memory_usage", and "network_"
  // + the metric.
  std::map<std::string, brenmoor::platform::SteadyTime> warning_cooldowns_;  // under potential_mutex_

  std::mutex deviation_mutex_;
  std::map<std::string, SustainedCondition> deviation_tracker_;  // under deviation_mutex_

  std::atomic<std::int32_t> feedback_correct_{0};
  std::atomic<std::int32_t> feedback_incorrect_{0};

  Database::DbOperationsHandler* db_handler_ = nullptr;

  mutable std::mutex baselines_mutex_;
  std::map<std::string, ComponentBaseline> baselines_;          // under baselines_mutex_
  std::map<std::string, ComponentBaseline> learned_baselines_;  // under baselines_mutex_

  std::mutex sustained_mutex_;
  std::map<std::string, std::deque<std::pair<double, brenmoor::platform::SteadyTime>>>
      sustained_history_;  // under sustained_mutex_

  struct ProcessSample {
    std::string name;
    std::string path;
    double cpu_percent = 0.0;
    double memory = 0.0;
    double disk_io = 0.0;
    double network_io = 0.0;
    double gpu_percent = 0.0;
    brenmoor::platform::SteadyTime time;
  };
  std::mutex process_samples_mutex_;
  std::deque<ProcessSample> process_samples_;  // under process_samples_mutex_, newest 100

  mutable std::mutex anomaly_memory_mutex_;
  std::deque<AnomalyMemoryEntry> anomaly_memory_;  // under anomaly_memory_mutex_, newest 1000

  mutable std::mutex seasonal_mutex_;
  std::map<std::string, SeasonalBaseline> seasonal_baselines_;  // under seasonal_mutex_
  // Per component ("CPU", "GPU"): the load its temperature answers.
  std::map<std::string, CoolerLag> seasonal_lags_;  // under seasonal_mutex_

  // The latest readings, each with whether one was seen.
  mutable std::mutex readings_mutex_;
  double last_cpu_usage_ = 0.0;  // under readings_mutex_ (all eight)
  bool has_last_cpu_usage_ = false;
  double last_cpu_temperature_ = 0.0;
  bool has_last_cpu_temperature_ = false;
  double last_gpu_usage_ = 0.0;
  bool has_last_gpu_usage_ = false;
  double last_gpu_temperature_ = 0.0;
  bool has_last_gpu_temperature_ = false;

  // Known-process lists and cloud-prior thresholds. Never held while the
  // priors are fetched.
  mutable std::mutex known_processes_mutex_;
  std::map<SystemState, std::set<std::string>> known_processes_;  // under known_processes_mutex_
  std::int64_t known_processes_expiry_ = 0;  // under known_processes_mutex_; 100-ns ticks, 0 = none

  // The priors threads: the initial fetch and the refresh loop. Both wait
  // on priors_stop_, which Stop requests before it joins them;
  // priors_refresh_mutex_ guards priors_running_ and the stop signal.
  brenmoor::platform::RuntimeThread priors_thread_;
  brenmoor::platform::RuntimeThread initial_priors_thread_;
  std::mutex priors_refresh_mutex_;
  bool priors_running_ = false;                 // under priors_refresh_mutex_
  brenmoor::platform::StopSignal priors_stop_;  // under priors_refresh_mutex_; a new one per Start

  mutable std::mutex statistics_memory_mutex_;
  mutable StatisticsMemory statistics_memory_;  // under statistics_memory_mutex_

  CloudCounters cloud_counters_;

  mutable std::mutex random_mutex_;
  mutable std::mt19937_64 random_;  // under random_mutex_

  // Intake bookkeeping of ProcessTelemetryBatch; batch numbers go on across
  // Stop and Start.
  std::mutex intake_mutex_;
  std::int32_t batch_log_count_ = 0;                                // under intake_mutex_
  std::int32_t batch_number_ = 0;                                   // under intake_mutex_
  std::optional<brenmoor::platform::SteadyTime> previous_batch_;  // under intake_mutex_

  // ---- Declarations added by the persistence, detector and alarm files ---
  // (kept in one block, in the order they were added)

 public:
  // The daily retention of the engine's tables while the engine runs: Start
  // starts it and Stop ends it (a machine in daily use never passes the
  // start-up test of a day-old history, so the timer keeps the tables short).
  void StartRetentionTimer();
  void StopRetentionTimer();

 private:
  // Queues the retention statements on the database writer.
  void QueueRetentionJob();
  // Destroyed first (last member), so its thread ends before anything it
  // uses goes away.
  std::shared_ptr<class RetentionTimer> retention_timer_;
  // Ties the queued progress saves, which read the counters when the writer
  // runs them, to the engine's life: the engine holds the token, the jobs
  // the state; dropping the token (before the counters go) marks the state
  // gone, so a save the writer reaches later writes nothing.
  std::shared_ptr<struct SaveLifeline> save_lifeline_;
  mutable std::mutex unsaved_at_stop_mutex_;
  std::vector<std::string> unsaved_at_stop_;  // under unsaved_at_stop_mutex_
  std::shared_ptr<void> save_lifeline_token_;

  // Loads a model file from the che_ai folder, else from the legacy database
  // folders (then copied into che_ai); true when one loaded.
  bool LoadModelFile(const std::string& file_name, const std::string& what,
                     const std::function<bool(const std::string&)>& load);
  // Turns auto-save on once the start-up has settled; Stop ends the wait.
  brenmoor::platform::RuntimeThread auto_save_delay_thread_;
  brenmoor::platform::StopSignal auto_save_delay_stop_;

  // ---- Per-sample detection stages ----
 public:
  // One entry of the signal list that the detection layers of a sample
  // gather: the sample itself and every model that raised an alarm on it.
  struct MetricSignal {
    std::string source;  // component type of the sample, or the model name
    std::string metric;  // metric name, or "anomaly_score" for a model
    double value = 0.0;
    double reference = 0.0;
    double significance = 0.0;
    std::int64_t time = 0;  // steady clock, ns
  };

  // The working values of one sample, rebuilt for every item and handed from
  // stage to stage of the per-sample pipeline.
  struct SampleContext {
    const TelemetryData* item = nullptr;
    std::string component_key;
    std::string metric_key;
    std::string full_key;
    SystemState context_state = SystemState::IDLE;
    std::string context_name = "IDLE";
    double lstm_score = 0.0;     // 0..100
    double network_score = 0.0;
    ComponentBaseline baseline;
    double deviation = 0.0;
    bool anomaly_found = false;
    std::vector<MetricSignal> signals;
  };

  // The checks run once per counted batch.
  void ProcessPerSampleChecks();

 private:
  // The detection layers, in the order the pipeline runs them.
  void RunLstmAnomalyReport(SampleContext& sample);
  void RunEarlyWarningDetectors(SampleContext& sample);
  void ConfirmCorrelatedAnomaly(SampleContext& sample);

  // ---- Alert emission ----
 public:
  // The engine's one door to the decision manager; the answer tells whether
  // and how the proposal was emitted.
  Decision SubmitProposal(const ProposedEvent& event);
  // SubmitProposal's body; a proposal that may not open a track only
  // renews one that is open (a report inside its cool-down).
  Decision Propose(const ProposedEvent& event, bool may_open);
  void EmitAlert(const AnomalyReport& report);
  void StorePotentialAnomaly(const PotentialAnomaly& anomaly);
  void RecordAnomalyMemory(const std::string& key, double value, const ComponentBaseline& baseline,
                           const std::string& context);
  void ProcessUserFeedback(const std::string& anomaly_id, bool incorrect);
  // Whether `id` names an early warning or alarm of the decision manager, or
  // an alert the engine stored: the anomalies a user can give feedback on.
  bool KnowsAnomaly(const std::string& id) const;

  // ---- Health analyses ----
 public:
  // The limiting resource of `metrics`, its context-adjusted severity, its
  // causes and advice; a finding is proposed to the decision manager.
  BottleneckAnalysis AnalyzeBottlenecksIntelligent(const StateMetrics& metrics);
  // Per-component and overall health with the recommendation lines; runs the
  // bottleneck analysis and the four failure-risk assessments too.
  SystemHealthReport GenerateIntelligentHealthReport(const StateMetrics& metrics);
  // The failure risk of "CPU", "Memory" or "GPU" (any other name: none);
  // a risk of 0.35 or more is proposed to the decision manager.
  FailurePrediction PredictFailureIntelligent(const StateMetrics& metrics, const std::string& component);

  // The analysis reports as JSON texts for the web API, each on a fresh
  // analysis of the latest metrics.
  std::string GetBottlenecksJson();
  std::string GetDegradationJson();
  std::string GetPredictionsJson();
  std::string GetCloudStatsJson();
  // "subject: action (confidence: N%)" lines of the feedback learner.
  std::vector<std::string> GetRecommendations();
  // The busiest `maxCount` behaviour signatures as a JSON array; empty text
  // when there are none.
  std::string GetProcessSignaturesJson(std::size_t maxCount);

  // The periodic analyses of the worker: each grades one analysis and hands
  // a moderate finding to StorePotentialAnomaly, a strong one to EmitAlert.
  void RunBottleneckAnalysis(const StateMetrics& metrics);
  void RunFailurePrediction(const StateMetrics& metrics);
  void RunDegradationAnalysis(const StateMetrics& metrics);

 private:
  // Who asks for a bottleneck analysis: the health report, which reads the
  // result only (the periodic run has just proposed it), the engine's own
  // periodic run, which hands its readings to the bottleneck windows, or
  // another caller (a web request), whose finding is proposed but is no
  // sample of any window.
  enum class BottleneckAsker { kReportOnly, kEngine, kCaller };
  BottleneckAnalysis AnalyzeBottlenecks(const StateMetrics& metrics, BottleneckAsker asker);
  // Whether the machine in `state`, which eases the load found (bottleneck
  // `type`), explains it: the program busiest at it is one of the state's
  // own (a compiler in a build), or none is known, or, for a build's CPU,
  // the build's short-lived jobs carry it (BuildJobsCarryTheLoad). A
  // compressor or a runaway program keeps every core busy as a build does,
  // and a machine is as much "compiling" by its figures alone, or by another
  // account's compilers in the list.
  bool StateExplainsTheLoad(SystemState state, std::int32_t type);
  // Whether the CPU's load of the latest poll is a build's though no
  // compiler is the busiest program: the cause is picked by a score that
  // adds memory to processor time, and a build's work is shared among jobs
  // that live seconds, so a browser or an editor can outscore every job. A
  // program of the build is listed and no other listed program carries a
  // logical processor's share or more (the most one compile job takes: a
  // program busier than that is busier than any of the build's jobs, and
  // is the cause), and either the build's listed programs carry more than
  // half the load, or, at a poll of 5 s or slower, the programs listed
  // together carry under half: such a list shows the jobs running at the
  // poll with only the seconds they lived (or, new since the last scan,
  // with nothing), while their work is in the CPU's figure for the whole
  // interval. A poll as fast as the default lists every job with its
  // share, so there a load that no list shows is never the build's.
  bool BuildJobsCarryTheLoad();
  // Adds a batch's item to the list under way; its last item makes the
  // list the latest poll's.
  void NotePolledList(const TelemetryData& item);
  // The decision side of one bottleneck analysis: its proposal (null when it
  // found no bottleneck) and, for the engine's own analyses, the readings
  // taken since the previous one, samples of every bottleneck window; past
  // the warm-up, as SubmitProposal.
  void SubmitBottleneckAnalysis(const ProposedEvent* proposal, bool explained, bool own);
  // Whether the machine in `state` eases a load of bottleneck `type` at
  // `severity` (percent, as found): a build's processors or drive, a game's
  // processors or graphics, a stream's network.
  static bool StateEasesTheLoad(SystemState state, std::int32_t type, double severity);

 public:
  // One reading of the machine for the bottleneck windows, taken once per
  // batch by the worker: the bottleneck of the current metrics, when it is
  // at its limit and the machine's state does not explain it, covering the
  // poll's interval before it. The engine's next analysis hands the
  // readings to the decisions, so a bottleneck's persistence is measured in
  // time, at every pace, on the engine's own readings only.
  void NoteBottleneckReading();

 private:
  std::mutex bottleneck_readings_mutex_;
  std::vector<BottleneckReading> bottleneck_readings_;  // under bottleneck_readings_mutex_
  // When the newest reading was taken and the gap before it: how far back
  // the next one's figures reach. Under bottleneck_readings_mutex_.
  std::optional<brenmoor::platform::SteadyTime> last_reading_at_;
  std::optional<std::chrono::nanoseconds> last_reading_gap_;
  // The newest reading's bottleneck key and the CPU's figures of the two
  // newest readings, newest first: where a run begins. Under
  // bottleneck_readings_mutex_.
  std::string last_reading_key_;
  std::array<std::optional<double>, 2> last_readings_cpu_;
  // `propose` false: the result only, no proposal (the health report reads
  // it after the periodic run has proposed it).
  FailurePrediction PredictFailure(const StateMetrics& metrics, const std::string& component, bool propose);
  // Where the analyses meet components that other files own. Each answers
  // nothing while its component is absent, and the analysis skips its step.
  // The confidence calculator's score (0..100) for these model signals.
  std::optional<double> AnalysisConfidenceScore(double lstm_confidence, double neural_confidence,
                                                double pattern_confidence);
  // The alert pipeline's second opinion on a component's failure risk.
  struct PipelineOpinion {
    bool alert_generated = false;
    bool monitor = false;
  };
  std::optional<PipelineOpinion> AskPipelineAboutFailureRisk(const std::string& component, double probability,
                                                             SystemState state);
  // The feedback learner's counts of false and true positives.
  std::optional<std::pair<std::int64_t, std::int64_t>> FeedbackPositiveCounts();
  // Unix seconds and 100-ns ticks of the engine's clock.
  std::int64_t AnalysisUnixSeconds() const;
  std::int64_t AnalysisTicks() const;

  // ---- Decisions ----
 public:
  // The cloud's advice for the rows of raised alerts; null: none, the local
  // texts are stored.
  void SetCloudAdviceSource(std::shared_ptr<class CloudAdviceSource> advice);
  // Ends the decisions whose proposals stopped for their time to live. The
  // timer that Start starts calls it every 5 s; a replay that moves a fake
  // clock may call it after each step.
  void ExpireStaleDecisions();

 private:
  // The decision manager, the confidence calculator and the ensemble voter,
  // made with the engine and handed the database by Initialize.
  void CreateDecisionComponents();
  void HandDatabaseToDecisionComponents();
  // The timer that ends decisions whose proposals stopped: Start starts it,
  // Stop ends it.
  void StartDecisionExpiry();
  void StopDecisionExpiry();

  // ---- Alerting ----
 public:
  // Whether a report is worth an alert: confident, multi-signal, not
  // expected in the current state and not a known system task.
  bool ShouldGenerateAlert(const AnomalyReport& report) const;

 private:
  // What StorePotentialAnomaly hands the alert pipeline for an early warning.
  PipelineInput BuildPipelineInput(const PotentialAnomaly& anomaly);
  // Where SubmitProposal hands a proposal once it is past the warm-up: the
  // decision manager's OnProposedEvent, or, when the second argument is
  // false, its RefreshOpenTrack (tests put a stand-in here). Empty: the
  // proposal gets the empty decision.
  std::function<Decision(const ProposedEvent&, bool may_open)> decision_handler_;
  mutable std::atomic<std::int64_t> alert_check_count_{0};
  std::atomic<std::int32_t> alarms_emitted_{0};
  std::atomic<std::int32_t> alerts_suppressed_{0};
  // Emitted alarms by alert level 4, 3, 2, 1.
  std::array<std::atomic<std::int32_t>, 4> alarms_by_level_{};

  // ---- Per-sample pipeline ----
 public:
  // Sees every proposal that reaches SubmitProposal, just before it goes on
  // (the replay tool prints them). Set it before Start.
  void SetProposalObserver(std::function<void(const ProposedEvent&)> observer);
  // Sees every tier change of the decision manager (raised, escalated,
  // resolved); the replay tool prints them.
  void SetDecisionObserver(std::function<void(const DecisionChange&)> observer);
  // Sees every state detection with what the detector saw and decided;
  // `pattern_step` tells the pattern step's detection on the assembled
  // metrics from an item's own one. The replay tool traces the detector
  // with it. Set it before Start.
  void SetStateTraceObserver(std::function<void(bool pattern_step, const StateDetectionTrace&)> observer);
  // Items the pipeline has finished with, refused ones included; a feeder
  // that knows how many it queued can tell when the worker is done with
  // them (the sample counter moves as the last item of a batch starts).
  std::int64_t ProcessedItems() const { return processed_items_.load(); }
  // True while the LSTM trains a model that has not yet taken over scoring.
  // A feeder that replays a recording waits for it after each batch, so that
  // a replay scores every sample with the same model however fast it runs.
  bool IsLstmTrainingRunPending() const;

 private:
  // The state one cadence keeps so that it runs once per counter value: the
  // counter stays on a multiple for the whole of the following batch, and a
  // test that is simply "a multiple of N" would repeat the step per item.
  struct Cadence {
    std::int64_t every = 1;
    std::int64_t last_run = -1;
    bool Due(std::int64_t total) const { return total % every == 0 && total != last_run; }
    void Ran(std::int64_t total) { last_run = total; }
  };
  // A cadence of the steps that decide (the analyses, the state detection),
  // which must keep their pace in time as well: every `every`-th batch, and
  // once it has run, also whenever `at_most` of the runtime's clock has
  // passed since, so that at a slow poll it runs at every batch instead of
  // every 20 minutes. At the default poll of a second the batches come
  // first and it is the plain cadence. A run that time called for moves the
  // count on: the next multiple that comes fewer than `every` batches
  // later is skipped. Time calls for a run only at the last item of a batch
  // (`counted_at`, the time it was counted), when the batch's figures are
  // all in: at the first item of the next they are the last poll's.
  struct TimedCadence {
    std::int64_t every = 1;
    std::chrono::nanoseconds at_most{};
    std::int64_t last_run = -1;
    std::optional<brenmoor::platform::SteadyTime> last_time;
    bool Due(std::int64_t total, std::optional<brenmoor::platform::SteadyTime> counted_at) const {
      if (total == last_run) return false;
      const bool soon = last_run >= 0 && total > last_run && total - last_run < every;
      return (total % every == 0 && !soon) || (counted_at && last_time && *counted_at - *last_time >= at_most);
    }
    void Ran(std::int64_t total, brenmoor::platform::SteadyTime now) {
      last_run = total;
      last_time = now;
    }
  };

  void UpdateRunningStatistics(const std::string& component_key, const std::string& metric_name, double value);
  void AgeRunningStatistics(const std::string& full_key);
  void UpdateContextualBaseline(const std::string& full_key, double value, const std::string& context_name);
  static double CalculateDeviation(const ComponentBaseline& baseline, double value);
  void UpdateSeasonalBaselines();
  // Files one temperature reading of `component` under the band of the load
  // it answers, when that load has settled, and proposes when it is clearly
  // hotter than that band's usual temperature.
  void UpdateSeasonalBaseline(const char* component, double temperature, std::int32_t hour, std::int64_t now_ticks);
  // The figures of the batch just assembled, for the next seasonal step.
  void NoteSeasonalFigures();
  void AssembleStateMetrics(const TelemetryData& item);
  // The figures of the batch a pattern step is due at and the state
  // detected on them, before that batch's reading and analyses; the step
  // learns from them after.
  struct PatternStepFigures {
    StateMetrics snapshot;
    SystemState state = SystemState::IDLE;
  };
  PatternStepFigures DetectPatternState(std::int64_t total);
  void RunPatternStep(std::int64_t total, const PatternStepFigures& figures);
  SystemState DetectContextState(const TelemetryData& item);
  void ComputeModelScores(SampleContext& sample, std::int64_t total);
  void RunContinuousLearning(SampleContext& sample, std::int64_t total);
  void LogPipelineProgress(std::int64_t total);
  // The bottleneck, failure and degradation analyses on the current metrics
  // (their bodies belong to the analyses).
  void RunPeriodicAnalyses();
  // The cloud exporter's rollup sample and its early-export request; empty
  // until the exporter is part of the build.
  void AddExporterSample(const StateMetrics& metrics);
  void RequestOpportunisticExport();

  // Worker thread only.
  // The default poll's ten and twenty seconds.
  TimedCadence pattern_cadence_{10, std::chrono::seconds(10), -1, std::nullopt};
  TimedCadence analyses_cadence_{20, std::chrono::seconds(20), -1, std::nullopt};
  Cadence signature_cadence_{50};
  Cadence lstm_sample_cadence_{50};
  Cadence network_training_cadence_{100};
  Cadence progress_cadence_{200};
  Cadence dashboard_cadence_{100};
  // The CPU's and GPU's load and temperature after the latest batch, noted
  // once it is assembled and taken by the seasonal step of the next one.
  struct SeasonalFigures {
    double cpu_load = 0.0;
    double cpu_temperature = 0.0;
    double gpu_load = 0.0;
    double gpu_temperature = 0.0;
    brenmoor::platform::SteadyTime time{};
    bool fresh = false;  // noted and not yet taken
  };
  SeasonalFigures seasonal_figures_;
  // When the seasonal step last counted a reading.
  std::optional<brenmoor::platform::SteadyTime> seasonal_last_reading_;
  std::int64_t rejected_samples_ = 0;
  std::int32_t network_training_steps_ = 0;
  // The features of the items of the batch that is bringing the counter to
  // the network's next training count, with whether each was found anomalous.
  struct NetworkTrainingItem {
    std::vector<double> features;
    bool anomalous = false;
  };
  std::vector<NetworkTrainingItem> network_training_items_;
  // The item of the current batch (its last excluded) that deviates most
  // from its baseline, and its working values; the LSTM report names it.
  TelemetryData lstm_subject_item_;
  std::optional<SampleContext> lstm_subject_;
  double nn_last_training_error_ = -1.0;

  std::atomic<std::int32_t> real_signature_count_{0};
  std::atomic<std::int64_t> processed_items_{0};

  std::mutex proposal_observer_mutex_;
  std::function<void(const ProposedEvent&)> proposal_observer_;  // under proposal_observer_mutex_
  std::function<void(bool, const StateDetectionTrace&)> state_trace_observer_;  // under proposal_observer_mutex_
  std::atomic<bool> state_trace_wanted_{false};
  // The detector's DetectState, traced when an observer wants it.
  SystemState DetectStateTraced(const StateMetrics& metrics, bool pattern_step);

  // ---- Detection layers and the process and SMART intakes ----
 public:
  // What one check found: an early potential anomaly, an alert, or neither.
  struct DetectionFinding {
    std::optional<PotentialAnomaly> potential;
    std::optional<AnomalyReport> alert;
  };

 private:
  // The checks themselves, each returning what it found with id and time
  // stamp filled in; the entry points above hand it on. Cool-downs are
  // taken when a warning is built, before it is handed on.
  std::optional<PotentialAnomaly> LstmAnomalyReportFor(const SampleContext& sample);
  std::optional<PotentialAnomaly> EarlyWarningFor(const SampleContext& sample);
  DetectionFinding AnalyseProcessData(const std::string& name, const std::string& path, double cpu_percent,
                                      double memory, double disk_io, double network_io, double gpu_percent);
  DetectionFinding AnalyseSMARTData(const std::string& drive, int reallocated_sectors, int pending_sectors,
                                    int uncorrectable_errors, int crc_errors, int power_on_hours, int power_cycles,
                                    int temperature);
  void DeliverFinding(DetectionFinding finding);
  // A confirmed score: marks the sample as an anomaly and counts it when it
  // passes the threshold of the learning phase.
  void WeighConfirmedScore(SampleContext& sample, double score, bool fallback);
  // Asks the cloud exporter for an export soon after a disk finding.
  void RequestEarlyExport();

  // The LSTM training cadence, on the worker thread only: whether this
  // engine has made its first training decision (which ignores the
  // interval) and the sample count of the last start it made.
  bool lstm_first_decision_made_ = false;
  std::int64_t lstm_started_at_sample_ = 0;

  // ---- Cloud client ----
 public:
  // The backend the engine's cloud calls go to; null (the default): the one
  // the configuration names, read at each call.
  void SetCloudConnection(std::shared_ptr<const CloudConnection> connection);
  std::shared_ptr<const CloudConnection> GetCloudConnection() const;
  // The exporter's sample of the per-sample pipeline: queued for the
  // exporter's own thread (started on first use), never waits for the network.
  void ExportCloudSample(double cpu, double gpu, double ram, double disk, double net, double cpu_temp,
                         double gpu_temp, const std::string& state);
  // Asks the exporter for an early flush (a hot component, a failing disk).
  void RequestCloudExport();
  CloudExporter& GetCloudExporter();

 private:
  void StopCloudExport();
  // Fetches the priors once with the current connection; exceptions end here.
  void FetchPriorsNow();
  mutable std::mutex cloud_mutex_;
  std::shared_ptr<const CloudConnection> cloud_connection_;  // under cloud_mutex_
  std::unique_ptr<CloudExporter> cloud_exporter_;            // under cloud_mutex_; its thread ends with it

  // ---- Decision expiry ----
  // Last member, destroyed first: its thread asks the decision manager.
  std::shared_ptr<class PeriodicTimer> decision_expiry_timer_;
};

}  // namespace Brenmoor::CHE
