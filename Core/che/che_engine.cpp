/*
 * Builds the engine with its models and detectors, ties it to a database, restores what earlier
 * runs learned and keeps the cloud priors fresh. The constructor makes the parts without handing
 * them a database; Initialize then gives them one, loads counters, baselines and model files, and
 * starts the save manager last. TakeUpDatabase repeats the database reads for a database that
 * opens later. A lock and an atomic pointer govern the process-wide instance, and the two priors
 * functions run on threads of their own, ended through a shared stop signal.
 */
#include "Core/che/che_engine.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <iostream>
#include <system_error>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/ai_save_manager.h"
#include "Core/che/alert_pipeline.h"
#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/che_decision_manager.h"
#include "Core/che/confidence_calculator.h"
#include "Core/che/correlation_detector.h"
#include "Core/che/che_statistical_detector.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/che_time_context.h"
#include "Core/che/ensemble_voter.h"
#include "Core/che/failure_predictor.h"
#include "Core/che/feedback_learning.h"
#include "Core/che/lstm_config.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/database/che_support_rows.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/files/files.h"
#include "Platform/files/trusted_files.h"
#include "Platform/paths/paths.h"

namespace Brenmoor::CHE {

namespace {

// Guards the creation and setting of the process-wide engine; current_instance mirrors the held
// pointer so that later lookups need no lock.
std::mutex instance_lock;
std::atomic<CHEEngine*> current_instance{nullptr};

// Never destroyed: a late caller during exit still finds its engine.
std::shared_ptr<CHEEngine>& HeldInstance() {
  static auto* held = new std::shared_ptr<CHEEngine>();
  return *held;
}

// One tick is 100 ns, the unit of known_processes_expiry_, so a second has ten million.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// Nanoseconds divided by 100 give ticks; a rest below 100 ns is dropped, so 1,250 ns become 12
// ticks.
std::int64_t TicksSince1970(brenmoor::platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
}

// A given seed is used as it is, zero included, because the test is on the optional and not on its
// value. Otherwise two 32-bit draws fill the upper and lower halves of the 64-bit seed.
std::uint64_t SeedOf(const CHEEngineOptions& options) {
  if (options.randomSeed) return *options.randomSeed;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// A model file's temporary copy ("lstm_model.dat.tmp-<pid>-<n>"), which a
// save killed half-way leaves behind.
bool IsTemporaryModelFile(const std::string& name) {
  // For "lstm_model.dat.tmp-12-3" the mark is found at 10 and the name matches. The finished
  // "lstm_model.dat" has no mark, and a name that starts with the mark (position 0) has no model
  // name before it, so both are refused.
  const auto mark = name.find(".dat.tmp-");
  return mark != std::string::npos && mark > 0;
}

}  // namespace

// A null runtime in the options falls back to the system's. The body draws seeds for the neural
// network, the LSTM, the alert pipeline and the feedback learner in that order; moving one of
// these draws, or adding one between them, changes the later seeds and so what a fixed randomSeed
// reproduces.
CHEEngine::CHEEngine(Options options)
    : options_(std::move(options)),
      runtime_(options_.runtime ? options_.runtime : brenmoor::platform::SystemRuntime()),
      statistical_detector_(std::make_unique<StatisticalAnomalyDetector>(1.0, 3.0)),
      state_detector_(std::make_unique<SystemStateDetector>(runtime_)),
      time_context_(std::make_unique<TimeContextProvider>(runtime_)),
      random_(SeedOf(options_)) {
  // Steady clock, so setting the wall clock neither shortens nor stretches the 90 s of warm-up.
  proposal_grace_until_ = runtime_->SteadyNow() + std::chrono::seconds(90);
  // The models draw their seeds from the engine's generator, so one engine
  // seed makes every growth, pruning and dropout draw repeatable.
  neural_network_.store(MakeNeuralNetwork());
  PatternMemoryOptions pattern_options;
  pattern_options.runtime = runtime_;
  pattern_memory_ = std::make_unique<PatternMemory>(pattern_options);
  LSTMNetworkOptions lstm_options;
  lstm_options.runtime = runtime_;
  lstm_options.seed = static_cast<std::uint32_t>(DrawRandom());
  lstm_network_ = std::make_unique<LSTMNetwork>(lstm_options);
  trust_table_ = std::make_unique<ProcessTrustTable>();
  // The predictor receives the engine while it is still being built: the members assigned below,
  // such as alert_pipeline_, are null at this point, so its constructor must not reach for them.
  failure_predictor_ = std::make_unique<FailurePredictor>(this);
  bottleneck_analyzer_ = std::make_unique<BottleneckAnalyzer>();
  degradation_scorer_ = std::make_unique<DegradationScorer>();
  threshold_manager_ = CreateAdaptiveThresholdManager(runtime_);
  correlation_detector_ = std::make_unique<CorrelationDetector>();
  AlertPipelineOptions pipeline_options;
  pipeline_options.runtime = runtime_;
  pipeline_options.seed = static_cast<std::uint32_t>(DrawRandom());
  alert_pipeline_ = std::make_unique<AlertPipeline>(pipeline_options);
  FeedbackLearningOptions feedback_options;
  feedback_options.runtime = runtime_;
  feedback_options.seed = static_cast<std::uint32_t>(DrawRandom());
  feedback_learning_ = std::make_unique<FeedbackLearning>(feedback_options);
  CreateDecisionComponents();
  // The lambda looks up decision_manager_ at each call, so the manager must exist whenever a
  // proposal arrives; CreateDecisionComponents runs first for that reason.
  decision_handler_ = [this](const ProposedEvent& event, bool may_open) {
    return may_open ? decision_manager_->OnProposedEvent(event) : decision_manager_->RefreshOpenTrack(event);
  };
}

CHEEngine::~CHEEngine() {
  // Stop does nothing for an engine that was initialised but never started, so the steps below
  // must also be enough on their own.
  Stop();
  // The delay thread calls save_manager_, so it is woken and joined before the manager is
  // released; without the request the join could last the whole 60 s.
  auto_save_delay_stop_.Request();
  auto_save_delay_thread_.Join();
  // Before the models it saves.
  save_manager_.reset();
  if (lstm_network_) lstm_network_->StopTraining();
  // A stopped engine may still hold a priors thread of an earlier run that
  // failed to start fully; the thread objects join on destruction.
}

CHEEngine& CHEEngine::GetInstance() {
  // The acquire load pairs with the release stores below and in SetInstance: a caller that sees
  // the pointer also sees the fully built engine.
  if (CHEEngine* engine = current_instance.load(std::memory_order_acquire)) return *engine;
  std::lock_guard lock(instance_lock);
  // The engine is built while instance_lock is held. The mutex is not recursive, so nothing the
  // constructor runs may call GetInstance or SetInstance.
  if (!HeldInstance()) HeldInstance() = std::make_shared<CHEEngine>();
  current_instance.store(HeldInstance().get(), std::memory_order_release);
  return *HeldInstance();
}

bool CHEEngine::SetInstance(std::shared_ptr<CHEEngine> engine) {
  std::lock_guard lock(instance_lock);
  // The first engine stays for the life of the process, since callers keep plain references to it.
  // A null pointer is refused too, so GetInstance can still create the default one.
  if (!engine || HeldInstance()) return false;
  HeldInstance() = std::move(engine);
  current_instance.store(HeldInstance().get(), std::memory_order_release);
  return true;
}

// A missing model file or unreadable statistics only log and still give true; an exception that
// reaches the catch below gives false, with the steps done so far left in place.
bool CHEEngine::Initialize(std::shared_ptr<void> context, Database::DbOperationsHandler* db) {
  context.reset();
  try {
    // The argument wins over the options' database, and the process-wide handler is the last
    // resort, so db_handler_ is set before the loads below dereference it.
    db_handler_ = db != nullptr ? db : options_.database;
    if (db_handler_ == nullptr) db_handler_ = &Database::DbOperationsHandler::GetInstance();
    if (!decision_pipeline_enabled_) {
      BRENMOOR_LOG(CheEngine, Info, "CHE decision pipeline disabled; bypassing approval manager initialization.");
    }
    LoadCloudStatistics();
    LoadSeasonalBaselines();
    LoadLearningDataFromDatabase();
    // The collector reads its stored signatures as it is made, so it waits
    // for the database the engine is given.
    if (!signature_collector_) {
      // Made once: a second Initialize keeps the collector and the database it was first given.
      BehavioralSignatureCollectorOptions signature_options;
      signature_options.database = db_handler_;
      signature_options.runtime = runtime_;
      signature_collector_ = std::make_unique<BehavioralSignatureCollector>(signature_options);
    }
    if (threshold_manager_) {
      threshold_manager_->SetDatabase(db_handler_);
      BRENMOOR_LOG(CheEngine, Debug, "[CHE] ??? Adaptive threshold manager initialized");
    }
    if (feedback_learning_) {
      feedback_learning_->SetDatabase(db_handler_);
      BRENMOOR_LOG(CheEngine, Debug, "[CHE] ??? Feedback learning initialized");
    }
    if (alert_pipeline_) {
      alert_pipeline_->SetDbHandler(db_handler_);
      BRENMOOR_LOG(CheEngine, Debug, "[CHE] ??? Alert pipeline initialized");
    }
    HandDatabaseToDecisionComponents();
    // The LSTM gets its shape here, before LoadModel fills it from the file further down.
    LSTMConfig config;
    config.input_size = 42;
    config.hidden_size = 64;
    config.latent_size = 32;
    config.sequence_length = 20;
    config.learning_rate = 0.001;
    config.batch_size = 32;
    if (lstm_network_->Initialize(config)) {
      BRENMOOR_LOG(CheEngine, Debug, "[CHE] LSTM network initialized with config");
    }
    RemoveStaleTemporaryModelFiles();
    if (auto network = neural_network_.load()) {
      if (!LoadModelFile("neural_network.dat", "Neural network weights",
                         [&network](const std::string& path) { return network->LoadWeights(path); })) {
        BRENMOOR_LOG(CheEngine, Debug, "[CHE] No saved neural network found - using fresh weights");
      }
    }
    if (!LoadModelFile("lstm_model.dat", "LSTM model",
                       [this](const std::string& path) { return lstm_network_->LoadModel(path); })) {
      BRENMOOR_LOG(CheEngine, Debug, "[CHE] No saved LSTM model found - starting fresh training");
    }
    if (!save_manager_) {
      AISaveManagerOptions save_options;
      save_options.runtime = runtime_;
      save_manager_ = std::make_unique<AISaveManager>(save_options);
    }
    // The stored models are already loaded here, so the manager cannot save fresh weights over
    // them. Auto-save is switched off before Start, so that none runs during start-up.
    save_manager_->Initialize(this, db_handler_);
    save_manager_->SetAutoSaveInterval(300);
    save_manager_->SetCheckpointInterval(10);
    save_manager_->SetAutoSaveEnabled(false);
    save_manager_->Start();
    BRENMOOR_LOG(CheEngine, Debug, "[CHE] ??? Centralized save manager initialized (auto-save disabled for startup)");
    // A repeated Initialize must not start a second delay thread over one that has not been
    // joined.
    if (!auto_save_delay_thread_.Joinable()) {
      brenmoor::platform::StopSignal stop = auto_save_delay_stop_;
      auto_save_delay_thread_ = runtime_->StartThread("che-autosave-on", [this, stop] {
        // False means the stop signal ended the wait; auto-save then stays off and save_manager_
        // is not touched.
        if (!runtime_->WaitFor(std::chrono::seconds(60), stop)) return;
        save_manager_->SetAutoSaveEnabled(true);
        BRENMOOR_LOG(CheEngine, Debug, "[CHE] Auto-save enabled after startup delay");
      });
    }
    BRENMOOR_LOG(CheEngine, Debug, "[CHE] Engine initialized successfully with v2 enhancements");
    return true;
  } catch (const std::exception& e) {
    std::cerr << "[CHE] Failed to initialize: " << e.what() << std::endl;
    return false;
  }
}

// Works on the handler Initialize chose and does nothing without one. Model files are not read
// again, as they do not come from the database.
void CHEEngine::TakeUpDatabase() {
  if (db_handler_ == nullptr) return;
  try {
    LoadCloudStatistics();
    LoadSeasonalBaselines();
    LoadLearningDataFromDatabase();
    HandDatabaseToDecisionComponents();
    BRENMOOR_LOG(CheEngine, Info, "[CHE] Learned state restored from the database opened after the start");
  } catch (const std::exception& e) {
    BRENMOOR_LOG(CheEngine, Error, std::string("[CHE] Failed to take up the database: ") + e.what());
  }
}

void CHEEngine::LoadCloudStatistics() {
  try {
    Database::CheCloudStatsRow stats;
    // A failed read leaves the counters as they are.
    if (!Database::LoadCheCloudStats(*db_handler_, stats).success) return;
    // The stored totals are 64-bit; the counters that are 32-bit saturate.
    const auto narrow = [](std::int64_t value) {
      // A stored 3,000,000,000 becomes 2,147,483,647 and a negative total becomes 0, where a plain
      // cast could wrap round.
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max()));
    };
    // The totals are assigned, not added, so loading twice does not double them.
    cloud_counters_.advice_success = narrow(stats.advice_success);
    cloud_counters_.advice_failure = narrow(stats.advice_failure);
    cloud_counters_.advice_cache_hits = narrow(stats.advice_cache_hits);
    cloud_counters_.advice_total_ms = stats.advice_total_ms;
    cloud_counters_.rollup_flushes = narrow(stats.rollup_flushes);
    cloud_counters_.rollup_states_total = stats.rollup_states;
    cloud_counters_.rollup_samples_total = stats.rollup_samples;
  } catch (const std::exception&) {
    BRENMOOR_LOG(CheEngine, Warn, "CHE: failed to load cloud stats");
  }
}

void CHEEngine::LoadSeasonalBaselines() {
  try {
    std::vector<Database::SeasonalBaselineRow> rows;
    if (!Database::LoadSeasonalBaselines(*db_handler_, rows).success) return;
    // Taken only after the rows are read, so threads that need the baselines do not wait for the
    // database.
    std::lock_guard lock(seasonal_mutex_);
    for (const auto& row : rows) {
      // Rows that give the same key overwrite each other, the last one winning; entries without a
      // stored row stay untouched.
      auto& entry = seasonal_baselines_[MakeSeasonalKey(row.component_type, row.hour_of_day, row.load_band)];
      entry.mean_temperature = row.mean_temp;
      entry.sample_count = row.sample_count;
    }
  } catch (const std::exception&) {
    BRENMOOR_LOG(CheEngine, Warn, "CHE: failed to load seasonal baselines");
  }
}

std::filesystem::path CHEEngine::CheAiFolder() const {
  // The same data folder as the database, whoever starts the service.
  if (!options_.modelFolder.empty()) return options_.modelFolder;
  return brenmoor::platform::DataFolder() / "che_ai";
}

// Asking for a path also creates the folder: full access for the owner, read and enter for the
// group, nothing for others. Pass a relative name, because joining an absolute one would discard
// the folder.
std::string CHEEngine::GetCheAiFilePath(const std::string& fileName) const {
  const std::filesystem::path folder = CheAiFolder();
  // The learned models tell how this machine is used: for root and its group.
  brenmoor::platform::CreateFolderWithMode(folder, 0750);
  return (folder / std::filesystem::path(fileName)).string();
}

void CHEEngine::RemoveStaleTemporaryModelFiles() {
  // Before the save manager starts: no save of this process is writing one.
  std::error_code error;
  // With the error code a folder that does not exist yet ends the clean-up quietly instead of
  // throwing.
  std::filesystem::directory_iterator entries(CheAiFolder(), error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!IsTemporaryModelFile(name)) continue;
    std::error_code kind_error;
    // Looks at the entry itself and does not follow a link, so a link is removed without touching
    // its target, and a folder with a matching name is left alone.
    const auto status = entry.symlink_status(kind_error);
    if (kind_error || !(std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status))) continue;
    std::error_code removed;
    if (std::filesystem::remove(entry.path(), removed)) {
      BRENMOOR_LOG(CheEngine, Debug, "[CHE] Removed an unfinished model save: " + name);
    }
  }
}

bool CHEEngine::LoadModelFile(const std::string& file_name, const std::string& what,
                              const std::function<bool(const std::string&)>& load) {
  const std::string target = GetCheAiFilePath(file_name);
  if (load(target)) {
    BRENMOOR_LOG(CheEngine, Debug, "[CHE] " + what + " loaded from che_ai folder");
    return true;
  }
  // Tried in this order, so the data folder's copy wins when both places hold one.
  const std::pair<std::filesystem::path, const char*> legacy[] = {
      {GetLegacyDataDatabaseFolder(), "legacy ProgramData\\database"},
      {GetLegacyExeDatabaseFolder(), "legacy exe\\database"},
  };
  for (const auto& [folder, name] : legacy) {
    if (folder.empty()) continue;
    const std::filesystem::path path = folder / file_name;
    std::error_code error;
    // The check comes first, so the loader is not called for a file that is not there.
    if (!std::filesystem::is_regular_file(path, error) || !load(path.string())) continue;
    BRENMOOR_LOG(CheEngine, Debug, "[CHE] " + what + " loaded from " + name + "; migrating to che_ai");
    // The bytes are copied as they stand and the old file remains. The result of the write does
    // not change the answer: the model is in memory, and if che_ai got no copy the next start
    // looks in the old folders again.
    std::ifstream source(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    if (source.good() || source.eof()) brenmoor::platform::WriteFileAtomically(target, content, {.mode = 0640, .keep_existing_mode = false});
    return true;
  }
  return false;
}

std::filesystem::path CHEEngine::GetLegacyDataDatabaseFolder() const {
  return brenmoor::platform::DataFolder() / "database";
}

std::filesystem::path CHEEngine::GetLegacyExeDatabaseFolder() const {
  return brenmoor::platform::ExecutableFolder() / "database";
}

// Each call takes a new draw, so a replacement network gets a seed of its own; the cast keeps the
// draw's low 32 bits.
std::shared_ptr<V3::EvolvingNeuralNetwork> CHEEngine::MakeNeuralNetwork() {
  V3::NetworkOptions network_options;
  network_options.runtime = runtime_;
  network_options.seed = static_cast<std::uint32_t>(DrawRandom());
  return std::make_shared<V3::EvolvingNeuralNetwork>(network_options);
}

std::uint64_t CHEEngine::DrawRandom() const {
  // Drawing changes the generator even in a const method, so threads must take turns.
  std::lock_guard lock(random_mutex_);
  return random_();
}

void CHEEngine::InitialPriorsFetch() {
  brenmoor::platform::StopSignal stop;
  {
    std::lock_guard lock(priors_refresh_mutex_);
    // Start puts a new signal in place for each run, so the thread copies its own under the lock
    // and then waits without it, leaving the mutex free for Stop.
    stop = priors_stop_;
  }
  if (!runtime_->WaitFor(std::chrono::seconds(2), stop)) return;
  FetchPriorsNow();
}

// Each turn picks a deadline, sleeps until then and fetches. The deadline is the expiry of the
// known-process list while that lies ahead, otherwise a random one.
void CHEEngine::PriorsRefreshLoop() {
  brenmoor::platform::StopSignal stop;
  {
    std::lock_guard lock(priors_refresh_mutex_);
    stop = priors_stop_;
  }
  for (;;) {
    {
      std::lock_guard lock(priors_refresh_mutex_);
      if (!priors_running_) return;
    }
    // Wall-clock time, because the expiry it is compared with is an absolute time in the same
    // ticks.
    const std::int64_t now = TicksSince1970(runtime_->SystemNow());
    std::int64_t deadline = 0;
    {
      std::lock_guard lock(known_processes_mutex_);
      // An expiry of 0 (none) or one already past leaves the deadline at 0, which selects the
      // random wait; using a past one would fetch again without a pause.
      if (known_processes_expiry_ != 0 && known_processes_expiry_ >= now) deadline = known_processes_expiry_;
    }
    if (deadline == 0) {
      // 11 to 13 hours, so a fleet of machines does not ask at once.
      const auto jitter = static_cast<std::int64_t>(DrawRandom() % 7201);
      deadline = now + (39600 + jitter) * kTicksPerSecond;
    }
    // In pieces of at most a day, each ended at once by Stop.
    for (std::int64_t left = deadline - now; left > 0; left = deadline - TicksSince1970(runtime_->SystemNow())) {
      const auto piece = std::min<std::int64_t>(left, 86'400 * kTicksPerSecond);
      if (!runtime_->WaitFor(std::chrono::nanoseconds(piece * 100), stop)) return;
    }
    {
      std::lock_guard lock(priors_refresh_mutex_);
      // Checked again after the wait, since Stop may have cleared the flag just as the time ran
      // out.
      if (!priors_running_) return;
    }
    // Runs with no lock held, so a slow network blocks neither Stop nor readers of the process
    // lists. If the old expiry is still in place afterwards, it has passed and the next turn takes
    // the random wait.
    FetchPriorsNow();
  }
}

}  // namespace Brenmoor::CHE
