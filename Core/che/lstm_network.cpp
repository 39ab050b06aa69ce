/*
 * Scores samples of system metrics by how badly an autoencoder reconstructs them, and retrains
 * that model on a background thread. A sample is scaled to fourteen features and stored as a row;
 * overlapping runs of rows form the training sequences, and at a fixed cadence a run trains a
 * clone on the oldest of them, then adopts its weights and renews the threshold. Runs and model
 * loads exclude each other through is_training_, while model_mutex_ guards the thread handle and
 * its signals. Initialize must succeed before samples are scored or files loaded.
 */
#include "Core/che/lstm_network.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {
namespace {

// After a run the flag stays up this long, so that the next cadence point
// does not start another run straight away.
constexpr std::chrono::seconds kTrainingHoldOff{5};

// std::clamp alone would hand NaN straight through, because every comparison with it is false.
double ClampValue(double value, double low, double high) {
  // NaN has no place between bounds: it counts as a reading of 0.
  if (std::isnan(value)) return std::clamp(0.0, low, high);
  return std::clamp(value, low, high);
}

void LogTrainingFailure(const std::string& text) {
  Logging::Logger::GetInstance().Log(Logging::LogComponent::CheEngine, Logging::LogLevel::Error, text);
}

}  // namespace

LSTMTrainer::LSTMTrainer(std::int32_t sequence_length, std::int32_t input_size)
    : sequence_length_(sequence_length), input_size_(input_size) {}

// The order of this list is a contract: NormalizeFeatures picks each scale by index, so a metric
// inserted in the middle would shift all those after it.
std::vector<double> LSTMTrainer::ExtractFeatures(const StateMetrics& m) const {
  std::vector<double> raw = {
      m.cpu_usage,
      m.gpu_usage,
      m.memory_usage,
      m.disk_io,
      m.network_download,
      m.cpu_temperature,
      m.gpu_temperature,
      m.fan_speed,
      m.motherboard_power,
      static_cast<double>(m.process_count),
      static_cast<double>(m.thread_count),
      static_cast<double>(m.handle_count),
      m.context_switch_rate,
      m.system_call_rate,
  };
  // This only widens: an input size below fourteen still yields all fourteen features.
  if (input_size_ > 0 && raw.size() < static_cast<std::size_t>(input_size_)) {
    raw.resize(static_cast<std::size_t>(input_size_), 0.0);
  }
  return NormalizeFeatures(raw);
}

// Each index range has its own full scale. A cpu_temperature of 60 (index 5) gives 60 / 120 = 0.5,
// and a handle_count of 99999 (index 11) gives log10(100000) / 10 = 0.5.
std::vector<double> LSTMTrainer::NormalizeFeatures(const std::vector<double>& raw) const {
  std::vector<double> features(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Infinities become finite here, so the logarithm below stays finite too.
    const double x = ClampValue(raw[i], -1e9, 1e9);
    double scaled;
    if (i <= 4) {
      scaled = ClampValue(x, 0.0, 100.0) / 100.0;
    } else if (i <= 6) {
      scaled = ClampValue(x, 0.0, 120.0) / 120.0;
    } else if (i <= 8) {
      scaled = ClampValue(x, 0.0, 5000.0) / 5000.0;
    } else if (i <= 10) {
      scaled = ClampValue(x, 0.0, 1000.0) / 1000.0;
    } else {
      scaled = x > 0.0 ? std::log10(x + 1.0) / 10.0 : 0.0;
    }
    features[i] = ClampValue(scaled, -1.0, 1.0);
  }
  return features;
}

void LSTMTrainer::AddSample(const StateMetrics& metrics) {
  const std::vector<double> features = ExtractFeatures(metrics);
  LSTMTrainingWindow::Row row{};
  // Only the fourteen real features are kept; LSTMTrainingWindow::Sequence puts the zero padding
  // back.
  std::copy_n(features.begin(), std::min(features.size(), row.size()), row.begin());
  std::lock_guard lock(mutex_);
  rows_.push_back(row);
  // A negative length becomes 0 and makes no sequences, instead of wrapping to a huge size.
  const auto length = static_cast<std::size_t>(std::max(sequence_length_, 0));
  // A sequence needs a full run of rows within the window's capacity.
  if (length > 0 && length <= kWindowCapacity && rows_.size() >= length) {
    // Sequences are counted, not stored. At the limit the count stands still, and the oldest
    // sequence drops out as the rows move on.
    sequences_ = std::min(sequences_ + 1, kSequenceCapacity);
  }
  // Neighbouring sequences share all but one row, so n of them need n + length - 1 rows: 10000
  // sequences of length 10 need 10009, nine more than the window's capacity.
  const std::size_t keep = std::max(kWindowCapacity, sequences_ > 0 ? sequences_ + length - 1 : 0);
  while (rows_.size() > keep) rows_.pop_front();
}

// Needs sequences_ above 0. With 12 rows and 9 sequences of length 4 the result is 12 - 9 - 4 + 1
// = 0.
std::size_t LSTMTrainer::FirstSequenceRow() const {
  return rows_.size() - sequences_ - static_cast<std::size_t>(sequence_length_) + 1;
}

std::vector<LSTMSequence> LSTMTrainer::GetSequences() const {
  const LSTMTrainingWindow window = TakeOldest(kSequenceCapacity);
  std::vector<LSTMSequence> copy;
  copy.reserve(window.held());
  for (std::size_t i = 0; i < window.held(); ++i) copy.push_back(window.Sequence(i));
  return copy;
}

// The rows are copied under the lock, and sequences are built from the copy later. The oldest 128
// sequences of length 10 take 137 rows, not 1280. The window's size still reports all sequences
// counted, even when fewer are copied.
LSTMTrainingWindow LSTMTrainer::TakeOldest(std::size_t oldest) const {
  const auto length = static_cast<std::size_t>(std::max(sequence_length_, 0));
  // Never below fourteen, because Sequence copies a whole row into a vector of this width.
  const std::size_t width =
      std::max(LSTMTrainingWindow::kFeatureCount, static_cast<std::size_t>(std::max(input_size_, 0)));
  std::lock_guard lock(mutex_);
  const std::size_t held = std::min(oldest, sequences_);
  std::vector<LSTMTrainingWindow::Row> rows;
  if (held > 0) {
    const auto first = rows_.begin() + static_cast<std::ptrdiff_t>(FirstSequenceRow());
    rows.assign(first, first + static_cast<std::ptrdiff_t>(held + length - 1));
  }
  return LSTMTrainingWindow(sequences_, std::move(rows), length, width);
}

bool LSTMTrainer::HasEnoughSequences() const {
  std::lock_guard lock(mutex_);
  // At least 100 sequences are needed; with a length of 10 that is reached at the 109th sample.
  return sequences_ > 99;
}

std::size_t LSTMTrainer::WindowSize() const {
  std::lock_guard lock(mutex_);
  // rows_ may run past the capacity to serve the oldest sequence, so the reported size is capped.
  return std::min(rows_.size(), kWindowCapacity);
}

std::size_t LSTMTrainer::SequenceCount() const {
  std::lock_guard lock(mutex_);
  return sequences_;
}

LSTMTrainingWindow::LSTMTrainingWindow(std::size_t size, std::vector<Row> rows, std::size_t sequence_length,
                                       std::size_t width)
    : size_(size), rows_(std::move(rows)), sequence_length_(sequence_length), width_(width) {}

// The reverse of the row count in TakeOldest: 137 rows of length 10 hold 128 sequences. The guard
// keeps the unsigned subtraction from wrapping.
std::size_t LSTMTrainingWindow::held() const {
  return sequence_length_ == 0 || rows_.size() < sequence_length_ ? 0 : rows_.size() - sequence_length_ + 1;
}

LSTMSequence LSTMTrainingWindow::Sequence(std::size_t i) const {
  LSTMSequence sequence;
  if (i >= held()) return sequence;
  sequence.reserve(sequence_length_);
  for (std::size_t step = i; step < i + sequence_length_; ++step) {
    std::vector<double>& features = sequence.emplace_back(width_, 0.0);
    std::copy(rows_[step].begin(), rows_[step].end(), features.begin());
  }
  return sequence;
}

LSTMNetwork::LSTMNetwork(LSTMNetworkOptions options) : options_(std::move(options)) {}

// The training thread uses this object's members, so it must be joined before they are destroyed.
LSTMNetwork::~LSTMNetwork() { StopTraining(); }

bool LSTMNetwork::Initialize(const LSTMConfig& config) {
  std::lock_guard lock(model_mutex_);
  // A run works through autoencoder_ and trainer_ directly, so they must not be replaced while one
  // is active.
  if (is_training_.load() || !config.IsBuildable()) return false;
  autoencoder_ = std::make_unique<LSTMAutoencoder>(config, options_.seed);
  trainer_ = std::make_unique<LSTMTrainer>(config.sequence_length, config.input_size);
  initialized_ = true;
  return true;
}

bool LSTMNetwork::LoadModel(const std::string& path) {
  if (!autoencoder_) return false;
  // Claims the training flag for the load, so no run can start and later
  // copy its weights over the loaded ones.
  bool idle = false;
  if (!is_training_.compare_exchange_strong(idle, true)) return false;
  bool loaded = false;
  try {
    loaded = autoencoder_->LoadFromFile(path);
  } catch (const std::exception&) {
    loaded = false;
  }
  // Reached after a failed or throwing load too; with the flag left up, no later run or load could
  // begin.
  is_training_ = false;
  if (loaded) has_trained_model_ = true;
  return loaded;
}

bool LSTMNetwork::SaveModel(const std::string& path, std::string* why) {
  const auto refuse = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  if (!autoencoder_) return refuse("no model");
  if (is_training_.load()) return refuse("a training run holds the model");
  std::error_code error;
  if (!autoencoder_->SaveToFile(path, error)) return refuse(error.message());
  return true;
}

// The sample joins the training window before it is scored, and the count advances for every
// sample scored, trained on or not.
double LSTMNetwork::ProcessSample(const StateMetrics& metrics) {
  if (!initialized_.load() || !autoencoder_) return 0.0;
  if (trainer_) trainer_->AddSample(metrics);
  const double error = autoencoder_->ScoreSample(metrics);
  const std::int32_t count = sample_count_.fetch_add(1) + 1;
  if (count % kTrainingInterval == 0 && trainer_ && trainer_->HasEnoughSequences()) {
    bool idle = false;
    // Only one caller can win the flag. If a run or a load holds it, this cadence point is skipped
    // and the next comes 1100 samples later. The stop flags are left alone, so after a stop or a
    // failed run, runs started here end at once until StartTraining clears them.
    if (is_training_.compare_exchange_strong(idle, true)) {
      std::lock_guard lock(model_mutex_);
      try {
        StartTrainingThread();
      } catch (...) {
        // No thread exists to lower the flag, so it is lowered here.
        is_training_ = false;
        throw;
      }
    }
  }
  return error;
}

double LSTMNetwork::GetAnomalyScore(const StateMetrics& metrics) {
  const double error = ProcessSample(metrics);
  if (!autoencoder_) return 0.0;
  return ScoreOf(error);
}

double LSTMNetwork::PeekAnomalyScore(const StateMetrics& metrics) const {
  if (!initialized_.load() || !autoencoder_) return 0.0;
  const double error = autoencoder_->ReconstructionError(
      LSTMSequence{LSTMAutoencoder::ScoringFeatures(metrics, autoencoder_->config().input_size)});
  return ScoreOf(error);
}

double LSTMNetwork::ScoreOf(double error) const {
  const double threshold = autoencoder_->anomaly_threshold();
  // Written as a negation so that a NaN threshold also scores 0.
  if (!(threshold > 0.0)) return 0.0;
  // An error of 0.03 against a threshold of 0.04 scores 75; errors at or above the threshold score
  // 100.
  const double score = error / threshold * 100.0;
  if (std::isnan(score)) return 100.0;
  return std::clamp(score, 0.0, 100.0);
}

// This neither scores the sample nor advances sample_count_, so it cannot trigger a run by itself.
void LSTMNetwork::AddTrainingSample(const StateMetrics& metrics) {
  if (trainer_) trainer_->AddSample(metrics);
}

void LSTMNetwork::StartTraining() {
  std::lock_guard lock(model_mutex_);
  // training_started_ turns away a second call while a requested run is active. The run lowers it
  // as it ends, and RequestStopTraining lowers it early.
  if (training_started_.load()) return;
  training_started_ = true;
  if (!trainer_ || !trainer_->HasEnoughSequences()) {
    training_started_ = false;
    return;
  }
  // An earlier run may still be training or in its hold-off. The flags stop the first and the
  // signal ends the second. Joining under model_mutex_ works only because a run never takes that
  // mutex; keep it so.
  if (training_thread_.Joinable()) {
    cancel_requested_ = true;
    training_stop_.Request();
    training_thread_.Join();
  }
  // Cleared only after the join, or the old run could miss its stop request, and before the new
  // thread starts, since it tests these flags first.
  cancel_requested_ = false;
  stop_requested_ = false;
  is_training_ = true;
  try {
    StartTrainingThread();
  } catch (...) {
    is_training_ = false;
    training_started_ = false;
    throw;
  }
}

void LSTMNetwork::StartTrainingThread() {
  // The run before has cleared its flag as its last act, so this join ends
  // at once; every run stays joinable for StopTraining.
  training_thread_.Join();
  training_stop_ = brenmoor::platform::StopSignal();
  training_ended_ = brenmoor::platform::StopSignal();
  // The thread gets its own copies, because the next run replaces the members.
  const brenmoor::platform::StopSignal stop = training_stop_;
  const brenmoor::platform::StopSignal ended = training_ended_;
  // Raised before the thread exists, so a feeder sees the run as soon as this returns.
  run_pending_ = true;
  try {
    training_thread_ = options_.runtime->StartThread("lstm-training", [this, stop, ended] {
      // Set however the run ends, after it has cleared its flag, so a stop
      // that waits on it wakes when the run ends rather than at its next
      // poll: on a clock that only moves by hand, that poll never comes.
      struct Announce {
        brenmoor::platform::StopSignal ended;
        ~Announce() { ended.Request(); }
      } announce{ended};
      PerformTrainingAsync(stop);
    });
  } catch (...) {
    run_pending_ = false;
    throw;
  }
}

// Two channels are needed: the flags are polled during training, while the signal wakes a run out
// of its hold-off wait.
void LSTMNetwork::RequestStopTraining() {
  std::lock_guard lock(model_mutex_);
  training_started_ = false;
  cancel_requested_ = true;
  stop_requested_ = true;
  training_stop_.Request();
}

bool LSTMNetwork::WaitForTrainingEnd(std::chrono::nanoseconds duration) {
  brenmoor::platform::StopSignal ended;
  {
    std::lock_guard lock(model_mutex_);
    if (!is_training_.load()) return true;
    // The signal is copied so that the wait happens without the lock, leaving RequestStopTraining
    // free to take it.
    ended = training_ended_;
  }
  // A run clears the flag before it sets its signal. A set signal with the
  // flag still up is training without a run of its own (a model being
  // loaded), which announces no end: a timed wait then, not a spin.
  const bool announced = ended.Requested();
  if (announced && !is_training_.load()) return true;
  options_.runtime->WaitFor(duration, announced ? brenmoor::platform::StopSignal::Never() : ended);
  return !is_training_.load();
}

void LSTMNetwork::StopTraining() {
  RequestStopTraining();
  brenmoor::platform::RuntimeThread thread;
  {
    std::lock_guard lock(model_mutex_);
    // The handle is moved out so that the join does not hold the mutex while the run winds down.
    thread = std::move(training_thread_);
  }
  thread.Join();
}

// On each path is_training_ comes down last, because lowering it lets a load or another run claim
// the model.
void LSTMNetwork::PerformTrainingAsync(const brenmoor::platform::StopSignal& stop) {
  if (StopFlagSet()) {
    run_pending_ = false;
    is_training_ = false;
    return;
  }
  try {
    if (!trainer_ || !trainer_->HasEnoughSequences()) {
      run_pending_ = false;
      training_started_ = false;
      is_training_ = false;
      return;
    }
    // Only the sequences an epoch trains on are copied, and sampling goes on meanwhile.
    const LSTMTrainingWindow window = trainer_->TakeOldest(autoencoder_->SequencesTrainedPerEpoch());
    bool finished = !StopFlagSet();
    if (finished) {
      std::unique_ptr<LSTMAutoencoder> copy = autoencoder_->CloneForTraining();
      copy->Train(
          window.size(), [&window](std::size_t i) { return window.Sequence(i); }, [this] { return StopFlagSet(); });
      // A run stopped half-way is dropped whole: the model keeps what it had.
      finished = !StopFlagSet();
      if (finished) autoencoder_->AdoptTrainedState(*copy);
    }
    if (finished) {
      // Counts batches of 32, rounded up: 100 sequences give 131 / 32 = 4.
      training_batch_count_ += static_cast<std::int32_t>((window.size() + 31) / 32);
      has_trained_model_ = true;
      autoencoder_->set_anomaly_threshold(autoencoder_->ComputeThreshold());
    }
    // The model is settled by now, so feeders may go on, while is_training_ stays up through the
    // hold-off and keeps new runs away.
    run_pending_ = false;
    if (finished && !StopFlagSet()) options_.runtime->WaitFor(kTrainingHoldOff, stop);
    training_started_ = false;
    is_training_ = false;
  } catch (const std::exception& error) {
    const std::string what = error.what();
    LogTrainingFailure(what.empty() ? "[LSTM CRITICAL ERROR] Training thread failed with unknown exception"
                                    : "[LSTM CRITICAL ERROR] Training thread failed: " + what);
    // With these set, cadence runs return at entry after a failure, until StartTraining clears
    // them.
    stop_requested_ = true;
    cancel_requested_ = true;
    training_started_ = false;
    run_pending_ = false;
    is_training_ = false;
  } catch (...) {
    LogTrainingFailure("[LSTM CRITICAL ERROR] Training thread failed with unknown exception");
    stop_requested_ = true;
    cancel_requested_ = true;
    training_started_ = false;
    run_pending_ = false;
    is_training_ = false;
  }
}

}  // namespace Brenmoor::CHE
