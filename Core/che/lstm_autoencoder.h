#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Core/che/lstm_cell.h"
#include "Core/che/lstm_config.h"
#include "Core/che/lstm_layer.h"
#include "Core/che/lstm_optimizer.h"
#include "Core/che/math/flat_matrix.h"
#include "Core/che/state_metrics.h"

namespace Brenmoor::CHE {

// The latest reconstruction errors with their mean and population spread.
// Scoring and training record into it from two threads, so it keeps its own
// lock; a model and its training copy share one window.
class LSTMErrorWindow {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // Appends `error` unless it is not finite: one NaN would leave the sort of
  // the threshold rule without an order. False when refused.
  bool Record(double error);
  std::deque<double> Errors() const;
  std::size_t Size() const;
  double Mean() const;
  double Std() const;
  // The stored statistics of a loaded model; the window itself stays.
  void SetStatistics(double mean, double std);

 private:
  mutable std::mutex mutex_;
  std::deque<double> errors_;
  double mean_ = 0.0;
  double std_ = 0.0;
};

// The LSTM autoencoder: an encoder stack, a latent dense layer, a decoder
// stack; a live sample is scored by how badly it is reconstructed.
class LSTMAutoencoder {
 public:
  // `seed` makes every weight and dropout draw repeatable; without one the
  // cells and layers are seeded from the system's random device.
  explicit LSTMAutoencoder(const LSTMConfig& config, std::optional<std::uint32_t> seed = {});

  // A private copy for a training run: weights, optimizer and counters, and
  // the same error window. Taken under this model's lock.
  std::unique_ptr<LSTMAutoencoder> CloneForTraining() const;
  // Takes over the weights, optimizer, dropout generators and training
  // results of a copy made by CloneForTraining, under this model's lock. The
  // optimizer's moments are moved, not copied: the copy is left without an
  // optimizer, and is only good for being dropped.
  void AdoptTrainedState(LSTMAutoencoder& trained);

  // tanh(W x + b), row by row.
  static std::vector<double> ApplyDense(const std::vector<double>& x, const FlatMatrix& weights,
                                        const std::vector<double>& bias);
  std::vector<double> Encode(const LSTMSequence& sequence, bool training);
  LSTMSequence Decode(const std::vector<double>& latent, bool training);
  static double MeanSquaredError(const LSTMSequence& target, const LSTMSequence& reconstruction);
  // The mean squared error of the sequence against its reconstruction,
  // recorded nowhere.
  double ReconstructionError(const LSTMSequence& sequence);
  // The same, recorded into the error window.
  double ComputeReconstructionError(const LSTMSequence& sequence);
  void RecordReconstructionError(double error);
  double ScoreSample(const StateMetrics& metrics);
  // The scored feature vector of a sample, padded to `input_size`.
  static std::vector<double> ScoringFeatures(const StateMetrics& metrics, int input_size);

  // One training run of `epochs` epochs; `should_stop`, polled between
  // batches, ends it early without a threshold update.
  void Train(const std::vector<LSTMSequence>& sequences, const std::function<bool()>& should_stop = {});
  // The same over `count` sequences read one by one from `sequence_at`,
  // which is asked only for those an epoch trains.
  void Train(std::size_t count, const std::function<LSTMSequence(std::size_t)>& sequence_at,
             const std::function<bool()>& should_stop = {});
  // How many of the oldest sequences an epoch trains, whatever their count.
  std::size_t SequencesTrainedPerEpoch() const;
  void TrainBatch(const std::vector<LSTMSequence>& batch);
  double ComputeThreshold() const;
  void InitializeWeights();

  // The model file: written whole or not at all; read only when it fits
  // this model exactly, else the model stays as it was. A write that fails
  // leaves its error in `why`.
  bool SaveToFile(const std::string& path) const;
  bool SaveToFile(const std::string& path, std::error_code& why) const;
  bool LoadFromFile(const std::string& path);
  // The file's bytes, taken under the model lock.
  std::string Serialize() const;
  // Parses `bytes` into a scratch copy and swaps it in; false (and nothing
  // changes) unless they are a whole file of this model's dimensions.
  bool Deserialize(std::string_view bytes);
  // The exact length of this model's file.
  std::size_t SerializedSize() const;

  const LSTMConfig& config() const { return config_; }
  double anomaly_threshold() const;
  void set_anomaly_threshold(double threshold);
  double last_loss() const;
  std::int32_t trained_sequence_count() const;
  void set_trained_sequence_count(std::int32_t count);
  double error_mean() const { return errors_->Mean(); }
  double error_std() const { return errors_->Std(); }
  LSTMErrorWindow& error_window() const { return *errors_; }
  std::mutex& model_mutex() const { return model_mutex_; }

  // The numbers below are read and written under model_mutex() once the
  // model is shared between threads.
  std::vector<std::unique_ptr<LSTMLayer>> encoder_layers;  // input side first
  std::vector<std::unique_ptr<LSTMLayer>> decoder_layers;  // latent side first
  FlatMatrix encoder_dense_weights;                        // latent x H_last
  std::vector<double> encoder_dense_bias;
  FlatMatrix decoder_dense_weights;  // H_last x latent
  std::vector<double> decoder_dense_bias;
  std::unique_ptr<AdamOptimizer> optimizer;

 private:
  struct CopyTag {};
  LSTMAutoencoder(const LSTMAutoencoder& other, CopyTag);
  void AddTrainedSequences(std::size_t count);
  LSTMSequence DecodeSteps(const std::vector<double>& latent, bool training, std::size_t steps);

  LSTMConfig config_;
  double anomaly_threshold_ = 0.1;
  double last_loss_ = 0.0;
  std::int32_t trained_sequence_count_ = 0;
  std::shared_ptr<LSTMErrorWindow> errors_;
  mutable std::mutex model_mutex_;
};

}  // namespace Brenmoor::CHE
