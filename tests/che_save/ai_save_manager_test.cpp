/*
 * Exercises the AI save manager, alone and inside a whole engine, against a temporary models
 * folder, the persistence fixture's database and a fake clock. Two peer classes reach into the
 * engine and the manager, so that a test can take a batch, run it or execute one save on its own
 * thread and see queueing, retries and rollback step by step. Other tests start the save thread or
 * the engine, move the clock once that thread is parked in a wait, and then look at counters,
 * rows, model files and log lines. The engine has to be made before a manager that points at it,
 * and log capture is stopped before its file is read.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/lstm_config.h"
#include "Core/che/lstm_network.h"
#include "Core/che_v3/evolving_network.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/che_persistence/persistence_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace Brenmoor::CHE {

// Lends out objects the engine owns. The pointers come from unique_ptr::get(), so they are good
// only while the engine keeps those objects, and SaveManager() is null on an engine that has not
// made its manager.
class CHEEngineTestPeer {
 public:
  explicit CHEEngineTestPeer(CHEEngine& engine) : engine_(engine) {}
  AISaveManager* SaveManager() { return engine_.save_manager_.get(); }
  LSTMNetwork* Lstm() { return engine_.lstm_network_.get(); }
  // Adds the entry if the key is new, since operator[] creates it. Mean and count alone are
  // written, so the other fields, the deviation among them, keep what they had.
  void SetBaseline(const std::string& key, double mean, int count) {
    std::lock_guard lock(engine_.baselines_mutex_);
    auto& baseline = engine_.baselines_[key];
    baseline.mean = mean;
    baseline.count = count;
  }

 private:
  CHEEngine& engine_;
};

// Runs the manager's inner steps on the calling thread, so that a test decides when a batch is
// taken and when it runs.
class AISaveManagerTestPeer {
 public:
  explicit AISaveManagerTestPeer(AISaveManager& manager) : manager_(manager) {}
  // Calls the manager's TakeBatch with queue_mutex_ held and lets the lock go on return, before
  // the caller does anything with the batch.
  std::vector<SaveRequest> TakeBatch(int limit) {
    std::lock_guard lock(manager_.queue_mutex_);
    return manager_.TakeBatch(limit);
  }
  // Takes the batch by value so that the result of TakeBatch can be passed straight in, while the
  // manager gets a named object.
  void RunBatch(std::vector<SaveRequest> batch) { manager_.RunBatch(batch); }
  void Dispatch(std::vector<SaveRequest> batch) { manager_.DispatchBatch(std::move(batch)); }
  // Goes round the queue: the request is built here, stamped with the manager's own clock, and its
  // result comes straight back to the test.
  bool Execute(SaveType type) {
    SaveRequest request;
    request.type = type;
    request.requested_at = manager_.runtime_->SteadyNow();
    return manager_.ExecuteSave(request);
  }
  bool SaveAIModels() { return manager_.SaveAIModels(); }

 private:
  AISaveManager& manager_;
};

namespace {

using brenmoor::platform::FakeRuntime;
using Table = std::vector<std::vector<std::string>>;

// These sizes must agree with the engine's own LSTM: a file written with them has to be taken up
// by an engine at Initialize, and a network set up with them has to load the file the engine
// saved.
LSTMConfig EngineLstmConfig() {
  LSTMConfig config;
  config.input_size = 42;
  config.hidden_size = 64;
  config.latent_size = 32;
  config.sequence_length = 20;
  config.learning_rate = 0.001;
  config.batch_size = 32;
  return config;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so two missing
// files would compare equal. A test that compares contents should also check the size or that the
// file exists.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Everything a test makes here shares one fake clock and one database facade. Time stands still
// until a test calls Advance, so no interval runs out by itself.
class SaveTest : public PersistenceTest {
 protected:
  // An empty folder name means the fixture's own temporary folder; the tests of failing model
  // saves pass the path of a plain file instead. The seed is fixed, so runs start alike.
  std::unique_ptr<CHEEngine> MakeEngine(std::string model_folder = {}) {
    CHEEngineOptions options;
    options.runtime = runtime_;
    options.database = facade_.get();
    options.modelFolder = model_folder.empty() ? models_.path().string() : model_folder;
    options.randomSeed = 11;
    return std::make_unique<CHEEngine>(options);
  }

  // A manager over a fresh engine that is not initialised (its own manager
  // stays unmade), with no save thread.
  std::unique_ptr<AISaveManager> MakeManager(CHEEngine& engine) {
    AISaveManagerOptions options;
    options.runtime = runtime_;
    auto manager = std::make_unique<AISaveManager>(options);
    // Both arguments are raw pointers. The tests declare the engine before the manager, so the
    // manager is destroyed first.
    manager->Initialize(&engine, facade_.get());
    return manager;
  }

  std::filesystem::path ModelPath(const char* name) const { return models_.path() / name; }

  // A trained-size LSTM model file as an earlier run would have left it.
  void WriteLstmFile() {
    LSTMNetworkOptions options;
    options.seed = 3;
    LSTMNetwork network(options);
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // without a complete model file.
    ASSERT_TRUE(network.Initialize(EngineLstmConfig()));
    ASSERT_TRUE(network.SaveModel(ModelPath("lstm_model.dat").string()));
  }

  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  brenmoor::testing::TempFolder models_;
};

TEST(SaveTypeNames, NamesAndUnknown) {
  // The numbers are spelled out, so an enum put in another order fails here. 10 and -1 lie just
  // outside the named values 0 to 9 and must both give UNKNOWN.
  const std::vector<std::pair<int, std::string>> cases{
      {0, "AI_MODELS"}, {1, "PATTERNS"},         {2, "BEHAVIORAL_SIGS"}, {3, "BASELINES"},
      {4, "THRESHOLDS"}, {5, "LEARNING_METRICS"}, {6, "STATE_HISTORY"},   {7, "ANOMALIES"},
      {8, "FULL_CHECKPOINT"}, {9, "EMERGENCY_SAVE"}, {10, "UNKNOWN"},   {-1, "UNKNOWN"}};
  for (const auto& [value, name] : cases) EXPECT_EQ(SaveTypeToString(static_cast<SaveType>(value)), name) << value;
}

TEST_F(SaveTest, RequestsBeforeInitializeAreIgnored) {
  // Built directly, because MakeManager would initialise it. Even a critical request must leave
  // the queue empty in this state.
  AISaveManager manager(AISaveManagerOptions{runtime_});
  manager.RequestSave(SaveType::BASELINES, true);
  EXPECT_EQ(manager.PendingRequests(), 0u);
  EXPECT_FALSE(manager.EmergencySave());
  manager.Start();  // refused: nothing to stop afterwards
  EXPECT_TRUE(runtime_->StartedThreads().empty());
}

TEST_F(SaveTest, SpacingHoldsBackNonCriticalRequestsAfterASuccess) {
  auto engine = MakeEngine();
  auto manager = MakeManager(*engine);
  AISaveManagerTestPeer peer(*manager);
  // The first request of a type is queued: its last success lies a day back.
  manager->RequestSave(SaveType::AI_MODELS, false);
  EXPECT_EQ(manager->PendingRequests(), 1u);
  // Taken and thrown away without running: the queue is empty again, but no success is recorded,
  // so the spacing is still to begin.
  peer.TakeBatch(5);

  // This success starts the spacing. Ten seconds later a normal request is dropped and a critical
  // one is queued; at 30 seconds a normal one is queued again, so the spacing for models lies
  // above 10 s and at most at 30 s.
  ASSERT_TRUE(peer.Execute(SaveType::AI_MODELS));
  runtime_->Advance(std::chrono::seconds(10));
  manager->RequestSave(SaveType::AI_MODELS, false);
  EXPECT_EQ(manager->PendingRequests(), 0u);
  manager->RequestSave(SaveType::AI_MODELS, true);
  EXPECT_EQ(manager->PendingRequests(), 1u);
  // The critical request is dropped unrun as well, so the last success remains the one 10 seconds
  // back.
  peer.TakeBatch(5);
  runtime_->Advance(std::chrono::seconds(20));
  manager->RequestSave(SaveType::AI_MODELS, false);
  EXPECT_EQ(manager->PendingRequests(), 1u);
}

TEST_F(SaveTest, BatchesServeCriticalRequestsFirstThenTheOldestNormalOnes) {
  auto engine = MakeEngine();
  auto manager = MakeManager(*engine);
  AISaveManagerTestPeer peer(*manager);
  manager->RequestSaves({SaveType::PATTERNS, SaveType::BASELINES, SaveType::STATE_HISTORY, SaveType::ANOMALIES,
                         SaveType::LEARNING_METRICS},
                        false);
  manager->RequestSaves({SaveType::THRESHOLDS, SaveType::AI_MODELS}, true);
  // Seven requests wait. The two critical ones, though asked for last, and the three oldest normal
  // ones fill the batch of five; the remaining two normal ones make up the second batch.
  auto first = peer.TakeBatch(AISaveManager::kBatchLimit);
  std::vector<SaveType> types;
  for (const auto& request : first) types.push_back(request.type);
  EXPECT_EQ(types, (std::vector<SaveType>{SaveType::THRESHOLDS, SaveType::AI_MODELS, SaveType::PATTERNS,
                                          SaveType::BASELINES, SaveType::STATE_HISTORY}));
  auto second = peer.TakeBatch(AISaveManager::kBatchLimit);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].type, SaveType::ANOMALIES);
  EXPECT_EQ(second[1].type, SaveType::LEARNING_METRICS);
}

TEST_F(SaveTest, AFailingRequestRunsFourTimesThenIsDropped) {
  auto engine = MakeEngine();
  auto manager = MakeManager(*engine);
  AISaveManagerTestPeer peer(*manager);
  // The signatures save fails: an engine that was never initialised has no
  // signature collector yet.
  manager->RequestSave(SaveType::BEHAVIORAL_SIGS, true);
  // Six passes for four expected runs: the first try, three more, then two passes over an empty
  // queue that must change nothing. The batch is taken, and the queue lock released, before
  // RunBatch puts the failed request back.
  for (int pass = 0; pass < 6; ++pass) peer.RunBatch(peer.TakeBatch(5));
  EXPECT_EQ(manager->ExecutionsOf(SaveType::BEHAVIORAL_SIGS), 4);
  EXPECT_EQ(manager->SavesFailed(), 4);
  EXPECT_EQ(manager->PendingRequests(), 0u);
}

TEST_F(SaveTest, CheckpointFollowsTheBatchThatReachesTheInterval) {
  auto engine = MakeEngine();
  auto manager = MakeManager(*engine);
  AISaveManagerTestPeer peer(*manager);
  manager->SetCheckpointInterval(3);
  const auto start = manager->LastCheckpoint();
  // The fake clock would otherwise give a checkpoint the same time as the start, and the
  // comparisons below could not tell whether one was made.
  runtime_->Advance(std::chrono::seconds(1));
  // Two saves stay below the interval of three, so no checkpoint follows this batch.
  manager->RequestSaves({SaveType::BASELINES, SaveType::LEARNING_METRICS}, true);
  peer.RunBatch(peer.TakeBatch(5));
  EXPECT_EQ(manager->LastCheckpoint(), start);
  // The third save reaches the interval. It is asked for as critical because a baselines save has
  // just succeeded and the clock has not moved since.
  manager->RequestSaves({SaveType::BASELINES}, true);
  peer.RunBatch(peer.TakeBatch(5));
  EXPECT_GT(manager->LastCheckpoint(), start);
}

TEST_F(SaveTest, AutoSaveIntervalBelowOneSecondWaitsOneSecond) {
  auto engine = MakeEngine();
  auto manager = MakeManager(*engine);
  // Zero and negative intervals are both raised to 1, which is also what the getter reports.
  for (int seconds : {0, -5}) {
    manager->SetAutoSaveInterval(seconds);
    EXPECT_EQ(manager->GetAutoSaveInterval(), 1) << seconds;
  }
  manager->Start();
  // The save thread parks in a wait instead of spinning.
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  EXPECT_EQ(manager->SavesExecuted(), 0);
  // Exactly the raised interval: nothing had run before this step, and one auto-save is due after
  // it.
  runtime_->Advance(std::chrono::seconds(1));
  // One auto-save: models, learning metrics, thresholds.
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return manager->SavesExecuted() >= 3; }));
  EXPECT_EQ(manager->ExecutionsOf(SaveType::AI_MODELS), 1);
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_learning_metrics"), "1");
  manager->Stop();
  EXPECT_TRUE(std::filesystem::exists(ModelPath("neural_network.dat")));
}

TEST_F(SaveTest, AutoSaveKeepsItsIntervalWhileRequestsComeMoreOften) {
  auto engine = MakeEngine();
  auto manager = MakeManager(*engine);
  manager->SetAutoSaveInterval(300);
  manager->Start();
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  // The pipeline asks for a models save every hundred samples, here every
  // 100 s; the auto-save still comes 300 s after the start, and then every
  // 300 s.
  for (int step = 1; step <= 7; ++step) {
    runtime_->Advance(std::chrono::seconds(100));
    const int models_before = manager->ExecutionsOf(SaveType::AI_MODELS);
    manager->RequestSave(SaveType::AI_MODELS, false);
    ASSERT_TRUE(brenmoor::testing::Eventually(
        [&] { return manager->ExecutionsOf(SaveType::AI_MODELS) > models_before; }));
    // Integer division gives the auto-saves due so far: 0 at 100 s and 200 s, 1 from 300 s to 500
    // s, 2 at 600 s and 700 s. Metrics and thresholds are counted because the requests here ask
    // for models alone, whose count would mix both sources.
    ASSERT_TRUE(brenmoor::testing::Eventually([&] {
      return manager->ExecutionsOf(SaveType::LEARNING_METRICS) == step / 3 &&
             manager->ExecutionsOf(SaveType::THRESHOLDS) == step / 3 && manager->PendingRequests() == 0;
    })) << "after " << step * 100 << " s";
    // The thread has to be parked again before the next step moves the clock, or the advance could
    // pass before its new wait has begun.
    ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  }
  manager->Stop();
}

TEST_F(SaveTest, StopWritesTheSavesQueuedJustBeforeIt) {
  auto engine = MakeEngine();
  auto manager = MakeManager(*engine);
  manager->Start();
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  manager->RequestSaves({SaveType::BASELINES, SaveType::LEARNING_METRICS}, true);
  // The clock is never moved here, so the rows cannot come from a timed auto-save. The four
  // baseline rows are CPU, memory, disk and network; an unused GPU has none.
  manager->Stop();
  // Stop waited for the writer: the rows are there without a drain of ours.
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_baselines"), "4");
  EXPECT_NE(One("SELECT COUNT(*) FROM che_learning_metrics"), "0");
  EXPECT_EQ(manager->PendingRequests(), 0u);
}

TEST_F(SaveTest, EmergencySaveRunsEveryStepAfterAFailure) {
  // The models step fails (their folder is a file); the metrics after it
  // are written all the same.
  const auto blocked = models_.path() / "blocked";
  // The temporary stream closes at the end of this statement, so the file is on disk before an
  // engine is pointed at it as its model folder.
  std::ofstream(blocked).put('x');
  auto engine = MakeEngine(blocked.string());
  auto manager = MakeManager(*engine);
  EXPECT_FALSE(manager->EmergencySave());
  EXPECT_FALSE(std::filesystem::exists(ModelPath("neural_network.dat")));
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_learning_metrics"), "1");
}

TEST_F(SaveTest, BaselineRowsLeaveOutAnUnusedGpu) {
  auto engine = MakeEngine();
  // Only the mean and the count of the CPU baseline change, which is why its deviation below is
  // still 5.0, the same as for memory.
  CHEEngineTestPeer(*engine).SetBaseline("CPU", 12.3456789, 4);
  auto manager = MakeManager(*engine);
  ASSERT_TRUE(AISaveManagerTestPeer(*manager).Execute(SaveType::BASELINES));
  EXPECT_EQ(Rows("SELECT metric_name, std_deviation FROM che_baselines ORDER BY metric_name"),
            (Table{{"cpu_usage", "5.0"}, {"disk_io_rate", "10.0"}, {"memory_usage", "5.0"}, {"network_usage", "10.0"}}));
  // Six significant digits, as the default stream form writes the figure.
  EXPECT_EQ(One("SELECT baseline_value FROM che_baselines WHERE metric_name = 'cpu_usage'"), "12.3457");
}

TEST_F(SaveTest, AFailedBatchRollsBackAndLeavesNoTransactionOpen) {
  auto engine = MakeEngine();
  auto manager = MakeManager(*engine);
  // The third of four rows fails: the two before it must not stay stored.
  Exec("CREATE TRIGGER refuse_disk BEFORE INSERT ON che_baselines WHEN NEW.metric_name = 'disk_io_rate' "
       "BEGIN SELECT RAISE(ABORT, 'disk row refused'); END;");
  // The refusal must come back as a failed save, and the trigger's own message must survive into
  // the manager's last error.
  EXPECT_FALSE(AISaveManagerTestPeer(*manager).Execute(SaveType::BASELINES));
  EXPECT_NE(manager->GetLastError().find("disk row refused"), std::string::npos) << manager->GetLastError();
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_baselines"), "0");
  // A later write on the shared connection is committed, not held in an
  // open transaction.
  Exec("DROP TRIGGER refuse_disk;");
  // SQLite refuses BEGIN inside an open transaction, so this statement itself fails if the
  // rolled-back batch left one behind.
  Exec("BEGIN; INSERT INTO che_learning_metrics (timestamp) VALUES (1); COMMIT;");
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_learning_metrics"), "1");
}

TEST_F(SaveTest, AModelSaveThatFailsHalfWayLeavesTheOldFilesLoadable) {
  WriteLstmFile();
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->Initialize(nullptr, facade_.get()));
  AISaveManager* manager = CHEEngineTestPeer(*engine).SaveManager();
  ASSERT_NE(manager, nullptr);
  AISaveManagerTestPeer peer(*manager);
  // A good save first, so that there are complete files for the failing save to leave alone.
  ASSERT_TRUE(peer.SaveAIModels());
  const std::string old_lstm = ReadAll(ModelPath("lstm_model.dat"));
  const std::string old_network = ReadAll(ModelPath("neural_network.dat"));
  // Both files must be larger than the limit set below; a smaller one would be written whole and
  // its failure never tried.
  ASSERT_GT(old_lstm.size(), 4096u);
  ASSERT_GT(old_network.size(), 4096u);

  // Every write past 4 KiB fails, in the middle of each model file.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going past the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with EFBIG, the "File too large" expected below.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked later: the limit holds for the whole process, so it and the
  // signal handler are put back before an expectation can write output or leave the test.
  const bool saved_ok = peer.SaveAIModels();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(saved_ok);
  // Both files are past the limit, and each failure keeps its reason.
  EXPECT_EQ(manager->GetLastError(), "lstm_model.dat: File too large; neural_network.dat: File too large");
  EXPECT_EQ(ReadAll(ModelPath("lstm_model.dat")), old_lstm);
  EXPECT_EQ(ReadAll(ModelPath("neural_network.dat")), old_network);
  // The failed saves must also have removed their temporary files, not merely left the real ones
  // untouched.
  for (const auto& entry : std::filesystem::directory_iterator(models_.path())) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  // Equal bytes are not taken as enough: fresh networks must be able to load both files.
  LSTMNetwork lstm;
  ASSERT_TRUE(lstm.Initialize(EngineLstmConfig()));
  EXPECT_TRUE(lstm.LoadModel(ModelPath("lstm_model.dat").string()));
  V3::EvolvingNeuralNetwork network;
  EXPECT_TRUE(network.LoadWeights(ModelPath("neural_network.dat").string()));
}

TEST_F(SaveTest, EngineSavesItsModelsAtStopAndLoadsThemAtTheNextStart) {
  WriteLstmFile();
  {
    // This engine is gone at the end of the block, so the next one can know the models only from
    // the files.
    auto engine = MakeEngine();
    ASSERT_TRUE(engine->Initialize(nullptr, facade_.get()));
    // Shows that the file written beforehand was really loaded; an engine that started afresh
    // would have no trained model to report.
    EXPECT_TRUE(CHEEngineTestPeer(*engine).Lstm()->HasTrainedModel());
    ASSERT_TRUE(engine->Start());
    engine->Stop();
  }
  EXPECT_TRUE(std::filesystem::exists(ModelPath("neural_network.dat")));
  EXPECT_TRUE(std::filesystem::exists(ModelPath("lstm_model.dat")));
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_baselines"), "4");
  EXPECT_NE(One("SELECT COUNT(*) FROM che_learning_metrics"), "0");

  const std::string network_file = ReadAll(ModelPath("neural_network.dat"));
  auto next = MakeEngine();
  ASSERT_TRUE(next->Initialize(nullptr, facade_.get()));
  EXPECT_TRUE(CHEEngineTestPeer(*next).Lstm()->HasTrainedModel());
  V3::EvolvingNeuralNetwork network;
  EXPECT_TRUE(network.LoadWeights(ModelPath("neural_network.dat").string()));
}

TEST_F(SaveTest, ACleanStopWritesOneMetricsRowWithTheLstmFigures) {
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->Initialize(nullptr, facade_.get()));
  ASSERT_TRUE(engine->Start());
  engine->Stop();
  // The metrics asked for by the stop and the emergency save's are one row;
  // an LSTM that has scored nothing counts a loss of 0.5.
  EXPECT_EQ(Rows("SELECT total_samples_processed, overall_accuracy, lstm_loss FROM che_learning_metrics"),
            (Table{{"0", "1.0", "0.5"}}));
}

TEST_F(SaveTest, UnfinishedModelSavesAreClearedAtStart) {
  // Leftovers are a model file's name followed by ".tmp-" and two numbers. "notes.tmp-1" has the
  // same marker but not a model's name, and must be kept.
  const std::vector<std::string> stale = {"lstm_model.dat.tmp-4242-0", "neural_network.dat.tmp-17-3"};
  for (const auto& name : stale) std::ofstream(models_.path() / name) << "half a model";
  std::ofstream(models_.path() / "notes.tmp-1") << "not ours";
  auto engine = MakeEngine();
  // Initialising is enough to clear the leftovers; Start is not called in this test.
  ASSERT_TRUE(engine->Initialize(nullptr, facade_.get()));
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(models_.path() / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(models_.path() / "notes.tmp-1"));
}

TEST_F(SaveTest, StartAndSavesWriteTheirLogLines) {
  namespace Logging = ::Brenmoor::Logging;
  brenmoor::testing::LogCapture logs({Logging::LogComponent::CheEngine}, Logging::LogLevel::Debug);
  {
    // The block destroys the engine before the capture stops, so lines written while it shuts down
    // are still caught.
    auto engine = MakeEngine();
    ASSERT_TRUE(engine->Initialize(nullptr, facade_.get()));
    AISaveManagerTestPeer peer(*CHEEngineTestPeer(*engine).SaveManager());
    // Succeeds here, unlike on an uninitialised engine, because Initialize has made the signature
    // collector.
    EXPECT_TRUE(peer.Execute(SaveType::BEHAVIORAL_SIGS));
    EXPECT_TRUE(peer.Execute(SaveType::THRESHOLDS));
    ASSERT_TRUE(engine->Start());
    engine->Stop();
  }
  logs.Stop();
  const std::string log = logs.Read("che_engine.log");
  for (const char* line : {"[CHE] No saved neural network found - using fresh weights",
                           "[CHE] No saved LSTM model found - starting fresh training",
                           "[CHE] ??? Feedback learning initialized", "[SAVE_MANAGER] Behavioral signatures saved",
                           "[SAVE_MANAGER] Adaptive thresholds handed to the database writer", "[CHE] Stopping LSTM training...",
                           "[CHE] LSTM training stopped"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// The engine's stop tells what it could not save and why, save by save,
// so that the host never says "saved" over a full disk.
TEST_F(SaveTest, AStopSaysWhichSavesFailedAndWhy) {
  const auto blocked = models_.path() / "blocked";
  std::ofstream(blocked).put('x');
  // The expected list holds one text for each kind of save that failed, with its reason in
  // brackets; an empty list means that everything was written.
  struct Case {
    const char* name;
    std::string model_folder;
    const char* refused_table;  // a table the database refuses rows of, or null
    bool initialise;
    std::vector<std::string> unsaved;
  };
  const Case cases[] = {
      {"everything written", {}, nullptr, true, {}},
      // As a full disk refuses the model files: the reason is the write's.
      {"model folder is a file", blocked.string(), nullptr, true, {"models (neural_network.dat: Not a directory)"}},
      {"baseline rows refused", {}, "che_baselines", true, {"baselines (SaveBaselines: baselines refused)"}},
      {"engine never initialised", {}, nullptr, false, {"everything (the engine was never initialised)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused_table != nullptr) {
      // Without a WHEN clause the trigger refuses the first row already. The cases share one
      // database, so it is dropped again at the end of the turn.
      Exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.refused_table +
           " BEGIN SELECT RAISE(ABORT, 'baselines refused'); END;");
    }
    auto engine = MakeEngine(c.model_folder);
    if (c.initialise) ASSERT_TRUE(engine->Initialize(nullptr, facade_.get()));
    ASSERT_TRUE(engine->Start());
    // Stop reports success in all four cases, the failed ones included; what was lost is told only
    // by UnsavedAtLastStop.
    ASSERT_TRUE(engine->Stop());
    EXPECT_EQ(engine->UnsavedAtLastStop(), c.unsaved);
    if (c.refused_table != nullptr) Exec("DROP TRIGGER refuse;");
  }
}

// A batch is only handed to the database writer when it is dispatched: the
// log says how its saves went once they ran, and a failed one is a warning
// with its reason, never "completed".
TEST_F(SaveTest, ABatchSaysHowItsSavesWentOnceTheyRan) {
  namespace Logging = ::Brenmoor::Logging;
  brenmoor::testing::LogCapture logs({Logging::LogComponent::CheEngine}, Logging::LogLevel::Info);
  const auto blocked = models_.path() / "blocked";
  std::ofstream(blocked).put('x');
  auto engine = MakeEngine(blocked.string());
  auto manager = MakeManager(*engine);
  AISaveManagerTestPeer peer(*manager);
  manager->RequestSaves({SaveType::AI_MODELS, SaveType::BASELINES}, true);
  peer.Dispatch(peer.TakeBatch(5));
  // Dispatch only hands the batch over. Until the writer has run it, the failed save is not back
  // in the queue and the TakeBatch below could come back empty.
  ASSERT_TRUE(facade_->Queue().WaitForDrain(10000));
  // The failed save was queued again: its second try is its last but two.
  peer.RunBatch(peer.TakeBatch(5));
  logs.Stop();
  const std::string log = logs.Read("che_engine.log");
  for (const char* line :
       {"[WARN] [che_engine] [ai_save_manager.cpp",
        "[SAVE_MANAGER] Batch of 2 saves handed to the database writer",
        "[SAVE_MANAGER] Batch save: 1 of 2 failed: models (neural_network.dat: Not a directory, tried again)",
        "[SAVE_MANAGER] Batch save: 1 of 1 failed: models (neural_network.dat: Not a directory, tried again)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Neither run was free of failures, so the line for a completed batch must not appear at all.
  EXPECT_EQ(log.find("Batch save completed"), std::string::npos) << log;
}

// Two threads write the same model files: the save thread for the queued requests and a second one
// for the emergency saves.
TEST_F(SaveTest, WriterAndStoppingThreadSaveTheModelsTogetherSafely) {
  auto engine = MakeEngine();
  auto manager = MakeManager(*engine);
  manager->Start();
  std::thread stopping([&] {
    for (int i = 0; i < 5; ++i) manager->EmergencySave();
  });
  // Critical, so that the spacing after a success drops none of the five.
  for (int i = 0; i < 5; ++i) manager->RequestSave(SaveType::AI_MODELS, true);
  stopping.join();
  manager->Stop();
  // Five, not ten: the queued requests are counted here and the emergency saves are not. Stop has
  // by then run whatever was still queued.
  EXPECT_EQ(manager->ExecutionsOf(SaveType::AI_MODELS), 5);
  V3::EvolvingNeuralNetwork network;
  // Whichever save came last, the file must be one whole model; parts of two saves mixed together
  // would not be.
  EXPECT_TRUE(network.LoadWeights(ModelPath("neural_network.dat").string()));
}

}  // namespace
}  // namespace Brenmoor::CHE
