// The LSTM part of the model tool: the header and block sizes of an
// "lstm_model.dat", and the score of one sample with the stored model.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_config.h"

namespace {

using Brenmoor::CHE::LSTMAutoencoder;
using Brenmoor::CHE::LSTMConfig;
using Brenmoor::CHE::StateMetrics;

// The offset is compared with the size before the subtraction, which therefore cannot go below
// zero. Adding sizeof(T) to the offset instead could wrap, as the offsets in PrintBlocks grow with
// counts taken from the file.
template <class T>
std::optional<T> At(const std::string& bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Walks the body's counts as far as the file holds them, without trusting
// any of them for more than the bytes that are there.
void PrintBlocks(const std::string& bytes) {
  // The body starts after the 76-byte header that PrintLstmModel reads: the configuration in the
  // first 48 bytes, three doubles up to 72, and a 32-bit count.
  std::size_t offset = 76;
  for (const char* name : {"encoder dense", "decoder dense"}) {
    const auto rows = At<std::uint64_t>(bytes, offset);
    const auto cols = At<std::uint64_t>(bytes, offset + 8);
    // Rows and columns are each held to the file size before they are multiplied, so for files
    // below 4 GiB the 64-bit product cannot wrap and slip past the last test.
    if (!rows || !cols || *rows > bytes.size() || *cols > bytes.size() || *rows * *cols > bytes.size()) {
      std::cout << name << ": cut short at byte " << offset << '\n';
      return;
    }
    // Skips the two counts, 16 bytes, and eight bytes per weight: a 10 x 4 block takes 16 + 320 =
    // 336 bytes. If that leads past the end, reading the bias count fails and is reported.
    offset += 16 + 8 * *rows * *cols;
    const auto bias = At<std::uint64_t>(bytes, offset);
    if (!bias || *bias > bytes.size()) {
      std::cout << name << ": " << *rows << " x " << *cols << ", bias cut short at byte " << offset << '\n';
      return;
    }
    std::cout << name << ": " << *rows << " x " << *cols << ", bias " << *bias << '\n';
    offset += 8 + 8 * *bias;
  }
  for (const char* stack : {"encoder", "decoder"}) {
    const auto layers = At<std::uint64_t>(bytes, offset);
    if (!layers || *layers > 64) {
      std::cout << stack << " layers: cut short or implausible at byte " << offset << '\n';
      return;
    }
    std::cout << stack << " layers: " << *layers << '\n';
    offset += 8;
    for (std::uint64_t i = 0; i < *layers; ++i) {
      const auto rows = At<std::int32_t>(bytes, offset);
      const auto cols = At<std::int32_t>(bytes, offset + 4);
      // The shift binds tighter than the comparison, so the limit is 65536. With it and the sign
      // test, the size computed below fits easily in 64 bits.
      if (!rows || !cols || *rows < 0 || *cols < 0 || *rows > 1 << 16 || *cols > 1 << 16) {
        std::cout << "  cell " << i << ": cut short at byte " << offset << '\n';
        return;
      }
      const std::uint64_t r = static_cast<std::uint64_t>(*rows);
      const std::uint64_t c = static_cast<std::uint64_t>(*cols);
      std::cout << "  cell " << i << ": " << c << " inputs -> " << r << " units at byte " << offset << '\n';
      // Eight bytes of counts, then four sets of input weights (r x c), recurrent weights (r x r)
      // and biases (r). For 3 inputs and 2 units that is 24 + 16 + 8 = 48 values, so 392 bytes.
      offset += 8 + 8 * (4 * r * c + 4 * r * r + 4 * r);
    }
  }
  // The offset can lie beyond the file size here, since the last cell's counts were read but not
  // its weights; comparing the two numbers shows a cut or extra bytes.
  std::cout << "end of blocks at byte " << offset << " of " << bytes.size() << '\n';
}

}  // namespace

// Stands outside the unnamed namespace because it needs external linkage to fill the weak
// declaration in the tool's main file.
int PrintLstmModel(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << file << '\n';
    return 1;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::cout << "LSTM model file, " << bytes.size() << " bytes\n";
  const auto config = At<LSTMConfig>(bytes, 0);
  const auto threshold = At<double>(bytes, 48);
  const auto mean = At<double>(bytes, 56);
  const auto spread = At<double>(bytes, 64);
  const auto trained = At<std::int32_t>(bytes, 72);
  if (!config || !threshold || !mean || !spread || !trained) {
    std::cout << "header cut short (76 bytes expected)\n";
    return 1;
  }
  std::cout << "input " << config->input_size << ", hidden " << config->hidden_size << ", latent "
            << config->latent_size << ", layers " << config->num_layers << ", sequence " << config->sequence_length
            << '\n'
            << "dropout " << config->dropout_rate << ", learning rate " << config->learning_rate << ", batch "
            << config->batch_size << ", epochs " << config->epochs << '\n'
            << "threshold " << *threshold << ", error mean " << *mean << ", error spread " << *spread
            << ", trained sequences " << *trained << '\n';
  PrintBlocks(bytes);

  // The sizes come from the file, so they are checked before a model is constructed from them.
  if (!config->IsBuildable()) {
    std::cout << "no model can be built with this header\n";
    return 1;
  }
  LSTMAutoencoder model(*config, 1);
  // Printed before the load, so that a refused file can be compared with the byte count in the
  // first line.
  std::cout << "expected length " << model.SerializedSize() << '\n';
  if (!model.Deserialize(bytes)) {
    std::cout << "the model refuses this file\n";
    return 1;
  }
  StateMetrics sample;
  sample.cpu_usage = 50;
  sample.gpu_usage = 50;
  sample.memory_usage = 50;
  sample.cpu_temperature = 60;
  sample.gpu_temperature = 60;
  sample.process_count = 250;
  const double error = model.ScoreSample(sample);
  std::cout << "sample (CPU, GPU, memory 50 %, 60 degrees, 250 processes): error " << error;
  // A threshold of zero or less has no percentage. Otherwise the share is capped: an error of 0.03
  // against 0.04 gives 75 %, and 0.05 gives 100 %.
  if (*threshold > 0) std::cout << ", " << std::min(error / *threshold * 100.0, 100.0) << " % of the threshold";
  std::cout << '\n';
  return 0;
}
