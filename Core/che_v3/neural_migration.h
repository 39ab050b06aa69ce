#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/che/math/flat_matrix.h"
#include "Core/che_v3/evolving_network.h"

namespace Brenmoor::CHE {

// The older fixed 20-20-5 network. Kept to read its weight files and to give
// the evolving network its standard structure.
class NeuralNetwork {
 public:
  static constexpr std::size_t kFileSize = 3 * 8 + (20 * 20 + 20 * 5 + 20 + 5) * 8;

  NeuralNetwork(std::size_t input_size, std::size_t hidden_size, std::size_t output_size);

  // Xavier normal; the seed makes it repeatable, without one it comes from
  // the system's random device.
  void InitializeWeights(std::optional<std::uint32_t> seed = std::nullopt);
  // True when the file holds this network's three sizes followed by exactly
  // its four arrays; otherwise false and the weights stay as they were.
  bool LoadWeights(const std::string& path);
  // The same from bytes already read.
  bool ParseWeights(std::string_view bytes);

  std::size_t input_size() const { return input_size_; }
  std::size_t hidden_size() const { return hidden_size_; }
  std::size_t output_size() const { return output_size_; }

  // Row i holds the weights from input i; row j of w2 those from hidden j.
  FlatMatrix w1_;
  FlatMatrix w2_;
  std::vector<double> b1_;
  std::vector<double> b2_;

 private:
  std::size_t input_size_;
  std::size_t hidden_size_;
  std::size_t output_size_;
};

namespace V3 {

class NeuralMigration {
 public:
  // The standard structure (20 inputs, 20 hidden, 5 outputs, all sigmoid)
  // carrying the old network's weights and biases one to one.
  static std::unique_ptr<NeuroplasticNetwork> MigrateFromV2(const NeuralNetwork* old_network,
                                                            NetworkOptions options = {});
};

}  // namespace V3
}  // namespace Brenmoor::CHE
