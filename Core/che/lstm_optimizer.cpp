/*
 * Applies Adam updates to the weights and biases of the model. UpdateCell hands each parameter of
 * a cell to UpdateMatrix or UpdateVector, which look up its two running moments by name and let
 * Apply do the arithmetic. The step counter is shared by all parameters and rises with each
 * accepted update.
 */
#include "Core/che/lstm_optimizer.h"

#include <cmath>
#include <limits>

namespace Brenmoor::CHE {

AdamOptimizer::AdamOptimizer(double learning_rate, double beta1, double beta2, double epsilon)
    : learning_rate(learning_rate), beta1(beta1), beta2(beta2), epsilon(epsilon) {}

// Needs step_count of at least 1, or the corrections divide by zero. With betas 0.9 and 0.999, a
// first gradient of 2 gives m = 0.2 and v = 0.004, corrected to 2 and 4, so the parameter moves by
// about learning_rate * 2 / 2.
void AdamOptimizer::Apply(double* p, const double* g, double* m, double* v, std::size_t count) const {
  const double p1 = std::pow(beta1, step_count);
  const double p2 = std::pow(beta2, step_count);
  for (std::size_t i = 0; i < count; ++i) {
    const double q = g[i];
    m[i] = (1.0 - beta1) * q + beta1 * m[i];
    v[i] = (1.0 - beta2) * q * q + beta2 * v[i];
    p[i] = p[i] - learning_rate * (m[i] / (1.0 - p1)) / (std::sqrt(v[i] / (1.0 - p2)) + epsilon);
  }
}

void AdamOptimizer::UpdateMatrix(const std::string& name, FlatMatrix& parameter, const FlatMatrix& gradient) {
  // A refused update returns before the counter moves and leaves no moments behind.
  if (parameter.empty() || gradient.empty()) return;
  if (parameter.rows() != gradient.rows() || parameter.cols() != gradient.cols()) return;
  // The counter saturates rather than wrap into a negative power.
  if (step_count < std::numeric_limits<std::int32_t>::max()) ++step_count;
  FlatMatrix& m = matrix_first_moments[name];
  FlatMatrix& v = matrix_second_moments[name];
  // A new name starts with empty moments, and a changed shape discards old ones; both are reset
  // together.
  if (m.rows() != parameter.rows() || m.cols() != parameter.cols() || v.rows() != parameter.rows() ||
      v.cols() != parameter.cols()) {
    m.Assign(parameter.rows(), parameter.cols());
    v.Assign(parameter.rows(), parameter.cols());
  }
  Apply(parameter.data(), gradient.data(), m.data(), v.data(), parameter.size());
}

void AdamOptimizer::UpdateVector(const std::string& name, std::vector<double>& parameter,
                                 const std::vector<double>& gradient) {
  if (parameter.empty() || gradient.empty() || parameter.size() != gradient.size()) return;
  if (step_count < std::numeric_limits<std::int32_t>::max()) ++step_count;
  std::vector<double>& m = vector_first_moments[name];
  std::vector<double>& v = vector_second_moments[name];
  if (m.size() != parameter.size() || v.size() != parameter.size()) {
    m.assign(parameter.size(), 0.0);
    v.assign(parameter.size(), 0.0);
  }
  Apply(parameter.data(), gradient.data(), m.data(), v.data(), parameter.size());
}

// The prefix must differ between cells, or they would share moments.
void AdamOptimizer::UpdateCell(LSTMCell& cell, const LSTMGradients& g, const std::string& prefix) {
  UpdateMatrix(prefix + "_W_input", cell.W_input, g.dW_input);
  UpdateMatrix(prefix + "_U_input", cell.U_input, g.dU_input);
  UpdateVector(prefix + "_b_input", cell.b_input, g.db_input);
  UpdateMatrix(prefix + "_W_forget", cell.W_forget, g.dW_forget);
  UpdateMatrix(prefix + "_U_forget", cell.U_forget, g.dU_forget);
  UpdateVector(prefix + "_b_forget", cell.b_forget, g.db_forget);
  UpdateMatrix(prefix + "_W_output", cell.W_output, g.dW_output);
  UpdateMatrix(prefix + "_U_output", cell.U_output, g.dU_output);
  UpdateVector(prefix + "_b_output", cell.b_output, g.db_output);
  UpdateMatrix(prefix + "_W_cell", cell.W_cell, g.dW_cell);
  UpdateMatrix(prefix + "_U_cell", cell.U_cell, g.dU_cell);
  UpdateVector(prefix + "_b_cell", cell.b_cell, g.db_cell);
}

}  // namespace Brenmoor::CHE
