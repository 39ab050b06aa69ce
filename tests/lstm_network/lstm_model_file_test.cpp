// The model file "lstm_model.dat": its layout, a round trip member by member,
// and files the model must refuse without changing.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "Core/che/lstm_autoencoder.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor::CHE {
namespace {

// Reads the whole file byte for byte. A path that cannot be opened gives an empty string and no
// error, so callers assert the save first or compare the content.
std::string ReadAll(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored. Text mode may translate line endings on some platforms,
  // which would shift the offsets the tests rely on.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
  // Truncation matters when a shorter file follows a longer one at the same path: without it the
  // old tail could remain. The stream closes on return, so the bytes are written out before a test
  // loads them.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads a T at a byte offset in the host's byte order. There is no bounds check: offset +
// sizeof(T) must lie within bytes, which is why the layout test asserts the size first.
template <class T>
T At(const std::string& bytes, std::size_t offset) {
  T value{};
  // Copied rather than read through a cast pointer, since fields are not aligned: the 8-byte count
  // at offset 76 is not on a multiple of 8.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Counterpart of At: overwrites sizeof(T) bytes in place and never grows the string. Callers name
// T explicitly, because a literal such as 50 would otherwise pick the field width by its own type.
template <class T>
void Put(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// A model whose every member differs from a fresh one's.
std::unique_ptr<LSTMAutoencoder> TrainedModel(unsigned seed) {
  auto model = std::make_unique<LSTMAutoencoder>(EngineLSTMConfig(), seed);
  for (double e : {0.02, 0.04, 0.09}) model->RecordReconstructionError(e);
  model->set_anomaly_threshold(0.0625);
  model->set_trained_sequence_count(4321);
  return model;
}

// Compares two layer stacks weight by weight, with exact equality because stored doubles must come
// back bit for bit. The size assertion guards the indexing of b, but a failure there returns from
// this helper and not from the calling test.
void ExpectSameCells(const std::vector<std::unique_ptr<LSTMLayer>>& a,
                     const std::vector<std::unique_ptr<LSTMLayer>>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    const LSTMCell& x = *a[i]->cell;
    const LSTMCell& y = *b[i]->cell;
    EXPECT_EQ(x.W_input, y.W_input);
    EXPECT_EQ(x.W_forget, y.W_forget);
    EXPECT_EQ(x.W_output, y.W_output);
    EXPECT_EQ(x.W_cell, y.W_cell);
    EXPECT_EQ(x.U_input, y.U_input);
    EXPECT_EQ(x.U_forget, y.U_forget);
    EXPECT_EQ(x.U_output, y.U_output);
    EXPECT_EQ(x.U_cell, y.U_cell);
    EXPECT_EQ(x.b_input, y.b_input);
    EXPECT_EQ(x.b_forget, y.b_forget);
    EXPECT_EQ(x.b_output, y.b_output);
    EXPECT_EQ(x.b_cell, y.b_cell);
  }
}

class LSTMModelFileTest : public ::testing::Test {
 protected:
  brenmoor::testing::TempFolder folder_;
  // Built from folder_, so folder_ must stay declared above it: members are initialised in
  // declaration order.
  std::string path_ = (folder_.path() / "lstm_model.dat").string();
};

TEST_F(LSTMModelFileTest, EngineModelHasTheDocumentedLayout) {
  auto model = TrainedModel(1);
  ASSERT_TRUE(model->SaveToFile(path_));
  const std::string bytes = ReadAll(path_);
  // The terms follow the file in order: header, encoder dense weights and bias, decoder dense
  // weights and bias, then two counted lists of cells. For example 5376 = 32 * 21 * 8 for a dense
  // matrix, and the first cell is 8 + 8 * (4 * 64 * 42 + 4 * 64 * 64 + 4 * 64) = 219144.
  const std::size_t expected = 76 + 16 + 5376 + 8 + 256 + 16 + 5376 + 8 + 168 + 8 + 219144 + 99336 + 36296 + 8 +
                               55304 + 198664 + 143816;
  ASSERT_EQ(bytes.size(), expected);
  EXPECT_EQ(model->SerializedSize(), expected);
  const std::int32_t header[] = {42, 64, 32, 3, 20};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(At<std::int32_t>(bytes, 4 * i), header[i]);
  EXPECT_EQ(At<double>(bytes, 48), 0.0625);
  EXPECT_EQ(At<std::int32_t>(bytes, 72), 4321);
  // Each dense matrix starts with its row and column counts. 76 + 16 + 5376 = 5468 is then the
  // bias count, and 5468 + 8 + 256 = 5732 starts the decoder's matrix with the shape turned round.
  EXPECT_EQ(At<std::uint64_t>(bytes, 76), 32u);
  EXPECT_EQ(At<std::uint64_t>(bytes, 84), 21u);
  EXPECT_EQ(At<std::uint64_t>(bytes, 5468), 32u);
  EXPECT_EQ(At<std::uint64_t>(bytes, 5732), 21u);
  EXPECT_EQ(At<std::uint64_t>(bytes, 5740), 32u);
  EXPECT_EQ(At<std::uint64_t>(bytes, 11300), 3u);
  // A cell opens with two 32-bit numbers, rows and columns, so its first weight lies at 11316.
  EXPECT_EQ(At<std::int32_t>(bytes, 11308), 64);
  EXPECT_EQ(At<std::int32_t>(bytes, 11312), 42);
  // The decoder's layer count follows the three encoder cells, at offset 366084.
  EXPECT_EQ(At<std::uint64_t>(bytes, 11308 + 219144 + 99336 + 36296), 3u);
}

TEST_F(LSTMModelFileTest, RoundTripRestoresEveryMember) {
  auto saved = TrainedModel(1);
  ASSERT_TRUE(saved->SaveToFile(path_));
  // Seed 2 instead of 1, so that equal weights below come from the file and not from equal
  // initialisation.
  LSTMAutoencoder loaded(EngineLSTMConfig(), 2);
  ASSERT_TRUE(loaded.LoadFromFile(path_));
  EXPECT_EQ(loaded.config(), saved->config());
  EXPECT_EQ(loaded.anomaly_threshold(), 0.0625);
  EXPECT_EQ(loaded.error_mean(), saved->error_mean());
  EXPECT_EQ(loaded.error_std(), saved->error_std());
  EXPECT_EQ(loaded.trained_sequence_count(), 4321);
  EXPECT_EQ(loaded.encoder_dense_weights, saved->encoder_dense_weights);
  EXPECT_EQ(loaded.encoder_dense_bias, saved->encoder_dense_bias);
  EXPECT_EQ(loaded.decoder_dense_weights, saved->decoder_dense_weights);
  EXPECT_EQ(loaded.decoder_dense_bias, saved->decoder_dense_bias);
  ExpectSameCells(loaded.encoder_layers, saved->encoder_layers);
  ExpectSameCells(loaded.decoder_layers, saved->decoder_layers);
  StateMetrics sample;
  sample.cpu_usage = 40;
  sample.memory_usage = 55;
  // Exact equality holds because both models compute from identical doubles; a tolerance would
  // hide a member that was not restored.
  EXPECT_EQ(loaded.ScoreSample(sample), saved->ScoreSample(sample));
}

// Training settings differ from the loading model's and are still accepted, unlike the dimensions:
// the file's values replace those of the model.
TEST_F(LSTMModelFileTest, LoadTakesTheStoredTrainingSettings) {
  LSTMConfig trained_with = EngineLSTMConfig();
  trained_with.dropout_rate = 0.35;
  trained_with.learning_rate = 0.005;
  trained_with.batch_size = 16;
  trained_with.epochs = 3;
  LSTMAutoencoder saved(trained_with, 1);
  ASSERT_TRUE(saved.SaveToFile(path_));
  const std::string bytes = ReadAll(path_);
  EXPECT_EQ(At<double>(bytes, 24), 0.35);
  EXPECT_EQ(At<double>(bytes, 32), 0.005);
  EXPECT_EQ(At<std::int32_t>(bytes, 40), 16);
  EXPECT_EQ(At<std::int32_t>(bytes, 44), 3);

  LSTMAutoencoder loaded(EngineLSTMConfig(), 2);  // dropout 0.2, rate 0.001, batch 32, one epoch
  ASSERT_TRUE(loaded.LoadFromFile(path_));
  EXPECT_EQ(loaded.config(), trained_with);
  // The optimizer and the layers hold their own copies of the settings. A load that replaced the
  // configuration alone would pass the check above and go on training with the old values.
  EXPECT_EQ(loaded.optimizer->learning_rate, 0.005);
  for (const auto* layers : {&loaded.encoder_layers, &loaded.decoder_layers}) {
    for (const auto& layer : *layers) EXPECT_EQ(layer->dropout_rate, 0.35);
  }
}

TEST_F(LSTMModelFileTest, DefaultConfigurationFileHasItsBlockSizes) {
  LSTMAutoencoder model(LSTMConfig{}, 1);
  ASSERT_TRUE(model.SaveToFile(path_));
  // Size of one cell: 8 bytes of dimensions, then four input matrices, four square recurrent
  // matrices and four bias vectors of doubles. cell(128, 50) is 8 + 8 * 91648 = 733192.
  const auto cell = [](std::size_t rows, std::size_t cols) { return 8 + 8 * (4 * rows * cols + 4 * rows * rows + 4 * rows); };
  const std::size_t expected = 76 + (16 + 8 * 32 * 42 + 8 + 8 * 32) + (16 + 8 * 42 * 32 + 8 + 8 * 42) + 8 +
                               cell(128, 50) + cell(64, 128) + cell(42, 64) + 8 + cell(64, 42) + cell(128, 64) +
                               cell(50, 128);
  EXPECT_EQ(std::filesystem::file_size(path_), expected);
}

TEST_F(LSTMModelFileTest, DamagedFilesAreRefusedAndChangeNothing) {
  ASSERT_TRUE(TrainedModel(1)->SaveToFile(path_));
  const std::string good = ReadAll(path_);
  LSTMConfig wider = EngineLSTMConfig();
  wider.input_size = 50;
  // A complete, undamaged model that differs in input width, so its refusal rests on the
  // dimensions alone.
  const std::string other_dimensions = [&] {
    LSTMAutoencoder model(wider, 1);
    return model.Serialize();
  }();
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"header only", good.substr(0, 76)},
      {"100 bytes", good.substr(0, 100)},
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"one byte too many", good + '\0'},
      {"written with input 50", other_dimensions},
  };
  // Patches a copy, so each case carries a single change against the good file.
  const auto patched = [&](const char* name, auto patch) {
    std::string bytes = good;
    patch(bytes);
    cases.push_back({name, bytes});
  };
  patched("other input size in the header", [](std::string& b) { Put<std::int32_t>(b, 0, 50); });
  patched("other layer count in the header", [](std::string& b) { Put<std::int32_t>(b, 12, 2); });
  // 2^60 rows * 21 columns * 8 bytes does not fit in 64 bits, so a size computed from this count
  // would wrap around.
  patched("huge dense row count", [](std::string& b) { Put<std::uint64_t>(b, 76, 1ull << 60); });
  patched("other bias count", [](std::string& b) { Put<std::uint64_t>(b, 5468, 31); });
  patched("other encoder layer count", [](std::string& b) { Put<std::uint64_t>(b, 11300, 2); });
  patched("cell of other columns", [](std::string& b) { Put<std::int32_t>(b, 11312, 50); });
  // Offset 11316 is the first weight of the first encoder cell, just past its rows and columns.
  patched("NaN weight", [](std::string& b) { Put<double>(b, 11316, std::numeric_limits<double>::quiet_NaN()); });
  patched("NaN threshold", [](std::string& b) { Put<double>(b, 48, std::numeric_limits<double>::quiet_NaN()); });
  patched("negative trained count", [](std::string& b) { Put<std::int32_t>(b, 72, -5); });
  patched("dropout of one", [](std::string& b) { Put<double>(b, 24, 1.0); });
  patched("NaN learning rate", [](std::string& b) { Put<double>(b, 32, std::numeric_limits<double>::quiet_NaN()); });
  patched("batch size zero", [](std::string& b) { Put<std::int32_t>(b, 40, 0); });
  patched("negative epochs", [](std::string& b) { Put<std::int32_t>(b, 44, -1); });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path_, c.bytes);
    // A new model for each case, with a seed other than the file's, so that weights taken over
    // before the refusal would show in the comparison.
    LSTMAutoencoder model(EngineLSTMConfig(), 7);
    // Gives the error statistics a value other than their initial one, so a refused load that
    // resets them is noticed too.
    model.RecordReconstructionError(0.5);
    const std::string before = model.Serialize();
    EXPECT_FALSE(model.LoadFromFile(path_));
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of several hundred
    // thousand bytes.
    EXPECT_TRUE(model.Serialize() == before);
    EXPECT_EQ(model.anomaly_threshold(), 0.1);
    EXPECT_EQ(model.error_mean(), 0.5);
  }
}

TEST_F(LSTMModelFileTest, MissingFileIsRefused) {
  LSTMAutoencoder model(EngineLSTMConfig(), 7);
  EXPECT_FALSE(model.LoadFromFile(path_));
}

TEST_F(LSTMModelFileTest, FailedSaveReportsFalseAndKeepsTheOldFile) {
  auto model = TrainedModel(1);
  EXPECT_FALSE(model->SaveToFile((folder_.path() / "missing" / "lstm_model.dat").string()));
  // A folder in the file's place cannot be replaced: the save fails and
  // what is there stays.
  std::filesystem::create_directory(path_);
  std::filesystem::path inside = std::filesystem::path(path_) / "keep";
  // The file inside keeps the folder from being empty, so replacing it would lose content that the
  // check below looks for.
  WriteAll(inside, "old");
  EXPECT_FALSE(model->SaveToFile(path_));
  EXPECT_EQ(ReadAll(inside), "old");
  std::filesystem::remove_all(path_);

  ASSERT_TRUE(model->SaveToFile(path_));
  const std::string first = ReadAll(path_);
  // Runs after the failed save as well, so a temporary file left in this folder by either attempt
  // is caught.
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
    EXPECT_EQ(entry.path().filename(), "lstm_model.dat") << "no temporary file is left behind";
  }
  model->set_anomaly_threshold(0.5);
  ASSERT_TRUE(model->SaveToFile(path_));
  EXPECT_NE(ReadAll(path_), first);
  // A new threshold overwrites eight header bytes, so the content differs while the size stays.
  EXPECT_EQ(ReadAll(path_).size(), first.size());
}

}  // namespace
}  // namespace Brenmoor::CHE
