#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Core/che/math/flat_matrix.h"

namespace Brenmoor::CHE {

// A sequence is a list of step vectors, oldest step first.
using LSTMSequence = std::vector<std::vector<double>>;

// What one step run with caching keeps for the backward pass. Entries never
// change once stored.
struct LSTMStepCache {
  std::vector<double> input;
  std::vector<double> prev_hidden;
  std::vector<double> prev_cell;
  std::vector<double> input_gate;
  std::vector<double> forget_gate;
  std::vector<double> output_gate;
  std::vector<double> cell_candidate;
  std::vector<double> cell_state;
  std::vector<double> hidden_state;
};

// Gradients of one step (or, in a layer's accumulator, of a whole pass).
struct LSTMGradients {
  LSTMGradients() = default;
  LSTMGradients(int input_size, int hidden_size);

  FlatMatrix dW_input, dW_forget, dW_output, dW_cell;  // hidden x input
  FlatMatrix dU_input, dU_forget, dU_output, dU_cell;  // hidden x hidden
  std::vector<double> db_input, db_forget, db_output, db_cell;
  std::vector<double> dh_prev;  // gradient with respect to the hidden state before the step
  std::vector<double> dc_prev;  // the same for the cell state
  std::vector<double> dx;       // gradient with respect to the step input

  // Adds the other record's twelve parameter gradients over this record's shapes.
  void Accumulate(const LSTMGradients& other);
  void Zero();
  // Bounds every parameter gradient to [-limit, limit]; a NaN becomes 0 so
  // that one bad step cannot poison the weights.
  void Clip(double limit);
};

// A cell's gate weights stored column by column, for steps run over weights
// that do not change in between: a step then adds one input's column to all
// of a gate's sums at once. Each sum still takes its terms in the order the
// rows give them, so the results are the same to the last bit.
struct LSTMColumnWeights {
  std::size_t inputs = 0;  // the input weights' columns
  std::size_t units = 0;   // each gate's rows
  // Gate order input, forget, output, cell; column k of a gate starts at
  // k * units.
  std::array<std::vector<double>, 4> input;      // inputs x units
  std::array<std::vector<double>, 4> recurrent;  // units x units
};

// One LSTM cell of H units reading I inputs.
class LSTMCell {
 public:
  LSTMCell(int input_size, int hidden_size, std::uint32_t seed);
  // Copies weights and state; the copy starts with an empty cache.
  LSTMCell(const LSTMCell& other);
  LSTMCell& operator=(const LSTMCell& other);

  int input_size() const { return static_cast<int>(W_input.cols()); }
  int hidden_size() const { return static_cast<int>(hidden.size()); }

  // One step without a cache entry; returns a copy of the new hidden state.
  std::vector<double> Step(const std::vector<double>& input);
  // One step; with `cache` the step is also kept for Backward. `columns`,
  // when given, must be ColumnWeights() of the weights as they are now.
  std::vector<double> Forward(const std::vector<double>& input, bool cache,
                              const LSTMColumnWeights* columns = nullptr);
  // The gate weights by column, as they are now; none when a matrix or bias
  // is not of the cell's shape.
  std::optional<LSTMColumnWeights> ColumnWeights() const;
  // Gradients of cached step `timestep` given the gradients flowing into its
  // hidden and cell state from later; zeros for a step that is not cached.
  LSTMGradients Backward(const std::vector<double>& dh_next, const std::vector<double>& dc_next,
                         int timestep) const;
  // What Backward gives, for a pass through time: adds step `timestep`'s
  // parameter gradients to `sum` (over the shapes both have) and replaces
  // `dh` and `dc` with the gradients flowing into the step before, H values
  // each. The step's input gradient is added to `sum.dx`, a whole step's
  // gradient at a time.
  void AccumulateBackward(std::vector<double>& dh, std::vector<double>& dc, int timestep, LSTMGradients& sum) const;
  void ResetState();
  // Draws fresh weights: N(0, sqrt(2 / (hidden + input))) for the matrices,
  // a hundredth of a draw for the biases.
  void InitializeWeights(std::uint32_t seed);

  std::size_t CacheSize() const;
  // A copy of cache entry `timestep`; tests and the dropout check read it.
  LSTMStepCache CacheEntry(std::size_t timestep) const;
  // Appends an entry as a step would; for tests of malformed caches.
  void AppendCacheEntry(LSTMStepCache entry);

  // Copies the weights and biases of a cell of the same shape.
  void CopyWeightsFrom(const LSTMCell& other);

  std::vector<double> hidden;
  std::vector<double> cell;
  FlatMatrix W_input, W_forget, W_output, W_cell;
  FlatMatrix U_input, U_forget, U_output, U_cell;
  std::vector<double> b_input, b_forget, b_output, b_cell;

 private:
  // The gradients at the four gates of one step and at the cell state
  // before it.
  struct GateDeltas {
    std::vector<double> i, f, o, g, c_prev;
  };

  std::vector<double> Advance(const std::vector<double>& input, bool cache, const LSTMColumnWeights* columns);
  // The cached step `timestep`, or null when there is none or it lacks
  // what the backward pass reads (logged). Called under cache_mutex_.
  const LSTMStepCache* UsableCacheEntry(int timestep) const;
  // False when the entry's vectors are not the cell's width.
  bool GateGradients(const LSTMStepCache& entry, const std::vector<double>& dh_next,
                     const std::vector<double>& dc_next, GateDeltas& deltas) const;
  // The gradient flowing into the hidden state before the step; `dh_prev`
  // holds H values.
  void HiddenGradient(const GateDeltas& deltas, std::vector<double>& dh_prev) const;
  // The gradient with respect to the step's first `count` inputs, into `dx`.
  void InputGradient(const GateDeltas& deltas, std::size_t count, double* dx) const;

  mutable std::mutex cache_mutex_;
  std::vector<LSTMStepCache> cache_;  // under cache_mutex_
};

}  // namespace Brenmoor::CHE
