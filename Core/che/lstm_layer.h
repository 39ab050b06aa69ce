#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "Core/che/lstm_cell.h"

namespace Brenmoor::CHE {

// Where the model's cells and layers get their seeds: from one seeded
// generator when a seed is given (tests, benchmarks), else from the system's
// random device.
class LSTMSeedSource {
 public:
  explicit LSTMSeedSource(std::optional<std::uint32_t> seed);
  std::uint32_t Next();

 private:
  std::optional<std::mt19937> engine_;
};

// One LSTM cell run over whole sequences, with inverted dropout on its
// outputs while training.
class LSTMLayer {
 public:
  LSTMLayer(int input_size, int hidden_size, double dropout_rate, std::uint32_t cell_seed,
            std::uint32_t dropout_seed);
  LSTMLayer(const LSTMLayer& other);
  LSTMLayer& operator=(const LSTMLayer&) = delete;

  // Runs the sequence from zero state; while training every step is cached
  // for Backward and dropout applies to the returned outputs.
  LSTMSequence Forward(const LSTMSequence& sequence, bool training);
  // Backpropagation through time over the cached steps, with one upstream
  // gradient vector per step; the result is the clipped accumulator, held
  // by the layer until its next pass, with the mean of the steps' input
  // gradients as its `dx`. Without a cell or upstream steps it is zeros of
  // the layer's shapes, and the accumulator is left as it was.
  const LSTMGradients& Backward(const LSTMSequence& upstream);

  // The gradients the last Backward accumulated; zeros of the layer's shapes
  // before the first. They are made when first needed: a model that only
  // scores sequences (the engine's own, which trains a copy of itself) never
  // holds them.
  const LSTMGradients& accumulator();

  // A draw uniform in [0, 1) from 53 bits of two 32-bit draws.
  double DrawUniform();

  // From the hold to the release, Forward reads the cell's weights by column,
  // taken once at the hold, instead of row by row in every step: for a run
  // of passes over weights that nothing changes in between, such as the
  // passes of one training batch. The outputs are the same either way.
  void HoldColumnWeights();
  void ReleaseColumnWeights();

  int input_size;
  int hidden_size;
  double dropout_rate;
  std::unique_ptr<LSTMCell> cell;
  std::mt19937 engine;
  std::vector<double> output;
  bool training = false;

 private:
  std::optional<LSTMGradients> accumulator_;
  std::optional<LSTMGradients> no_pass_;  // what a pass without steps gives; made when first needed
  std::optional<LSTMColumnWeights> columns_;  // while held
};

}  // namespace Brenmoor::CHE
