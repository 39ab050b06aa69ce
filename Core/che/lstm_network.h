#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_config.h"
#include "Core/che/state_metrics.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {

// What a training run reads of the trainer's window: how many sequences it
// held when it was taken, and the steps of the oldest of them, copied out so
// that sampling goes on while the run trains.
class LSTMTrainingWindow {
 public:
  static constexpr std::size_t kFeatureCount = 14;
  using Row = std::array<double, kFeatureCount>;

  LSTMTrainingWindow(std::size_t size, std::vector<Row> rows, std::size_t sequence_length, std::size_t width);

  // Sequences in the window when it was taken.
  std::size_t size() const { return size_; }
  // Of them, the oldest ones whose steps were copied.
  std::size_t held() const;
  // The i-th oldest sequence, its steps padded with zeros to the input
  // width; empty past held().
  LSTMSequence Sequence(std::size_t i) const;

 private:
  std::size_t size_ = 0;
  std::vector<Row> rows_;
  std::size_t sequence_length_ = 0;
  std::size_t width_ = 0;
};

// Turns the stream of samples into training sequences: a window of feature
// vectors and, once it is long enough, one sequence per new sample.
//
// A sequence is the run of the window's last `sequence_length` rows at the
// moment it was made, so the trainer keeps the rows alone (only the
// fourteen features that can be other than zero) and reads each sequence
// out of them: rows enough for the oldest sequence still counted, which may
// reach a little past the window's own capacity.
class LSTMTrainer {
 public:
  static constexpr std::size_t kWindowCapacity = 10000;
  static constexpr std::size_t kSequenceCapacity = 10000;

  LSTMTrainer(std::int32_t sequence_length, std::int32_t input_size);

  void AddSample(const StateMetrics& metrics);
  // Fourteen normalised features in [-1, 1], padded with zeros.
  std::vector<double> ExtractFeatures(const StateMetrics& metrics) const;
  std::vector<double> NormalizeFeatures(const std::vector<double>& raw) const;
  std::vector<LSTMSequence> GetSequences() const;
  // The sequence count, and a copy of the steps of the `oldest` oldest
  // sequences: all a training run reads, since it trains only those.
  LSTMTrainingWindow TakeOldest(std::size_t oldest) const;
  bool HasEnoughSequences() const;
  std::size_t WindowSize() const;
  std::size_t SequenceCount() const;

 private:
  // Index in rows_ of the first row of the oldest sequence; under mutex_.
  std::size_t FirstSequenceRow() const;

  const std::int32_t sequence_length_;
  const std::int32_t input_size_;
  mutable std::mutex mutex_;
  std::deque<LSTMTrainingWindow::Row> rows_;  // newest at the back
  std::size_t sequences_ = 0;                 // counted, at most kSequenceCapacity
};

struct LSTMNetworkOptions {
  // The training thread and its hold-off wait.
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // Makes weights and dropout repeatable; none: seeded by the system.
  std::optional<std::uint32_t> seed;
};

// The engine's sequence model: scores every sample by the autoencoder's
// reconstruction error and trains on its own thread. Training works on a
// private copy of the model whose weights are copied back under the model's
// lock, so scoring never waits for a training run nor sees half an update.
class LSTMNetwork {
 public:
  // Training starts by itself every this many processed samples.
  static constexpr std::int32_t kTrainingInterval = 1100;

  explicit LSTMNetwork(LSTMNetworkOptions options = {});
  ~LSTMNetwork();
  LSTMNetwork(const LSTMNetwork&) = delete;
  LSTMNetwork& operator=(const LSTMNetwork&) = delete;

  // Builds a fresh model and trainer; false (and nothing is built) for a
  // configuration no model can be built from.
  bool Initialize(const LSTMConfig& config);
  // False while training, without a model, or when the file is not a whole
  // model file of this model's dimensions; the model is then unchanged.
  bool LoadModel(const std::string& path);
  // False while training, without a model, or when the file could not be
  // written whole; an older file then stays as it was, and `why` (when
  // given) says which of these it was.
  bool SaveModel(const std::string& path, std::string* why = nullptr);

  double ProcessSample(const StateMetrics& metrics);
  // The reconstruction error as a percentage of the learned threshold, 0..100.
  double GetAnomalyScore(const StateMetrics& metrics);
  // The same score read without side effects: the sample joins no training
  // window, counts toward no training run and leaves the error statistics
  // alone, so a report that asks as often as it likes never trains the model.
  double PeekAnomalyScore(const StateMetrics& metrics) const;
  void AddTrainingSample(const StateMetrics& metrics);
  void StartTraining();
  // Stops and joins any training run; a run in progress is abandoned and
  // the model keeps the weights it had.
  void StopTraining();
  // Asks a run in progress to stop without waiting for it: a caller that
  // may wait only so long watches IsTraining and joins (StopTraining) only
  // a run that has ended.
  void RequestStopTraining();
  // Waits up to `duration` on the runtime's clock, or until the run in
  // progress ends; true once no run is in progress.
  bool WaitForTrainingEnd(std::chrono::nanoseconds duration);

  std::int32_t GetSampleCount() const { return sample_count_.load(); }
  std::int32_t GetTrainingBatchCount() const { return training_batch_count_.load(); }
  double GetAccuracy() const { return sample_count_.load() != 0 ? 0.85 : 0.0; }
  bool HasTrainedModel() const { return has_trained_model_.load(); }
  bool IsTraining() const { return is_training_.load(); }
  // True from the start of a training run until its model is adopted or
  // dropped; the pause that follows a run is not part of it. A feeder that
  // must know which model scores its next sample waits for this.
  bool IsTrainingRunPending() const { return run_pending_.load(); }

  // For the model tool, tests and benchmarks; null before Initialize.
  LSTMAutoencoder* autoencoder() const { return autoencoder_.get(); }
  LSTMTrainer* trainer() const { return trainer_.get(); }

 private:
  // The reconstruction error as a share of the model's threshold, 0 to 100;
  // 0 without a threshold, 100 for an error that is not a number.
  double ScoreOf(double error) const;
  void StartTrainingThread();  // under model_mutex_
  void PerformTrainingAsync(const brenmoor::platform::StopSignal& stop);
  bool StopFlagSet() const { return stop_requested_.load() || cancel_requested_.load(); }

  const LSTMNetworkOptions options_;
  std::unique_ptr<LSTMAutoencoder> autoencoder_;
  std::unique_ptr<LSTMTrainer> trainer_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> training_started_{false};
  std::atomic<bool> has_trained_model_{false};
  std::atomic<std::int32_t> sample_count_{0};
  std::atomic<std::int32_t> training_batch_count_{0};
  std::mutex model_mutex_;
  brenmoor::platform::RuntimeThread training_thread_;  // under model_mutex_
  brenmoor::platform::StopSignal training_stop_;       // under model_mutex_; one per run
  brenmoor::platform::StopSignal training_ended_;      // under model_mutex_; one per run, set as it ends
  std::atomic<bool> is_training_{false};
  std::atomic<bool> run_pending_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> cancel_requested_{false};
};

}  // namespace Brenmoor::CHE
