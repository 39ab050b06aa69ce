/*
 * Runs one LSTM cell over whole sequences and backpropagates through the steps it cached. A
 * training forward pass has to come before the backward pass, which walks the same steps from last
 * to first and sums their gradients into one record the layer owns. Dropout draws come from the
 * layer's own generator, so a given seed and call order repeat the same masks.
 */
#include "Core/che/lstm_layer.h"

#include <algorithm>

namespace Brenmoor::CHE {

LSTMSeedSource::LSTMSeedSource(std::optional<std::uint32_t> seed) {
  if (seed) engine_.emplace(*seed);
}

std::uint32_t LSTMSeedSource::Next() {
  if (engine_) return static_cast<std::uint32_t>((*engine_)());
  std::random_device device;
  return device();
}

LSTMLayer::LSTMLayer(int input_size, int hidden_size, double dropout_rate, std::uint32_t cell_seed,
                     std::uint32_t dropout_seed)
    : input_size(input_size),
      hidden_size(hidden_size),
      dropout_rate(dropout_rate),
      cell(std::make_unique<LSTMCell>(input_size, hidden_size, cell_seed)),
      engine(dropout_seed),
      output(static_cast<std::size_t>(std::max(hidden_size, 0)), 0.0) {}

// The copy gets its own cell and continues the same random stream, but held column weights are not
// carried over, so it reads rows until its own hold.
LSTMLayer::LSTMLayer(const LSTMLayer& other)
    : input_size(other.input_size),
      hidden_size(other.hidden_size),
      dropout_rate(other.dropout_rate),
      cell(other.cell ? std::make_unique<LSTMCell>(*other.cell) : nullptr),
      engine(other.engine),
      output(other.output),
      training(other.training),
      accumulator_(other.accumulator_) {}

double LSTMLayer::DrawUniform() {
  const std::uint64_t first = engine();
  const std::uint64_t second = engine();
  // The 32 bits of `second` sit above the top 21 bits of `first`, so the value stays below 2^53
  // and the scaled result below 1.
  const std::uint64_t bits = (second << 21) | (first >> 11);
  return static_cast<double>(bits) * 0x1.0p-53;
}

LSTMSequence LSTMLayer::Forward(const LSTMSequence& sequence, bool training_pass) {
  LSTMSequence result;
  if (!cell) return result;
  cell->ResetState();
  result.reserve(sequence.size());
  const double p = dropout_rate;
  for (const auto& step : sequence) {
    std::vector<double> h = cell->Forward(step, training_pass, columns_ ? &*columns_ : nullptr);
    if (training_pass && p > 0.0) {
      for (double& value : h) {
        const double r = DrawUniform();
        // With p = 0.2, a draw of 0.1 zeroes the value and 0.5 divides it by 0.8, keeping the
        // expected output unchanged. At p = 1 no draw reaches p, so the division by zero is never
        // run.
        value = p <= r ? value / (1.0 - p) : 0.0;
      }
    }
    result.push_back(std::move(h));
  }
  return result;
}

void LSTMLayer::HoldColumnWeights() {
  if (cell) columns_ = cell->ColumnWeights();
}

void LSTMLayer::ReleaseColumnWeights() { columns_.reset(); }

const LSTMGradients& LSTMLayer::Backward(const LSTMSequence& upstream) {
  if (!cell || upstream.empty()) {
    if (!no_pass_) no_pass_.emplace(input_size, hidden_size);
    return *no_pass_;
  }
  // Replaces the previous pass's record, so a reference kept from an earlier call no longer shows
  // that pass's gradients.
  LSTMGradients& sum = accumulator_.emplace(input_size, hidden_size);
  const auto h = static_cast<std::size_t>(cell->hidden_size());
  std::vector<double> dh(h, 0.0);
  std::vector<double> dc(h, 0.0);
  for (int t = static_cast<int>(upstream.size()) - 1; t >= 0; --t) {
    const auto& up = upstream[static_cast<std::size_t>(t)];
    // An upstream vector narrower than the layer adds nothing to the rest.
    const std::size_t reads = std::min(h, up.size());
    // `dh` already carries the gradient from step t + 1; the upstream share must join it before
    // the cell goes through step t.
    for (std::size_t j = 0; j < reads; ++j) dh[j] += up[j];
    cell->AccumulateBackward(dh, dc, t, sum);
  }
  // The layer below gets one gradient for all its outputs, repeated at every
  // step: the mean of the steps' input gradients is the one vector nearest to
  // all of them, and it keeps its size however long the sequence.
  const auto steps = static_cast<double>(upstream.size());
  for (double& v : sum.dx) v /= steps;
  sum.Clip(5.0);
  return sum;
}

const LSTMGradients& LSTMLayer::accumulator() {
  if (!accumulator_) accumulator_.emplace(input_size, hidden_size);
  return *accumulator_;
}

}  // namespace Brenmoor::CHE
