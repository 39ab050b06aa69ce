#include "Core/che/lstm_cell.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {
namespace {

double Sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

void ClipValues(double* values, std::size_t count, double limit) {
  for (std::size_t i = 0; i < count; ++i) {
    double& e = values[i];
    if (std::isnan(e)) {
      e = 0.0;
    } else {
      e = std::max(std::min(e, limit), -limit);
    }
  }
}

void AddValues(double* into, const double* from, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) into[i] += from[i];
}

// Four doubles worked on as one: each lane is multiplied and added exactly
// as a lone double would be, so results do not change. A processor with
// 256-bit registers does the four in one instruction, any other x86-64 in
// two. Neither clone's instruction set has a fused multiply-add, which would
// round once instead of twice.
using DoubleQuad = double __attribute__((vector_size(4 * sizeof(double))));
// A sanitizer build instruments the loader's clone picker, which runs before
// the sanitizer's runtime is up and crashes the program at load: such a build
// keeps the default clone alone.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define BRENMOOR_WIDE_CLONES
#else
#define BRENMOOR_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// By reference: a 256-bit vector passed or returned by value would change
// the calling convention between the clones.
void LoadQuad(DoubleQuad& to, const double* from) { std::memcpy(&to, from, sizeof to); }
void StoreQuad(double* to, const DoubleQuad& from) { std::memcpy(to, &from, sizeof from); }

// Adds `delta` times each of `count` values to `into`, each product rounded
// before it is added.
BRENMOOR_WIDE_CLONES void AddScaled(double* into, double delta, const double* values, std::size_t count) {
  const DoubleQuad scale = {delta, delta, delta, delta};
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    DoubleQuad sum, value;
    LoadQuad(sum, into + k);
    LoadQuad(value, values + k);
    StoreQuad(into + k, sum + scale * value);
  }
  for (; k < count; ++k) into[k] += delta * values[k];
}

// Adds to each of `count` sums the four gates' weights times their deltas,
// the four products added in gate order before the sum takes them.
BRENMOOR_WIDE_CLONES void AddGateWeighted(double* sums, const std::array<const double*, 4>& weights,
                                          const std::array<double, 4>& deltas, std::size_t count) {
  const double* const ui = weights[0];
  const double* const uf = weights[1];
  const double* const uo = weights[2];
  const double* const uc = weights[3];
  const double di = deltas[0], df = deltas[1], dout = deltas[2], dg = deltas[3];
  const DoubleQuad qi = {di, di, di, di}, qf = {df, df, df, df}, qo = {dout, dout, dout, dout}, qg = {dg, dg, dg, dg};
  std::size_t m = 0;
  for (; m + 4 <= count; m += 4) {
    DoubleQuad sum, wi, wf, wo, wc;
    LoadQuad(sum, sums + m);
    LoadQuad(wi, ui + m);
    LoadQuad(wf, uf + m);
    LoadQuad(wo, uo + m);
    LoadQuad(wc, uc + m);
    StoreQuad(sums + m, sum + (wi * qi + wf * qf + wo * qo + wc * qg));
  }
  for (; m < count; ++m) sums[m] += ui[m] * di + uf[m] * df + uo[m] * dout + uc[m] * dg;
}

// Adds to each of `width` sums its entry of each of `count` columns times
// that column's value, column after column: every sum takes its products in
// the order a sum along its row would, each product rounded before it is
// added. Thirty-two sums at a time stay in registers over all the columns,
// enough independent additions to keep the processor's adders busy.
BRENMOOR_WIDE_CLONES void AddColumns(double* sums, const double* columns, const double* values, std::size_t count,
                                     std::size_t width) {
  std::size_t j = 0;
  for (; j + 32 <= width; j += 32) {
    DoubleQuad s0, s1, s2, s3, s4, s5, s6, s7;
    LoadQuad(s0, sums + j);
    LoadQuad(s1, sums + j + 4);
    LoadQuad(s2, sums + j + 8);
    LoadQuad(s3, sums + j + 12);
    LoadQuad(s4, sums + j + 16);
    LoadQuad(s5, sums + j + 20);
    LoadQuad(s6, sums + j + 24);
    LoadQuad(s7, sums + j + 28);
    for (std::size_t k = 0; k < count; ++k) {
      const double v = values[k];
      const DoubleQuad q = {v, v, v, v};
      const double* column = columns + k * width + j;
      DoubleQuad c0, c1, c2, c3, c4, c5, c6, c7;
      LoadQuad(c0, column);
      LoadQuad(c1, column + 4);
      LoadQuad(c2, column + 8);
      LoadQuad(c3, column + 12);
      LoadQuad(c4, column + 16);
      LoadQuad(c5, column + 20);
      LoadQuad(c6, column + 24);
      LoadQuad(c7, column + 28);
      s0 = s0 + c0 * q;
      s1 = s1 + c1 * q;
      s2 = s2 + c2 * q;
      s3 = s3 + c3 * q;
      s4 = s4 + c4 * q;
      s5 = s5 + c5 * q;
      s6 = s6 + c6 * q;
      s7 = s7 + c7 * q;
    }
    StoreQuad(sums + j, s0);
    StoreQuad(sums + j + 4, s1);
    StoreQuad(sums + j + 8, s2);
    StoreQuad(sums + j + 12, s3);
    StoreQuad(sums + j + 16, s4);
    StoreQuad(sums + j + 20, s5);
    StoreQuad(sums + j + 24, s6);
    StoreQuad(sums + j + 28, s7);
  }
  for (; j + 4 <= width; j += 4) {
    DoubleQuad s;
    LoadQuad(s, sums + j);
    for (std::size_t k = 0; k < count; ++k) {
      const double v = values[k];
      const DoubleQuad q = {v, v, v, v};
      DoubleQuad c;
      LoadQuad(c, columns + k * width + j);
      s = s + c * q;
    }
    StoreQuad(sums + j, s);
  }
  for (; j < width; ++j) {
    double s = sums[j];
    for (std::size_t k = 0; k < count; ++k) s += columns[k * width + j] * values[k];
    sums[j] = s;
  }
}

// Adds each gate's delta times each of `count` values to row `row` of that
// gate's matrix (input, forget, output, cell), each product rounded before
// it is added. The rows are gone through one after the other: the training
// spends a third of its time here.
void AddGateProducts(const std::array<double, 4>& deltas, const double* values, std::size_t count,
                     const std::array<FlatMatrix*, 4>& into, std::size_t row) {
  for (int gate = 0; gate < 4; ++gate) AddScaled(into[gate]->row(row), deltas[gate], values, count);
}

void AddMatrix(FlatMatrix& into, const FlatMatrix& from) {
  const std::size_t rows = std::min(into.rows(), from.rows());
  const std::size_t cols = std::min(into.cols(), from.cols());
  for (std::size_t r = 0; r < rows; ++r) AddValues(into.row(r), from.row(r), cols);
}

void AddVector(std::vector<double>& into, const std::vector<double>& from) {
  AddValues(into.data(), from.data(), std::min(into.size(), from.size()));
}

}  // namespace

LSTMGradients::LSTMGradients(int input_size, int hidden_size) {
  const auto in = static_cast<std::size_t>(std::max(input_size, 0));
  const auto h = static_cast<std::size_t>(std::max(hidden_size, 0));
  for (FlatMatrix* m : {&dW_input, &dW_forget, &dW_output, &dW_cell}) m->Assign(h, in);
  for (FlatMatrix* m : {&dU_input, &dU_forget, &dU_output, &dU_cell}) m->Assign(h, h);
  for (auto* v : {&db_input, &db_forget, &db_output, &db_cell, &dh_prev, &dc_prev}) v->assign(h, 0.0);
  dx.assign(in, 0.0);
}

void LSTMGradients::Accumulate(const LSTMGradients& other) {
  AddMatrix(dW_input, other.dW_input);
  AddMatrix(dW_forget, other.dW_forget);
  AddMatrix(dW_output, other.dW_output);
  AddMatrix(dW_cell, other.dW_cell);
  AddMatrix(dU_input, other.dU_input);
  AddMatrix(dU_forget, other.dU_forget);
  AddMatrix(dU_output, other.dU_output);
  AddMatrix(dU_cell, other.dU_cell);
  AddVector(db_input, other.db_input);
  AddVector(db_forget, other.db_forget);
  AddVector(db_output, other.db_output);
  AddVector(db_cell, other.db_cell);
}

void LSTMGradients::Zero() {
  for (FlatMatrix* m : {&dW_input, &dW_forget, &dW_output, &dW_cell, &dU_input, &dU_forget, &dU_output, &dU_cell}) {
    std::fill(m->data(), m->data() + m->size(), 0.0);
  }
  for (auto* v : {&db_input, &db_forget, &db_output, &db_cell, &dh_prev, &dc_prev, &dx}) {
    std::fill(v->begin(), v->end(), 0.0);
  }
}

void LSTMGradients::Clip(double limit) {
  for (FlatMatrix* m : {&dW_input, &dW_forget, &dW_output, &dW_cell, &dU_input, &dU_forget, &dU_output, &dU_cell}) {
    ClipValues(m->data(), m->size(), limit);
  }
  for (auto* v : {&db_input, &db_forget, &db_output, &db_cell}) ClipValues(v->data(), v->size(), limit);
}

LSTMCell::LSTMCell(int input_size, int hidden_size, std::uint32_t seed) {
  const auto in = static_cast<std::size_t>(std::max(input_size, 0));
  const auto h = static_cast<std::size_t>(std::max(hidden_size, 0));
  hidden.assign(h, 0.0);
  cell.assign(h, 0.0);
  for (FlatMatrix* m : {&W_input, &W_forget, &W_output, &W_cell}) m->Assign(h, in);
  for (FlatMatrix* m : {&U_input, &U_forget, &U_output, &U_cell}) m->Assign(h, h);
  for (auto* v : {&b_input, &b_forget, &b_output, &b_cell}) v->assign(h, 0.0);
  InitializeWeights(seed);
}

LSTMCell::LSTMCell(const LSTMCell& other)
    : hidden(other.hidden),
      cell(other.cell),
      W_input(other.W_input),
      W_forget(other.W_forget),
      W_output(other.W_output),
      W_cell(other.W_cell),
      U_input(other.U_input),
      U_forget(other.U_forget),
      U_output(other.U_output),
      U_cell(other.U_cell),
      b_input(other.b_input),
      b_forget(other.b_forget),
      b_output(other.b_output),
      b_cell(other.b_cell) {}

LSTMCell& LSTMCell::operator=(const LSTMCell& other) {
  if (this != &other) {
    hidden = other.hidden;
    cell = other.cell;
    CopyWeightsFrom(other);
    std::lock_guard lock(cache_mutex_);
    cache_.clear();
  }
  return *this;
}

void LSTMCell::CopyWeightsFrom(const LSTMCell& other) {
  W_input = other.W_input;
  W_forget = other.W_forget;
  W_output = other.W_output;
  W_cell = other.W_cell;
  U_input = other.U_input;
  U_forget = other.U_forget;
  U_output = other.U_output;
  U_cell = other.U_cell;
  b_input = other.b_input;
  b_forget = other.b_forget;
  b_output = other.b_output;
  b_cell = other.b_cell;
}

void LSTMCell::InitializeWeights(std::uint32_t seed) {
  std::mt19937 engine(seed);
  const double sigma = std::sqrt(2.0 / static_cast<double>(W_input.rows() + W_input.cols()));
  std::normal_distribution<double> draw(0.0, sigma);
  for (FlatMatrix* m : {&W_input, &W_forget, &W_output, &W_cell, &U_input, &U_forget, &U_output, &U_cell}) {
    for (std::size_t i = 0; i < m->size(); ++i) m->data()[i] = draw(engine);
  }
  for (auto* v : {&b_input, &b_forget, &b_output, &b_cell}) {
    for (double& b : *v) b = 0.01 * draw(engine);
  }
}

std::vector<double> LSTMCell::Step(const std::vector<double>& input) { return Advance(input, false, nullptr); }

std::vector<double> LSTMCell::Forward(const std::vector<double>& input, bool cache,
                                      const LSTMColumnWeights* columns) {
  return Advance(input, cache, columns);
}

std::optional<LSTMColumnWeights> LSTMCell::ColumnWeights() const {
  const std::size_t h = hidden.size();
  const std::size_t in = W_input.cols();
  const FlatMatrix* w[4] = {&W_input, &W_forget, &W_output, &W_cell};
  const FlatMatrix* u[4] = {&U_input, &U_forget, &U_output, &U_cell};
  const std::vector<double>* b[4] = {&b_input, &b_forget, &b_output, &b_cell};
  for (int gate = 0; gate < 4; ++gate) {
    if (w[gate]->rows() != h || w[gate]->cols() != in || u[gate]->rows() != h || u[gate]->cols() != h ||
        b[gate]->size() != h) {
      return std::nullopt;
    }
  }
  LSTMColumnWeights columns;
  columns.inputs = in;
  columns.units = h;
  for (int gate = 0; gate < 4; ++gate) {
    std::vector<double>& input = columns.input[gate];
    std::vector<double>& recurrent = columns.recurrent[gate];
    input.resize(in * h);
    recurrent.resize(h * h);
    for (std::size_t j = 0; j < h; ++j) {
      const double* w_row = w[gate]->row(j);
      const double* u_row = u[gate]->row(j);
      for (std::size_t k = 0; k < in; ++k) input[k * h + j] = w_row[k];
      for (std::size_t k = 0; k < h; ++k) recurrent[k * h + j] = u_row[k];
    }
  }
  return columns;
}

std::vector<double> LSTMCell::Advance(const std::vector<double>& x, bool cache, const LSTMColumnWeights* columns) {
  const std::size_t h = hidden.size();
  // An input longer than the cell reads is cut to the cell's width.
  const std::size_t n = std::min(x.size(), W_input.cols());
  std::vector<double> i(h), f(h), o(h), g(h);
  const FlatMatrix* w[4] = {&W_input, &W_forget, &W_output, &W_cell};
  const FlatMatrix* u[4] = {&U_input, &U_forget, &U_output, &U_cell};
  const std::vector<double>* b[4] = {&b_input, &b_forget, &b_output, &b_cell};
  std::vector<double>* out[4] = {&i, &f, &o, &g};
  if (columns != nullptr && (columns->units != h || columns->inputs != W_input.cols())) columns = nullptr;
  if (columns != nullptr) {
    for (int gate = 0; gate < 4; ++gate) {
      // Bias, inputs, then the hidden state: the order of the sum along a row.
      std::vector<double>& z = *out[gate];
      std::copy_n(b[gate]->begin(), h, z.begin());
      AddColumns(z.data(), columns->input[gate].data(), x.data(), n, h);
      AddColumns(z.data(), columns->recurrent[gate].data(), hidden.data(), h, h);
      for (double& value : z) value = gate == 3 ? std::tanh(value) : Sigmoid(value);
    }
  } else {
    for (std::size_t j = 0; j < h; ++j) {
      // Each gate's sum keeps its own order (bias, inputs, then the hidden
      // state); the four run side by side only so that the processor can
      // overlap them instead of waiting on one chain of additions at a time.
      double z[4];
      const double* wr[4];
      const double* ur[4];
      for (int gate = 0; gate < 4; ++gate) {
        z[gate] = (*b[gate])[j];
        wr[gate] = w[gate]->row(j);
        ur[gate] = u[gate]->row(j);
      }
      const auto add_products = [&z](const double* const (&rows)[4], const double* values, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
          const double value = values[k];
          z[0] += rows[0][k] * value;
          z[1] += rows[1][k] * value;
          z[2] += rows[2][k] * value;
          z[3] += rows[3][k] * value;
        }
      };
      add_products(wr, x.data(), n);
      add_products(ur, hidden.data(), h);
      for (int gate = 0; gate < 4; ++gate) (*out[gate])[j] = gate == 3 ? std::tanh(z[gate]) : Sigmoid(z[gate]);
    }
  }
  LSTMStepCache entry;
  if (cache) {
    entry.input = x;
    entry.prev_hidden = hidden;
    entry.prev_cell = cell;
  }
  for (std::size_t j = 0; j < h; ++j) {
    cell[j] = i[j] * g[j] + f[j] * cell[j];
    hidden[j] = o[j] * std::tanh(cell[j]);
  }
  if (cache) {
    entry.input_gate = std::move(i);
    entry.forget_gate = std::move(f);
    entry.output_gate = std::move(o);
    entry.cell_candidate = std::move(g);
    entry.cell_state = cell;
    entry.hidden_state = hidden;
    std::lock_guard lock(cache_mutex_);
    cache_.push_back(std::move(entry));
  }
  return hidden;
}

const LSTMStepCache* LSTMCell::UsableCacheEntry(int timestep) const {
  if (timestep < 0 || static_cast<std::size_t>(timestep) >= cache_.size()) return nullptr;
  const LSTMStepCache& e = cache_[static_cast<std::size_t>(timestep)];
  if (e.input.empty() || e.prev_hidden.empty() || e.prev_cell.empty()) {
    Logging::Logger::GetInstance().Log(
        Logging::LogComponent::CheEngine, Logging::LogLevel::Error,
        "[LSTM ERROR] Invalid cache at timestep " + std::to_string(timestep) +
            " - input size: " + std::to_string(e.input.size()) +
            ", prev_hidden size: " + std::to_string(e.prev_hidden.size()) +
            ", prev_cell size: " + std::to_string(e.prev_cell.size()));
    return nullptr;
  }
  return &e;
}

bool LSTMCell::GateGradients(const LSTMStepCache& e, const std::vector<double>& dh_next,
                             const std::vector<double>& dc_next, GateDeltas& deltas) const {
  const std::size_t h = hidden.size();
  for (const auto* v : {&e.cell_state, &e.output_gate, &e.input_gate, &e.forget_gate, &e.cell_candidate}) {
    if (v->size() != h) return false;
  }
  if (e.prev_hidden.size() != h || e.prev_cell.size() != h) return false;
  for (auto* v : {&deltas.i, &deltas.f, &deltas.o, &deltas.g, &deltas.c_prev}) v->resize(h);
  for (std::size_t j = 0; j < h; ++j) {
    const double dh = j < dh_next.size() ? dh_next[j] : 0.0;
    const double dcn = j < dc_next.size() ? dc_next[j] : 0.0;
    const double tc = std::tanh(e.cell_state[j]);
    const double o = e.output_gate[j];
    const double f = e.forget_gate[j];
    const double i = e.input_gate[j];
    const double g = e.cell_candidate[j];
    deltas.o[j] = dh * tc * o * (1.0 - o);
    const double dc = dcn + dh * o * (1.0 - tc * tc);
    deltas.f[j] = dc * e.prev_cell[j] * f * (1.0 - f);
    deltas.i[j] = dc * g * i * (1.0 - i);
    deltas.g[j] = dc * i * (1.0 - g * g);
    deltas.c_prev[j] = dc * f;
  }
  return true;
}

void LSTMCell::HiddenGradient(const GateDeltas& d, std::vector<double>& dh_prev) const {
  const std::size_t h = hidden.size();
  // Every unit's sum takes its terms row by row, as a sum down the columns
  // would, but the matrices are read along their rows: down a column each
  // read lands on another cache line.
  std::fill(dh_prev.begin(), dh_prev.begin() + static_cast<std::ptrdiff_t>(h), 0.0);
  double* const sums = dh_prev.data();
  for (std::size_t j = 0; j < h; ++j) {
    AddGateWeighted(sums, {U_input.row(j), U_forget.row(j), U_output.row(j), U_cell.row(j)},
                    {d.i[j], d.f[j], d.o[j], d.g[j]}, h);
  }
}

void LSTMCell::InputGradient(const GateDeltas& d, std::size_t count, double* dx) const {
  // Row by row, as HiddenGradient reads the recurrent weights.
  std::fill(dx, dx + count, 0.0);
  for (std::size_t j = 0; j < hidden.size(); ++j) {
    AddGateWeighted(dx, {W_input.row(j), W_forget.row(j), W_output.row(j), W_cell.row(j)},
                    {d.i[j], d.f[j], d.o[j], d.g[j]}, count);
  }
}

LSTMGradients LSTMCell::Backward(const std::vector<double>& dh_next, const std::vector<double>& dc_next,
                                 int timestep) const {
  std::lock_guard lock(cache_mutex_);
  const int in = input_size();
  const int hs = hidden_size();
  const LSTMStepCache* entry = UsableCacheEntry(timestep);
  if (entry == nullptr) return LSTMGradients(in, hs);
  const LSTMStepCache& e = *entry;
  const std::size_t h = hidden.size();
  const std::size_t n = e.input.size();
  LSTMGradients grads(static_cast<int>(n), hs);
  GateDeltas d;
  if (!GateGradients(e, dh_next, dc_next, d)) return grads;
  grads.dc_prev = d.c_prev;
  for (std::size_t j = 0; j < h; ++j) {
    for (std::size_t k = 0; k < n; ++k) {
      grads.dW_input(j, k) = d.i[j] * e.input[k];
      grads.dW_forget(j, k) = d.f[j] * e.input[k];
      grads.dW_output(j, k) = d.o[j] * e.input[k];
      grads.dW_cell(j, k) = d.g[j] * e.input[k];
    }
    for (std::size_t m = 0; m < h; ++m) {
      grads.dU_input(j, m) = d.i[j] * e.prev_hidden[m];
      grads.dU_forget(j, m) = d.f[j] * e.prev_hidden[m];
      grads.dU_output(j, m) = d.o[j] * e.prev_hidden[m];
      grads.dU_cell(j, m) = d.g[j] * e.prev_hidden[m];
    }
    grads.db_input[j] = d.i[j];
    grads.db_forget[j] = d.f[j];
    grads.db_output[j] = d.o[j];
    grads.db_cell[j] = d.g[j];
  }
  HiddenGradient(d, grads.dh_prev);
  // Inputs beyond the cell's width had no weight, so no gradient.
  InputGradient(d, std::min(n, W_input.cols()), grads.dx.data());
  return grads;
}

void LSTMCell::AccumulateBackward(std::vector<double>& dh, std::vector<double>& dc, int timestep,
                                  LSTMGradients& sum) const {
  std::lock_guard lock(cache_mutex_);
  const std::size_t h = hidden.size();
  const LSTMStepCache* entry = UsableCacheEntry(timestep);
  GateDeltas d;
  if (entry == nullptr || !GateGradients(*entry, dh, dc, d)) {
    // The step adds nothing and passes nothing on.
    dh.assign(h, 0.0);
    dc.assign(h, 0.0);
    return;
  }
  const LSTMStepCache& e = *entry;
  // Each product is rounded before it is added, as a step's own gradient
  // record would hold it: the sum is the one Backward's records add up to.
  const std::size_t rows = std::min(h, sum.dW_input.rows());
  const std::size_t inputs = std::min(e.input.size(), sum.dW_input.cols());
  const std::size_t hiddens = std::min(h, sum.dU_input.cols());
  for (std::size_t j = 0; j < rows; ++j) {
    const std::array<double, 4> at_unit = {d.i[j], d.f[j], d.o[j], d.g[j]};
    AddGateProducts(at_unit, e.input.data(), inputs, {&sum.dW_input, &sum.dW_forget, &sum.dW_output, &sum.dW_cell}, j);
    AddGateProducts(at_unit, e.prev_hidden.data(), hiddens,
                    {&sum.dU_input, &sum.dU_forget, &sum.dU_output, &sum.dU_cell}, j);
  }
  for (auto [into, from] : {std::pair{&sum.db_input, &d.i}, std::pair{&sum.db_forget, &d.f},
                            std::pair{&sum.db_output, &d.o}, std::pair{&sum.db_cell, &d.g}}) {
    AddVector(*into, *from);
  }
  // The step's input gradient is made whole before it joins the pass's sum,
  // so the sum is that of the steps' own records.
  const std::size_t reads = std::min({e.input.size(), W_input.cols(), sum.dx.size()});
  std::vector<double> dx(reads);
  InputGradient(d, reads, dx.data());
  for (std::size_t k = 0; k < reads; ++k) sum.dx[k] += dx[k];
  dh.resize(h);
  HiddenGradient(d, dh);
  dc = std::move(d.c_prev);
}

void LSTMCell::ResetState() {
  std::fill(hidden.begin(), hidden.end(), 0.0);
  std::fill(cell.begin(), cell.end(), 0.0);
  std::lock_guard lock(cache_mutex_);
  cache_.clear();
}

std::size_t LSTMCell::CacheSize() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

LSTMStepCache LSTMCell::CacheEntry(std::size_t timestep) const {
  std::lock_guard lock(cache_mutex_);
  return timestep < cache_.size() ? cache_[timestep] : LSTMStepCache{};
}

void LSTMCell::AppendCacheEntry(LSTMStepCache entry) {
  std::lock_guard lock(cache_mutex_);
  cache_.push_back(std::move(entry));
}

}  // namespace Brenmoor::CHE
