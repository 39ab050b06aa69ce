/*
 * Reads the weights of the fixed-size network from a binary file, or draws them at random, and
 * rebuilds such a network as one made of neuron and synapse records that can grow. File bytes go
 * through one parser that checks length and sizes before it copies an array. The migration then
 * creates neurons layer by layer, links neighbouring layers fully and carries weights and biases
 * over by position. An index in a layer list therefore has to equal the row or column index in the
 * old matrices.
 */
#include "Core/che_v3/neural_migration.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

NeuralNetwork::NeuralNetwork(std::size_t input_size, std::size_t hidden_size, std::size_t output_size)
    : w1_(input_size, hidden_size),
      w2_(hidden_size, output_size),
      b1_(hidden_size, 0.0),
      b2_(output_size, 0.0),
      input_size_(input_size),
      hidden_size_(hidden_size),
      output_size_(output_size) {}

void NeuralNetwork::InitializeWeights(std::optional<std::uint32_t> seed) {
  w1_.Assign(input_size_, hidden_size_);
  w2_.Assign(hidden_size_, output_size_);
  b1_.assign(hidden_size_, 0.0);
  b2_.assign(output_size_, 0.0);

  // A given seed of 0 still counts as a seed, since only its presence is tested.
  std::mt19937 generator(seed ? *seed : std::random_device{}());
  // Variance is 2 / (inputs + outputs) of the matrix: for 20-20-5 the deviations are sqrt(2/40),
  // about 0.224, and sqrt(2/25), about 0.283.
  std::normal_distribution<double> d1(0.0, std::sqrt(2.0 / static_cast<double>(input_size_ + hidden_size_)));
  std::normal_distribution<double> d2(0.0, std::sqrt(2.0 / static_cast<double>(hidden_size_ + output_size_)));
  for (std::size_t i = 0; i < input_size_; ++i) {
    for (std::size_t j = 0; j < hidden_size_; ++j) w1_(i, j) = d1(generator);
  }
  for (std::size_t i = 0; i < hidden_size_; ++i) {
    for (std::size_t k = 0; k < output_size_; ++k) w2_(i, k) = d2(generator);
    // Hidden biases are drawn between the rows of w2 from the same generator, so reordering these
    // loops gives other weights for the same seed.
    b1_[i] = 0.01 * d1(generator);
  }
  for (std::size_t k = 0; k < output_size_; ++k) b2_[k] = 0.01 * d2(generator);
}

bool NeuralNetwork::LoadWeights(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // The file of a 20-20-5 network is 4224 bytes; one much larger is not ours.
  std::string bytes;
  // One byte more than a valid file, so a longer file arrives as 4225 bytes and fails the parser's
  // exact length check without being read whole.
  bytes.resize(kFileSize + 1);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A valid file ends one byte before the request is met, which sets the stream's fail state; the
  // byte count decides here, not that state.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return ParseWeights(bytes);
}

bool NeuralNetwork::ParseWeights(std::string_view bytes) {
  const std::size_t arrays = w1_.size() + w2_.size() + b1_.size() + b2_.size();
  // For 20-20-5 this is 24 + 525 * 8 = 4224 bytes. The exact match also keeps every copy below
  // inside `bytes`.
  if (bytes.size() != 3 * sizeof(std::uint64_t) + arrays * sizeof(double)) return false;
  std::uint64_t sizes[3];
  std::memcpy(sizes, bytes.data(), sizeof(sizes));
  if (sizes[0] != input_size_ || sizes[1] != hidden_size_ || sizes[2] != output_size_) return false;

  const char* cursor = bytes.data() + sizeof(sizes);
  // Each call moves the cursor on, so the four calls must keep the file's order: w1, w2, b1, b2.
  auto read_into = [&cursor](double* target, std::size_t count) {
    std::memcpy(target, cursor, count * sizeof(double));
    cursor += count * sizeof(double);
  };
  read_into(w1_.data(), w1_.size());
  read_into(w2_.data(), w2_.size());
  read_into(b1_.data(), b1_.size());
  read_into(b2_.data(), b2_.size());
  // Non-finite weights would carry NaN into the migrated network.
  for (const auto* values : {&w1_, &w2_}) {
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (!std::isfinite(values->data()[i])) return false;
    }
  }
  for (const auto* values : {&b1_, &b2_}) {
    for (const double value : *values) {
      if (!std::isfinite(value)) return false;
    }
  }
  return true;
}

namespace V3 {

namespace {

void LogMigration(const std::string& text) { BRENMOOR_LOG(ServiceMain, Debug, text); }

}  // namespace

// Always returns a full 20-20-5 network; a null or differently shaped old network only means that
// nothing is copied into it. The new network is not shared yet, so the builders run without its
// lock.
std::unique_ptr<NeuroplasticNetwork> NeuralMigration::MigrateFromV2(const NeuralNetwork* old_network,
                                                                    NetworkOptions options) {
  LogMigration("\n[MIGRATION] Starting CHE v2 ??? v3 evolution...");
  auto network = std::make_unique<NeuroplasticNetwork>("CHE_Main", std::move(options));
  network->neurons_.clear();
  network->synapses_.clear();
  network->layers_.assign(3, {});
  network->MarkStructureChanged();

  struct LayerPlan {
    const char* message;
    const char* role;
    std::size_t count;
    bool is_protected;
    double learning_rate;
  };
  const LayerPlan layer_plans[3] = {
      {"[MIGRATION] Creating input layer (20 neurons)...", "input_", 20, true, 1.0},
      {"[MIGRATION] Creating hidden layer (20 neurons)...", "hidden_v2_", 20, false, 0.5},
      {"[MIGRATION] Creating output layer (5 neurons)...", "output_", 5, true, 1.0},
  };
  for (std::size_t layer = 0; layer < 3; ++layer) {
    LogMigration(layer_plans[layer].message);
    for (std::size_t i = 0; i < layer_plans[layer].count; ++i) {
      Neuron* neuron = network->CreateNeuron();
      neuron->role = layer_plans[layer].role + std::to_string(i);
      // Set explicitly because a neuron's default is tanh, under which the carried weights would
      // give other outputs.
      neuron->activation_type = static_cast<std::int32_t>(ActivationType::SIGMOID);
      neuron->is_protected = layer_plans[layer].is_protected;
      neuron->learning_rate = layer_plans[layer].learning_rate;
      network->layers_[layer].push_back(neuron->id);
    }
  }

  // The old network's learning travels: the shapes match one to one.
  const bool copy = old_network != nullptr && old_network->input_size() == 20 && old_network->hidden_size() == 20 &&
                    old_network->output_size() == 5;
  LogMigration("[MIGRATION] Creating synaptic connections...");
  const auto& layers = network->layers_;
  // Without a weight it passes 0, which makes CreateSynapse draw one.
  auto connect = [&](const std::string& from, const std::string& to, std::optional<double> weight) {
    // A placeholder weight, so that an old weight of exactly 0 is not
    // mistaken for a request to draw one.
    Synapse* synapse = network->CreateSynapse(from, to, weight ? 1.0 : 0.0);
    if (weight) synapse->weight = *weight;
    synapse->consolidation = 0.8;
  };
  for (std::size_t i = 0; i < 20; ++i) {
    for (std::size_t j = 0; j < 20; ++j) {
      connect(layers[0][i], layers[1][j], copy ? std::optional<double>(old_network->w1_(i, j)) : std::nullopt);
    }
  }
  for (std::size_t j = 0; j < 20; ++j) {
    for (std::size_t k = 0; k < 5; ++k) {
      connect(layers[1][j], layers[2][k], copy ? std::optional<double>(old_network->w2_(j, k)) : std::nullopt);
    }
  }
  if (copy) {
    // Input neurons are left out, as the old network has biases only for its hidden and output
    // layers.
    for (std::size_t j = 0; j < 20; ++j) network->neurons_.at(layers[1][j])->bias = old_network->b1_[j];
    for (std::size_t k = 0; k < 5; ++k) network->neurons_.at(layers[2][k])->bias = old_network->b2_[k];
  }

  LogMigration("[MIGRATION] Migration complete!");
  LogMigration("[MIGRATION] Network now has growth capability while preserving v2 structure");
  LogMigration("[MIGRATION] Current: 20-20-5 architecture (45 neurons, 500 synapses)");
  LogMigration("[MIGRATION] Can grow to: unlimited neurons and connections!");
  return network;
}

}  // namespace V3
}  // namespace Brenmoor::CHE
