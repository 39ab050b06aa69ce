// The scoring facade: trainer window, anomaly score, background training
// with its stop, and model files through the facade.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "Core/che/lstm_network.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor::CHE {
namespace {

using brenmoor::platform::FakeRuntime;
using brenmoor::testing::Eventually;

// Small dimensions keep training short. The input size of 14 equals the number of features the
// trainer fills, and with sequences of 5 steps, 104 samples give 100 sequences. The remaining
// settings are the engine's.
LSTMConfig SmallConfig() {
  LSTMConfig config = EngineLSTMConfig();
  config.input_size = 14;
  config.hidden_size = 12;
  config.latent_size = 6;
  config.sequence_length = 5;
  return config;
}

// Varied but repeatable load. The periods 17, 7, 11, 5 and 13 share no factor, so the combination
// first repeats after 85085 samples.
StateMetrics Sample(int i) {
  StateMetrics m;
  m.cpu_usage = 20 + (i % 17);
  m.memory_usage = 40 + (i % 7);
  m.gpu_usage = i % 11;
  m.cpu_temperature = 50 + (i % 5);
  m.process_count = 200 + i % 13;
  return m;
}

// A sample whose features tell it from every other: the process count
// feature is log10(i + 1) / 10.
StateMetrics Numbered(int i) {
  StateMetrics m;
  m.process_count = i;
  return m;
}

class LSTMNetworkTest : public ::testing::Test {
 protected:
  // Builds an initialised network on a fake runtime that the fixture also holds, so tests can
  // inspect its threads. With ReturnAtOnce the pause after a training run ends immediately;
  // FollowClock keeps the training thread blocked there until it is stopped. A second call
  // replaces runtime_, and thread counts then refer to the newer one.
  std::unique_ptr<LSTMNetwork> MakeNetwork(FakeRuntime::Waits waits = FakeRuntime::Waits::ReturnAtOnce) {
    runtime_ = std::make_shared<FakeRuntime>(waits);
    auto network = std::make_unique<LSTMNetwork>(LSTMNetworkOptions{.runtime = runtime_, .seed = 9});
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(network->Initialize(SmallConfig()));
    return network;
  }

  // Feeds samples until the trainer holds `sequences` sequences.
  static void FeedSequences(LSTMNetwork& network, int sequences) {
    // The first sequence needs sequence_length samples and each later one adds a single sample, so
    // 100 sequences take 100 + 5 - 1 = 104.
    for (int i = 0; i < sequences + SmallConfig().sequence_length - 1; ++i) network.AddTrainingSample(Sample(i));
  }

  // Shared with the network, so it can still be asked about running threads after the network is
  // destroyed.
  std::shared_ptr<FakeRuntime> runtime_;
};

// Before Initialize succeeds there is no model, and each call here must give a neutral answer
// instead of touching one. The score request is not counted as a sample. A configuration that is
// refused leaves the network in this same state.
TEST_F(LSTMNetworkTest, UninitialisedNetworkDoesNothing) {
  LSTMNetwork network;
  EXPECT_EQ(network.GetAnomalyScore(Sample(1)), 0.0);
  EXPECT_EQ(network.GetAccuracy(), 0.0);
  EXPECT_EQ(network.GetSampleCount(), 0);
  network.StartTraining();
  EXPECT_FALSE(network.IsTraining());
  EXPECT_FALSE(network.SaveModel("/nonexistent/lstm_model.dat"));
  EXPECT_FALSE(network.LoadModel("/nonexistent/lstm_model.dat"));
  LSTMConfig broken = SmallConfig();
  broken.num_layers = 0;
  EXPECT_FALSE(network.Initialize(broken));
  EXPECT_EQ(network.autoencoder(), nullptr);
}

TEST_F(LSTMNetworkTest, ScoreIsTheErrorAsAPercentOfTheThreshold) {
  auto network = MakeNetwork();
  const StateMetrics sample = Sample(3);
  // Taken from the model itself, so the thresholds below can be set relative to the real error of
  // this sample.
  const double error = network->autoencoder()->ScoreSample(sample);
  ASSERT_GT(error, 0.0);
  struct Case {
    double threshold;
    double score;
  };
  // The score is error / threshold * 100, capped at 100: half the error as threshold would give
  // 200 and reads 100, twice the error gives 50. A threshold that is zero, negative or NaN cannot
  // be a divisor and gives 0.
  const Case cases[] = {
      {error, 100.0}, {error / 2, 100.0}, {error * 2, 50.0}, {0.0, 0.0}, {-1.0, 0.0},
      {std::numeric_limits<double>::quiet_NaN(), 0.0},
  };
  for (const Case& c : cases) {
    network->autoencoder()->set_anomaly_threshold(c.threshold);
    EXPECT_DOUBLE_EQ(network->GetAnomalyScore(sample), c.score) << c.threshold;
  }
  // Samples that score 0 count as well, so the count equals the number of cases.
  EXPECT_EQ(network->GetSampleCount(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(network->GetAccuracy(), 0.85);

  StateMetrics endless = sample;
  endless.cpu_usage = std::numeric_limits<double>::infinity();
  network->autoencoder()->set_anomaly_threshold(error);
  // An infinite reading must still end in a score within 0 to 100, not in infinity or NaN.
  EXPECT_EQ(network->GetAnomalyScore(endless), 100.0);
}

// Readings outside the range are bounded to 0 and 1, plus infinity becomes 1 and NaN becomes 0, so
// no sample can bring a non-finite value into training. A handle count of 9 gives 0.1, which
// matches log10(9 + 1) / 10.
TEST_F(LSTMNetworkTest, TrainerFeaturesAreNormalisedAndBounded) {
  LSTMTrainer trainer(20, 42);
  StateMetrics m;
  m.cpu_usage = -5;
  m.thread_count = 2000;
  m.handle_count = 9;
  m.fan_speed = std::numeric_limits<double>::quiet_NaN();
  m.gpu_temperature = std::numeric_limits<double>::infinity();
  m.context_switch_rate = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> f = trainer.ExtractFeatures(m);
  ASSERT_EQ(f.size(), 42u);
  EXPECT_EQ(f[0], 0.0);
  EXPECT_EQ(f[10], 1.0);
  EXPECT_DOUBLE_EQ(f[11], 0.1);
  EXPECT_EQ(f[7], 0.0);
  EXPECT_EQ(f[6], 1.0);
  EXPECT_EQ(f[12], 0.0);
  // Fourteen features are filled; the rest of the input width is padded with zeros.
  for (std::size_t i = 14; i < f.size(); ++i) EXPECT_EQ(f[i], 0.0);
}

// With sequences of 20 the 20th sample completes the first one. 118 samples give 99 sequences and
// 119 give 100, the number from which training is allowed.
TEST_F(LSTMNetworkTest, TrainerBuildsOneSequencePerSampleOnceTheWindowIsLong) {
  LSTMTrainer trainer(20, 42);
  for (int i = 1; i <= 19; ++i) trainer.AddSample(Sample(i));
  EXPECT_EQ(trainer.SequenceCount(), 0u);
  trainer.AddSample(Sample(20));
  EXPECT_EQ(trainer.SequenceCount(), 1u);
  for (int i = 21; i <= 118; ++i) trainer.AddSample(Sample(i));
  EXPECT_FALSE(trainer.HasEnoughSequences());
  trainer.AddSample(Sample(119));
  EXPECT_TRUE(trainer.HasEnoughSequences());
  const std::vector<LSTMSequence> sequences = trainer.GetSequences();
  ASSERT_EQ(sequences.size(), 100u);
  // Neighbouring sequences overlap in all but one step.
  EXPECT_EQ(sequences[1][0], sequences[0][1]);
  EXPECT_EQ(sequences.back().size(), 20u);
}

TEST_F(LSTMNetworkTest, TrainerWindowKeepsTheNewest) {
  LSTMTrainer trainer(5, 14);
  for (int i = 0; i < 10001; ++i) trainer.AddSample(Sample(i));
  EXPECT_EQ(trainer.WindowSize(), 10000u);
  // Sequences are counted as they are made and not from the samples still held: 10001 samples made
  // 10001 - 4 = 9997, while the 10000 held would give 9996. Ten more would make 10007, and there
  // the cap of 10000 applies.
  EXPECT_EQ(trainer.SequenceCount(), 9997u);
  for (int i = 0; i < 10; ++i) trainer.AddSample(Sample(i));
  EXPECT_EQ(trainer.SequenceCount(), 10000u);
}

TEST_F(LSTMNetworkTest, OldestSequenceKeepsItsStepsPastTheWindowsCapacity) {
  // Sequences of 5: after 10010 samples (0..10009) the window holds samples
  // 10..10009, and the oldest of the 10000 sequences still counted was made
  // at sample 10, so it starts at sample 6.
  LSTMTrainer trainer(5, 14);
  for (int i = 0; i < 10010; ++i) trainer.AddSample(Numbered(i));
  EXPECT_EQ(trainer.WindowSize(), 10000u);
  const std::vector<LSTMSequence> sequences = trainer.GetSequences();
  ASSERT_EQ(sequences.size(), 10000u);
  // Samples 6 to 9 have left the counted window but are still steps of the oldest sequences, so
  // the trainer must keep sequence_length - 1 samples beyond its capacity.
  EXPECT_EQ(sequences.front().front(), trainer.ExtractFeatures(Numbered(6)));
  EXPECT_EQ(sequences.front().back(), trainer.ExtractFeatures(Numbered(10)));
  EXPECT_EQ(sequences[1].front(), trainer.ExtractFeatures(Numbered(7)));
  EXPECT_EQ(sequences.back().front(), trainer.ExtractFeatures(Numbered(10005)));
  EXPECT_EQ(sequences.back().back(), trainer.ExtractFeatures(Numbered(10009)));
}

// size() tells how many sequences the trainer had, held() how many were copied. An index between
// the two is valid to ask for but yields an empty sequence.
TEST_F(LSTMNetworkTest, TrainingWindowCountsEverySequenceButCopiesTheOldest) {
  // 304 samples make 300 sequences of 5; a run of 160 copies samples 0..163.
  LSTMTrainer trainer(5, 42);
  for (int i = 0; i < 304; ++i) trainer.AddSample(Numbered(i));
  const LSTMTrainingWindow window = trainer.TakeOldest(160);
  EXPECT_EQ(window.size(), 300u);
  EXPECT_EQ(window.held(), 160u);
  const LSTMSequence oldest = window.Sequence(0);
  ASSERT_EQ(oldest.size(), 5u);
  // Steps come back at the input width, zeros after the fourteen features.
  EXPECT_EQ(oldest[0], trainer.ExtractFeatures(Numbered(0)));
  EXPECT_EQ(oldest[0].size(), 42u);
  // Sequence 159 covers samples 159 to 163, so its last step is the last sample that was copied.
  EXPECT_EQ(window.Sequence(159)[4], trainer.ExtractFeatures(Numbered(163)));
  EXPECT_TRUE(window.Sequence(160).empty());
  // Fewer sequences than asked for: all of them.
  EXPECT_EQ(trainer.TakeOldest(1000).held(), 300u);
}

TEST_F(LSTMNetworkTest, BackgroundRunTrainsAsARunOverTheWholeWindow) {
  // The run copies only the oldest sequences it trains; what it learns is
  // what a run over every sequence of the window learns.
  auto network = MakeNetwork();
  FeedSequences(*network, 200);
  LSTMTrainer trainer(SmallConfig().sequence_length, SmallConfig().input_size);
  for (int i = 0; i < 200 + SmallConfig().sequence_length - 1; ++i) trainer.AddSample(Sample(i));
  // The same seed as in MakeNetwork, and below the same samples in the same order: without both,
  // the two models could not end up byte for byte equal.
  LSTMAutoencoder direct(SmallConfig(), 9);
  direct.Train(trainer.GetSequences());

  network->StartTraining();
  // Reading the model waits for the run to end, so the comparison sees the finished weights.
  ASSERT_TRUE(Eventually([&] { return !network->IsTraining(); }));
  // The count covers the whole window, even though the run copies just the part it trains on.
  EXPECT_EQ(network->autoencoder()->trained_sequence_count(), 200);
  EXPECT_EQ(network->autoencoder()->Serialize(), direct.Serialize());
}

TEST_F(LSTMNetworkTest, StartTrainingWaitsForEnoughSequences) {
  auto network = MakeNetwork();
  // One short of the 100 sequences required: the request is dropped, no thread starts, and the
  // next sample makes the same call succeed.
  FeedSequences(*network, 99);
  network->StartTraining();
  EXPECT_FALSE(network->IsTraining());
  EXPECT_TRUE(runtime_->StartedThreads().empty());
  network->AddTrainingSample(Sample(1000));
  network->StartTraining();
  ASSERT_TRUE(Eventually([&] { return !network->IsTraining(); }));
  EXPECT_TRUE(network->HasTrainedModel());
  // 100 sequences in batches of 32 make ceil(100 / 32) = 4; the last, partial batch counts too.
  EXPECT_EQ(network->GetTrainingBatchCount(), 4);
  EXPECT_EQ(runtime_->StartedThreads(), std::vector<std::string>{"lstm-training"});
  EXPECT_EQ(network->autoencoder()->trained_sequence_count(), 100);
}

// The number of processed samples starts the run, not the number of sequences: 104 samples already
// give the required 100 sequences, yet nothing starts before the 1100th.
TEST_F(LSTMNetworkTest, EveryElevenHundredSamplesTrainingStartsInTheBackground) {
  auto network = MakeNetwork();
  const double initial = network->autoencoder()->anomaly_threshold();
  for (int i = 0; i < 1099; ++i) network->ProcessSample(Sample(i));
  EXPECT_TRUE(runtime_->StartedThreads().empty());
  network->ProcessSample(Sample(1099));
  EXPECT_EQ(runtime_->StartedThreads().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return !network->IsTraining(); }));
  EXPECT_TRUE(network->HasTrainedModel());
  // 1096 sequences: ceil(1096 / 32) batches of 32.
  EXPECT_EQ(network->GetTrainingBatchCount(), 35);
  EXPECT_EQ(network->autoencoder()->trained_sequence_count(), 1096);
  // Training sets the threshold anew, so scores before and after a run are measured against
  // different values.
  EXPECT_NE(network->autoencoder()->anomaly_threshold(), initial);
  EXPECT_TRUE(runtime_->AwaitAllThreadsEnded());
}

TEST_F(LSTMNetworkTest, StopTrainingEndsTheHoldOffAtOnce) {
  // The clock does not advance by itself here, so the training thread stays in its pause and the
  // state between run and end can be examined.
  auto network = MakeNetwork(FakeRuntime::Waits::FollowClock);
  FeedSequences(*network, 100);
  EXPECT_FALSE(network->IsTrainingRunPending());
  network->StartTraining();
  // Once a wait is blocked, the run itself is over and its weights are in place; checking earlier
  // would race with the training thread.
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  // In the pause after the run its model already scores: the run is no
  // longer pending, although the network still counts as training.
  EXPECT_TRUE(network->IsTraining());
  EXPECT_FALSE(network->IsTrainingRunPending());
  EXPECT_TRUE(network->HasTrainedModel());
  EXPECT_FALSE(network->SaveModel("/nonexistent/lstm_model.dat"));
  // Wakes the pause and returns after the thread has ended, so the checks that follow need no
  // waiting. The trained weights are kept.
  network->StopTraining();
  EXPECT_FALSE(network->IsTraining());
  EXPECT_TRUE(network->HasTrainedModel());
  EXPECT_EQ(runtime_->RunningThreads(), 0);
}

// A stop without a running thread is remembered. The next run started by the sample count still
// gets its thread, but ends without training and leaves the weights as they were.
TEST_F(LSTMNetworkTest, AfterStopTheNextCadenceRunEndsAtOnce) {
  auto network = MakeNetwork();
  network->StopTraining();
  // The weights, past the header whose error statistics scoring moves.
  const std::string before = network->autoencoder()->Serialize().substr(76);
  for (int i = 0; i < 1100; ++i) network->ProcessSample(Sample(i));
  ASSERT_EQ(runtime_->StartedThreads().size(), 1u);
  // Waits for the thread itself to end: checking IsTraining alone could not tell a run that ended
  // from one that never began.
  ASSERT_TRUE(runtime_->AwaitAllThreadsEnded());
  EXPECT_FALSE(network->IsTraining());
  EXPECT_FALSE(network->HasTrainedModel());
  EXPECT_TRUE(network->autoencoder()->Serialize().substr(76) == before);
}

// The destructor has to wake the paused thread and join it. Without the wake-up, reset() would
// hang here, because the fake clock stands still.
TEST_F(LSTMNetworkTest, DestructionJoinsARunningTraining) {
  auto network = MakeNetwork(FakeRuntime::Waits::FollowClock);
  FeedSequences(*network, 100);
  network->StartTraining();
  ASSERT_TRUE(runtime_->AwaitBlockedWaits(1));
  network.reset();
  EXPECT_EQ(runtime_->RunningThreads(), 0);
}

TEST_F(LSTMNetworkTest, SavedModelLoadsIntoAFreshNetwork) {
  brenmoor::testing::TempFolder folder;
  const std::string path = (folder.path() / "lstm_model.dat").string();
  auto trained = MakeNetwork();
  FeedSequences(*trained, 100);
  trained->StartTraining();
  ASSERT_TRUE(Eventually([&] { return !trained->IsTraining(); }));
  ASSERT_TRUE(trained->SaveModel(path));

  // A different seed, so the equality below can come from the loaded file alone.
  LSTMNetwork fresh(LSTMNetworkOptions{.runtime = runtime_, .seed = 77});
  ASSERT_TRUE(fresh.Initialize(SmallConfig()));
  EXPECT_FALSE(fresh.HasTrainedModel());
  ASSERT_TRUE(fresh.LoadModel(path));
  // A loaded model counts as trained, although this network never ran a training itself.
  EXPECT_TRUE(fresh.HasTrainedModel());
  EXPECT_TRUE(fresh.autoencoder()->Serialize() == trained->autoencoder()->Serialize());
  EXPECT_EQ(fresh.autoencoder()->ScoreSample(Sample(5)), trained->autoencoder()->ScoreSample(Sample(5)));

  // The engine's dimensions do not fit the small model in the file. The load is refused, and the
  // network must not count as trained afterwards.
  LSTMNetwork other(LSTMNetworkOptions{.runtime = runtime_, .seed = 77});
  ASSERT_TRUE(other.Initialize(EngineLSTMConfig()));
  EXPECT_FALSE(other.LoadModel(path));
  EXPECT_FALSE(other.HasTrainedModel());
}

// Run under ThreadSanitizer as well: scoring on this thread while the
// training thread trains its copy and copies the weights back.
TEST_F(LSTMNetworkTest, ScoringWhileTrainingRuns) {
  auto network = MakeNetwork();
  FeedSequences(*network, 400);
  network->StartTraining();
  int scored = 0;
  // Goes on until training has ended and at least 50 scores were taken, so a run that ends quickly
  // still leaves something to check.
  while (network->IsTraining() || scored < 50) {
    const double score = network->GetAnomalyScore(Sample(scored));
    // NaN fails this comparison too, so a score computed from half-copied weights that are not
    // finite would be caught.
    ASSERT_GE(score, 0.0);
    ASSERT_LE(score, 100.0);
    ++scored;
    // A bound that makes the test fail rather than loop forever if training never ends.
    ASSERT_LT(scored, 2000000);
  }
  EXPECT_TRUE(network->HasTrainedModel());
  // One non-finite error in the window would spoil the mean and deviation computed from it, even
  // where the scores themselves stayed in range.
  for (double e : network->autoencoder()->error_window().Errors()) ASSERT_TRUE(std::isfinite(e));
}

}  // namespace
}  // namespace Brenmoor::CHE
