#pragma once

#include <cstdint>

namespace Brenmoor::CHE {

// The LSTM's settings. Its 48 bytes, as held in memory, also open the model
// file, so the layout (and the padding after `sequence_length`) is fixed.
struct LSTMConfig {
  std::int32_t input_size = 50;
  std::int32_t hidden_size = 128;
  std::int32_t latent_size = 32;
  std::int32_t num_layers = 3;
  std::int32_t sequence_length = 60;
  std::int32_t padding = 0;
  double dropout_rate = 0.2;
  double learning_rate = 0.001;
  std::int32_t batch_size = 32;
  std::int32_t epochs = 1;

  // The sizes the model can be built with: every width positive and at
  // least one unit per layer.
  bool IsBuildable() const {
    return input_size > 0 && hidden_size > 0 && latent_size > 0 && num_layers > 0 && sequence_length > 0 &&
           hidden_size >= num_layers && batch_size > 0 && epochs >= 0 && input_size <= 1 << 16 &&
           hidden_size <= 1 << 16 && latent_size <= 1 << 16 && num_layers <= 64 && sequence_length <= 1 << 16;
  }

  bool operator==(const LSTMConfig&) const = default;
};

static_assert(sizeof(LSTMConfig) == 48, "the model file's header starts with these 48 bytes");

// The configuration the engine runs with.
inline LSTMConfig EngineLSTMConfig() {
  LSTMConfig config;
  config.input_size = 42;
  config.hidden_size = 64;
  config.latent_size = 32;
  config.sequence_length = 20;
  config.learning_rate = 0.001;
  config.batch_size = 32;
  return config;
}

}  // namespace Brenmoor::CHE
