#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {
class NeuralNetwork;
}

namespace Brenmoor::CHE::V3 {

enum class ActivationType : std::int32_t {
  SIGMOID = 0,
  TANH = 1,
  RELU = 2,
  LEAKY_RELU = 3,
  ELU = 4,
  SWISH = 5,
  GELU = 6,
};

// The neuron's output for weighted sum `x`; a value outside the enumeration
// (a file can carry one) computes tanh.
double ApplyActivation(std::int32_t activation_type, double x);

struct Neuron {
  std::string id;
  double activation = 0.0;
  double bias = 0.0;
  double plasticity = 1.0;
  double importance = 0.5;
  double learning_rate = 1.0;
  // Counted on every forward pass; they stop at the largest value instead of
  // wrapping, so a network that has run for years keeps sane importances.
  std::int32_t age = 0;
  std::int32_t activation_count = 0;
  std::int32_t last_active = 0;
  bool is_protected = false;
  bool is_adaptive = false;
  std::int32_t activation_type = static_cast<std::int32_t>(ActivationType::TANH);
  std::vector<std::string> incoming;
  std::vector<std::string> outgoing;
  std::string role;
  std::string specialization;

  bool operator==(const Neuron&) const = default;
};

struct Synapse {
  std::string id;
  std::string from_id;
  std::string to_id;
  double weight = 0.0;
  double strength = 1.0;
  double consolidation = 0.0;
  std::uint32_t update_count = 0;
  std::uint32_t usage_count = 0;
  double trace = 0.0;

  bool operator==(const Synapse&) const = default;
};

struct NetworkOptions {
  // Steady clock of the growth cool-down and the pruning timer.
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // Seed of every random draw of the network (biases, types, weights, growth
  // links); empty: taken from the steady clock.
  std::optional<std::uint32_t> seed;
};

// Hands out "<prefix>_<n>" with n counting up from 0.
class IdGenerator {
 public:
  explicit IdGenerator(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string GenerateId();
  const std::string& prefix() const { return prefix_; }
  // Moves the counter past `number` when it is not already beyond it.
  void SkipPast(std::uint64_t number);

 private:
  std::atomic<std::uint64_t> counter_{0};
  std::string prefix_;
};

// A feed-forward network whose neurons and synapses are records keyed by id,
// so that it can grow and shrink while it runs.
class NeuroplasticNetwork {
 public:
  using NeuronMap = std::unordered_map<std::string, std::unique_ptr<Neuron>>;
  using SynapseMap = std::unordered_map<std::string, std::unique_ptr<Synapse>>;
  using Layers = std::vector<std::vector<std::string>>;

  explicit NeuroplasticNetwork(std::string name, NetworkOptions options = {});
  ~NeuroplasticNetwork();
  NeuroplasticNetwork(const NeuroplasticNetwork&) = delete;
  NeuroplasticNetwork& operator=(const NeuroplasticNetwork&) = delete;

  // Builders and removers: the caller holds the network's lock where the
  // network is shared.
  Neuron* CreateNeuron();
  Synapse* CreateSynapse(const std::string& from_id, const std::string& to_id, double weight);
  void ConnectLayers(std::size_t from_layer, std::size_t to_layer);
  void RemoveNeuron(const std::string& id);
  void RemoveSynapse(const std::string& id);

  void InitializeMinimal();

  // The activations of the output layer in layer order.
  std::vector<double> Forward(const std::vector<double>& input);

  void Neurogenesis(double error, std::int32_t layer);
  void NeuronalPruning();
  void SynapticPruning();

  // The current file layout, replaced whole (temporary file, flush, rename):
  // false, and the old file kept, when it cannot be written; `why` then
  // holds the write's error.
  bool SaveToFile(const std::string& path) const;
  bool SaveToFile(const std::string& path, std::error_code& why) const;
  // Reads the file into a new structure, checks it and only then replaces
  // this network's; false and nothing changed when the file is missing,
  // damaged, of another version or of a shape this network cannot train.
  bool LoadFromFile(const std::string& path);

  void EmitEvolutionSnapshot(const char* tag, std::uint64_t predictions) const;

  // Inspection for tests and tools; not synchronised with a running worker.
  const std::string& name() const { return name_; }
  const NeuronMap& neurons() const { return neurons_; }
  const SynapseMap& synapses() const { return synapses_; }
  const Layers& layers() const { return layers_; }
  Neuron* FindNeuron(const std::string& id);
  Synapse* FindSynapse(const std::string& id);
  Synapse* FindSynapseBetween(const std::string& from_id, const std::string& to_id);
  std::size_t NeuronCount() const;
  std::size_t SynapseCount() const;

  // Tuning and persisted counters.
  double growth_threshold() const { return growth_threshold_; }
  double synapse_prune_threshold() const { return synapse_prune_threshold_; }
  double importance_threshold() const { return importance_threshold_; }
  std::uint32_t min_neuron_age() const { return min_neuron_age_; }
  double reserved_rate_a() const { return reserved_rate_a_; }
  double reserved_rate_b() const { return reserved_rate_b_; }
  std::uint64_t growth_cooldown_ms() const { return growth_cooldown_ms_; }
  std::uint64_t prune_interval_ms() const { return prune_interval_ms_; }
  std::uint64_t reserved_interval_ms() const { return reserved_interval_ms_; }
  std::uint64_t baseline_neurons() const { return baseline_neurons_; }
  std::uint64_t baseline_synapses() const { return baseline_synapses_; }
  std::int32_t neurons_created() const { return neurons_created_.load(); }
  std::int32_t neurons_removed() const { return neurons_removed_.load(); }
  std::int32_t synapses_created() const { return synapses_created_.load(); }
  std::int32_t synapses_removed() const { return synapses_removed_.load(); }

  // Run statistics, not persisted.
  struct Statistics {
    std::uint64_t predictions = 0;
    std::uint64_t growth_attempts = 0;
    std::uint64_t growth_events = 0;
    std::uint64_t cooldown_skips = 0;
    std::uint64_t prune_cycles = 0;
    std::uint64_t pruned_synapses = 0;
    std::uint64_t pruned_neurons = 0;
    std::uint64_t specialists = 0;
    std::uint64_t reinforcement_updates = 0;
    std::uint64_t error_sum_micro = 0;
    std::uint64_t max_error_micro = 0;
    std::uint64_t train_cycles = 0;
  };
  Statistics GetStatistics() const;

 protected:
  friend class NeuralMigration;

  // The forward pass compiled from the records: pointers into the maps,
  // rebuilt after any change of neurons, synapses or layers, so a pass does
  // no look-up by id.
  struct Plan;
  void MarkStructureChanged() { plan_valid_ = false; }
  const Plan& CurrentPlan();
  std::vector<double> ForwardLocked(const std::vector<double>& input);
  // Gives the id generators numbers above every loaded id that carries
  // their prefix, so a new record never replaces a live one.
  void AdvanceIdsPastExisting();
  // Takes over the records of `other` (moved, not copied).
  void AdoptStructure(NeuroplasticNetwork& other);
  std::int64_t NowNanoseconds() const;

  std::string name_;
  std::shared_ptr<brenmoor::platform::Runtime> runtime_;

  NeuronMap neurons_;
  SynapseMap synapses_;
  Layers layers_;
  IdGenerator neuron_ids_;
  IdGenerator synapse_ids_;

  double growth_threshold_ = 0.25;
  double synapse_prune_threshold_ = 0.01;
  double importance_threshold_ = 0.1;
  std::uint32_t min_neuron_age_ = 100;
  double reserved_rate_a_ = 0.01;
  double reserved_rate_b_ = 0.1;

  std::atomic<std::int32_t> neurons_created_{0};
  std::atomic<std::int32_t> neurons_removed_{0};
  std::atomic<std::int32_t> synapses_created_{0};
  std::atomic<std::int32_t> synapses_removed_{0};

  std::atomic<std::uint64_t> predictions_{0};
  std::atomic<std::uint64_t> growth_attempts_{0};
  std::atomic<std::uint64_t> growth_events_{0};
  std::atomic<std::uint64_t> cooldown_skips_{0};
  std::atomic<std::uint64_t> prune_cycles_{0};
  std::atomic<std::uint64_t> pruned_synapses_{0};
  std::atomic<std::uint64_t> pruned_neurons_{0};
  std::atomic<std::uint64_t> specialists_{0};
  std::atomic<std::uint64_t> reinforcement_updates_{0};
  std::atomic<std::uint64_t> error_sum_micro_{0};
  std::atomic<std::uint64_t> max_error_micro_{0};
  std::atomic<std::uint64_t> train_cycles_{0};

  // Steady-clock nanoseconds; empty until the first growth or pruning, which
  // no timer holds back.
  std::optional<std::int64_t> last_growth_time_;
  std::optional<std::int64_t> last_prune_time_;
  std::uint64_t growth_cooldown_ms_ = 5000;
  std::uint64_t prune_interval_ms_ = 10000;
  std::uint64_t reserved_interval_ms_ = 20000;
  std::uint64_t baseline_neurons_ = 0;
  std::uint64_t baseline_synapses_ = 0;

  // Guards the records, the layers and the compiled plan. The save runs on
  // the database writer thread while the worker predicts and trains.
  mutable std::mutex mutex_;
  std::mt19937 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::normal_distribution<double> normal_{0.0, 1.0};

 private:
  std::unique_ptr<Plan> plan_;
  bool plan_valid_ = false;
};

// The engine's network: the standard 20-20-5 structure that grows after a
// warm-up, with the operations the engine calls.
class EvolvingNeuralNetwork : public NeuroplasticNetwork {
 public:
  static constexpr std::size_t kInputSize = 20;
  static constexpr std::size_t kOutputSize = 5;

  explicit EvolvingNeuralNetwork(NetworkOptions options = {});

  void InitializeFromV2();

  // Exactly 5 values for any input (cut or filled with zeros to 20).
  std::vector<double> Predict(const std::vector<double>& input);
  // One training step: predict, maybe grow or prune, one step of
  // backpropagation. Runs on one thread at a time.
  void Train(const std::vector<double>& input, const std::vector<double>& target, double learning_rate);
  // Loads the current layout, or migrates and rewrites an old fixed-network
  // file; false when the network keeps what it had.
  bool LoadWeights(const std::string& path);
  void PrintEvolutionStats() const;

  bool growth_enabled() const { return growth_enabled_; }
  bool growth_active() const { return growth_active_.load(); }
  std::uint32_t predictions_since_growth() const { return predictions_since_growth_.load(); }
  std::int32_t cycles_since_growth() const { return cycles_since_growth_; }
  double error_since_growth() const { return error_since_growth_; }

 private:
  std::uint32_t XavierSeed();

  bool growth_enabled_ = true;
  std::atomic<bool> growth_active_{false};
  std::uint32_t warmup_predictions_ = 1000;
  std::atomic<std::uint32_t> predictions_since_growth_{0};
  std::int32_t cycles_since_growth_ = 0;
  double error_since_growth_ = 0.0;
  std::int32_t min_training_cycles_ = 10;
  std::optional<std::uint32_t> seed_;
};

}  // namespace Brenmoor::CHE::V3
