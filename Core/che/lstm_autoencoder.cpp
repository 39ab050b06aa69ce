/*
 * Runs an LSTM autoencoder end to end: scoring, training, and the anomaly threshold derived from
 * past errors. A sequence goes through the encoder layers, its last output is squeezed into a
 * latent vector, and the decoder layers rebuild a sequence from it; the mean squared difference is
 * the score. Training repeats those passes with cached steps, gathers gradients for a batch and
 * applies them in one update. The resulting errors land in a bounded window that a model shares
 * with its training copy, and the threshold is computed from that window. The model mutex is not
 * recursive, so methods that take it must be called with it free.
 */
#include "Core/che/lstm_autoencoder.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>

namespace Brenmoor::CHE {
namespace {

// A reading that is not a number carries no information: it scores as 0
// rather than turn the whole reconstruction error into NaN.
double Finite(double value) { return std::isnan(value) ? 0.0 : value; }

// Bounds from above only: positive infinity becomes the cap, but a negative value passes through.
// NaN is replaced first because std::min(NaN, cap) would return the NaN.
double Capped(double value, double cap) { return std::min(Finite(value), cap); }

// Has every layer read its weights by column for the passes of its scope,
// over which nothing changes the weights; taken and let go under the model
// lock, as the passes read it.
class ColumnWeightsHold {
 public:
  explicit ColumnWeightsHold(LSTMAutoencoder& model) : model_(model) { Set(true); }
  ~ColumnWeightsHold() { Set(false); }
  ColumnWeightsHold(const ColumnWeightsHold&) = delete;
  ColumnWeightsHold& operator=(const ColumnWeightsHold&) = delete;

 private:
  void Set(bool hold) {
    // Held only while the layers are switched. Encode and DecodeSteps lock the same mutex for
    // themselves, so keeping it for the whole scope would deadlock the first pass.
    std::lock_guard lock(model_.model_mutex());
    for (auto* layers : {&model_.encoder_layers, &model_.decoder_layers}) {
      for (auto& layer : *layers) hold ? layer->HoldColumnWeights() : layer->ReleaseColumnWeights();
    }
  }

  LSTMAutoencoder& model_;
};

}  // namespace

// Recomputes both statistics from the whole window on every call, so an evicted error leaves no
// rounding residue behind as it could in a running sum. The divisor is at least 1, since a value
// has just been appended. Errors 1 and 3 give mean 2 and spread sqrt(2 / 2) = 1.
bool LSTMErrorWindow::Record(double error) {
  if (!std::isfinite(error)) return false;
  std::lock_guard lock(mutex_);
  errors_.push_back(error);
  while (errors_.size() > kCapacity) errors_.pop_front();
  double sum = 0.0;
  for (double e : errors_) sum += e;
  const double n = static_cast<double>(errors_.size());
  mean_ = sum / n;
  double squares = 0.0;
  for (double e : errors_) squares += (e - mean_) * (e - mean_);
  std_ = std::sqrt(squares / n);
  return true;
}

// Returns a copy, so ComputeThreshold can sort and sum the values without holding up threads that
// record.
std::deque<double> LSTMErrorWindow::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

std::size_t LSTMErrorWindow::Size() const {
  std::lock_guard lock(mutex_);
  return errors_.size();
}

double LSTMErrorWindow::Mean() const {
  std::lock_guard lock(mutex_);
  return mean_;
}

double LSTMErrorWindow::Std() const {
  std::lock_guard lock(mutex_);
  return std_;
}

// The values last only until the next accepted Record, which overwrites both with figures computed
// from the window.
void LSTMErrorWindow::SetStatistics(double mean, double std) {
  std::lock_guard lock(mutex_);
  mean_ = mean;
  std_ = std;
}

LSTMAutoencoder::LSTMAutoencoder(const LSTMConfig& config, std::optional<std::uint32_t> seed)
    : optimizer(std::make_unique<AdamOptimizer>(config.learning_rate, 0.9, 0.999, 1e-8)),
      config_(config),
      errors_(std::make_shared<LSTMErrorWindow>()) {
  // Checked before any layer is sized, because the sizes below come from divisions and unsigned
  // casts of these fields.
  if (!config.IsBuildable()) throw std::invalid_argument("LSTM configuration cannot be built");
  LSTMSeedSource seeds(seed);
  const int hidden = config.hidden_size;
  const int layers = config.num_layers;
  int previous = config.input_size;
  // Layer i has hidden / i units, by integer division. With input 14, hidden 64 and 2 layers the
  // encoder goes 14 to 64 to 32, so the dense layer after it reads 32 values.
  for (int i = 1; i <= layers; ++i) {
    // Drawn in a statement of its own: the order in which function arguments are evaluated is
    // unspecified, so two Next() calls in one argument list could swap the seeds between builds
    // and break repeatability.
    const std::uint32_t cell_seed = seeds.Next();
    encoder_layers.push_back(
        std::make_unique<LSTMLayer>(previous, hidden / i, config.dropout_rate, cell_seed, seeds.Next()));
    previous = hidden / i;
  }
  const auto h_last = static_cast<std::size_t>(hidden / layers);
  const auto latent = static_cast<std::size_t>(config.latent_size);
  encoder_dense_weights.Assign(latent, h_last);
  encoder_dense_bias.assign(latent, 0.0);
  decoder_dense_weights.Assign(h_last, latent);
  decoder_dense_bias.assign(h_last, 0.0);
  previous = hidden / layers;
  // Mirrors the encoder widths and ends at the input width. For input 14, hidden 64 and 2 layers,
  // k = 1 gives 32 to 64 and k = 0 gives 64 to 14, so a decoded step lines up with a sample value
  // by value.
  for (int k = layers - 1; k >= 0; --k) {
    const int units = k > 0 ? hidden / k : config.input_size;
    const std::uint32_t cell_seed = seeds.Next();
    decoder_layers.push_back(
        std::make_unique<LSTMLayer>(previous, units, config.dropout_rate, cell_seed, seeds.Next()));
    previous = units;
  }
  // The cells drew their weights when they were built; the dense layers come
  // from a fixed seed, the same on every run.
  std::mt19937 engine(42);
  // One generator fills all four containers in turn, so changing their order or sizes changes
  // every later value. InitializeWeights repeats the same order.
  std::normal_distribution<double> draw(0.0, 0.1);
  for (std::size_t i = 0; i < encoder_dense_weights.size(); ++i) encoder_dense_weights.data()[i] = draw(engine);
  for (double& b : encoder_dense_bias) b = draw(engine);
  for (std::size_t i = 0; i < decoder_dense_weights.size(); ++i) decoder_dense_weights.data()[i] = draw(engine);
  for (double& b : decoder_dense_bias) b = draw(engine);
}

// Layers and optimizer are copied deeply, while the error window is shared through its pointer and
// the mutex starts fresh. It reads the other model without locking, so the caller must hold that
// model's lock.
LSTMAutoencoder::LSTMAutoencoder(const LSTMAutoencoder& other, CopyTag)
    : encoder_dense_weights(other.encoder_dense_weights),
      encoder_dense_bias(other.encoder_dense_bias),
      decoder_dense_weights(other.decoder_dense_weights),
      decoder_dense_bias(other.decoder_dense_bias),
      optimizer(other.optimizer ? std::make_unique<AdamOptimizer>(*other.optimizer) : nullptr),
      config_(other.config_),
      anomaly_threshold_(other.anomaly_threshold_),
      last_loss_(other.last_loss_),
      trained_sequence_count_(other.trained_sequence_count_),
      errors_(other.errors_) {
  for (const auto& layer : other.encoder_layers) encoder_layers.push_back(std::make_unique<LSTMLayer>(*layer));
  for (const auto& layer : other.decoder_layers) decoder_layers.push_back(std::make_unique<LSTMLayer>(*layer));
}

std::unique_ptr<LSTMAutoencoder> LSTMAutoencoder::CloneForTraining() const {
  std::lock_guard lock(model_mutex_);
  // Uses new directly because the copying constructor is private and std::make_unique could not
  // reach it.
  return std::unique_ptr<LSTMAutoencoder>(new LSTMAutoencoder(*this, CopyTag{}));
}

void LSTMAutoencoder::AdoptTrainedState(LSTMAutoencoder& trained) {
  // Locking one mutex through two locks on the same thread would be undefined behaviour, so
  // adopting from itself ends here.
  if (&trained == this) return;
  std::unique_lock trained_lock(trained.model_mutex_, std::defer_lock);
  std::unique_lock lock(model_mutex_, std::defer_lock);
  // Takes both mutexes with deadlock avoidance, so two threads locking the same pair in opposite
  // order cannot block each other.
  std::lock(trained_lock, lock);
  const auto copy_layers = [](auto& into, const auto& from) {
    for (std::size_t i = 0; i < into.size() && i < from.size(); ++i) {
      // Copies weights only. The receiving cell keeps its own hidden state, cell state and step
      // cache.
      if (into[i]->cell && from[i]->cell) into[i]->cell->CopyWeightsFrom(*from[i]->cell);
      into[i]->engine = from[i]->engine;
    }
  };
  copy_layers(encoder_layers, trained.encoder_layers);
  copy_layers(decoder_layers, trained.decoder_layers);
  encoder_dense_weights = trained.encoder_dense_weights;
  encoder_dense_bias = trained.encoder_dense_bias;
  decoder_dense_weights = trained.decoder_dense_weights;
  decoder_dense_bias = trained.decoder_dense_bias;
  // Moved: a copy would hold a second set of moments, two values for every
  // weight, for as long as the trained copy lives.
  if (trained.optimizer) optimizer = std::move(trained.optimizer);
  anomaly_threshold_ = trained.anomaly_threshold_;
  last_loss_ = trained.last_loss_;
  trained_sequence_count_ = trained.trained_sequence_count_;
}

double LSTMAutoencoder::anomaly_threshold() const {
  std::lock_guard lock(model_mutex_);
  return anomaly_threshold_;
}

void LSTMAutoencoder::set_anomaly_threshold(double threshold) {
  std::lock_guard lock(model_mutex_);
  anomaly_threshold_ = threshold;
}

double LSTMAutoencoder::last_loss() const {
  std::lock_guard lock(model_mutex_);
  return last_loss_;
}

std::int32_t LSTMAutoencoder::trained_sequence_count() const {
  std::lock_guard lock(model_mutex_);
  return trained_sequence_count_;
}

void LSTMAutoencoder::set_trained_sequence_count(std::int32_t count) {
  std::lock_guard lock(model_mutex_);
  // The count must not go below zero: AddTrainedSequences subtracts it from the largest int32,
  // which would overflow for a negative count.
  trained_sequence_count_ = std::max(count, 0);
}

void LSTMAutoencoder::AddTrainedSequences(std::size_t count) {
  std::lock_guard lock(model_mutex_);
  // Saturates: a wrap would turn the blend weight of the threshold negative.
  const auto room = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - trained_sequence_count_);
  // The cast fits because the amount is first limited to the room left. With 10 left, adding 25
  // adds 10.
  trained_sequence_count_ += static_cast<std::int32_t>(std::min(count, room));
}

// Tolerates mismatched sizes: surplus inputs or columns are ignored and a missing bias counts as
// 0. An empty input therefore yields tanh of the bias alone, and the result has one value per
// weight row, between -1 and 1.
std::vector<double> LSTMAutoencoder::ApplyDense(const std::vector<double>& x, const FlatMatrix& weights,
                                                const std::vector<double>& bias) {
  std::vector<double> result(weights.rows());
  const std::size_t n = std::min(x.size(), weights.cols());
  for (std::size_t i = 0; i < weights.rows(); ++i) {
    double sum = i < bias.size() ? bias[i] : 0.0;
    const double* row = weights.row(i);
    for (std::size_t k = 0; k < n; ++k) sum += row[k] * x[k];
    result[i] = std::tanh(sum);
  }
  return result;
}

std::vector<double> LSTMAutoencoder::Encode(const LSTMSequence& sequence, bool training) {
  std::lock_guard lock(model_mutex_);
  // ResetState also empties the step cache, so in a training pass the cache starts at this
  // sequence's first step and the backward pass can address steps by index.
  if (training) {
    for (auto& layer : encoder_layers) {
      if (layer->cell) layer->cell->ResetState();
    }
  }
  LSTMSequence current = sequence;
  for (auto& layer : encoder_layers) current = layer->Forward(current, training);
  // Only the last step's output goes into the latent vector. With no steps at all, ApplyDense
  // falls back to the bias.
  const std::vector<double> last = current.empty() ? std::vector<double>{} : current.back();
  return ApplyDense(last, encoder_dense_weights, encoder_dense_bias);
}

LSTMSequence LSTMAutoencoder::Decode(const std::vector<double>& latent, bool training) {
  return DecodeSteps(latent, training, static_cast<std::size_t>(config_.sequence_length));
}

LSTMSequence LSTMAutoencoder::DecodeSteps(const std::vector<double>& latent, bool training, std::size_t steps) {
  std::lock_guard lock(model_mutex_);
  if (training) {
    for (auto& layer : decoder_layers) {
      if (layer->cell) layer->cell->ResetState();
    }
  }
  const std::vector<double> d = ApplyDense(latent, decoder_dense_weights, decoder_dense_bias);
  // The expanded latent vector is fed unchanged as the input of every step; what differs from step
  // to step comes from the layers' recurrent state.
  LSTMSequence current(steps, d);
  for (auto& layer : decoder_layers) current = layer->Forward(current, training);
  return current;
}

// Compares only the steps and values both sides have, and divides by the number compared. A target
// of one step {1, 2} against a longer reconstruction starting with {1, 4} gives (0 + 4) / 2 = 2.
// With nothing to compare the result is 0.
double LSTMAutoencoder::MeanSquaredError(const LSTMSequence& target, const LSTMSequence& reconstruction) {
  double sum = 0.0;
  std::size_t count = 0;
  const std::size_t steps = std::min(target.size(), reconstruction.size());
  for (std::size_t t = 0; t < steps; ++t) {
    const std::size_t values = std::min(target[t].size(), reconstruction[t].size());
    for (std::size_t k = 0; k < values; ++k) {
      const double d = target[t][k] - reconstruction[t][k];
      sum += d * d;
      ++count;
    }
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

double LSTMAutoencoder::ReconstructionError(const LSTMSequence& sequence) {
  const std::vector<double> latent = Encode(sequence, false);
  // Each decoder step depends only on the steps before it, so the steps the
  // error never compares need not be run.
  const std::size_t steps = std::min(sequence.size(), static_cast<std::size_t>(config_.sequence_length));
  return MeanSquaredError(sequence, DecodeSteps(latent, false, steps));
}

// The caller gets the error even when it is not finite, though the window refuses to store such a
// value.
double LSTMAutoencoder::ComputeReconstructionError(const LSTMSequence& sequence) {
  const double error = ReconstructionError(sequence);
  RecordReconstructionError(error);
  return error;
}

void LSTMAutoencoder::RecordReconstructionError(double error) { errors_->Record(error); }

// Produces 14 features scaled by fixed divisors. The position of each one is part of the model,
// because weights are learned per input index, so reordering them would invalidate trained
// weights. Usage and fan values are divided but not capped and can exceed 1, while a disk_io of
// 25000 becomes 2.5 and is capped to 1.
std::vector<double> LSTMAutoencoder::ScoringFeatures(const StateMetrics& m, int input_size) {
  std::vector<double> f = {
      Finite(m.cpu_usage) / 100.0,
      Finite(m.gpu_usage) / 100.0,
      Finite(m.memory_usage) / 100.0,
      Capped(m.disk_io / 10000.0, 1.0),
      Capped(m.network_download / 10000.0, 1.0),
      Capped(m.cpu_temperature / 120.0, 1.0),
      Capped(m.gpu_temperature / 120.0, 1.0),
      Finite(m.fan_speed) / 5000.0,
      Capped(m.motherboard_power / 500.0, 1.0),
      Capped(static_cast<double>(m.process_count) / 500.0, 1.0),
      Capped(static_cast<double>(m.thread_count) / 10000.0, 1.0),
      Capped(static_cast<double>(m.handle_count) / 100000.0, 1.0),
      Capped(m.context_switch_rate / 10000.0, 1.0),
      Capped(m.system_call_rate / 100000.0, 1.0),
  };
  // Pads but does not cut: an input_size of 20 appends six zeros, while one below 14 leaves all 14
  // values. The cell then reads only up to its width, and the error compares only the width both
  // sides share.
  if (input_size > 0 && f.size() < static_cast<std::size_t>(input_size)) f.resize(static_cast<std::size_t>(input_size), 0.0);
  return f;
}

// Scores the sample as a sequence of a single step, so the decoder also runs at most one step. The
// error joins the window and so influences later thresholds.
double LSTMAutoencoder::ScoreSample(const StateMetrics& metrics) {
  return ComputeReconstructionError(LSTMSequence{ScoringFeatures(metrics, config_.input_size)});
}

void LSTMAutoencoder::Train(const std::vector<LSTMSequence>& sequences, const std::function<bool()>& should_stop) {
  // Capturing by reference is sound because the other overload runs to completion before this one
  // returns.
  Train(sequences.size(), [&](std::size_t i) { return sequences[i]; }, should_stop);
}

std::size_t LSTMAutoencoder::SequencesTrainedPerEpoch() const {
  return 5 * static_cast<std::size_t>(std::max(config_.batch_size, 1));
}

// Every epoch starts again at index 0 and covers the same leading sequences, asking `at` for them
// anew. Each batch is trained first and then scored with the updated weights. The threshold is set
// once, after the last epoch, from the errors the window holds by then.
void LSTMAutoencoder::Train(std::size_t n, const std::function<LSTMSequence(std::size_t)>& at,
                            const std::function<bool()>& should_stop) {
  try {
    const auto batch_size = static_cast<std::size_t>(std::max(config_.batch_size, 1));
    for (std::int32_t epoch = 0; epoch < config_.epochs; ++epoch) {
      const std::size_t limit = std::min(SequencesTrainedPerEpoch(), n);
      double loss_sum = 0.0;
      int batches = 0;
      // With batch size 16 the limit is 80, so 200 sequences give five full batches, while 70 give
      // four full ones and a last batch of 6.
      for (std::size_t start = 0; start < limit; start += batch_size) {
        if (should_stop && should_stop()) return;
        try {
          std::vector<LSTMSequence> batch;
          const std::size_t end = std::min(start + batch_size, n);
          batch.reserve(end - start);
          for (std::size_t i = start; i < end; ++i) batch.push_back(at(i));
          TrainBatch(batch);
          // Taken after TrainBatch, which changes the weights, and let go at the end of this block
          // before the next batch changes them again. The column form must never outlive the
          // weights it was made from.
          const ColumnWeightsHold hold(*this);
          for (const auto& sequence : batch) loss_sum += ComputeReconstructionError(sequence);
          ++batches;
        } catch (const std::exception&) {
          // The batch is lost; the run goes on with the next one.
        }
      }
      if (batches > 0) {
        std::lock_guard lock(model_mutex_);
        // Replaces the value TrainBatch stored after each batch; an epoch in which no batch
        // succeeded leaves it alone.
        last_loss_ = loss_sum / batches;
      }
      AddTrainedSequences(n);
    }
    // Called without the model lock, since reading the sequence count and setting the threshold
    // each take it.
    const double threshold = ComputeThreshold();
    set_anomaly_threshold(threshold);
  } catch (...) {
    // Ends the run; nothing reaches the training thread.
  }
}

// Runs every sequence forward and backward over unchanged weights, then applies one optimizer
// update for the whole batch. If a pass throws, the method returns before the update and the
// weights stay as they were.
void LSTMAutoencoder::TrainBatch(const std::vector<LSTMSequence>& batch) {
  // An empty batch would make the division by its size meaningless, and one of more than 100
  // sequences is refused whole, not cut down.
  if (batch.size() > 100 || batch.empty()) return;
  const double b = static_cast<double>(batch.size());
  FlatMatrix encoder_dense_grad, decoder_dense_grad;
  std::vector<double> encoder_bias_grad, decoder_bias_grad;
  if (!batch.front().empty()) {
    encoder_dense_grad.Assign(encoder_dense_weights.rows(), encoder_dense_weights.cols());
    encoder_bias_grad.assign(encoder_dense_bias.size(), 0.0);
    decoder_dense_grad.Assign(decoder_dense_weights.rows(), decoder_dense_weights.cols());
    decoder_bias_grad.assign(decoder_dense_bias.size(), 0.0);
  }
  double loss = 0.0;
  // A layer's backward pass starts its gradients afresh, and the update
  // reads what the last pass left: the last sequence's for the top decoder
  // layer, whose upstream is never empty, and the last non-empty sequence's
  // for the others. The passes of the sequences before those would only be
  // overwritten, so they are not run.
  std::size_t last_non_empty = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].empty()) last_non_empty = i;
  }
  try {
    // The passes of the batch all run over the weights as they are before its
    // update.
    const ColumnWeightsHold hold(*this);
    for (std::size_t index = 0; index < batch.size(); ++index) {
      const LSTMSequence& x = batch[index];
      // For sequence lengths 3, 2 and 0 the layer passes run at index 1, the last non-empty one,
      // and at index 2, the end of the batch. The dense gradients further down are still gathered
      // from each sequence.
      const bool layer_passes = index + 1 == batch.size() || index == last_non_empty;
      const std::vector<double> latent = Encode(x, true);
      const LSTMSequence reconstruction = Decode(latent, true);
      const double e = MeanSquaredError(x, reconstruction);
      loss += e;

      LSTMSequence d_r(reconstruction.size());
      for (std::size_t t = 0; t < reconstruction.size(); ++t) {
        d_r[t].resize(reconstruction[t].size());
        for (std::size_t k = 0; k < reconstruction[t].size(); ++k) {
          // A step the target lacks has nothing to be compared with.
          const bool has_target = t < x.size() && k < x[t].size();
          // Derivative of the squared difference with respect to the reconstructed value: 0.5
          // against a target of 0.2 gives 0.6, which pushes the output down.
          d_r[t][k] = has_target ? 2.0 * (reconstruction[t][k] - x[t][k]) : 0.0;
        }
      }

      LSTMSequence upstream = d_r;
      for (auto it = decoder_layers.rbegin(); layer_passes && it != decoder_layers.rend(); ++it) {
        const LSTMGradients& g = (*it)->Backward(upstream);
        upstream.assign(x.size(), g.dx);
      }

      std::vector<double> latent_grad(latent.size(), 0.0);
      if (!decoder_dense_grad.empty()) {
        const std::size_t cols = std::min(decoder_dense_weights.cols(), latent.size());
        for (std::size_t i = 0; i < decoder_dense_weights.rows(); ++i) {
          for (std::size_t j = 0; j < cols; ++j) {
            double sum = 0.0;
            double back = 0.0;
            for (const auto& step : d_r) {
              if (step.size() <= i) continue;
              sum += step[i] * latent[j];
              back += decoder_dense_weights(i, j) * step[i];
            }
            // Dividing by the batch size turns the total over the sequences into a mean.
            // latent_grad is left undivided because it belongs to this sequence alone; it is
            // divided when it enters the encoder's dense gradients.
            decoder_dense_grad(i, j) += sum / b;
            latent_grad[j] += back;
          }
          double bias_sum = 0.0;
          for (const auto& step : d_r) {
            if (step.size() > i) bias_sum += step[i];
          }
          if (i < decoder_bias_grad.size()) decoder_bias_grad[i] += bias_sum / b;
        }
      }

      if (!encoder_dense_grad.empty() && !x.empty()) {
        const std::vector<double>& last = x.back();
        const std::size_t rows = std::min(encoder_dense_weights.rows(), latent_grad.size());
        const std::size_t cols = std::min(encoder_dense_weights.cols(), last.size());
        for (std::size_t i = 0; i < rows; ++i) {
          for (std::size_t j = 0; j < cols; ++j) encoder_dense_grad(i, j) += latent_grad[i] * last[j] / b;
        }
        for (std::size_t i = 0; i < latent_grad.size() && i < encoder_bias_grad.size(); ++i) {
          encoder_bias_grad[i] += latent_grad[i] / b;
        }
      }

      if (!x.empty()) {
        upstream.assign(x.size(), std::vector<double>(latent_grad.size(), 0.0));
        // Encode used only the last step's output, so the gradient enters there and the earlier
        // steps start from zero.
        upstream.back() = latent_grad;
      } else {
        upstream.clear();
      }
      for (auto it = encoder_layers.rbegin(); layer_passes && it != encoder_layers.rend(); ++it) {
        (*it)->Backward(upstream);
        if (!upstream.empty()) upstream.assign(x.size(), (*it)->accumulator().dx);
      }

      RecordReconstructionError(e);
      // Frees the cached steps and clears the recurrent state, so nothing of this sequence stays
      // in the cells. The layers' accumulators are separate from the cells' state and remain for
      // the update.
      for (auto& layer : encoder_layers) {
        if (layer->cell) layer->cell->ResetState();
      }
      for (auto& layer : decoder_layers) {
        if (layer->cell) layer->cell->ResetState();
      }
    }
  } catch (...) {
    return;
  }

  {
    // One lock spans all the updates, so a concurrent pass cannot run over a half-updated set of
    // weights.
    std::lock_guard lock(model_mutex_);
    try {
      if (optimizer) {
        optimizer->UpdateMatrix("encoder_dense", encoder_dense_weights, encoder_dense_grad);
        optimizer->UpdateVector("encoder_dense_bias", encoder_dense_bias, encoder_bias_grad);
        optimizer->UpdateMatrix("decoder_dense", decoder_dense_weights, decoder_dense_grad);
        optimizer->UpdateVector("decoder_dense_bias", decoder_dense_bias, decoder_bias_grad);
        for (std::size_t i = 0; i < decoder_layers.size(); ++i) {
          if (!decoder_layers[i]->cell) continue;
          // Works on a copy, so clipping leaves the layer's accumulator untouched. Clip limits
          // each weight and bias gradient to the range -5 to 5 and turns NaN into 0, so 7.3
          // becomes 5.
          LSTMGradients g = decoder_layers[i]->accumulator();
          g.Clip(5.0);
          optimizer->UpdateCell(*decoder_layers[i]->cell, g, "decoder_layer_" + std::to_string(i));
        }
        for (std::size_t i = 0; i < encoder_layers.size(); ++i) {
          if (!encoder_layers[i]->cell) continue;
          LSTMGradients g = encoder_layers[i]->accumulator();
          g.Clip(5.0);
          optimizer->UpdateCell(*encoder_layers[i]->cell, g, "encoder_layer_" + std::to_string(i));
        }
      }
    } catch (...) {
      // The remaining updates are abandoned; the loss is still reported.
    }
    // Mean error of the batch as measured before this update.
    last_loss_ = loss / b;
  }
}

// Blends two rules by training experience w: 1.2 times the 95th percentile at first, and the mean
// plus a multiple of the spread once 10000 sequences are counted. It works on a copy of the window
// and locks the model only to read the count, so the caller must not hold that lock.
double LSTMAutoencoder::ComputeThreshold() const {
  std::deque<double> window = errors_->Errors();
  const std::size_t n = window.size();
  // Without errors there is nothing to derive from; 0.1 is also the threshold a new model starts
  // with.
  if (n == 0) return 0.1;
  std::vector<double> sorted(window.begin(), window.end());
  double sum = 0.0;
  for (double e : sorted) sum += e;
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (double e : sorted) squares += (e - mean) * (e - mean);
  const double sd = std::sqrt(squares / static_cast<double>(n));
  const double w = std::min(static_cast<double>(trained_sequence_count()) / 10000.0, 1.0);
  std::sort(sorted.begin(), sorted.end());
  // 100 errors give index 95, the 96th smallest; a single error gives index 0.
  const std::size_t index = std::min(static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n))), n - 1);
  const double p95 = sorted[index];
  // The spread multiplier falls from 4 to 2.5 as w grows. At 5000 sequences w is 0.5, and the
  // result is 0.6 * p95 + 0.5 * (mean + 3.25 * sd).
  return (1.0 - w) * 1.2 * p95 + w * (mean + (2.5 + 1.5 * (1.0 - w)) * sd);
}

// Gives the dense layers the same values the constructor did, but draws new cell weights from the
// random device, so the result is not repeatable even for a model built with a seed. Optimizer,
// counters, threshold and error window are left as they are.
void LSTMAutoencoder::InitializeWeights() {
  std::lock_guard lock(model_mutex_);
  std::mt19937 engine(42);
  std::normal_distribution<double> draw(0.0, 0.1);
  for (std::size_t i = 0; i < encoder_dense_weights.size(); ++i) encoder_dense_weights.data()[i] = draw(engine);
  for (double& b : encoder_dense_bias) b = draw(engine);
  for (std::size_t i = 0; i < decoder_dense_weights.size(); ++i) decoder_dense_weights.data()[i] = draw(engine);
  for (double& b : decoder_dense_bias) b = draw(engine);
  std::random_device device;
  for (auto& layer : encoder_layers) {
    if (layer->cell) layer->cell->InitializeWeights(device());
  }
  for (auto& layer : decoder_layers) {
    if (layer->cell) layer->cell->InitializeWeights(device());
  }
}

}  // namespace Brenmoor::CHE
