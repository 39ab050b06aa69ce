#pragma once

#include <cstddef>
#include <vector>

namespace Brenmoor::CHE {

// A rows x cols matrix of doubles in one contiguous row-major buffer. The
// models walk it with plain loops so that the order of every sum is the one
// written in the code, and a hand-computed value matches to the last bit.
class FlatMatrix {
 public:
  FlatMatrix() = default;
  FlatMatrix(std::size_t rows, std::size_t cols, double fill = 0.0)
      : rows_(rows), cols_(cols), values_(rows * cols, fill) {}

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

  double& operator()(std::size_t row, std::size_t col) { return values_[row * cols_ + col]; }
  double operator()(std::size_t row, std::size_t col) const { return values_[row * cols_ + col]; }

  double* row(std::size_t index) { return values_.data() + index * cols_; }
  const double* row(std::size_t index) const { return values_.data() + index * cols_; }

  double* data() { return values_.data(); }
  const double* data() const { return values_.data(); }

  // Resizes to rows x cols and sets every element to `fill`.
  void Assign(std::size_t rows, std::size_t cols, double fill = 0.0) {
    rows_ = rows;
    cols_ = cols;
    values_.assign(rows * cols, fill);
  }

  bool operator==(const FlatMatrix&) const = default;

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<double> values_;
};

}  // namespace Brenmoor::CHE
