// The numeric core of the LSTM autoencoder against hand-computed values and
// central differences.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_cell.h"
#include "Core/che/lstm_layer.h"
#include "Core/che/lstm_optimizer.h"

namespace Brenmoor::CHE {
namespace {

// Checks an LSTM autoencoder from the inside out: one cell step, its backward pass, a layer run
// over time, then scoring, training and the optimizer. The gradient tests first run a caching
// forward pass, because Backward reads the cached steps, and then compare its result with a loss
// re-run while one value is nudged. Several other tests build two objects from the same seed,
// treat them differently and compare them bit for bit, so a difference can only come from the
// treatment. The tests share no mutable state: each builds its own cells, layers and models and
// has only the constants and helper functions in common.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every matrix is refilled at its own shape and every bias at its own length, so the four gates
// see the same z and one expected value serves them all. The state is reset last, so the next step
// starts from zero.
void FillCell(LSTMCell& cell, double w, double u, double b) {
  for (FlatMatrix* m : {&cell.W_input, &cell.W_forget, &cell.W_output, &cell.W_cell}) m->Assign(m->rows(), m->cols(), w);
  for (FlatMatrix* m : {&cell.U_input, &cell.U_forget, &cell.U_output, &cell.U_cell}) m->Assign(m->rows(), m->cols(), u);
  for (auto* v : {&cell.b_input, &cell.b_forget, &cell.b_output, &cell.b_cell}) v->assign(v->size(), b);
  cell.ResetState();
}

TEST(LSTMCellStep, OneUnitMatchesHandComputedValues) {
  // W 0.5, U 0.25, b 0.1 for every gate, from zero state; each row is
  // worked out by hand: z = 0.1 + 0.5 x + 0.25 h, i = f = o = sigmoid(z),
  // g = tanh(z), c = i g + f c, h = o tanh(c).
  struct Case {
    double input, gate, candidate, cell, hidden;
  };
  // In row one z = 0.1 + 0.5 = 0.6, so the gate is 0.6457, the candidate 0.5370 and c = 0.6457 *
  // 0.5370 = 0.3467. Row two goes on from there: z = 0.1 - 0.25 + 0.25 * 0.2153 = -0.0962, and c =
  // 0.4760 * -0.0959 + 0.4760 * 0.3467 = 0.1194.
  const Case cases[] = {
      {1.0, 0.6456563062257954, 0.5370495669980353, 0.3467494396881143, 0.21531968574043805},
      {-0.5, 0.47597599337577773, -0.09587468907972697, 0.11941035863372763, 0.05656785542050112},
  };
  LSTMCell cell(1, 1, 1);
  // This is the only reset. The rows must run in order, since the second one's values depend on
  // the hidden and cell state the first one leaves behind.
  FillCell(cell, 0.5, 0.25, 0.1);
  for (std::size_t t = 0; t < std::size(cases); ++t) {
    SCOPED_TRACE(t);
    const Case& c = cases[t];
    const std::vector<double> h = cell.Forward({c.input}, true);
    // The cache gets one entry per cached Forward, so the entry of row t has index t. The gates
    // can be read only there; the cell itself exposes just the resulting state.
    const LSTMStepCache entry = cell.CacheEntry(t);
    EXPECT_NEAR(entry.input_gate[0], c.gate, 1e-15);
    EXPECT_NEAR(entry.forget_gate[0], c.gate, 1e-15);
    EXPECT_NEAR(entry.output_gate[0], c.gate, 1e-15);
    EXPECT_NEAR(entry.cell_candidate[0], c.candidate, 1e-15);
    EXPECT_NEAR(cell.cell[0], c.cell, 1e-15);
    EXPECT_NEAR(h[0], c.hidden, 1e-15);
    EXPECT_EQ(h, cell.hidden);
  }
}

// With z = 0 for any input, sigmoid gives exactly 0.5 and tanh exactly 0, so c = 0.5 * 0 + 0.5 * 0
// = 0 and h = 0.5 * tanh(0) = 0. No rounding is involved, which is why the checks are exact.
TEST(LSTMCellStep, ZeroWeightsGiveHalfGatesAndNoState) {
  LSTMCell cell(3, 4, 1);
  FillCell(cell, 0.0, 0.0, 0.0);
  cell.Forward({0.7, -2.0, 5.0}, true);
  const LSTMStepCache entry = cell.CacheEntry(0);
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(entry.input_gate[j], 0.5);
    EXPECT_EQ(entry.forget_gate[j], 0.5);
    EXPECT_EQ(entry.output_gate[j], 0.5);
    EXPECT_EQ(entry.cell_candidate[j], 0.0);
    EXPECT_EQ(cell.cell[j], 0.0);
    EXPECT_EQ(cell.hidden[j], 0.0);
  }
}

// Pairs one parameter array of a cell with the gradient computed for it, element k against element
// k. Both pointers are borrowed, and values is writable so that a check can nudge the cell in
// place.
struct Param {
  const char* name;
  double* values;
  std::size_t count;
  const double* gradient;
};

// The views point into c and g, so both must outlive the result and neither may have its arrays
// resized meanwhile. The count comes from the parameter alone; the gradient must have the same
// shape and layout.
std::vector<Param> ParamsOf(LSTMCell& c, const LSTMGradients& g) {
  return {
      {"W_input", c.W_input.data(), c.W_input.size(), g.dW_input.data()},
      {"W_forget", c.W_forget.data(), c.W_forget.size(), g.dW_forget.data()},
      {"W_output", c.W_output.data(), c.W_output.size(), g.dW_output.data()},
      {"W_cell", c.W_cell.data(), c.W_cell.size(), g.dW_cell.data()},
      {"U_input", c.U_input.data(), c.U_input.size(), g.dU_input.data()},
      {"U_forget", c.U_forget.data(), c.U_forget.size(), g.dU_forget.data()},
      {"U_output", c.U_output.data(), c.U_output.size(), g.dU_output.data()},
      {"U_cell", c.U_cell.data(), c.U_cell.size(), g.dU_cell.data()},
      {"b_input", c.b_input.data(), c.b_input.size(), g.db_input.data()},
      {"b_forget", c.b_forget.data(), c.b_forget.size(), g.db_forget.data()},
      {"b_output", c.b_output.data(), c.b_output.size(), g.db_output.data()},
      {"b_cell", c.b_cell.data(), c.b_cell.size(), g.db_cell.data()},
  };
}

// The loss has to read value live, through a reference or the object that owns it, or both runs
// give the same number and the slope comes out as 0. For a loss of v * v at v = 3 the result is
// about 6, as the second-order error terms cancel between the two sides.
double CentralDifference(double& value, const std::function<double()>& loss) {
  constexpr double kStep = 1e-6;
  const double saved = value;
  value = saved + kStep;
  const double up = loss();
  value = saved - kStep;
  const double down = loss();
  // The saved copy is written back because adding and subtracting the step could leave a rounding
  // error, which would build up over hundreds of checked elements.
  value = saved;
  return (up - down) / (2 * kStep);
}

// The tolerance is absolute for small slopes and relative for large ones: a slope of 0.01 may be
// off by 1e-7, one of 20 by 2e-6. A purely relative bound would fail near zero, where the rounding
// noise of the difference dominates.
void ExpectGradient(double analytic, double numeric, const std::string& what) {
  EXPECT_NEAR(analytic, numeric, 1e-7 * std::max(1.0, std::abs(numeric))) << what;
}

TEST(LSTMCellBackward, MatchesCentralDifferences) {
  LSTMCell cell(3, 2, 7);
  std::vector<double> start_h = {0.3, -0.2};
  std::vector<double> start_c = {0.5, -0.4};
  std::vector<double> x = {0.7, -0.3, 0.2};
  const std::vector<double> dh = {0.9, -1.1};
  const std::vector<double> dc = {0.4, 0.6};
  // L = dh . h + dc . c after one step, so dL/dh = dh and dL/dc = dc.
  const auto loss = [&] {
    cell.ResetState();
    cell.hidden = start_h;
    cell.cell = start_c;
    const std::vector<double> h = cell.Step(x);
    double sum = 0.0;
    for (std::size_t j = 0; j < h.size(); ++j) sum += dh[j] * h[j] + dc[j] * cell.cell[j];
    return sum;
  };
  // Starts the cached step from the same state as the loss, since the analytic gradient is only
  // comparable at the same point. It is the first cached step of this cell, hence index 0 in
  // Backward.
  cell.ResetState();
  cell.hidden = start_h;
  cell.cell = start_c;
  cell.Forward(x, true);
  const LSTMGradients g = cell.Backward(dh, dc, 0);

  for (const Param& p : ParamsOf(cell, g)) {
    for (std::size_t k = 0; k < p.count; ++k) {
      ExpectGradient(p.gradient[k], CentralDifference(p.values[k], loss), std::string(p.name) + std::to_string(k));
    }
  }
  for (std::size_t k = 0; k < x.size(); ++k) ExpectGradient(g.dx[k], CentralDifference(x[k], loss), "dx");
  // The gradients for the previous state are what a pass through time feeds to the step before, so
  // they are checked like the weights, by nudging the starting state.
  for (std::size_t m = 0; m < start_h.size(); ++m) {
    ExpectGradient(g.dh_prev[m], CentralDifference(start_h[m], loss), "dh_prev");
    ExpectGradient(g.dc_prev[m], CentralDifference(start_c[m], loss), "dc_prev");
  }
}

TEST(LSTMLayerBackward, ThroughTimeMatchesCentralDifferences) {
  // The dropout rate of 0 makes the cached training pass and the inference pass in the loss
  // compute the same function. With dropout the two would differ and the comparison would mean
  // nothing.
  LSTMLayer layer(3, 4, 0.0, 11, 12);
  std::mt19937 engine(5);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  LSTMSequence sequence(5, std::vector<double>(3));
  LSTMSequence upstream(5, std::vector<double>(4));
  for (auto& step : sequence) for (double& v : step) v = value(engine);
  // The factor 0.3 keeps the loss gradients small, so that the accumulated sums stay under the
  // limit asserted below.
  for (auto& step : upstream) for (double& v : step) v = 0.3 * value(engine);
  const auto loss = [&] {
    const LSTMSequence out = layer.Forward(sequence, false);
    double sum = 0.0;
    for (std::size_t t = 0; t < out.size(); ++t) {
      for (std::size_t j = 0; j < out[t].size(); ++j) sum += upstream[t][j] * out[t][j];
    }
    return sum;
  };
  layer.Forward(sequence, true);
  const LSTMGradients g = layer.Backward(upstream);
  for (const Param& p : ParamsOf(*layer.cell, g)) {
    for (std::size_t k = 0; k < p.count; ++k) {
      // Backward bounds its parameter gradients at 5, while the central difference knows no bound.
      // An element beyond it would be reported as a wrong gradient, so the test stops here with
      // the real cause.
      ASSERT_LT(std::abs(p.gradient[k]), 5.0) << "the check must stay below the clip";
      ExpectGradient(p.gradient[k], CentralDifference(p.values[k], loss), std::string(p.name) + std::to_string(k));
    }
  }
  // The pass hands down the mean of its steps' input gradients: moving input
  // k by the same amount at every step moves the loss by 5 times its dx.
  for (std::size_t k = 0; k < 3; ++k) {
    double shift = 0.0;
    // CentralDifference can nudge only one double, so shift stands for the move of input k at all
    // five steps. The sequence is restored from a copy, which leaves no rounding behind for the
    // next call.
    const auto shifted_loss = [&] {
      const LSTMSequence saved = sequence;
      for (auto& step : sequence) step[k] += shift;
      const double l = loss();
      sequence = saved;
      return l;
    };
    ExpectGradient(5.0 * g.dx[k], CentralDifference(shift, shifted_loss), "dx" + std::to_string(k));
  }
}

// A pass through time adds the steps' own gradient records, newest step
// first, each step fed the gradients the later one passed back: the sums
// are those of the records to the last bit, a broken step included.
TEST(LSTMLayerBackward, PassAddsUpTheStepsRecordsExactly) {
  for (const bool broken_last_step : {false, true}) {
    LSTMLayer layer(6, 5, 0.0, 21, 22);
    std::mt19937 engine(9);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    LSTMSequence sequence(7, std::vector<double>(6));
    for (auto& step : sequence) for (double& v : step) v = value(engine);
    layer.Forward(sequence, true);
    // Appends a copy of the last entry without its previous hidden state, which makes an eighth
    // step out of seven. It is the newest one, so the backward pass meets it first and must go on
    // to the intact steps behind it.
    if (broken_last_step) {
      LSTMStepCache broken = layer.cell->CacheEntry(6);
      broken.prev_hidden.clear();
      layer.cell->AppendCacheEntry(broken);
    }
    // Sized from the cache, not from the sequence, so that the extra broken step also gets an
    // upstream gradient. The mean of dx is then taken over 8 steps instead of 7.
    LSTMSequence upstream(layer.cell->CacheSize(), std::vector<double>(5));
    for (auto& step : upstream) for (double& v : step) v = value(engine);

    LSTMGradients expected(6, 5);
    std::vector<double> dh(5, 0.0), dc(5, 0.0);
    // The newest step comes first, because each step needs the dh_prev and dc_prev of the one
    // after it. The order also fixes the rounding of the sums, which are compared exactly. The
    // index is signed so that the loop can end below zero.
    for (int t = static_cast<int>(upstream.size()) - 1; t >= 0; --t) {
      // A step's hidden state reaches the loss by two ways, through its own output and through the
      // next step, so the upstream gradient is added to the one passed back. The cell state has
      // only the second way, so dc gets nothing from upstream.
      for (std::size_t j = 0; j < 5; ++j) dh[j] += upstream[static_cast<std::size_t>(t)][j];
      const LSTMGradients step = layer.cell->Backward(dh, dc, t);
      expected.Accumulate(step);
      for (std::size_t k = 0; k < 6; ++k) expected.dx[k] += step.dx[k];
      dh = step.dh_prev;
      dc = step.dc_prev;
    }
    for (double& v : expected.dx) v /= static_cast<double>(upstream.size());
    // The bound applies to the finished sum, not to each step: two steps of 4 add up to 8 and end
    // as 5, while clipping them one by one would let the 8 through. The mean in dx is not affected
    // by it.
    expected.Clip(5.0);

    const LSTMGradients g = layer.Backward(upstream);
    const std::pair<const FlatMatrix*, const FlatMatrix*> matrices[] = {
        {&g.dW_input, &expected.dW_input}, {&g.dW_forget, &expected.dW_forget}, {&g.dW_output, &expected.dW_output},
        {&g.dW_cell, &expected.dW_cell},   {&g.dU_input, &expected.dU_input},   {&g.dU_forget, &expected.dU_forget},
        {&g.dU_output, &expected.dU_output}, {&g.dU_cell, &expected.dU_cell}};
    for (const auto& [got, want] : matrices) {
      ASSERT_EQ(got->size(), want->size());
      for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ(got->data()[i], want->data()[i]) << broken_last_step << " " << i;
    }
    EXPECT_EQ(g.db_input, expected.db_input) << broken_last_step;
    EXPECT_EQ(g.db_forget, expected.db_forget) << broken_last_step;
    EXPECT_EQ(g.db_output, expected.db_output) << broken_last_step;
    EXPECT_EQ(g.db_cell, expected.db_cell) << broken_last_step;
    // The input gradient handed down is the mean of the steps' own.
    EXPECT_EQ(g.dx, expected.dx) << broken_last_step;
  }
}

TEST(LSTMCellBackward, UncachedOrBrokenStepsGiveZeros) {
  LSTMCell cell(3, 2, 7);
  cell.Forward({1.0, 2.0, 3.0}, true);
  // One step is cached, so only index 0 exists; -1 and 1 lie just outside on either side. The
  // result still has the full shape, 2 hidden rows by 3 input columns, so a caller can add it up
  // without a special case.
  for (int t : {-1, 1}) {
    const LSTMGradients g = cell.Backward({1.0, 1.0}, {1.0, 1.0}, t);
    EXPECT_EQ(g.dW_input.rows(), 2u);
    EXPECT_EQ(g.dW_input.cols(), 3u);
    for (std::size_t i = 0; i < g.dW_input.size(); ++i) EXPECT_EQ(g.dW_input.data()[i], 0.0);
  }
  // Index 1 now exists but lacks its previous cell state. Such an entry counts as no step at all:
  // the weight gradients and dh_prev are zeros of the right length, not empty vectors.
  LSTMStepCache broken = cell.CacheEntry(0);
  broken.prev_cell.clear();
  cell.AppendCacheEntry(broken);
  const LSTMGradients g = cell.Backward({1.0, 1.0}, {1.0, 1.0}, 1);
  for (std::size_t i = 0; i < g.dU_forget.size(); ++i) EXPECT_EQ(g.dU_forget.data()[i], 0.0);
  EXPECT_EQ(g.dh_prev, (std::vector<double>{0.0, 0.0}));
}

TEST(LSTMGradientsClip, BoundsParameterGradientsOnly) {
  struct Case {
    double in, out;
  };
  // A NaN becomes 0, since it has no direction to keep, while an infinity keeps its sign and ends
  // at the bound. Values already inside, such as 4.99, pass unchanged.
  const Case cases[] = {{7.5, 5.0}, {-9.0, -5.0}, {4.99, 4.99}, {kNaN, 0.0}, {kInf, 5.0}, {-kInf, -5.0}};
  LSTMGradients g(1, static_cast<int>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    g.dW_cell(i, 0) = cases[i].in;
    g.db_forget[i] = cases[i].in;
  }
  // The gradients for the input and the previous state lie beyond the bound on purpose. They are
  // handed on to other steps and layers, and Clip must leave them as they are.
  g.dx[0] = 9.0;
  g.dh_prev[0] = -9.0;
  g.Clip(5.0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(g.dW_cell(i, 0), cases[i].out) << cases[i].in;
    EXPECT_EQ(g.db_forget[i], cases[i].out) << cases[i].in;
  }
  EXPECT_EQ(g.dx[0], 9.0);
  EXPECT_EQ(g.dh_prev[0], -9.0);
}

// At a rate of 0.2 a kept value is scaled by 1 / (1 - 0.2) = 1.25, which keeps the expected output
// equal to the hidden state. The cache holds the state before dropout, so each output can be
// checked against it.
TEST(LSTMLayerDropout, TrainingOutputIsZeroOrScaledHiddenState) {
  LSTMLayer layer(2, 8, 0.2, 3, 4);
  LSTMSequence sequence;
  for (int t = 0; t < 10; ++t) sequence.push_back({0.1 * t, 1.0 - 0.2 * t});
  const LSTMSequence out = layer.Forward(sequence, true);
  int dropped = 0;
  int kept = 0;
  for (std::size_t t = 0; t < out.size(); ++t) {
    const std::vector<double> hidden = layer.cell->CacheEntry(t).hidden_state;
    for (std::size_t j = 0; j < out[t].size(); ++j) {
      // An exact zero is taken as dropped; the kept branch then requires the scaled state. Of the
      // 80 outputs about a fifth should be dropped, so the counts only have to show that both
      // kinds occur and that kept ones prevail.
      if (out[t][j] == 0.0) {
        ++dropped;
      } else {
        EXPECT_DOUBLE_EQ(out[t][j], 1.25 * hidden[j]);
        ++kept;
      }
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GT(kept, dropped);

  // The copy has the same weights but a state of its own. Matching its single steps shows that an
  // inference pass starts from zero state even after a training pass and applies no dropout.
  LSTMCell replay(*layer.cell);
  replay.ResetState();
  const LSTMSequence plain = layer.Forward(sequence, false);
  for (std::size_t t = 0; t < sequence.size(); ++t) EXPECT_EQ(plain[t], replay.Step(sequence[t]));
  // The training pass left ten entries, so an inference pass also empties the cache. A Backward
  // after it has no steps to work on.
  EXPECT_EQ(layer.cell->CacheSize(), 0u);
}

// A layer that holds its weights by column gives every output, cached step
// and gradient of a layer that reads them row by row, to the last bit: the
// widths below run 37 sums as one block of 32, one of 4 and one alone.
TEST(LSTMLayerColumnWeights, SameResultsAsRowByRow) {
  for (const bool training : {false, true}) {
    // Equal seeds give both layers the same weights and the same dropout draws. They are built
    // anew for each mode, so the draws of one round cannot shift those of the next.
    LSTMLayer rows(5, 37, 0.2, 31, 32);
    LSTMLayer columns(5, 37, 0.2, 31, 32);
    std::mt19937 engine(13);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    LSTMSequence sequence(6, std::vector<double>(5));
    for (auto& step : sequence) for (double& v : step) v = value(engine);
    sequence[2].resize(3);  // a short input reads only its own columns

    columns.HoldColumnWeights();
    const LSTMSequence expected = rows.Forward(sequence, training);
    const LSTMSequence actual = columns.Forward(sequence, training);
    columns.ReleaseColumnWeights();
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t t = 0; t < expected.size(); ++t) EXPECT_EQ(actual[t], expected[t]) << "step " << t;
    if (!training) continue;

    for (std::size_t t = 0; t < sequence.size(); ++t) {
      // Dropout can hide a wrong value behind a zero in both outputs. The cached cell state is
      // taken before dropout, so it shows every unit.
      EXPECT_EQ(columns.cell->CacheEntry(t).cell_state, rows.cell->CacheEntry(t).cell_state) << "step " << t;
    }
    LSTMSequence upstream(sequence.size(), std::vector<double>(37));
    for (auto& step : upstream) for (double& v : step) v = value(engine);
    const LSTMGradients& g_rows = rows.Backward(upstream);
    const LSTMGradients& g_columns = columns.Backward(upstream);
    for (std::size_t k = 0; k < g_rows.dU_forget.size(); ++k) {
      ASSERT_EQ(g_columns.dU_forget.data()[k], g_rows.dU_forget.data()[k]) << k;
    }
  }
}

// Weights by column are taken when held: a change made after the release is
// read at the next hold, and a cell whose matrices lost their shape runs row
// by row.
TEST(LSTMLayerColumnWeights, HoldTakesTheWeightsOfItsMoment) {
  LSTMLayer rows(3, 4, 0.0, 41, 42);
  LSTMLayer columns(3, 4, 0.0, 41, 42);
  const LSTMSequence sequence = {{0.5, -1.0, 2.0}, {1.5, 0.25, -0.75}};
  columns.HoldColumnWeights();
  columns.Forward(sequence, false);
  columns.ReleaseColumnWeights();
  // Both layers get the same change while nothing is held. If the second hold reused the columns
  // of the first one, its outputs would lack the added 0.5 and differ from those computed row by
  // row.
  for (LSTMLayer* layer : {&rows, &columns}) layer->cell->W_cell(2, 1) += 0.5;
  columns.HoldColumnWeights();
  EXPECT_EQ(columns.Forward(sequence, false), rows.Forward(sequence, false));
  columns.ReleaseColumnWeights();

  LSTMCell misshapen(3, 4, 7);
  // With 4 hidden units a recurrent matrix must be 4 by 4. At 4 by 3 no column form is handed out,
  // and the empty optional is the sign to run row by row.
  misshapen.U_output.Assign(4, 3);
  EXPECT_FALSE(misshapen.ColumnWeights().has_value());
}

// Keeps the engine's other settings, the layer count among them. Tests below rely on these
// numbers: sequences are built as 5 steps of 14 inputs, and the batch size of 32 decides how many
// steps a run takes.
LSTMConfig SmallConfig() {
  LSTMConfig config = EngineLSTMConfig();
  config.input_size = 14;
  config.hidden_size = 12;
  config.latent_size = 6;
  config.sequence_length = 5;
  config.batch_size = 32;
  return config;
}

TEST(LSTMErrorWindowThreshold, FollowsTrainingProgress) {
  // Errors 1..10: mean 5.5, population sd sqrt(8.25), 95th percentile at
  // index 9, the largest.
  const double sd = std::sqrt(8.25);
  struct Case {
    std::int32_t trained;
    double threshold;
  };
  // An untrained model uses 1.2 times the percentile, 12 here, and a well-trained one the mean
  // plus 2.5 sd, about 12.68. At 5000 sequences each side has half the weight and the sd factor is
  // 3.25: 6 + 0.5 * 14.83 = about 13.42.
  const Case cases[] = {
      {0, 1.2 * 10.0},
      {20000, 5.5 + 2.5 * sd},
      {5000, 0.6 * 10.0 + 0.5 * (5.5 + 3.25 * sd)},
  };
  LSTMAutoencoder model(SmallConfig(), 1);
  // With no error recorded there is nothing to derive a threshold from, so a fixed 0.1 applies.
  // This has to be checked before the window is filled.
  EXPECT_EQ(model.ComputeThreshold(), 0.1);
  for (int e = 1; e <= 10; ++e) model.RecordReconstructionError(e);
  EXPECT_DOUBLE_EQ(model.error_mean(), 5.5);
  EXPECT_DOUBLE_EQ(model.error_std(), sd);
  for (const Case& c : cases) {
    model.set_trained_sequence_count(c.trained);
    EXPECT_NEAR(model.ComputeThreshold(), c.threshold, 1e-12) << c.trained;
  }
}

TEST(LSTMErrorWindowThreshold, PercentileIndexAndWindowBound) {
  LSTMAutoencoder one(SmallConfig(), 1);
  one.RecordReconstructionError(0.5);
  // A single error has percentile index 0, so the threshold is 1.2 * 0.5 = 0.6.
  EXPECT_DOUBLE_EQ(one.ComputeThreshold(), 0.6);

  LSTMAutoencoder hundred(SmallConfig(), 1);
  // Recorded in falling order, so the percentile has to be taken from sorted values: index 95
  // holds 95 when sorted, but 4 in the order of arrival.
  for (int e = 99; e >= 0; --e) hundred.RecordReconstructionError(e);
  EXPECT_DOUBLE_EQ(hundred.ComputeThreshold(), 1.2 * 95);

  LSTMAutoencoder full(SmallConfig(), 1);
  // Records 1001 errors into a window of 1000. The oldest, 0, falls out, so the front is 1 and the
  // mean that of 1 to 1000, 500.5; had the 0 stayed, the mean would be 500.
  for (int e = 0; e <= 1000; ++e) full.RecordReconstructionError(e);
  EXPECT_EQ(full.error_window().Size(), 1000u);
  EXPECT_EQ(full.error_window().Errors().front(), 1.0);
  EXPECT_DOUBLE_EQ(full.error_mean(), 500.5);
}

TEST(LSTMErrorWindowThreshold, NonFiniteErrorsAreNeverRecorded) {
  LSTMAutoencoder model(SmallConfig(), 1);
  model.RecordReconstructionError(0.25);
  // One NaN or infinity in the window would make the mean, and with it later thresholds,
  // non-finite until it fell out. They are dropped on entry, so the threshold stays 1.2 * 0.25 =
  // 0.3.
  for (double bad : {kNaN, kInf, -kInf}) model.RecordReconstructionError(bad);
  EXPECT_EQ(model.error_window().Size(), 1u);
  EXPECT_EQ(model.error_mean(), 0.25);
  EXPECT_DOUBLE_EQ(model.ComputeThreshold(), 0.3);
}

// Each layer hands the one below the gradient of its inputs, so one batch
// moves the weights of every layer of both stacks.
TEST(LSTMAutoencoderBatch, EveryLayerLearns) {
  LSTMSequence x(5, std::vector<double>(14));
  for (std::size_t t = 0; t < x.size(); ++t) {
    for (std::size_t k = 0; k < x[t].size(); ++k) x[t][k] = 0.05 * static_cast<double>(t + k);
  }
  // Built from the same seed as the trained model, so it holds the weights that one started from.
  const LSTMAutoencoder untrained(SmallConfig(), 1);
  LSTMAutoencoder model(SmallConfig(), 1);
  model.TrainBatch({x, x});
  // True only if all eight weight matrices differ in at least one element. One matrix left bit for
  // bit as it was means that no gradient reached it.
  const auto moved = [](const LSTMLayer& before, const LSTMLayer& after) {
    for (FlatMatrix LSTMCell::*m : {&LSTMCell::W_input, &LSTMCell::W_forget, &LSTMCell::W_output, &LSTMCell::W_cell,
                          &LSTMCell::U_input, &LSTMCell::U_forget, &LSTMCell::U_output, &LSTMCell::U_cell}) {
      const FlatMatrix& a = (*before.cell).*m;
      const FlatMatrix& b = (*after.cell).*m;
      if (std::equal(a.data(), a.data() + a.size(), b.data())) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < model.encoder_layers.size(); ++i) {
    EXPECT_TRUE(moved(*untrained.encoder_layers[i], *model.encoder_layers[i])) << "encoder layer " << i;
  }
  for (std::size_t i = 0; i < model.decoder_layers.size(); ++i) {
    EXPECT_TRUE(moved(*untrained.decoder_layers[i], *model.decoder_layers[i])) << "decoder layer " << i;
  }
}

// A layer's backward pass starts its gradients afresh, so a batch updates
// the cells with the passes of its last sequence (the last non-empty one
// below the top decoder layer): an earlier sequence moves the dense layers
// only.
TEST(LSTMAutoencoderBatch, CellsLearnFromTheLastSequencesPasses) {
  std::mt19937 engine(17);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  const auto sequence = [&] {
    LSTMSequence s(5, std::vector<double>(14));
    for (auto& step : s) for (double& v : step) v = value(engine);
    return s;
  };
  const auto trained = [](const std::vector<LSTMSequence>& batch) {
    auto model = std::make_unique<LSTMAutoencoder>(SmallConfig(), 1);
    model->TrainBatch(batch);
    return model;
  };
  const auto same_cell = [](const LSTMLayer& a, const LSTMLayer& b) {
    const FlatMatrix& w = a.cell->W_input;
    return std::equal(w.data(), w.data() + w.size(), b.cell->W_input.data());
  };
  // The four calls draw on from one engine, so the sequences differ from each other, and the
  // models below differ only by the sequence that was swapped.
  const LSTMSequence first = sequence(), other_first = sequence(), last = sequence(), other_last = sequence();

  const auto a = trained({first, last});
  const auto b = trained({other_first, last});
  for (std::size_t i = 0; i < a->encoder_layers.size(); ++i) {
    EXPECT_TRUE(same_cell(*a->encoder_layers[i], *b->encoder_layers[i])) << "encoder layer " << i;
  }
  for (std::size_t i = 0; i < a->decoder_layers.size(); ++i) {
    EXPECT_TRUE(same_cell(*a->decoder_layers[i], *b->decoder_layers[i])) << "decoder layer " << i;
  }
  // The earlier sequence does leave a trace in the dense layer. Without this check the equal cells
  // above could also mean that the first sequence was ignored altogether.
  EXPECT_NE(a->encoder_dense_weights.data()[0], b->encoder_dense_weights.data()[0]);

  // Behind an empty last sequence the encoder learns from the one before it.
  const auto c = trained({first, last, {}});
  const auto d = trained({first, other_last, {}});
  EXPECT_FALSE(same_cell(*c->encoder_layers.back(), *d->encoder_layers.back()));
  EXPECT_FALSE(same_cell(*c->encoder_layers.front(), *d->encoder_layers.front()));
}

TEST(LSTMScoringFeatures, ScaleCapAndPad) {
  StateMetrics m;
  m.cpu_temperature = 150;
  m.cpu_usage = 150;
  m.fan_speed = 10000;
  m.process_count = 250;
  // Usage of 150 comes out as 1.5 and fan speed of 10000 as 2.0, so these features may exceed 1,
  // while temperature of 150 ends at 1.0. The vector is filled up with zeros from index 14 to the
  // requested width of 42.
  const std::vector<double> f = LSTMAutoencoder::ScoringFeatures(m, 42);
  ASSERT_EQ(f.size(), 42u);
  EXPECT_EQ(f[5], 1.0);
  EXPECT_EQ(f[0], 1.5);
  EXPECT_EQ(f[7], 2.0);
  EXPECT_EQ(f[9], 0.5);
  for (std::size_t i = 14; i < f.size(); ++i) EXPECT_EQ(f[i], 0.0);
}

TEST(LSTMScoringFeatures, NaNReadingsStayWithinTheirBounds) {
  StateMetrics m;
  m.cpu_usage = kNaN;
  m.disk_io = kNaN;
  m.cpu_temperature = kNaN;
  m.system_call_rate = kNaN;
  m.network_download = kInf;
  const std::vector<double> f = LSTMAutoencoder::ScoringFeatures(m, 42);
  for (double v : f) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_LE(v, 1.0);
  }
  // An infinite download rate is capped at 1, unlike the usage further down, which has no cap.
  EXPECT_EQ(f[4], 1.0);

  LSTMAutoencoder model(SmallConfig(), 1);
  const double error = model.ScoreSample(m);
  EXPECT_TRUE(std::isfinite(error));
  EXPECT_EQ(model.error_window().Size(), 1u);

  // Infinite usage passes through the features uncapped and makes the error non-finite. The caller
  // still gets that value back, but it is not recorded, so the window keeps its single entry.
  StateMetrics endless;
  endless.cpu_usage = kInf;
  EXPECT_FALSE(std::isfinite(model.ScoreSample(endless)));
  EXPECT_EQ(model.error_window().Size(), 1u);
}

TEST(LSTMAutoencoderShape, EngineConfigurationLayers) {
  LSTMAutoencoder model(EngineLSTMConfig(), 1);
  // Each layer's input width is the hidden width of the one before it, and the decoder mirrors the
  // encoder. The dense weights have one row per output: 32 by 21 leads from the last encoder layer
  // to the latent vector, 21 by 32 back to the first decoder layer.
  const std::pair<int, int> encoder[] = {{42, 64}, {64, 32}, {32, 21}};
  const std::pair<int, int> decoder[] = {{21, 32}, {32, 64}, {64, 42}};
  ASSERT_EQ(model.encoder_layers.size(), 3u);
  ASSERT_EQ(model.decoder_layers.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(model.encoder_layers[i]->cell->input_size(), encoder[i].first);
    EXPECT_EQ(model.encoder_layers[i]->cell->hidden_size(), encoder[i].second);
    EXPECT_EQ(model.decoder_layers[i]->cell->input_size(), decoder[i].first);
    EXPECT_EQ(model.decoder_layers[i]->cell->hidden_size(), decoder[i].second);
  }
  EXPECT_EQ(model.encoder_dense_weights.rows(), 32u);
  EXPECT_EQ(model.encoder_dense_weights.cols(), 21u);
  EXPECT_EQ(model.decoder_dense_weights.rows(), 21u);
  EXPECT_EQ(model.decoder_dense_weights.cols(), 32u);
  EXPECT_EQ(model.anomaly_threshold(), 0.1);
  // Decode unrolls one latent vector into the configured 20 steps.
  EXPECT_EQ(model.Decode(std::vector<double>(32, 0.1), false).size(), 20u);

  // The dense layers come from a fixed seed, the same for every model.
  LSTMAutoencoder other(EngineLSTMConfig(), 2);
  EXPECT_EQ(model.encoder_dense_weights, other.encoder_dense_weights);
  EXPECT_EQ(model.decoder_dense_bias, other.decoder_dense_bias);
  EXPECT_NE(model.encoder_layers[0]->cell->W_input, other.encoder_layers[0]->cell->W_input);
}

TEST(LSTMAutoencoderShape, UnbuildableConfigurationIsRefused) {
  LSTMConfig config = EngineLSTMConfig();
  config.num_layers = 0;
  EXPECT_THROW(LSTMAutoencoder{config}, std::invalid_argument);
  // Starts again from a valid configuration, so that the second throw can only come from the
  // hidden size and not from the missing layers.
  config = EngineLSTMConfig();
  config.hidden_size = 2;
  EXPECT_THROW(LSTMAutoencoder{config}, std::invalid_argument);
}

TEST(LSTMMeanSquaredError, ComparesTheOverlapOnly) {
  EXPECT_EQ(LSTMAutoencoder::MeanSquaredError({}, {}), 0.0);
  const LSTMSequence target = {{0.5, 1.0}};
  const LSTMSequence reconstruction = {{0.3, 1.0, 9.0}, {7.0, 7.0}};
  // Only the first two values of the first step exist on both sides: (0.2 * 0.2 + 0) / 2 = 0.02.
  // The 9 and the second step are ignored, and the divisor counts compared values only. With no
  // overlap the result is 0 instead of 0 / 0.
  EXPECT_DOUBLE_EQ(LSTMAutoencoder::MeanSquaredError(target, reconstruction), 0.04 / 2);
}

// The seed makes the data repeatable: the same arguments give the same sequences. Each one has the
// configured length and input width, so it fits a model built from the same config.
std::vector<LSTMSequence> RandomSequences(const LSTMConfig& config, std::size_t count, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> value(0.05, 0.95);
  std::vector<LSTMSequence> sequences(count, LSTMSequence(static_cast<std::size_t>(config.sequence_length),
                                                          std::vector<double>(config.input_size)));
  for (auto& s : sequences) for (auto& step : s) for (double& v : step) v = value(engine);
  return sequences;
}

TEST(LSTMTrainingStep, OversizedBatchChangesNothing) {
  LSTMAutoencoder model(SmallConfig(), 1);
  const std::string before = model.Serialize();
  model.TrainBatch(RandomSequences(SmallConfig(), 101, 1));
  // Comparing the serialized form covers all the state it holds at once. The check is on the
  // result of ==, so a failure does not print both strings.
  EXPECT_TRUE(model.Serialize() == before);
  EXPECT_EQ(model.error_window().Size(), 0u);
  EXPECT_EQ(model.last_loss(), 0.0);
  EXPECT_EQ(model.optimizer->step_count, 0);
}

TEST(LSTMTrainingStep, OneStepUpdatesEveryParameterOnce) {
  LSTMAutoencoder model(EngineLSTMConfig(), 1);
  const FlatMatrix before = model.encoder_dense_weights;
  model.TrainBatch(RandomSequences(EngineLSTMConfig(), 2, 3));
  // The count goes up once per updated parameter, not once per batch: 6 cells with 12 parameters
  // each make 72, and the weights and biases of the two dense layers add 4.
  EXPECT_EQ(model.optimizer->step_count, 76);
  EXPECT_EQ(model.error_window().Size(), 2u);
  EXPECT_GT(model.last_loss(), 0.0);
  // Adam's first step moves every element by the learning rate against the
  // sign of its gradient.
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_NEAR(std::abs(model.encoder_dense_weights.data()[i] - before.data()[i]), 0.001, 1e-6) << i;
  }
}

// A sequence without steps gives the encoder and all decoder layers but the
// last nothing to pass back: those layers' gradients are zeros of their
// shapes, and Adam still steps each of their twelve parameters once (6 cells
// x 12 = 72; the dense layers have no gradient of their shape and are
// skipped), moving none of them.
TEST(LSTMTrainingStep, LayersWithoutUpstreamStepWithZeroGradients) {
  LSTMAutoencoder model(EngineLSTMConfig(), 1);
  const FlatMatrix encoder_w = model.encoder_layers[0]->cell->W_input;
  const FlatMatrix decoder_u = model.decoder_layers[0]->cell->U_cell;
  const std::vector<double> encoder_b = model.encoder_layers[2]->cell->b_forget;
  // This is a batch of one sequence without steps, not an empty batch, so the backward pass and
  // the optimizer still run.
  model.TrainBatch({LSTMSequence{}});
  EXPECT_EQ(model.optimizer->step_count, 72);
  EXPECT_EQ(model.encoder_layers[0]->cell->W_input, encoder_w);
  EXPECT_EQ(model.decoder_layers[0]->cell->U_cell, decoder_u);
  EXPECT_EQ(model.encoder_layers[2]->cell->b_forget, encoder_b);
}

TEST(LSTMTrainingRun, TrainsBatchesOfTheFirstSequencesAndCountsAll) {
  LSTMConfig config = SmallConfig();
  LSTMAutoencoder model(config, 1);
  model.Train(RandomSequences(config, 70, 4));
  // Batches of 32, 32 and 6; each sequence is scored once in its step and
  // once after it.
  EXPECT_EQ(model.error_window().Size(), 140u);
  EXPECT_EQ(model.trained_sequence_count(), 70);
  EXPECT_EQ(model.optimizer->step_count, 3 * 76);
  EXPECT_EQ(model.anomaly_threshold(), model.ComputeThreshold());

  LSTMAutoencoder empty(config, 1);
  empty.RecordReconstructionError(0.5);
  // A run without data still refreshes the stored threshold: it goes from the initial 0.1 to 1.2 *
  // 0.5 = 0.6, derived from the error recorded before.
  empty.Train(std::vector<LSTMSequence>{});
  EXPECT_EQ(empty.last_loss(), 0.0);
  EXPECT_DOUBLE_EQ(empty.anomaly_threshold(), 0.6);
}

// The model takes the trained copy's weights and its optimizer's state whole:
// the next run goes on from the same moments and step count.
TEST(LSTMTrainingRun, AdoptedStateIsTheTrainedCopys) {
  LSTMAutoencoder model(SmallConfig(), 1);
  std::unique_ptr<LSTMAutoencoder> copy = model.CloneForTraining();
  copy->Train(RandomSequences(SmallConfig(), 40, 5));
  ASSERT_NE(copy->optimizer, nullptr);
  // The expected state is copied out before the hand-over, so the checks do not depend on what
  // AdoptTrainedState leaves in the trained copy.
  const AdamOptimizer trained = *copy->optimizer;
  const FlatMatrix weights = copy->encoder_layers[0]->cell->W_input;
  const FlatMatrix dense = copy->decoder_dense_weights;
  model.AdoptTrainedState(*copy);
  ASSERT_NE(model.optimizer, nullptr);
  // Forty sequences make two batches, of 32 and 8, each with 76 parameter updates.
  EXPECT_EQ(model.optimizer->step_count, 2 * 76);
  EXPECT_EQ(model.optimizer->step_count, trained.step_count);
  EXPECT_EQ(model.optimizer->matrix_first_moments, trained.matrix_first_moments);
  EXPECT_EQ(model.optimizer->matrix_second_moments, trained.matrix_second_moments);
  EXPECT_EQ(model.optimizer->vector_first_moments, trained.vector_first_moments);
  EXPECT_EQ(model.optimizer->vector_second_moments, trained.vector_second_moments);
  EXPECT_EQ(model.encoder_layers[0]->cell->W_input, weights);
  EXPECT_EQ(model.decoder_dense_weights, dense);
  EXPECT_EQ(model.trained_sequence_count(), 40);
}

TEST(LSTMOptimizer, MismatchedGradientIsSkipped) {
  AdamOptimizer adam(0.001);
  FlatMatrix parameter(3, 2, 1.0);
  // The gradient is 2 by 2 for a 3 by 2 parameter. A skipped update must not count as a step
  // either, or the moment correction of later updates would be off.
  adam.UpdateMatrix("p", parameter, FlatMatrix(2, 2, 1.0));
  EXPECT_EQ(adam.step_count, 0);
  EXPECT_EQ(parameter, FlatMatrix(3, 2, 1.0));
  std::vector<double> vector = {1.0, 2.0};
  adam.UpdateVector("v", vector, {1.0});
  EXPECT_EQ(adam.step_count, 0);
  // The first update that counts. Each element moves by the rate of 0.001 whatever the size of its
  // gradient: -3 raises 1 to 1.001, and 0.5 lowers 2 to 1.999.
  adam.UpdateVector("v", vector, {-3.0, 0.5});
  EXPECT_EQ(adam.step_count, 1);
  EXPECT_NEAR(vector[0], 1.001, 1e-9);
  EXPECT_NEAR(vector[1], 1.999, 1e-9);
}

}  // namespace
}  // namespace Brenmoor::CHE
