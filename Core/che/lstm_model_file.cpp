// The model file "lstm_model.dat": a 76-byte header (the 48 bytes of the
// configuration, the threshold statistics, the trained sequence count), the
// two dense layers with their counts, then every cell block, all in the
// machine's byte order. It has no magic number, so a file is accepted only
// when every count and dimension is this model's and the length is exact; its
// training settings (dropout, learning rate, batch size, epochs) then replace
// the model's.

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Core/che/lstm_autoencoder.h"
#include "Platform/files/files.h"

namespace Brenmoor::CHE {
namespace {

// Put, PutValues and Reader copy numbers as raw memory without swapping bytes, so a big-endian
// build must stop here rather than write files that other machines would misread.
static_assert(std::endian::native == std::endian::little, "the model file is little-endian");

// The configuration (48), three doubles (24) and one int32 (4) make 76. Serialize writes exactly
// these fields and SerializedSize starts its sum here, so a new header field must change both
// along with this number.
constexpr std::size_t kHeaderSize = 76;

// Callers name T explicitly, so the width in the file is fixed by the format and not by the type
// the argument happens to have.
template <class T>
void Put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void PutValues(std::string& out, const double* values, std::size_t count) {
  out.append(reinterpret_cast<const char*>(values), count * sizeof(double));
}

// Three 8-byte counts frame the values: rows, columns, then the bias length. GetDense reads in the
// same order, and SerializedSize counts them as 16 + 8.
void PutDense(std::string& out, const FlatMatrix& weights, const std::vector<double>& bias) {
  Put<std::uint64_t>(out, weights.rows());
  // A matrix without rows is written with 0 columns whatever cols() reports; GetDense expects the
  // same.
  Put<std::uint64_t>(out, weights.rows() == 0 ? 0 : weights.cols());
  PutValues(out, weights.data(), weights.size());
  Put<std::uint64_t>(out, bias.size());
  PutValues(out, bias.data(), bias.size());
}

// Only the dimensions of W_input are stored, because CellBlockSize derives the size of the whole
// block from them. The order of the matrices and biases must stay equal to that in GetCell:
// swapping two of equal size would still pass every length check.
void PutCell(std::string& out, const LSTMCell& cell) {
  Put<std::int32_t>(out, static_cast<std::int32_t>(cell.W_input.rows()));
  Put<std::int32_t>(out, static_cast<std::int32_t>(cell.W_input.cols()));
  for (const FlatMatrix* m : {&cell.W_input, &cell.W_forget, &cell.W_output, &cell.W_cell, &cell.U_input,
                              &cell.U_forget, &cell.U_output, &cell.U_cell}) {
    PutValues(out, m->data(), m->size());
  }
  for (const auto* v : {&cell.b_input, &cell.b_forget, &cell.b_output, &cell.b_cell}) {
    PutValues(out, v->data(), v->size());
  }
}

// The leading 8 is the two int32 dimensions. For 2 rows and 3 columns the values number 24 + 16 +
// 8 = 48, so the block takes 8 + 8 * 48 = 392 bytes.
std::size_t CellBlockSize(const LSTMCell& cell) {
  const std::size_t rows = cell.W_input.rows();
  const std::size_t cols = cell.W_input.cols();
  return 8 + 8 * (4 * rows * cols + 4 * rows * rows + 4 * rows);
}

// Reads fields off the bytes; any read past the end, or a number that is not
// finite, marks the whole parse failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // After a failure each further read returns a zero value and moves nothing, so a caller may read
  // straight through and test ok() once at the end.
  template <class T>
  T Get() {
    T value{};
    // offset_ never passes the size, so this subtraction cannot wrap.
    if (!ok_ || bytes_.size() - offset_ < sizeof(T)) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
    offset_ += sizeof(T);
    return value;
  }

  double GetFinite() {
    const double value = Get<double>();
    if (!std::isfinite(value)) ok_ = false;
    return value;
  }

  // A bad value is stored before the loop stops, so the target must be one that can be thrown
  // away, as Deserialize's scratch model is.
  void GetValues(double* into, std::size_t count) {
    for (std::size_t i = 0; i < count && ok_; ++i) into[i] = GetFinite();
  }

  // Counts from the file are only compared, never used to size or index anything.
  void Expect(std::uint64_t wanted) {
    if (Get<std::uint64_t>() != wanted) ok_ = false;
  }

  void Fail() { ok_ = false; }
  bool ok() const { return ok_; }
  bool AtEnd() const { return offset_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

// The sizes come from the model being filled, so weights and bias must already have their final
// shape.
void GetDense(Reader& in, FlatMatrix& weights, std::vector<double>& bias) {
  in.Expect(weights.rows());
  in.Expect(weights.rows() == 0 ? 0 : weights.cols());
  in.GetValues(weights.data(), weights.size());
  in.Expect(bias.size());
  in.GetValues(bias.data(), bias.size());
}

void GetCell(Reader& in, LSTMCell& cell) {
  const auto rows = in.Get<std::int32_t>();
  const auto cols = in.Get<std::int32_t>();
  // The signs are tested before the casts, which would turn -1 into a huge unsigned size.
  if (rows < 0 || cols < 0 || static_cast<std::size_t>(rows) != cell.W_input.rows() ||
      static_cast<std::size_t>(cols) != cell.W_input.cols()) {
    in.Fail();
    return;
  }
  for (FlatMatrix* m : {&cell.W_input, &cell.W_forget, &cell.W_output, &cell.W_cell, &cell.U_input, &cell.U_forget,
                        &cell.U_output, &cell.U_cell}) {
    in.GetValues(m->data(), m->size());
  }
  for (auto* v : {&cell.b_input, &cell.b_forget, &cell.b_output, &cell.b_cell}) in.GetValues(v->data(), v->size());
}

}  // namespace

// This must equal the length of Serialize's output to the byte, since Deserialize and LoadFromFile
// refuse any other length. It takes no lock itself; Serialize calls it with model_mutex_ held.
std::size_t LSTMAutoencoder::SerializedSize() const {
  std::size_t size = kHeaderSize;
  size += 16 + 8 * encoder_dense_weights.size() + 8 + 8 * encoder_dense_bias.size();
  size += 16 + 8 * decoder_dense_weights.size() + 8 + 8 * decoder_dense_bias.size();
  size += 8;
  // A layer without a cell adds nothing here because Serialize writes no block for it, though it
  // still counts in the stored number of layers.
  for (const auto& layer : encoder_layers) size += layer->cell ? CellBlockSize(*layer->cell) : 0;
  size += 8;
  for (const auto& layer : decoder_layers) size += layer->cell ? CellBlockSize(*layer->cell) : 0;
  return size;
}

std::string LSTMAutoencoder::Serialize() const {
  std::lock_guard lock(model_mutex_);
  std::string out;
  out.reserve(SerializedSize());
  LSTMConfig header = config_;
  // The padding is cleared in a copy, so whatever it held does not reach the file.
  header.padding = 0;
  out.append(reinterpret_cast<const char*>(&header), sizeof(header));
  Put<double>(out, anomaly_threshold_);
  Put<double>(out, errors_->Mean());
  Put<double>(out, errors_->Std());
  Put<std::int32_t>(out, trained_sequence_count_);
  PutDense(out, encoder_dense_weights, encoder_dense_bias);
  PutDense(out, decoder_dense_weights, decoder_dense_bias);
  Put<std::uint64_t>(out, encoder_layers.size());
  for (const auto& layer : encoder_layers) {
    if (layer->cell) PutCell(out, *layer->cell);
  }
  Put<std::uint64_t>(out, decoder_layers.size());
  for (const auto& layer : decoder_layers) {
    if (layer->cell) PutCell(out, *layer->cell);
  }
  return out;
}

bool LSTMAutoencoder::Deserialize(std::string_view bytes) {
  if (bytes.size() != SerializedSize()) return false;
  // Parsed into a private copy: a file that fails half-way leaves no trace.
  std::unique_ptr<LSTMAutoencoder> scratch = CloneForTraining();
  Reader in(bytes);
  const auto stored = in.Get<LSTMConfig>();
  // The weights fit only a model of the same shape, so these fields must match and are not taken
  // over.
  if (!in.ok() || stored.input_size != config_.input_size || stored.hidden_size != config_.hidden_size ||
      stored.latent_size != config_.latent_size || stored.num_layers != config_.num_layers ||
      stored.sequence_length != config_.sequence_length) {
    return false;
  }
  // The training settings travel with the weights they trained; settings
  // no run could use mark a damaged file.
  if (!std::isfinite(stored.dropout_rate) || stored.dropout_rate < 0.0 || stored.dropout_rate >= 1.0 ||
      !std::isfinite(stored.learning_rate) || stored.learning_rate <= 0.0 || !stored.IsBuildable()) {
    return false;
  }
  // The statistics wait in locals until the whole file has parsed, so a refusal further down
  // leaves errors_ as it was.
  const double threshold = in.GetFinite();
  const double mean = in.GetFinite();
  const double std = in.GetFinite();
  const auto trained = in.Get<std::int32_t>();
  if (trained < 0) in.Fail();
  GetDense(in, scratch->encoder_dense_weights, scratch->encoder_dense_bias);
  GetDense(in, scratch->decoder_dense_weights, scratch->decoder_dense_bias);
  in.Expect(scratch->encoder_layers.size());
  for (auto& layer : scratch->encoder_layers) {
    if (layer->cell) GetCell(in, *layer->cell);
  }
  in.Expect(scratch->decoder_layers.size());
  for (auto& layer : scratch->decoder_layers) {
    if (layer->cell) GetCell(in, *layer->cell);
  }
  // One test covers every read above; AtEnd also demands that no byte is left over.
  if (!in.ok() || !in.AtEnd()) return false;
  scratch->anomaly_threshold_ = threshold;
  scratch->trained_sequence_count_ = trained;
  // No check follows this point, so from here on the live model may change.
  AdoptTrainedState(*scratch);
  errors_->SetStatistics(mean, std);
  {
    std::lock_guard lock(model_mutex_);
    config_.dropout_rate = stored.dropout_rate;
    config_.learning_rate = stored.learning_rate;
    config_.batch_size = stored.batch_size;
    config_.epochs = stored.epochs;
    // Each layer and the optimizer hold their own copy of these settings, so changing config_
    // alone would not reach them.
    for (auto* layers : {&encoder_layers, &decoder_layers}) {
      for (auto& layer : *layers) layer->dropout_rate = stored.dropout_rate;
    }
    if (optimizer) optimizer->learning_rate = stored.learning_rate;
  }
  return true;
}

bool LSTMAutoencoder::SaveToFile(const std::string& path) const {
  std::error_code why;
  return SaveToFile(path, why);
}

// The bytes are complete before the file is touched. An empty error code means success, so `why`
// is also reset by a save that worked. Mode 0640 lets the owner read and write, the group read,
// and others do nothing.
bool LSTMAutoencoder::SaveToFile(const std::string& path, std::error_code& why) const {
  const std::string bytes = Serialize();
  why = brenmoor::platform::WriteFileAtomically(path, bytes, {.mode = 0640, .keep_existing_mode = false});
  return !why;
}

bool LSTMAutoencoder::LoadFromFile(const std::string& path) {
  std::error_code error;
  // With the error_code overload a missing file ends in a plain false instead of an exception.
  const auto size = std::filesystem::file_size(path, error);
  // The length is checked before anything is read, so a huge or short file
  // costs nothing.
  if (error || size != SerializedSize()) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  // A file that grew after its size was taken is refused here; one that shrank already failed the
  // read above.
  if (file.peek() != std::ifstream::traits_type::eof()) return false;
  return Deserialize(bytes);
}

}  // namespace Brenmoor::CHE
