// Prints what a model file holds (header, sizes) and scores one sample with
// it, so that a file from a machine can be looked at by hand:
//
//   brenmoor-model-info <file> [v1,v2,...]
//
// The sample defaults to 0.5 for every input. The file is only read, never
// rewritten (an old fixed-network file is migrated in memory).

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Core/che_v3/evolving_network.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/shared-utils/src/command_line/command_line.h"
#include "Core/shared-utils/src/logging/logger.h"

// Defined by the LSTM part of this tool when it is built in.
int PrintLstmModel(const std::filesystem::path& path) __attribute__((weak));

namespace {

constexpr brenmoor::command_line::Program kProgram{
    "brenmoor-model-info",
    "usage: brenmoor-model-info <model file> [v1,v2,...]\n"
    "       brenmoor-model-info --help | --version\n"
    "Prints what a model file of the health engine holds (header, sizes) and\n"
    "scores one sample with it; the sample defaults to 0.5 for every input.\n"
    "The file is only read, never rewritten.\n"};

using Brenmoor::CHE::NeuralNetwork;
using Brenmoor::CHE::V3::EvolvingNeuralNetwork;
using Brenmoor::CHE::V3::NeuralMigration;
using Brenmoor::CHE::V3::NeuroplasticNetwork;

// No value means that the file could not be opened. An empty file gives an empty string instead,
// which then fails the size checks in At, so main treats it as a file of unknown layout.
std::optional<std::string> ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Reads a value in the machine's own byte order, or nothing when it would run past the end: eight
// bytes at offset 4 of a 10-byte file need 12, so the result is empty. memcpy is needed because
// the file's fields are not aligned, such as 64-bit counts at offset 4.
template <class T>
std::optional<T> At(const std::string& bytes, std::size_t offset) {
  if (offset + sizeof(T) > bytes.size()) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Takes "0.1,0.2" as two values. An empty item, as in "1,,2", makes stod throw and refuses the
// whole text, while a comma at the very end adds no item and is accepted.
std::optional<std::vector<double>> ParseSample(const std::string& text) {
  std::vector<double> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    try {
      std::size_t used = 0;
      values.push_back(std::stod(item, &used));
      // stod stops at the first character it cannot use, so "0.5x" would pass as 0.5; comparing
      // the used length, 3, with the item's length, 4, refuses it.
      if (used != item.size()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return values;
}

void PrintScores(const std::vector<double>& sample, const std::vector<double>& outputs) {
  std::cout << "sample (" << sample.size() << " values):";
  for (double v : sample) std::cout << ' ' << v;
  // An empty output list prints a score of 0 instead of reading a first element that does not
  // exist.
  std::cout << "\nscore (first output): " << (outputs.empty() ? 0.0 : outputs[0]) << "\noutputs:";
  for (double v : outputs) std::cout << ' ' << v;
  std::cout << '\n';
}

void PrintLayers(const NeuroplasticNetwork& network) {
  std::cout << "neurons: " << network.neurons().size() << ", synapses: " << network.synapses().size()
            << "\nlayers:";
  for (const auto& layer : network.layers()) std::cout << ' ' << layer.size();
  std::size_t adaptive = 0;
  // Counts the neurons marked adaptive, which the report calls grown; they are also part of the
  // total printed above.
  for (const auto& [id, neuron] : network.neurons()) adaptive += neuron->is_adaptive ? 1 : 0;
  std::cout << "\ngrown neurons: " << adaptive << '\n';
}

int PrintOldNetwork(const std::string& bytes, const std::vector<double>& sample) {
  std::cout << "layout: fixed network (old), " << bytes.size() << " bytes\n";
  // The first size can be read without a check because main calls this only after it found 20 in
  // those eight bytes. The other two may be missing in a short file and then print as 0.
  std::cout << "sizes: " << *At<std::uint64_t>(bytes, 0) << '-' << At<std::uint64_t>(bytes, 8).value_or(0) << '-'
            << At<std::uint64_t>(bytes, 16).value_or(0) << '\n';
  NeuralNetwork old_network(20, 20, 5);
  // The sizes are printed before this check, so a file with other dimensions or a wrong length
  // still shows what its header claims.
  if (!old_network.ParseWeights(bytes)) {
    std::cout << "not a 20-20-5 network of " << NeuralNetwork::kFileSize << " bytes: the service starts fresh\n";
    return 1;
  }
  auto migrated = NeuralMigration::MigrateFromV2(&old_network, {});
  PrintLayers(*migrated);
  // The network takes exactly 20 inputs. A shorter sample is filled up with zeros, so three values
  // leave 17 inputs at 0, and values after the twentieth are ignored, although PrintScores still
  // lists the sample as it was given.
  std::vector<double> input(20, 0.0);
  for (std::size_t i = 0; i < std::min<std::size_t>(20, sample.size()); ++i) input[i] = sample[i];
  auto outputs = migrated->Forward(input);
  outputs.resize(5, 0.0);
  PrintScores(sample, outputs);
  return 0;
}

int PrintEvolvingNetwork(const std::filesystem::path& path, const std::string& bytes,
                         const std::vector<double>& sample) {
  // The version is known to be there, since main read it to choose this function. The fields are
  // packed: four bytes of version, then 64-bit counts at 4, 12 and 20, without the padding a
  // struct would have.
  const std::int32_t version = *At<std::int32_t>(bytes, 0);
  std::cout << "layout: evolving network, format version " << version << ", " << bytes.size() << " bytes\n";
  std::cout << "records: " << At<std::uint64_t>(bytes, 4).value_or(0) << " neurons, "
            << At<std::uint64_t>(bytes, 12).value_or(0) << " synapses, " << At<std::uint64_t>(bytes, 20).value_or(0)
            << " layers\n";
  EvolvingNeuralNetwork network;
  // The counts above come straight from the bytes and are shown even when the load fails here. The
  // values below are asked from the loaded network, so they must stay after this check.
  if (!network.LoadFromFile(path.string())) {
    std::cout << "the file is refused (see the error above): the service would start fresh\n";
    return 1;
  }
  // The baseline is the exception in this block: it is read from the raw bytes, at 84 and 92, and
  // for format version 2 only. Version 1 prints 0 for both.
  std::cout << "growth threshold " << network.growth_threshold() << ", synapse prune threshold "
            << network.synapse_prune_threshold() << ", importance threshold " << network.importance_threshold()
            << ", min neuron age " << network.min_neuron_age() << '\n'
            << "growth cooldown " << network.growth_cooldown_ms() << " ms, prune interval "
            << network.prune_interval_ms() << " ms\n"
            << "baseline in the file: " << (version == 2 ? At<std::uint64_t>(bytes, 84).value_or(0) : 0)
            << " neurons, " << (version == 2 ? At<std::uint64_t>(bytes, 92).value_or(0) : 0)
            << " synapses (0: set to the loaded sizes)\n"
            << "lifetime: " << network.neurons_created() << " neurons created, " << network.neurons_removed()
            << " removed; " << network.synapses_created() << " synapses created, " << network.synapses_removed()
            << " removed\n";
  PrintLayers(network);
  // Unlike the old layout's path, the sample is handed over as given, with no filling or cutting
  // to 20 values here.
  PrintScores(sample, network.Predict(sample));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  if (argc < 2 || argc > 3) return brenmoor::command_line::RefuseArguments(kProgram);
  // A dash followed by a digit passes, so that a sample such as "-0.5,1" is not taken for an
  // option; "-.5" is refused and has to be written "-0.5". A dash alone passes too.
  for (int i = 1; i < argc; ++i) {
    // No option is taken: a file named like one is given as ./-name.
    if (argv[i][0] == '-' && argv[i][1] != '\0' && !(argv[i][1] >= '0' && argv[i][1] <= '9')) {
      return brenmoor::command_line::RefuseArguments(kProgram, std::string("unknown option ") + argv[i]);
    }
  }
  // Set up before any model is loaded: the tool leaves no log file behind, and warnings and errors
  // reach the console, where the message about a refused file points to them.
  auto& logger = Brenmoor::Logging::Logger::GetInstance();
  logger.SetFileLoggingEnabled(false);
  logger.SetConsoleMirror(true);
  logger.SetGlobalLevel(static_cast<std::int32_t>(Brenmoor::Logging::LogLevel::Warn));

  const std::filesystem::path path = argv[1];
  std::vector<double> sample(20, 0.5);
  if (argc == 3) {
    auto parsed = ParseSample(argv[2]);
    if (!parsed) {
      std::cerr << "the sample must be numbers separated by commas\n";
      return 2;
    }
    sample = *parsed;
  }
  const auto bytes = ReadAll(path);
  if (!bytes) {
    std::cerr << "cannot read " << path << '\n';
    return 1;
  }
  std::cout << "file: " << path.string() << '\n';

  // The LSTM file has no magic number; its usual name tells it apart, and
  // the network layouts by their leading field.
  const auto header = At<std::uint64_t>(*bytes, 0);
  const auto version = At<std::int32_t>(*bytes, 0);
  const bool lstm_name = path.filename() == "lstm_model.dat";
  // Both layouts are told apart by the same leading bytes, read once as 64 bits and once as 32. On
  // a little-endian machine a 64-bit 20 also reads as 20 in 32 bits, so an old file cannot be
  // taken for version 1 or 2.
  if (!lstm_name && header && *header == 20) return PrintOldNetwork(*bytes, sample);
  if (!lstm_name && version && (*version == 1 || *version == 2)) return PrintEvolvingNetwork(path, *bytes, sample);
  // The weak declaration has a null address when no definition is linked in, so this test must
  // come before the call.
  if (PrintLstmModel != nullptr) return PrintLstmModel(path);
  std::cerr << "not an evolving network file, and this build reads no LSTM model files\n";
  return 1;
}
