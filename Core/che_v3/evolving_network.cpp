/*
 * Runs a small neural network that learns, changes its own structure and is stored in a binary
 * file. Neurons and synapses live in maps keyed by id, while the forward pass and training walk a
 * cached plan of raw pointers into them, so a structural edit must be followed by
 * MarkStructureChanged. Train scores the sample, may then grow or prune, and adjusts weights last,
 * after a fresh forward pass. A mutex guards the maps, layers and plan; the statistics are
 * atomics. Loading parses the file into a separate image and swaps it in only when it is sound.
 */
#include "Core/che_v3/evolving_network.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <source_location>
#include <sstream>
#include <unordered_set>

#include "Core/che_v3/neural_migration.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/files/files.h"

namespace Brenmoor::CHE::V3 {

namespace {

// SaveToFile writes this version. ParseImage also accepts version 1, whose header lacks the three
// intervals and the two baselines, so a change to the layout needs a new number and a branch
// there.
constexpr std::int32_t kFormatVersion = 2;
constexpr double kWeightLimit = 5.0;
// Far above any network this engine grows (a 20-20-5 file is about 60 KB);
// a larger file is damaged or not ours and is not read into memory.
constexpr std::uintmax_t kMaxFileBytes = 256u << 20;

// The default argument is evaluated at the call site, so the log shows the caller's position and
// not this helper's. Callers build the text before the level is tested.
void LogEvolution(Logging::LogLevel level, const std::string& text,
                  const std::source_location& where = std::source_location::current()) {
  if (Logging::ShouldLog(level)) {
    Logging::Logger::GetInstance().Log(Logging::LogComponent::ServiceMain, level, text, where);
  }
}

void LogFile(Logging::LogLevel level, const std::string& text,
             const std::source_location& where = std::source_location::current()) {
  if (Logging::ShouldLog(level)) Logging::Logger::GetInstance().Log(Logging::LogComponent::CheEngine, level, text, where);
}

template <class... Parts>
std::string Text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

void SaturatingIncrement(std::int32_t& value) {
  if (value < std::numeric_limits<std::int32_t>::max()) ++value;
}

void SaturatingIncrement(std::uint32_t& value) {
  if (value < std::numeric_limits<std::uint32_t>::max()) ++value;
}

// A NaN weight becomes the upper bound, as std::clamp would pass it through.
double ClampWeight(double weight) {
  // The negated comparison is what catches NaN, because NaN fails every comparison; written as
  // weight > limit, it would let NaN through.
  if (!(weight <= kWeightLimit)) return kWeightLimit;
  if (weight < -kWeightLimit) return -kWeightLimit;
  return weight;
}

// max(e, 0) in millionths, to the nearest integer; a non-finite error counts 0.
std::uint64_t ErrorMicro(double error) {
  // An error of 0.25 becomes 250000. Whole millionths let Train add errors up in an atomic
  // integer, with no lock and no rounding drift in the sum.
  if (!(error > 0.0) || !std::isfinite(error)) return 0;
  const double micro = std::round(error * 1e6);
  constexpr double kCap = 9007199254740992.0;  // 2^53: exact, and far from wrapping the sum
  return micro >= kCap ? static_cast<std::uint64_t>(kCap) : static_cast<std::uint64_t>(micro);
}

// Cuts a vector that is too long and pads a short one with zeros, so callers may index up to the
// requested size whatever they were given.
std::vector<double> Resized(const std::vector<double>& values, std::size_t size) {
  std::vector<double> out(size, 0.0);
  std::copy_n(values.begin(), std::min(size, values.size()), out.begin());
  return out;
}

// ---- file bytes ----

class ByteWriter {
 public:
  // Copies the value's bytes in the machine's own order and width. The type of the argument is
  // therefore part of the file format: widening a field of Neuron or Synapse changes the layout
  // ReadNeuron and ReadSynapse expect.
  template <class T>
  void Put(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out_.append(bytes, sizeof(T));
  }
  void PutString(const std::string& text) {
    // The length goes first as 64 bits, so text may hold any byte, including zero, and an empty
    // string takes eight bytes.
    Put<std::uint64_t>(text.size());
    out_.append(text);
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Every read checks the bytes left; a count is accepted only when the
// smallest records it announces would still fit.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  template <class T>
  bool Get(T& value) {
    // offset_ moves only after a check like this one, so it never passes the end and the
    // subtraction cannot wrap. A failed read leaves both the value and the offset unchanged.
    if (bytes_.size() - offset_ < sizeof(T)) return false;
    std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
    offset_ += sizeof(T);
    return true;
  }
  bool GetBool(bool& value) {
    std::uint8_t byte = 0;
    if (!Get(byte)) return false;
    value = byte != 0;
    return true;
  }
  bool GetString(std::string& text) {
    std::uint64_t length = 0;
    // The length is compared as 64 bits before it is narrowed to size_t, so a huge value from a
    // damaged file cannot shrink into a plausible one.
    if (!Get(length) || length > Left()) return false;
    text.assign(bytes_.data() + offset_, static_cast<std::size_t>(length));
    offset_ += static_cast<std::size_t>(length);
    return true;
  }
  // Dividing the bytes left avoids the overflow that multiplying count by the record size could
  // cause. With 80 bytes left and records of 8, a count of 10 passes and 11 fails. The record size
  // must not be zero.
  bool GetCount(std::uint64_t& count, std::size_t smallest_record) {
    return Get(count) && count <= Left() / smallest_record;
  }
  std::size_t Left() const { return bytes_.size() - offset_; }

 private:
  std::string_view bytes_;
  std::size_t offset_ = 0;
};

// 98 bytes: the id's length, five doubles, three 32-bit counters, two flags, the activation type,
// two link counts and the lengths of role and specialization. It must stay in step with
// WriteNeuron; a value that is too large would refuse sound files.
constexpr std::size_t kSmallestNeuron = 8 + 5 * 8 + 3 * 4 + 2 + 4 + 2 * 8 + 2 * 8;
// 64 bytes: three string lengths, three doubles, two 32-bit counters and the trace, as
// WriteSynapse puts them.
constexpr std::size_t kSmallestSynapse = 3 * 8 + 3 * 8 + 2 * 4 + 8;
constexpr std::size_t kSmallestString = 8;

// The field order is the file format and has to mirror ReadNeuron. Both link counts come before
// both lists, which lets the reader check their sum before it allocates either.
void WriteNeuron(ByteWriter& out, const Neuron& n) {
  out.PutString(n.id);
  out.Put(n.activation);
  out.Put(n.bias);
  out.Put(n.plasticity);
  out.Put(n.importance);
  out.Put(n.learning_rate);
  out.Put(n.age);
  out.Put(n.activation_count);
  out.Put(n.last_active);
  out.Put<std::uint8_t>(n.is_protected ? 1 : 0);
  out.Put<std::uint8_t>(n.is_adaptive ? 1 : 0);
  out.Put(n.activation_type);
  out.Put<std::uint64_t>(n.incoming.size());
  out.Put<std::uint64_t>(n.outgoing.size());
  for (const auto& id : n.incoming) out.PutString(id);
  for (const auto& id : n.outgoing) out.PutString(id);
  out.PutString(n.role);
  out.PutString(n.specialization);
}

bool ReadNeuron(ByteReader& in, Neuron& n) {
  std::uint64_t incoming = 0;
  std::uint64_t outgoing = 0;
  // The && chain reads strictly left to right and stops at the first field that does not fit, so
  // reordering it would assign bytes to the wrong fields.
  if (!(in.GetString(n.id) && in.Get(n.activation) && in.Get(n.bias) && in.Get(n.plasticity) &&
        in.Get(n.importance) && in.Get(n.learning_rate) && in.Get(n.age) && in.Get(n.activation_count) &&
        in.Get(n.last_active) && in.GetBool(n.is_protected) && in.GetBool(n.is_adaptive) &&
        in.Get(n.activation_type) && in.GetCount(incoming, kSmallestString) && in.GetCount(outgoing, kSmallestString))) {
    return false;
  }
  // Each count fits alone, but together they may not. Both are at most an eighth of the bytes
  // left, so the sum cannot wrap.
  if (incoming + outgoing > in.Left() / kSmallestString) return false;
  n.incoming.resize(static_cast<std::size_t>(incoming));
  n.outgoing.resize(static_cast<std::size_t>(outgoing));
  for (auto& id : n.incoming) {
    if (!in.GetString(id)) return false;
  }
  for (auto& id : n.outgoing) {
    if (!in.GetString(id)) return false;
  }
  return in.GetString(n.role) && in.GetString(n.specialization);
}

// Must keep the same order as ReadSynapse, since no field carries a tag.
void WriteSynapse(ByteWriter& out, const Synapse& s) {
  out.PutString(s.id);
  out.PutString(s.from_id);
  out.PutString(s.to_id);
  out.Put(s.weight);
  out.Put(s.strength);
  out.Put(s.consolidation);
  out.Put(s.update_count);
  out.Put(s.usage_count);
  out.Put(s.trace);
}

bool ReadSynapse(ByteReader& in, Synapse& s) {
  return in.GetString(s.id) && in.GetString(s.from_id) && in.GetString(s.to_id) && in.Get(s.weight) &&
         in.Get(s.strength) && in.Get(s.consolidation) && in.Get(s.update_count) && in.Get(s.usage_count) &&
         in.Get(s.trace);
}

// Everything a file carries, read before the network is touched.
struct FileImage {
  std::int32_t version = 0;
  NeuroplasticNetwork::NeuronMap neurons;
  NeuroplasticNetwork::SynapseMap synapses;
  NeuroplasticNetwork::Layers layers;
  double growth_threshold = 0;
  double synapse_prune_threshold = 0;
  double importance_threshold = 0;
  std::uint32_t min_neuron_age = 0;
  double reserved_rate_a = 0;
  double reserved_rate_b = 0;
  // The three intervals and two baselines keep these initial values for a version 1 file.
  // LoadFromFile then replaces a baseline of 0 with the loaded count.
  std::uint64_t growth_cooldown_ms = 5000;
  std::uint64_t prune_interval_ms = 10000;
  std::uint64_t reserved_interval_ms = 15000;
  std::uint64_t baseline_neurons = 0;
  std::uint64_t baseline_synapses = 0;
  std::int32_t counters[4] = {0, 0, 0, 0};
};

// Empty text when the image is sound; else what is wrong with it.
std::string ParseImage(std::string_view bytes, FileImage& image) {
  ByteReader in(bytes);
  if (!in.Get(image.version)) return "file too short";
  // LoadFromFile compares the result with this exact word to log an unsupported version separately
  // from damage, so the two must change together.
  if (image.version != 1 && image.version != 2) return "version";
  std::uint64_t neuron_count = 0;
  std::uint64_t synapse_count = 0;
  std::uint64_t layer_count = 0;
  if (!in.Get(neuron_count) || !in.Get(synapse_count) || !in.Get(layer_count)) return "header cut short";
  if (!(in.Get(image.growth_threshold) && in.Get(image.synapse_prune_threshold) &&
        in.Get(image.importance_threshold) && in.Get(image.min_neuron_age) && in.Get(image.reserved_rate_a) &&
        in.Get(image.reserved_rate_b))) {
    return "header cut short";
  }
  if (image.version == 2) {
    // The file holds these intervals as 32 bits, whereas the image and the network keep 64, hence
    // the detour through a temporary array.
    std::uint32_t intervals[3];
    if (!(in.Get(intervals[0]) && in.Get(intervals[1]) && in.Get(intervals[2]) && in.Get(image.baseline_neurons) &&
          in.Get(image.baseline_synapses))) {
      return "header cut short";
    }
    image.growth_cooldown_ms = intervals[0];
    image.prune_interval_ms = intervals[1];
    image.reserved_interval_ms = intervals[2];
  }
  for (auto& counter : image.counters) {
    if (!in.Get(counter)) return "header cut short";
  }
  // The counts together must fit in what is left, before anything is
  // allocated for them.
  const std::size_t left = in.Left();
  // The three single tests bound each count first, so the products in the last test are at most
  // the bytes left and cannot overflow. With 980 bytes left, at most 10 neurons of 98 bytes pass.
  if (neuron_count > left / kSmallestNeuron || synapse_count > left / kSmallestSynapse ||
      layer_count > left / kSmallestString ||
      neuron_count * kSmallestNeuron + synapse_count * kSmallestSynapse + layer_count * kSmallestString > left) {
    return "record counts larger than the file";
  }

  for (std::uint64_t i = 0; i < neuron_count; ++i) {
    auto neuron = std::make_unique<Neuron>();
    if (!ReadNeuron(in, *neuron)) return "neuron record cut short";
    // The id is copied because the message below still needs it after a failed emplace, when the
    // neuron may already have been moved and freed.
    const std::string id = neuron->id;
    if (!image.neurons.emplace(id, std::move(neuron)).second) return "repeated neuron id " + id;
  }
  for (std::uint64_t i = 0; i < synapse_count; ++i) {
    auto synapse = std::make_unique<Synapse>();
    if (!ReadSynapse(in, *synapse)) return "synapse record cut short";
    const std::string id = synapse->id;
    if (!image.synapses.emplace(id, std::move(synapse)).second) return "repeated synapse id " + id;
  }
  image.layers.resize(static_cast<std::size_t>(layer_count));
  for (auto& layer : image.layers) {
    std::uint64_t size = 0;
    // The header check counted only the length field of each layer; the ids inside are checked
    // here, before the resize allocates room for them.
    if (!in.GetCount(size, kSmallestString)) return "layer record cut short";
    layer.resize(static_cast<std::size_t>(size));
    for (auto& id : layer) {
      if (!in.GetString(id)) return "layer record cut short";
    }
  }

  // The shape the training step works on: input, hidden and output layers,
  // at most five outputs.
  if (image.layers.size() != 3) return "layer count " + std::to_string(image.layers.size()) + " is not 3";
  // Train stores its output deltas in an array of kOutputSize entries, and an image with an empty
  // input or output layer would leave it nothing to work on.
  if (image.layers[0].empty()) return "empty input layer";
  if (image.layers[2].empty() || image.layers[2].size() > EvolvingNeuralNetwork::kOutputSize) {
    return "output layer of " + std::to_string(image.layers[2].size()) + " neurons";
  }
  std::unordered_map<std::string, int> placed;
  for (const auto& layer : image.layers) {
    for (const auto& id : layer) {
      if (!image.neurons.contains(id)) return "layer names unknown neuron " + id;
      // Catches a neuron named twice in one layer as well as one named in two layers. Either would
      // be computed or filled more than once in a pass.
      if (++placed[id] > 1) return "neuron " + id + " stands in more than one place";
    }
  }
  // Having checked that layers name only known neurons, this checks the reverse, so layers and
  // neuron map cover exactly the same set. Links must point at known neurons too.
  for (const auto& [id, neuron] : image.neurons) {
    if (!placed.contains(id)) return "neuron " + id + " belongs to no layer";
    for (const auto& other : neuron->incoming) {
      if (!image.neurons.contains(other)) return "link to unknown neuron " + other;
    }
    for (const auto& other : neuron->outgoing) {
      if (!image.neurons.contains(other)) return "link to unknown neuron " + other;
    }
  }
  // A weight that is not a finite number makes every prediction NaN; such a
  // file is refused like a damaged one, and the network keeps what it has.
  for (const auto& [id, neuron] : image.neurons) {
    if (!std::isfinite(neuron->bias)) return "neuron " + id + " has a bias that is not a finite number";
  }
  for (const auto& [id, synapse] : image.synapses) {
    if (!std::isfinite(synapse->weight)) return "synapse " + id + " has a weight that is not a finite number";
  }
  // At most one synapse may join an ordered pair, because CurrentPlan looks synapses up by their
  // two ends. The newline between the ids keeps "a" + "bc" apart from "ab" + "c".
  std::unordered_set<std::string> pairs;
  for (const auto& [id, synapse] : image.synapses) {
    if (!image.neurons.contains(synapse->from_id) || !image.neurons.contains(synapse->to_id)) {
      return "synapse " + id + " names an unknown neuron";
    }
    if (!pairs.insert(synapse->from_id + '\n' + synapse->to_id).second) {
      return "second synapse from " + synapse->from_id + " to " + synapse->to_id;
    }
  }
  return {};
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  // The last read usually comes up short and sets the stream's fail state, yet gcount still
  // reports its bytes; the second condition keeps that final chunk. The next read then yields 0
  // and ends the loop.
  while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
    // Stops soon after the limit and still returns the bytes, so LoadFromFile can tell a file that
    // is too large from one that cannot be opened.
    if (bytes.size() > kMaxFileBytes) break;
  }
  if (file.bad()) return std::nullopt;
  return bytes;
}

// Reads the counter back out of a generated id: CHE_Evolved_N_12 with prefix CHE_Evolved_N gives
// 12. Another prefix, trailing characters or a number beyond 64 bits give nothing.
std::optional<std::uint64_t> NumberAfterPrefix(const std::string& id, const std::string& prefix) {
  if (id.size() <= prefix.size() + 1 || id.compare(0, prefix.size(), prefix) != 0 || id[prefix.size()] != '_') {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  const char* first = id.data() + prefix.size() + 1;
  const char* last = id.data() + id.size();
  auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc() || end != last) return std::nullopt;
  return number;
}

}  // namespace

// Takes the raw integer stored in a neuron, which may come from a file unchecked; a value outside
// the enumeration falls through the switch and is treated as tanh.
double ApplyActivation(std::int32_t activation_type, double x) {
  switch (static_cast<ActivationType>(activation_type)) {
    case ActivationType::SIGMOID:
      return 1.0 / (1.0 + std::exp(-x));
    case ActivationType::TANH:
      return std::tanh(x);
    case ActivationType::RELU:
      return x > 0.0 ? x : 0.0;
    case ActivationType::LEAKY_RELU:
      return x > 0.0 ? x : 0.01 * x;
    case ActivationType::ELU:
      return x > 0.0 ? x : std::exp(x) - 1.0;
    case ActivationType::SWISH:
      return x / (1.0 + std::exp(-x));
    case ActivationType::GELU: {
      const double root = std::sqrt(0.6366197723675814);
      return 0.5 * x * (1.0 + std::tanh(root * (x + 0.044715 * x * x * x)));
    }
  }
  return std::tanh(x);
}

// ---- ids ----

std::string IdGenerator::GenerateId() { return prefix_ + "_" + std::to_string(counter_.fetch_add(1)); }

// Raises the counter to number + 1 and never lowers it: with the counter at 3, skipping past 7
// gives 8, while a counter at 9 stays.
void IdGenerator::SkipPast(std::uint64_t number) {
  // number + 1 would wrap to 0 here, and the generator would start handing out its first ids
  // again.
  if (number == std::numeric_limits<std::uint64_t>::max()) return;
  std::uint64_t current = counter_.load();
  // A failed exchange reloads current, so the loop ends either with this value stored or once
  // another thread has moved the counter far enough.
  while (current <= number && !counter_.compare_exchange_weak(current, number + 1)) {
  }
}

// ---- the compiled forward pass ----

struct NeuroplasticNetwork::Plan {
  // One neuron to evaluate, with its incoming links at positions first_link up to but not
  // including end_link in the shared links vector.
  struct Computed {
    Neuron* neuron;
    std::size_t first_link;
    std::size_t end_link;
  };
  struct Link {
    const Neuron* source;
    Synapse* synapse;
  };
  // These pointers do not own anything. They stay good while the neurons and synapses they name
  // exist, because the maps hold each object through a unique_ptr and rehashing does not move it.
  std::vector<Neuron*> all;
  std::vector<Neuron*> inputs;
  std::vector<Computed> computed;
  std::vector<Link> links;
  std::vector<Neuron*> outputs;
  // The layer-to-layer synapses the training step adjusts, row-major,
  // null where no synapse joins the pair: input x hidden and hidden x output.
  std::vector<Neuron*> hidden;
  std::vector<Synapse*> input_hidden;
  std::vector<Synapse*> hidden_output;
};

// Members are initialised in the order the class declares them, and both id generators read name_,
// so name_ must stay declared ahead of them. The generator is seeded before InitializeMinimal,
// which draws from it.
NeuroplasticNetwork::NeuroplasticNetwork(std::string name, NetworkOptions options)
    : name_(std::move(name)),
      runtime_(options.runtime ? std::move(options.runtime) : brenmoor::platform::SystemRuntime()),
      neuron_ids_(name_ + "_N"),
      synapse_ids_(name_ + "_S") {
  const std::uint32_t seed =
      options.seed ? *options.seed
                   : static_cast<std::uint32_t>(runtime_->SteadyNow().time_since_epoch().count() & 0xffffffffu);
  rng_.seed(seed);
  InitializeMinimal();
}

NeuroplasticNetwork::~NeuroplasticNetwork() = default;

std::int64_t NeuroplasticNetwork::NowNanoseconds() const {
  // Comes from the steady clock, so Train's growth and prune intervals are unaffected by changes
  // to the system's time of day.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(runtime_->SteadyNow().time_since_epoch()).count();
}

// Adds a neuron that belongs to no layer yet; the caller places its id in layers_. It takes no
// lock itself, and InitializeMinimal and Neurogenesis call it while holding mutex_.
Neuron* NeuroplasticNetwork::CreateNeuron() {
  auto neuron = std::make_unique<Neuron>();
  neuron->id = neuron_ids_.GenerateId();
  // A loaded network can hold ids the generator has not reached yet.
  while (neurons_.contains(neuron->id)) neuron->id = neuron_ids_.GenerateId();
  neuron->bias = 0.1 * normal_(rng_);
  // Scales a normal draw, drops the fraction and the sign, and folds the result into 0 to 6. A
  // draw of -1.4 gives -4, then type 4; a draw of 2.5 gives 7, then type 0. The order of draws
  // matters, since a fixed seed repeats the network only if they happen in the same sequence.
  const auto drawn = static_cast<std::int32_t>(3.0 * normal_(rng_));
  neuron->activation_type = (drawn < 0 ? -drawn : drawn) % 7;
  Neuron* raw = neuron.get();
  neurons_[raw->id] = std::move(neuron);
  neurons_created_.fetch_add(1);
  MarkStructureChanged();
  return raw;
}

Synapse* NeuroplasticNetwork::CreateSynapse(const std::string& from_id, const std::string& to_id, double weight) {
  auto synapse = std::make_unique<Synapse>();
  synapse->id = synapse_ids_.GenerateId();
  while (synapses_.contains(synapse->id)) synapse->id = synapse_ids_.GenerateId();
  synapse->from_id = from_id;
  synapse->to_id = to_id;
  // Zero asks for a random weight, so a caller cannot create a synapse whose weight is exactly 0
  // this way.
  synapse->weight = weight == 0.0 ? 0.5 * normal_(rng_) : weight;
  // Each end records the other's id, and the forward pass finds its links through incoming. An
  // unknown end is skipped here, and CurrentPlan ignores a synapse that lacks one. No check is
  // made for an existing synapse, so the caller must not join the same pair twice.
  if (auto from = neurons_.find(from_id); from != neurons_.end()) from->second->outgoing.push_back(to_id);
  if (auto to = neurons_.find(to_id); to != neurons_.end()) to->second->incoming.push_back(from_id);
  Synapse* raw = synapse.get();
  synapses_[raw->id] = std::move(synapse);
  synapses_created_.fetch_add(1);
  MarkStructureChanged();
  return raw;
}

// Joins every neuron of one layer to every neuron of the other with random weights, so layers of 5
// and 3 gain 15 synapses. An index beyond the last layer does nothing.
void NeuroplasticNetwork::ConnectLayers(std::size_t from_layer, std::size_t to_layer) {
  if (from_layer >= layers_.size() || to_layer >= layers_.size()) return;
  // Copies: creating a synapse must not invalidate the lists being walked.
  const auto sources = layers_[from_layer];
  const auto targets = layers_[to_layer];
  for (const auto& p : sources) {
    for (const auto& q : targets) CreateSynapse(p, q, 0.0);
  }
}

void NeuroplasticNetwork::RemoveSynapse(const std::string& id) {
  auto found = synapses_.find(id);
  if (found == synapses_.end()) return;
  const Synapse& synapse = *found->second;
  if (auto from = neurons_.find(synapse.from_id); from != neurons_.end()) {
    // Removes every equal entry, which fits the rule of one synapse per ordered pair. These lists
    // must be updated before the record is erased, because synapse refers into it.
    std::erase(from->second->outgoing, synapse.to_id);
  }
  if (auto to = neurons_.find(synapse.to_id); to != neurons_.end()) {
    std::erase(to->second->incoming, synapse.from_id);
  }
  synapses_.erase(found);
  synapses_removed_.fetch_add(1);
  MarkStructureChanged();
}

// The id must not refer to a string inside layers_ or the neuron itself, as those are erased while
// it is still in use; NeuronalPruning passes copies.
void NeuroplasticNetwork::RemoveNeuron(const std::string& id) {
  auto found = neurons_.find(id);
  if (found == neurons_.end()) return;
  // The ids are gathered first because RemoveSynapse erases from the map this loop walks. Going
  // through RemoveSynapse also clears the links held by the neighbours.
  std::vector<std::string> attached;
  for (const auto& [synapse_id, synapse] : synapses_) {
    if (synapse->from_id == id || synapse->to_id == id) attached.push_back(synapse_id);
  }
  for (const auto& synapse_id : attached) RemoveSynapse(synapse_id);
  for (auto& layer : layers_) std::erase(layer, id);
  neurons_.erase(id);
  neurons_removed_.fetch_add(1);
  MarkStructureChanged();
}

void NeuroplasticNetwork::InitializeMinimal() {
  std::lock_guard lock(mutex_);
  layers_.assign(3, {});
  MarkStructureChanged();
  struct Group {
    const char* role;
    int count;
    std::optional<ActivationType> type;
  };
  // Builds 10 neurons and, with the two ConnectLayers calls, 5 * 3 + 3 * 2 = 21 synapses. Input
  // neurons keep their random type, which has no effect because ForwardLocked sets their
  // activation directly.
  const Group groups[3] = {{"input_", 5, std::nullopt}, {"hidden_", 3, ActivationType::SWISH},
                           {"output_", 2, ActivationType::SIGMOID}};
  for (std::size_t layer = 0; layer < 3; ++layer) {
    for (int i = 0; i < groups[layer].count; ++i) {
      Neuron* neuron = CreateNeuron();
      neuron->role = groups[layer].role + std::to_string(i);
      if (groups[layer].type) neuron->activation_type = static_cast<std::int32_t>(*groups[layer].type);
      layers_[layer].push_back(neuron->id);
    }
  }
  ConnectLayers(0, 1);
  ConnectLayers(1, 2);
  LogEvolution(Logging::LogLevel::Debug, Text("[BIRTH] Network born with ", neurons_.size(), " neurons and ",
                                              synapses_.size(), " synapses"));
}

// Returns the cached plan or rebuilds it from the maps. The caller must hold mutex_ and drop the
// reference before any structural edit, since a rebuild replaces the object it refers to.
const NeuroplasticNetwork::Plan& NeuroplasticNetwork::CurrentPlan() {
  if (plan_valid_ && plan_) return *plan_;
  auto plan = std::make_unique<Plan>();
  // Indexed by target and then by source, so each lookup costs two hash steps. Scanning the
  // synapses as FindSynapseBetween does would cost a full pass for every pair.
  std::unordered_map<const Neuron*, std::unordered_map<const Neuron*, Synapse*>> by_pair;
  for (const auto& [id, synapse] : synapses_) {
    auto from = neurons_.find(synapse->from_id);
    auto to = neurons_.find(synapse->to_id);
    if (from == neurons_.end() || to == neurons_.end()) continue;
    by_pair[to->second.get()].emplace(from->second.get(), synapse.get());
  }
  auto between = [&](const Neuron* from, const Neuron* to) -> Synapse* {
    auto target = by_pair.find(to);
    if (target == by_pair.end()) return nullptr;
    auto found = target->second.find(from);
    return found == target->second.end() ? nullptr : found->second;
  };
  auto neuron = [&](const std::string& id) -> Neuron* {
    auto found = neurons_.find(id);
    return found == neurons_.end() ? nullptr : found->second.get();
  };

  for (const auto& [id, n] : neurons_) plan->all.push_back(n.get());
  if (!layers_.empty()) {
    for (const auto& id : layers_[0]) {
      if (Neuron* n = neuron(id)) plan->inputs.push_back(n);
    }
  }
  // Starts at layer 1 because layer 0 is filled from the input. Layers are added in order, so a
  // neuron is evaluated after those of the layers before it.
  for (std::size_t layer = 1; layer < layers_.size(); ++layer) {
    for (const auto& id : layers_[layer]) {
      Neuron* q = neuron(id);
      if (!q) continue;
      Plan::Computed computed{q, plan->links.size(), 0};
      // Following incoming, instead of the unordered synapse map, fixes the order in which
      // products are summed. The list is saved in that order too, so a reloaded network adds them
      // the same way.
      for (const auto& source_id : q->incoming) {
        const Neuron* r = neuron(source_id);
        if (!r) continue;
        if (Synapse* synapse = between(r, q)) plan->links.push_back({r, synapse});
      }
      computed.end_link = plan->links.size();
      plan->computed.push_back(computed);
    }
  }
  if (!layers_.empty()) {
    for (const auto& id : layers_.back()) {
      if (Neuron* n = neuron(id)) plan->outputs.push_back(n);
    }
  }
  // The matrices describe a network with one hidden layer: input to layer 1, and layer 1 to the
  // last layer.
  if (layers_.size() >= 3) {
    for (const auto& id : layers_[1]) {
      if (Neuron* n = neuron(id)) plan->hidden.push_back(n);
    }
    const std::size_t hidden = plan->hidden.size();
    const auto& outputs = plan->outputs;
    plan->input_hidden.assign(plan->inputs.size() * hidden, nullptr);
    for (std::size_t i = 0; i < plan->inputs.size(); ++i) {
      // Row i, column j sits at i * hidden + j: with 20 hidden neurons, input 3 to hidden 4 is
      // entry 64.
      for (std::size_t j = 0; j < hidden; ++j) plan->input_hidden[i * hidden + j] = between(plan->inputs[i], plan->hidden[j]);
    }
    plan->hidden_output.assign(hidden * outputs.size(), nullptr);
    for (std::size_t j = 0; j < hidden; ++j) {
      for (std::size_t k = 0; k < outputs.size(); ++k) {
        plan->hidden_output[j * outputs.size() + k] = between(plan->hidden[j], outputs[k]);
      }
    }
  }
  plan_ = std::move(plan);
  plan_valid_ = true;
  return *plan_;
}

// Locks and delegates; code that already holds mutex_, such as the weight update in Train, calls
// ForwardLocked directly.
std::vector<double> NeuroplasticNetwork::Forward(const std::vector<double>& input) {
  std::lock_guard lock(mutex_);
  return ForwardLocked(input);
}

std::vector<double> NeuroplasticNetwork::ForwardLocked(const std::vector<double>& input) {
  const Plan& plan = CurrentPlan();
  // Clears what the previous call left, so inputs for which no value was given read as 0 and one
  // prediction does not leak into the next.
  for (Neuron* n : plan.all) n->activation = 0.0;
  const std::size_t given = std::min(plan.inputs.size(), input.size());
  for (std::size_t i = 0; i < given; ++i) plan.inputs[i]->activation = input[i];
  for (const auto& computed : plan.computed) {
    Neuron* q = computed.neuron;
    double sum = q->bias;
    for (std::size_t l = computed.first_link; l < computed.end_link; ++l) {
      const auto& link = plan.links[l];
      sum += link.source->activation * link.synapse->weight;
      // SynapticPruning reads this count to tell links that carried a signal from idle ones.
      SaturatingIncrement(link.synapse->usage_count);
    }
    q->activation = ApplyActivation(q->activation_type, sum);
    SaturatingIncrement(q->activation_count);
    // Taken before the ages advance below, so a neuron evaluated in the latest pass shows an age
    // one above last_active.
    q->last_active = q->age;
  }
  for (Neuron* n : plan.all) SaturatingIncrement(n->age);
  std::vector<double> out;
  out.reserve(plan.outputs.size());
  for (const Neuron* n : plan.outputs) out.push_back(n->activation);
  return out;
}

Neuron* NeuroplasticNetwork::FindNeuron(const std::string& id) {
  auto found = neurons_.find(id);
  return found == neurons_.end() ? nullptr : found->second.get();
}

Synapse* NeuroplasticNetwork::FindSynapse(const std::string& id) {
  auto found = synapses_.find(id);
  return found == synapses_.end() ? nullptr : found->second.get();
}

// Scans all synapses and returns null when none joins the two in this direction. The network keeps
// ownership, so the pointer lasts only until that synapse is removed or replaced.
Synapse* NeuroplasticNetwork::FindSynapseBetween(const std::string& from_id, const std::string& to_id) {
  for (const auto& [id, synapse] : synapses_) {
    if (synapse->from_id == from_id && synapse->to_id == to_id) return synapse.get();
  }
  return nullptr;
}

std::size_t NeuroplasticNetwork::NeuronCount() const {
  std::lock_guard lock(mutex_);
  return neurons_.size();
}

std::size_t NeuroplasticNetwork::SynapseCount() const {
  std::lock_guard lock(mutex_);
  return synapses_.size();
}

NeuroplasticNetwork::Statistics NeuroplasticNetwork::GetStatistics() const {
  // The values are matched to the fields of Statistics by position, so both lists must keep the
  // same order. Each is loaded on its own, and counters may move between two loads.
  return {predictions_.load(),       growth_attempts_.load(), growth_events_.load(),       cooldown_skips_.load(),
          prune_cycles_.load(),      pruned_synapses_.load(), pruned_neurons_.load(),      specialists_.load(),
          reinforcement_updates_.load(), error_sum_micro_.load(), max_error_micro_.load(), train_cycles_.load()};
}

// ---- evolution ----

void NeuroplasticNetwork::Neurogenesis(double error, std::int32_t layer) {
  std::lock_guard lock(mutex_);
  if (error < growth_threshold_) return;
  if (layer < 0) layer = 1;
  if (static_cast<std::size_t>(layer) >= layers_.size()) {
    LogEvolution(Logging::LogLevel::Warn, Text("[NEUROGENESIS] Requested layer ", layer, " but only ",
                                               layers_.size(), " layers exist"));
    return;
  }
  const auto index = static_cast<std::size_t>(layer);
  Neuron* neuron = CreateNeuron();
  const std::string id = neuron->id;
  neuron->role = "adaptive_" + std::to_string(neurons_created_.load());
  neuron->is_adaptive = true;
  neuron->plasticity = 2.0;
  layers_[index].push_back(id);

  // Links the new neuron to each listed one with probability 0.3, about 6 of 20, and to one random
  // choice if none was drawn, so it does not end up unconnected on that side. The list must not be
  // empty, because size() - 1 would wrap; both calls below check that.
  auto link_some = [&](const std::vector<std::string>& others, bool incoming) {
    int made = 0;
    for (const auto& other : others) {
      if (uniform_(rng_) < 0.3) {
        incoming ? CreateSynapse(other, id, 0.0) : CreateSynapse(id, other, 0.0);
        ++made;
      }
    }
    if (made == 0) {
      std::uniform_int_distribution<std::size_t> pick(0, others.size() - 1);
      const std::string& other = others[pick(rng_)];
      incoming ? CreateSynapse(other, id, 0.0) : CreateSynapse(id, other, 0.0);
      made = 1;
    }
    return made;
  };
  int incoming = 0;
  int outgoing = 0;
  if (index >= 1 && !layers_[index - 1].empty()) incoming = link_some(layers_[index - 1], true);
  if (index + 1 < layers_.size() && !layers_[index + 1].empty()) outgoing = link_some(layers_[index + 1], false);
  if (layers_[index].size() >= 2) {
    // Links within the layer, each with probability 0.05. They are not part of the two counts in
    // the log line, and the new neuron's own id, already in this list, is skipped.
    const auto peers = layers_[index];
    for (const auto& peer : peers) {
      if (peer == id) continue;
      if (uniform_(rng_) < 0.05) CreateSynapse(id, peer, 0.0);
    }
  }
  LogEvolution(Logging::LogLevel::Info, Text("[NEUROGENESIS] Added neuron ", id, " in layer ", layer, " (error=",
                                             error, ", incoming=", incoming, ", outgoing=", outgoing, ")"));
}

void NeuroplasticNetwork::NeuronalPruning() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> marked;
  for (auto& [id, neuron] : neurons_) {
    const auto links = static_cast<double>(neuron->incoming.size() + neuron->outgoing.size());
    // In 64 bits: a saturated age must not wrap the divisors.
    const std::int64_t age = neuron->age;
    // Weighs how often the neuron was evaluated, how many links it has and how recently it ran.
    // One without links, evaluated in each of 99 passes, has age 99 and last_active 98: 0.5 * 99 /
    // 100 + 0 + 0.2 / 2 = 0.595. Four links alone exceed 1 before the clamp.
    const double importance = 0.5 * neuron->activation_count / static_cast<double>(age + 1) + 0.3 * links +
                              0.2 / static_cast<double>(age - neuron->last_active + 1);
    neuron->importance = !(importance > 0.0) ? 0.0 : (importance > 1.0 ? 1.0 : importance);
    // All conditions must hold together, so a neuron with even one link stays, whatever its
    // importance. Its score is still refreshed above.
    if (age >= static_cast<std::int64_t>(min_neuron_age_) && !neuron->is_protected &&
        neuron->importance < importance_threshold_ && neuron->incoming.empty() && neuron->outgoing.empty()) {
      marked.push_back(id);
    }
  }
  // Done after the loop, since erasing from the map during the walk would invalidate the iterator.
  for (const auto& id : marked) RemoveNeuron(id);
  if (!marked.empty()) {
    prune_cycles_.fetch_add(1);
    pruned_neurons_.fetch_add(marked.size());
    LogEvolution(Logging::LogLevel::Info, Text("[APOPTOSIS] ", marked.size(), " neurons removed"));
  }
}

void NeuroplasticNetwork::SynapticPruning() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> marked;
  for (auto& [id, synapse] : synapses_) {
    // Decay comes before the threshold test, so an idle weight of 0.1 is judged as 0.095. A link
    // that idles over many calls shrinks until the test below can take it.
    if (synapse->usage_count == 0) synapse->weight *= 0.95;
    // A consolidation of 0.1 or more protects a synapse, however small its weight.
    if (std::abs(synapse->weight) < synapse_prune_threshold_ && synapse->consolidation < 0.1) marked.push_back(id);
    synapse->usage_count = 0;
  }
  for (const auto& id : marked) RemoveSynapse(id);
  if (!marked.empty()) {
    prune_cycles_.fetch_add(1);
    pruned_synapses_.fetch_add(marked.size());
    LogEvolution(Logging::LogLevel::Info, Text("[PRUNING] Removed ", marked.size(), " weak synapses"));
  }
}

void NeuroplasticNetwork::EmitEvolutionSnapshot(const char* tag, std::uint64_t predictions) const {
  // With no predictions the average below would divide by zero, and the level test avoids building
  // a line nobody would see.
  if (predictions == 0 || Logging::Logger::GetInstance().GetGlobalLevel() > 1) return;
  std::ostringstream line;
  line << "[CHE EVOLUTION][" << tag << "] preds=" << predictions << " avg_err=" << std::fixed << std::setprecision(4)
       << static_cast<double>(error_sum_micro_.load()) / static_cast<double>(predictions) / 1000000.0;
  line << std::defaultfloat << std::setprecision(4) << " max_err=" << static_cast<double>(max_error_micro_.load()) / 1000000.0;
  line << " growth=" << growth_events_.load() << "/" << growth_attempts_.load()
       << " cooldown_skips=" << cooldown_skips_.load() << " prune_cycles=" << prune_cycles_.load()
       << " pruned_synapses=" << pruned_synapses_.load() << " pruned_neurons=" << pruned_neurons_.load()
       << " reinforcement_updates=" << reinforcement_updates_.load() << " specialists=" << specialists_.load();
  LogEvolution(Logging::LogLevel::Debug, line.str());
}

// ---- file ----

bool NeuroplasticNetwork::SaveToFile(const std::string& path) const {
  std::error_code why;
  return SaveToFile(path, why);
}

bool NeuroplasticNetwork::SaveToFile(const std::string& path, std::error_code& why) const {
  why.clear();
  ByteWriter out;
  std::size_t neuron_count = 0;
  std::size_t synapse_count = 0;
  {
    // Only the copy into memory holds the lock; the disk write does not stall
    // the worker.
    std::lock_guard lock(mutex_);
    // Kept for the log line, because the network may change once the lock is released.
    neuron_count = neurons_.size();
    synapse_count = synapses_.size();
    // Version, counts, settings and counters form the header, followed by neurons, synapses and
    // layers. ParseImage reads the same sequence without tags, so the two functions must change
    // together.
    out.Put<std::int32_t>(kFormatVersion);
    out.Put<std::uint64_t>(neurons_.size());
    out.Put<std::uint64_t>(synapses_.size());
    out.Put<std::uint64_t>(layers_.size());
    out.Put(growth_threshold_);
    out.Put(synapse_prune_threshold_);
    out.Put(importance_threshold_);
    out.Put(min_neuron_age_);
    out.Put(reserved_rate_a_);
    out.Put(reserved_rate_b_);
    out.Put(static_cast<std::uint32_t>(growth_cooldown_ms_));
    out.Put(static_cast<std::uint32_t>(prune_interval_ms_));
    out.Put(static_cast<std::uint32_t>(reserved_interval_ms_));
    out.Put(baseline_neurons_);
    out.Put(baseline_synapses_);
    // LoadFromFile picks these four up by position: neurons created and removed, then synapses
    // created and removed.
    out.Put(neurons_created_.load());
    out.Put(neurons_removed_.load());
    out.Put(synapses_created_.load());
    out.Put(synapses_removed_.load());
    for (const auto& [id, neuron] : neurons_) WriteNeuron(out, *neuron);
    for (const auto& [id, synapse] : synapses_) WriteSynapse(out, *synapse);
    for (const auto& layer : layers_) {
      out.Put<std::uint64_t>(layer.size());
      for (const auto& id : layer) out.PutString(id);
    }
  }
  // The whole image goes out through one atomic write, so a reader of this path meets either the
  // earlier file or the complete new one.
  if (std::error_code error = brenmoor::platform::WriteFileAtomically(path, out.bytes(), {.mode = 0640, .keep_existing_mode = false})) {
    LogFile(Logging::LogLevel::Error,
            Text("[EVOLVING_NN] Failed to open file for saving: ", path, " (", error.message(), ")"));
    why = error;
    return false;
  }
  LogFile(Logging::LogLevel::Info, Text("[EVOLVING_NN] Saved network to ", path));
  LogFile(Logging::LogLevel::Info, Text("[EVOLVING_NN] Neurons: ", neuron_count, ", Synapses: ", synapse_count));
  return true;
}

// Reading and parsing use only local data, so a refused file leaves the running network untouched
// and other threads wait only for the swaps.
bool NeuroplasticNetwork::LoadFromFile(const std::string& path) {
  std::optional<std::string> bytes = ReadWholeFile(path);
  if (!bytes) {
    LogFile(Logging::LogLevel::Error, Text("[EVOLVING_NN] Failed to open file for loading: ", path));
    return false;
  }
  if (bytes->size() > kMaxFileBytes) {
    LogFile(Logging::LogLevel::Error, Text("[EVOLVING_NN] Refused network file ", path, ": larger than ",
                                           kMaxFileBytes, " bytes"));
    return false;
  }
  FileImage image;
  const std::string problem = ParseImage(*bytes, image);
  if (problem == "version") {
    LogFile(Logging::LogLevel::Error, Text("[EVOLVING_NN] Unsupported file version: ", image.version));
    return false;
  }
  if (!problem.empty()) {
    LogFile(Logging::LogLevel::Error, Text("[EVOLVING_NN] Refused damaged network file ", path, ": ", problem));
    return false;
  }

  std::size_t neuron_count = 0;
  std::size_t synapse_count = 0;
  {
    std::lock_guard lock(mutex_);
    // Swapping moves the old records into image, which outlives the lock, and costs the same for a
    // network of any size.
    neurons_.swap(image.neurons);
    synapses_.swap(image.synapses);
    layers_.swap(image.layers);
    growth_threshold_ = image.growth_threshold;
    synapse_prune_threshold_ = image.synapse_prune_threshold;
    importance_threshold_ = image.importance_threshold;
    min_neuron_age_ = image.min_neuron_age;
    reserved_rate_a_ = image.reserved_rate_a;
    reserved_rate_b_ = image.reserved_rate_b;
    growth_cooldown_ms_ = image.growth_cooldown_ms;
    prune_interval_ms_ = image.prune_interval_ms;
    reserved_interval_ms_ = image.reserved_interval_ms;
    baseline_neurons_ = image.baseline_neurons;
    baseline_synapses_ = image.baseline_synapses;
    neurons_created_ = image.counters[0];
    neurons_removed_ = image.counters[1];
    synapses_created_ = image.counters[2];
    synapses_removed_ = image.counters[3];
    // A version 1 file carries no baseline, so the loaded size becomes the reference that Train
    // compares with before pruning neurons.
    if (baseline_neurons_ == 0) baseline_neurons_ = neurons_.size();
    if (baseline_synapses_ == 0) baseline_synapses_ = synapses_.size();
    // Moves both generators beyond the ids just loaded, which saves later creations from stepping
    // through taken numbers one by one.
    AdvanceIdsPastExisting();
    MarkStructureChanged();
    neuron_count = neurons_.size();
    synapse_count = synapses_.size();
  }
  // The old records are freed here, outside the lock.
  LogFile(Logging::LogLevel::Info, Text("[EVOLVING_NN] Loaded network from ", path));
  LogFile(Logging::LogLevel::Info, Text("[EVOLVING_NN] Neurons: ", neuron_count, ", Synapses: ", synapse_count));
  LogFile(Logging::LogLevel::Info, Text("[EVOLVING_NN] Total created: ", neurons_created_.load(), " neurons, ",
                                        synapses_created_.load(), " synapses"));
  LogFile(Logging::LogLevel::Info,
          Text("[EVOLVING_NN] Network has evolved through ",
               static_cast<std::int64_t>(neurons_created_.load()) - neurons_removed_.load(), " net neuron additions"));
  return true;
}

void NeuroplasticNetwork::AdvanceIdsPastExisting() {
  for (const auto& [id, neuron] : neurons_) {
    if (auto number = NumberAfterPrefix(id, neuron_ids_.prefix())) neuron_ids_.SkipPast(*number);
  }
  for (const auto& [id, synapse] : synapses_) {
    if (auto number = NumberAfterPrefix(id, synapse_ids_.prefix())) synapse_ids_.SkipPast(*number);
  }
}

// Takes over neurons, synapses and layers only; thresholds, baselines and counters of this network
// stay. The other network is not locked, so the caller must be its sole user, as both callers here
// are with a freshly migrated one.
void NeuroplasticNetwork::AdoptStructure(NeuroplasticNetwork& other) {
  // Declared outside the locked block so that the old records are destroyed at the end of the
  // function, after mutex_ is released.
  NeuronMap old_neurons;
  SynapseMap old_synapses;
  {
    std::lock_guard lock(mutex_);
    old_neurons.swap(neurons_);
    old_synapses.swap(synapses_);
    neurons_ = std::move(other.neurons_);
    synapses_ = std::move(other.synapses_);
    layers_ = std::move(other.layers_);
    AdvanceIdsPastExisting();
    MarkStructureChanged();
  }
  // A moved-from container is valid but its contents are unspecified, so the source is emptied
  // explicitly. Its cached plan would point at records that now belong to this network, hence the
  // mark.
  other.neurons_.clear();
  other.synapses_.clear();
  other.layers_.clear();
  other.MarkStructureChanged();
}

// ---- the engine's network ----

EvolvingNeuralNetwork::EvolvingNeuralNetwork(NetworkOptions options)
    : NeuroplasticNetwork("CHE_Evolved", options), seed_(options.seed) {
  // The base constructor has already built its 10-neuron network; this replaces it with a migrated
  // one of 20, 20 and 5 neurons.
  InitializeFromV2();
}

std::uint32_t EvolvingNeuralNetwork::XavierSeed() {
  // With a fixed seed the starting weights repeat too; otherwise they come
  // from the system's random device, as the old network's did.
  return seed_ ? *seed_ ^ 0x9e3779b9u : std::random_device{}();
}

void EvolvingNeuralNetwork::InitializeFromV2() {
  NeuralNetwork old_network(20, 20, 5);
  old_network.InitializeWeights(XavierSeed());
  // The migrated network gets the seed plus 1, and LoadWeights uses plus 2, so a fixed seed stays
  // repeatable while the generators do not share one sequence.
  NetworkOptions options{runtime_, seed_ ? std::optional<std::uint32_t>(*seed_ + 1) : std::nullopt};
  std::unique_ptr<NeuroplasticNetwork> migrated = NeuralMigration::MigrateFromV2(&old_network, options);
  AdoptStructure(*migrated);
}

std::vector<double> EvolvingNeuralNetwork::Predict(const std::vector<double>& input) {
  // Input is brought to the size the engine uses, and the output is padded because a loaded
  // network may have fewer than kOutputSize outputs.
  std::vector<double> out = Resized(Forward(Resized(input, kInputSize)), kOutputSize);
  // fetch_add returns the earlier value, so adding 1 gives this call its own number, also when
  // several threads predict at once.
  const std::uint64_t n = predictions_.fetch_add(1) + 1;
  std::uint32_t since = predictions_since_growth_.load();
  if (since < std::numeric_limits<std::uint32_t>::max()) predictions_since_growth_.store(since + 1);
  // Growth switches on with the first prediction after the warm-up. Train calls Predict as well,
  // so training steps count toward it.
  if (!growth_active_.load() && n > warmup_predictions_) {
    growth_active_.store(true);
    LogEvolution(Logging::LogLevel::Info, Text("[EVOLUTION] Growth capability activated after warmup (", n,
                                               " predictions)"));
  }
  if (n % 200 == 0) EmitEvolutionSnapshot("predict", n);
  return out;
}

void EvolvingNeuralNetwork::Train(const std::vector<double>& input, const std::vector<double>& target,
                                  double learning_rate) {
  const std::vector<double> x = Resized(input, kInputSize);
  const std::vector<double> y = Resized(target, kOutputSize);
  const std::int64_t now = NowNanoseconds();

  const std::vector<double> p = Predict(x);
  double squares = 0.0;
  // With four outputs exact and one off by 0.5, the error is sqrt(0.25 / 5), about 0.224.
  for (std::size_t k = 0; k < kOutputSize; ++k) squares += (y[k] - p[k]) * (y[k] - p[k]);
  const double e = std::sqrt(squares / static_cast<double>(kOutputSize));
  // A non-finite error (NaN in a sample) would poison the growth window for
  // good and, through the deltas, set every weight to the bound.
  const bool finite = std::isfinite(e);

  if (finite) error_since_growth_ += e;
  const std::uint64_t micro = ErrorMicro(e);
  error_sum_micro_.fetch_add(micro);
  std::uint64_t seen = max_error_micro_.load();
  // Raises the maximum without a lock: a failed exchange reloads seen, and the loop stops once the
  // stored value is at least micro.
  while (micro > seen && !max_error_micro_.compare_exchange_weak(seen, micro)) {
  }
  if (cycles_since_growth_ < std::numeric_limits<std::int32_t>::max()) ++cycles_since_growth_;

  if (growth_enabled_) {
    // The counter was just raised to at least 1, so the mean below does not divide by zero.
    if (growth_active_.load() && cycles_since_growth_ > min_training_cycles_) {
      const double mean = error_since_growth_ / cycles_since_growth_;
      if (mean > growth_threshold_) {
        // Milliseconds to nanoseconds, the unit of NowNanoseconds: 5000 becomes 5000000000.
        const auto cooldown = static_cast<std::int64_t>(growth_cooldown_ms_) * 1000000;
        if (last_growth_time_ && now - *last_growth_time_ < cooldown) {
          // A skipped attempt leaves the error window as it is, so the next step tests the mean
          // again and growth can follow as soon as the cooldown ends.
          growth_attempts_.fetch_add(1);
          cooldown_skips_.fetch_add(1);
        } else {
          // Neurogenesis returns nothing, so comparing counts is how success is detected. Only
          // then do the window and the cooldown restart.
          const std::size_t before = NeuronCount();
          Neurogenesis(mean, 1);
          const std::size_t after = NeuronCount();
          growth_attempts_.fetch_add(1);
          if (after > before) {
            growth_events_.fetch_add(1);
            predictions_since_growth_.store(0);
            cycles_since_growth_ = 0;
            error_since_growth_ = 0.0;
            last_growth_time_ = now;
          }
        }
      }
    }
    const auto interval = static_cast<std::int64_t>(prune_interval_ms_) * 1000000;
    // The first pruning happens as soon as growth is active, and later ones wait out the interval.
    // Turning growth_enabled_ off stops pruning as well.
    if (growth_active_.load() && (!last_prune_time_ || now - *last_prune_time_ >= interval)) {
      SynapticPruning();
      if (NeuronCount() > baseline_neurons_) NeuronalPruning();
      last_prune_time_ = now;
    }
  }

  std::uint64_t updates = 0;
  {
    // The updates are made under the lock, so a save on another thread
    // always writes one consistent network.
    std::lock_guard lock(mutex_);
    // The pass is repeated because growth or pruning may have changed the network, and another
    // thread's prediction may have overwritten the activations the updates below depend on.
    const std::vector<double> out = ForwardLocked(x);
    if (finite && layers_.size() == 3) {
      const Plan& plan = CurrentPlan();
      const std::size_t outputs = std::min(out.size(), kOutputSize);
      const std::size_t hidden = plan.hidden.size();
      // Rows of hidden_output are as wide as the plan's output list, so indexing must use that
      // width and not the possibly smaller outputs.
      const std::size_t stride = plan.outputs.size();
      double deltas[kOutputSize];
      // A target of 1 and an output of 0.8 give 0.2 * 0.8 * 0.2 = 0.032. The product of the last
      // two factors shrinks the step as the output nears 0 or 1.
      for (std::size_t k = 0; k < outputs; ++k) deltas[k] = (y[k] - out[k]) * out[k] * (1.0 - out[k]);

      for (std::size_t k = 0; k < outputs; ++k) {
        for (std::size_t j = 0; j < hidden; ++j) {
          // Null marks a pair without a synapse, which pruning can cause. With a rate of 0.1, a
          // delta of 0.032 and an activation of 0.5 the weight gains 0.0016.
          if (Synapse* synapse = plan.hidden_output[j * stride + k]) {
            synapse->weight = ClampWeight(synapse->weight + learning_rate * deltas[k] * plan.hidden[j]->activation);
            ++updates;
          }
        }
        plan.outputs[k]->bias += learning_rate * deltas[k];
      }
      std::vector<double> hidden_deltas(hidden, 0.0);
      for (std::size_t j = 0; j < hidden; ++j) {
        double s = 0.0;
        for (std::size_t k = 0; k < outputs; ++k) {
          // Collects the output errors this hidden neuron contributed to, each weighted by the
          // synapse that carried it; missing links add nothing.
          if (const Synapse* synapse = plan.hidden_output[j * stride + k]) s += deltas[k] * synapse->weight;
        }
        const double a = plan.hidden[j]->activation;
        hidden_deltas[j] = a * (1.0 - a) * s;
      }
      for (std::size_t j = 0; j < hidden; ++j) {
        for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
          if (Synapse* synapse = plan.input_hidden[i * hidden + j]) {
            synapse->weight =
                ClampWeight(synapse->weight + learning_rate * hidden_deltas[j] * plan.inputs[i]->activation);
            ++updates;
          }
        }
        plan.hidden[j]->bias += learning_rate * hidden_deltas[j];
      }
    }
    // Clears the usage left by this step, so the next SynapticPruning counts only the passes made
    // after it.
    for (auto& [id, synapse] : synapses_) {
      synapse->update_count = 0;
      synapse->usage_count = 0;
    }
  }
  reinforcement_updates_.fetch_add(updates);

  const std::uint64_t cycles = train_cycles_.fetch_add(1) + 1;
  if (cycles % 100 == 0) {
    LogEvolution(Logging::LogLevel::Debug, Text("[EVOLUTION] Neural network trained cycles=", cycles,
                                                " cumulative_error=", error_since_growth_));
  }
}

// Chooses the loader by the first eight bytes and returns true only when a stored network is in
// use. The early failure returns keep the network the object already had.
bool EvolvingNeuralNetwork::LoadWeights(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    LogEvolution(Logging::LogLevel::Debug, "[EVOLUTION] No existing weights file found, starting fresh");
    return false;
  }
  // Zeros make the header well defined when the file is shorter than eight bytes; an empty file
  // gives 0.
  unsigned char first[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  file.read(reinterpret_cast<char*>(first), sizeof(first));
  file.close();
  std::uint64_t header = 0;
  std::memcpy(&header, first, sizeof(header));

  // All eight bytes are compared, which separates this case from a v3 file, where only the first
  // four hold the version.
  if (header == 20) {
    LogEvolution(Logging::LogLevel::Debug, "[EVOLUTION] Detected v2 neural network file, migrating to v3...");
    NeuralNetwork old_network(20, 20, 5);
    old_network.InitializeWeights(XavierSeed());
    if (!old_network.LoadWeights(path)) {
      LogEvolution(Logging::LogLevel::Debug, "[EVOLUTION] Starting with fresh v2-compatible network");
      return false;
    }
    // After the migration the network is written back to the same path, so a later start finds the
    // v3 format and takes the branch below.
    NetworkOptions options{runtime_, seed_ ? std::optional<std::uint32_t>(*seed_ + 2) : std::nullopt};
    std::unique_ptr<NeuroplasticNetwork> migrated = NeuralMigration::MigrateFromV2(&old_network, options);
    AdoptStructure(*migrated);
    LogEvolution(Logging::LogLevel::Debug, "[EVOLUTION] Successfully migrated v2 network to v3!");
    LogEvolution(Logging::LogLevel::Debug, "[EVOLUTION] Your existing learning has been preserved!");
    SaveToFile(path);
    LogEvolution(Logging::LogLevel::Debug, "[EVOLUTION] Saved as v3 format for future loads");
    return true;
  }

  // The upper half of the header already belongs to the neuron count, so it is masked off. A
  // little-endian file of version 2 with 45 neurons starts with 45 * 2^32 + 2, and the mask leaves
  // 2.
  const auto version = static_cast<std::int32_t>(header & 0xffffffffu);
  if (version == 1 || version == 2) {
    if (LoadFromFile(path)) {
      LogEvolution(Logging::LogLevel::Debug,
                   Text("[EVOLUTION] Loaded existing v3 evolved network (version ", version, ")"));
      return true;
    }
    LogEvolution(Logging::LogLevel::Warn,
                 Text("[EVOLUTION] Existing v3 network file present but failed to load (version ", version, ")"));
    LogEvolution(Logging::LogLevel::Debug, "[EVOLUTION] Starting with fresh v2-compatible network");
    return false;
  }

  LogEvolution(Logging::LogLevel::Warn,
               Text("[EVOLUTION] Unrecognized network file header value ", header, "; attempting v3 load"));
  LoadFromFile(path);
  LogEvolution(Logging::LogLevel::Debug, "[EVOLUTION] Starting with fresh v2-compatible network");
  return false;
}

void EvolvingNeuralNetwork::PrintEvolutionStats() const {
  // Each count takes the lock separately, so the two may come from different moments if another
  // thread changes the network between them.
  const std::size_t neurons = NeuronCount();
  const std::size_t synapses = SynapseCount();
  LogEvolution(Logging::LogLevel::Debug, "\n=== Evolution Statistics ===");
  LogEvolution(Logging::LogLevel::Debug, "Original v2: 45 neurons, 500 synapses");
  LogEvolution(Logging::LogLevel::Debug, Text("Current v3: ", neurons, " neurons, ", synapses, " synapses"));
  // The starting shape of 20, 20 and 5 has 45 neurons and 20 * 20 + 20 * 5 = 500 synapses. With 54
  // neurons the line reports +9 and 20 percent.
  if (neurons > 45 || synapses > 500) {
    LogEvolution(Logging::LogLevel::Debug,
                 Text("Growth: +", static_cast<std::int32_t>(neurons) - 45, " neurons (+",
                      (static_cast<double>(neurons) / 45.0 - 1.0) * 100.0, "%)"));
    LogEvolution(Logging::LogLevel::Debug, Text("        +", static_cast<std::int32_t>(synapses) - 500, " synapses"));
  } else {
    LogEvolution(Logging::LogLevel::Debug, "Network has not evolved yet (still warming up)");
  }
  LogEvolution(Logging::LogLevel::Debug, Text("Growth enabled: ", growth_active_.load() ? "YES" : "NO"));
  LogEvolution(Logging::LogLevel::Debug, Text("Predictions since growth: ", predictions_since_growth_.load()));
}

}  // namespace Brenmoor::CHE::V3
