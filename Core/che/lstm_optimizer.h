#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/lstm_cell.h"
#include "Core/che/math/flat_matrix.h"

namespace Brenmoor::CHE {

// Adam with its moments kept per named parameter. The step counter is shared
// by all parameters and advances once per parameter update.
class AdamOptimizer {
 public:
  explicit AdamOptimizer(double learning_rate = 0.001, double beta1 = 0.9, double beta2 = 0.999,
                         double epsilon = 1e-8);

  // Nothing happens (and the counter stays) when either side is empty or
  // the shapes differ.
  void UpdateMatrix(const std::string& name, FlatMatrix& parameter, const FlatMatrix& gradient);
  void UpdateVector(const std::string& name, std::vector<double>& parameter, const std::vector<double>& gradient);
  // The twelve parameters of a cell, named prefix + "_W_input" and so on.
  void UpdateCell(LSTMCell& cell, const LSTMGradients& gradients, const std::string& prefix);

  double learning_rate;
  double beta1;
  double beta2;
  double epsilon;
  std::int32_t step_count = 0;
  std::unordered_map<std::string, FlatMatrix> matrix_first_moments;
  std::unordered_map<std::string, FlatMatrix> matrix_second_moments;
  std::unordered_map<std::string, std::vector<double>> vector_first_moments;
  std::unordered_map<std::string, std::vector<double>> vector_second_moments;

 private:
  void Apply(double* parameter, const double* gradient, double* m, double* v, std::size_t count) const;
};

}  // namespace Brenmoor::CHE
