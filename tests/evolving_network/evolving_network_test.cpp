/*
 * Checks the growing network from its forward pass through training, growth and pruning to its
 * file and to saving while another thread trains. Networks are built with fixed seeds and a fake
 * runtime, so their start weights repeat and a test moves the clock itself. GrownNetwork brings a
 * network past its warm-up and first growth, ReferenceStep recomputes a training step from plain
 * matrices, and Snapshot copies the persisted state for comparison. The file tests build damaged
 * files by writing at fixed byte offsets, so they depend on the exact header layout.
 */
#include "Core/che_v3/evolving_network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>

#include "Core/che_v3/neural_migration.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor::CHE::V3 {
namespace {

using brenmoor::testing::ReadFile;
using brenmoor::testing::TempFolder;
using brenmoor::testing::WriteFile;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Without a runtime the network gets a fake one of its own that the test cannot reach. Pass one in
// when the test has to advance the clock or several networks share it.
NetworkOptions Seeded(std::uint32_t seed, std::shared_ptr<brenmoor::platform::FakeRuntime> runtime = nullptr) {
  NetworkOptions options;
  options.runtime = runtime ? runtime : std::make_shared<brenmoor::platform::FakeRuntime>();
  options.seed = seed;
  return options;
}

// Gives the first match in the order of the network's map, so it suits roles held by one neuron.
// The reference is good as long as the network keeps that neuron. A missing role throws, which
// fails the test.
const Neuron& ByRole(const NeuroplasticNetwork& network, const std::string& role) {
  for (const auto& [id, neuron] : network.neurons()) {
    if (neuron->role == role) return *neuron;
  }
  throw std::runtime_error("no neuron with role " + role);
}

// Everything the file carries, in a form that compares member by member and
// does not depend on map order.
struct Persisted {
  std::map<std::string, Neuron> neurons;
  std::map<std::string, Synapse> synapses;
  NeuroplasticNetwork::Layers layers;
  std::vector<double> tuning;
  std::vector<std::uint64_t> intervals;
  std::vector<std::int32_t> counters;

  // Compares doubles exactly, with no tolerance. A NaN anywhere would make a snapshot differ even
  // from itself.
  bool operator==(const Persisted&) const = default;
};

// Copies the neurons and synapses instead of keeping pointers, so a snapshot stays as it was while
// the network trains on or loads a file.
Persisted Snapshot(const NeuroplasticNetwork& network) {
  Persisted out;
  for (const auto& [id, neuron] : network.neurons()) out.neurons.emplace(id, *neuron);
  for (const auto& [id, synapse] : network.synapses()) out.synapses.emplace(id, *synapse);
  out.layers = network.layers();
  out.tuning = {network.growth_threshold(), network.synapse_prune_threshold(), network.importance_threshold(),
                static_cast<double>(network.min_neuron_age()), network.reserved_rate_a(), network.reserved_rate_b()};
  // The order matters to the save and load test, which replaces elements 3 and 4, the two
  // baselines, by index.
  out.intervals = {network.growth_cooldown_ms(), network.prune_interval_ms(), network.reserved_interval_ms(),
                   network.baseline_neurons(), network.baseline_synapses()};
  out.counters = {network.neurons_created(), network.neurons_removed(), network.synapses_created(),
                  network.synapses_removed()};
  return out;
}

// A network that has grown and been trained, so that no member of the file
// holds its construction value.
std::unique_ptr<EvolvingNeuralNetwork> GrownNetwork(std::shared_ptr<brenmoor::platform::FakeRuntime> runtime,
                                                    std::uint32_t seed = 7) {
  auto network = std::make_unique<EvolvingNeuralNetwork>(Seeded(seed, runtime));
  const std::vector<double> input(20, 0.5);
  // 1000 predictions leave growth just short of turning on; the training steps that follow take
  // the network past that point.
  for (int i = 0; i < 1000; ++i) network->Predict(input);
  // The output neurons are sigmoids and stay below 1, so against a target of 5 the error stays
  // above 4 however long the network trains.
  const std::vector<double> far_target(5, 5.0);
  for (int i = 0; i < 11; ++i) network->Train(input, far_target, 0.01);
  return network;
}

// Builds a file of the older fixed layout: three 64-bit sizes, then 400 + 100 weights and 20 + 5
// biases as doubles, 24 + 525 * 8 = 4224 bytes. The values run from -0.18 to 0.18 times the scale.
// As they repeat after 37 and not after 20, a first weight matrix read with rows and columns
// swapped would not match.
std::string OldNetworkFile(double scale) {
  std::string bytes;
  // Appends the raw bytes of the value, so the type of the argument sets the width in the file; a
  // plain 20 would write an int of the wrong size.
  auto put = [&bytes](auto value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
  put(std::uint64_t{20});
  put(std::uint64_t{20});
  put(std::uint64_t{5});
  for (int i = 0; i < 20 * 20 + 20 * 5 + 20 + 5; ++i) put(scale * (i % 37 - 18) / 100.0);
  return bytes;
}

// Overwrites sizeof(T) bytes in place, so T must match the width of the field and the whole value
// must lie within the string. memcpy is used because offsets such as 4 or 116 need not be aligned
// for T.
template <class T>
void Poke(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// ---- forward pass ----

TEST(EvolvingNetworkActivation, ComputesEachFunctionAndTanhForUnknownTypes) {
  struct Case {
    std::int32_t type;
    double x;
    double expected;
  };
  // Type 2 turns NaN into 0 instead of passing it on. Type 5 at 1 equals type 0 at 1, since it is
  // x times the sigmoid of x. Type 6 expects the tanh approximation of GELU; the exact form would
  // give about 0.84134. Types 9 and -1 are unknown and fall back to tanh.
  const Case cases[] = {
      {0, 0.0, 0.5},
      {0, 1.0, 0.7310585786300049},
      {1, 1.0, 0.7615941559557649},
      {2, 2.5, 2.5},
      {2, -1.0, 0.0},
      {2, kNaN, 0.0},
      {3, -2.0, -0.02},
      {3, 3.0, 3.0},
      {4, -1.0, -0.6321205588285577},
      {4, 0.75, 0.75},
      {5, 1.0, 0.7310585786300049},
      {6, 1.0, 0.8411919906082768},
      {9, -0.5, -0.46211715726000974},
      {-1, 1.0, 0.7615941559557649},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ApplyActivation(c.type, c.x), c.expected) << "type " << c.type << " x " << c.x;
  }
}

TEST(EvolvingNetworkForward, MatchesHandComputedValues) {
  struct Case {
    std::vector<double> input;
    double out0;
    double out1;
  };
  // Inputs to every hidden neuron weigh 0.5 with bias 0.1 (swish); hidden
  // to output 0 weighs 1 (bias 0.2), to output 1 weighs -1 (bias -0.2).
  const Case cases[] = {
      {{1, 0, 0, 0, 0}, 0.7961139957230953, 0.2038860042769048},
      {{0.5, -1, 2, 0, 0.25}, 0.9108360675508632, 0.08916393244913685},
      {{}, 0.5884336080187089, 0.4115663919812912},
      {{0, 0, 0, 0, 0, 99, 99}, 0.5884336080187089, 0.4115663919812912},
  };
  // The base class builds a small network of 5, 3 and 2 neurons, small enough to follow by hand.
  NeuroplasticNetwork network("T", Seeded(1));
  const auto& layers = network.layers();
  ASSERT_EQ(layers.size(), 3u);
  ASSERT_EQ(layers[0].size(), 5u);
  ASSERT_EQ(layers[1].size(), 3u);
  ASSERT_EQ(layers[2].size(), 2u);
  for (const auto& id : layers[1]) {
    network.FindNeuron(id)->bias = 0.1;
    EXPECT_EQ(network.FindNeuron(id)->activation_type, static_cast<std::int32_t>(ActivationType::SWISH));
    for (const auto& input : layers[0]) network.FindSynapseBetween(input, id)->weight = 0.5;
    network.FindSynapseBetween(id, layers[2][0])->weight = 1.0;
    network.FindSynapseBetween(id, layers[2][1])->weight = -1.0;
  }
  network.FindNeuron(layers[2][0])->bias = 0.2;
  network.FindNeuron(layers[2][1])->bias = -0.2;

  // First case: each hidden sum is 0.1 + 0.5 = 0.6, and swish gives 0.6 * sigmoid(0.6), about
  // 0.3874. Three of them plus 0.2 make 1.3622, whose sigmoid is 0.7961. Output 1 gets the negated
  // sum, so the two add up to 1. The empty input counts as zeros, and the two surplus values of 99
  // are ignored, so the last two cases agree.
  for (const auto& c : cases) {
    const auto out = network.Forward(c.input);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_DOUBLE_EQ(out[0], c.out0);
    EXPECT_DOUBLE_EQ(out[1], c.out1);
  }
  const Neuron& input = *network.FindNeuron(layers[0][0]);
  const Neuron& hidden = *network.FindNeuron(layers[1][0]);
  EXPECT_EQ(input.age, 4);
  EXPECT_EQ(input.activation_count, 0);
  EXPECT_EQ(hidden.activation_count, 4);
  // last_active holds the age before it is raised: the fourth pass starts at age 3 and ends at 4.
  // Input neurons age as well, but their activations are not counted.
  EXPECT_EQ(hidden.last_active, 3);
  EXPECT_EQ(network.FindSynapseBetween(layers[0][0], layers[1][0])->usage_count, 4u);
}

TEST(EvolvingNetworkForward, LinkFromLaterNeuronOfSameLayerAddsNothingButCountsAsUsed) {
  NeuroplasticNetwork network("T", Seeded(2));
  const auto layers = network.layers();
  const std::vector<double> input{0.3, -0.2, 0.9, 0.1, 0.4};
  const auto before = network.Forward(input);
  // Hidden neuron 0 is computed before neuron 2 of its layer, so the link finds no value yet. The
  // input is the same as before, so a value left over from the earlier pass would show as well,
  // multiplied by 3.
  Synapse* lateral = network.CreateSynapse(layers[1][2], layers[1][0], 3.0);
  const auto after = network.Forward(input);
  EXPECT_EQ(before, after);
  EXPECT_EQ(lateral->usage_count, 1u);
}

TEST(EvolvingNetworkForward, CountersStopAtTheirLargestValue) {
  NeuroplasticNetwork network("T", Seeded(3));
  const auto& layers = network.layers();
  Neuron* hidden = network.FindNeuron(layers[1][0]);
  hidden->age = std::numeric_limits<std::int32_t>::max() - 1;
  hidden->activation_count = std::numeric_limits<std::int32_t>::max() - 1;
  Synapse* synapse = network.FindSynapseBetween(layers[0][0], layers[1][0]);
  synapse->usage_count = std::numeric_limits<std::uint32_t>::max() - 1;
  // The first pass reaches the limits and the other two must leave them there. A signed counter
  // would otherwise overflow, which is undefined, and the unsigned one would wrap to 0.
  for (int i = 0; i < 3; ++i) network.Forward({1, 1, 1, 1, 1});
  EXPECT_EQ(hidden->age, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(hidden->activation_count, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(hidden->last_active, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(synapse->usage_count, std::numeric_limits<std::uint32_t>::max());
}

TEST(EvolvingNetworkStructure, FreshNetworkHasTheStandardShape) {
  EvolvingNeuralNetwork network(Seeded(4));
  ASSERT_EQ(network.layers().size(), 3u);
  EXPECT_EQ(network.layers()[0].size(), 20u);
  EXPECT_EQ(network.layers()[1].size(), 20u);
  EXPECT_EQ(network.layers()[2].size(), 5u);
  EXPECT_EQ(network.neurons().size(), 45u);
  EXPECT_EQ(network.synapses().size(), 500u);
  // These counters do not match the sizes above. They equal the base network's 5 + 3 + 2 = 10
  // neurons and 5 * 3 + 3 * 2 = 21 synapses, while the standard shape has 45 neurons and 20 * 20 +
  // 20 * 5 = 500 synapses. The first grown neuron is numbered from this count, as
  // CHE_Evolved_N_10.
  EXPECT_EQ(network.neurons_created(), 10);
  EXPECT_EQ(network.synapses_created(), 21);
  for (std::size_t layer = 0; layer < 3; ++layer) {
    for (const auto& id : network.layers()[layer]) {
      const Neuron& neuron = *network.neurons().at(id);
      EXPECT_EQ(neuron.activation_type, 0) << id;
      // The hidden layer alone is unprotected, so pruning may take neurons there but not inputs or
      // outputs.
      EXPECT_EQ(neuron.is_protected, layer != 1) << id;
    }
  }
  for (const auto& [id, synapse] : network.synapses()) EXPECT_EQ(synapse->consolidation, 0.8);
  EXPECT_FALSE(network.growth_active());
}

TEST(EvolvingNetworkPredict, AlwaysGivesFiveValuesFromTwentyInputs) {
  EvolvingNeuralNetwork network(Seeded(5));
  const auto zeros = network.Predict(std::vector<double>(20, 0.0));
  // Missing inputs count as 0 and surplus ones are dropped, so the results must be equal to the
  // last bit.
  EXPECT_EQ(network.Predict({}), zeros);
  std::vector<double> long_input(25, 0.0);
  for (int i = 20; i < 25; ++i) long_input[i] = 7.0;
  EXPECT_EQ(network.Predict(long_input), zeros);
  EXPECT_EQ(zeros.size(), 5u);
}

TEST(EvolvingNetworkPredict, GrowthTurnsOnAtPrediction1001) {
  EvolvingNeuralNetwork network(Seeded(6));
  // The empty input is enough here, since the number of predictions decides and not their values.
  for (int i = 0; i < 1000; ++i) network.Predict({});
  EXPECT_FALSE(network.growth_active());
  network.Predict({});
  EXPECT_TRUE(network.growth_active());
}

// ---- training ----

// The step computed straight from the formulas, on weight matrices read out
// of the network, to hold the record-based step against.
struct ReferenceStep {
  std::vector<std::vector<double>> w1, w2;
  std::vector<double> b1, b2;

  // Needs a fully linked 20-20-5 network, because each pair is looked up and used without a check.
  // The values are copied, so later training of the network leaves the reference alone.
  explicit ReferenceStep(EvolvingNeuralNetwork& n) {
    const auto& l = n.layers();
    w1.assign(20, std::vector<double>(20));
    w2.assign(20, std::vector<double>(5));
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 20; ++j) w1[i][j] = n.FindSynapseBetween(l[0][i], l[1][j])->weight;
    for (int j = 0; j < 20; ++j) {
      for (int k = 0; k < 5; ++k) w2[j][k] = n.FindSynapseBetween(l[1][j], l[2][k])->weight;
      b1.push_back(n.FindNeuron(l[1][j])->bias);
    }
    for (int k = 0; k < 5; ++k) b2.push_back(n.FindNeuron(l[2][k])->bias);
  }

  static double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
  // Applied to the weights; the biases in Step are left unbounded.
  static double Clamp(double w) { return w > 5 ? 5 : (w < -5 ? -5 : w); }

  // One step for a single sample: forward pass, output deltas, output weights, hidden deltas,
  // hidden weights. The order of the sums follows the formulas too, since the result is compared
  // to within a few units in the last place.
  void Step(const std::vector<double>& x, const std::vector<double>& y, double eta) {
    std::vector<double> a(20), o(5), d(5), dh(20);
    for (int j = 0; j < 20; ++j) {
      double s = b1[j];
      for (int i = 0; i < 20; ++i) s += x[i] * w1[i][j];
      a[j] = Sigmoid(s);
    }
    for (int k = 0; k < 5; ++k) {
      double s = b2[k];
      for (int j = 0; j < 20; ++j) s += a[j] * w2[j][k];
      o[k] = Sigmoid(s);
      // The error times the slope of the sigmoid, o * (1 - o). An output close to 0 or 1 therefore
      // learns slowly even when it is far from the target.
      d[k] = (y[k] - o[k]) * o[k] * (1 - o[k]);
    }
    for (int k = 0; k < 5; ++k) {
      for (int j = 0; j < 20; ++j) w2[j][k] = Clamp(w2[j][k] + eta * d[k] * a[j]);
      b2[k] += eta * d[k];
    }
    // The hidden deltas use the output weights already changed by the loop above. Common textbook
    // backpropagation uses the old ones; swapping the loops would give other values for w1 and b1.
    for (int j = 0; j < 20; ++j) {
      double s = 0;
      for (int k = 0; k < 5; ++k) s += d[k] * w2[j][k];
      dh[j] = a[j] * (1 - a[j]) * s;
    }
    for (int j = 0; j < 20; ++j) {
      for (int i = 0; i < 20; ++i) w1[i][j] = Clamp(w1[i][j] + eta * dh[j] * x[i]);
      b1[j] += eta * dh[j];
    }
  }
};

TEST(EvolvingNetworkTrain, OneStepMatchesTheFormulas) {
  struct Case {
    double rate;
    double input_scale;
    double target;
  };
  const Case cases[] = {{0.01, 1.0, 1.0}, {0.5, -2.0, 0.0}, {3.0, 0.25, 0.7}};
  for (const auto& c : cases) {
    EvolvingNeuralNetwork network(Seeded(8));
    std::vector<double> x(20), y(5, c.target);
    for (int i = 0; i < 20; ++i) x[i] = c.input_scale * (i - 9.5) / 10.0;
    // Taken before anything is trained, so that both steps start from the same weights.
    ReferenceStep reference(network);
    // The error in the statistics belongs to the outputs before the step, so it has to be worked
    // out before Train.
    const auto before = network.Predict(x);
    double squares = 0;
    for (int k = 0; k < 5; ++k) squares += (y[k] - before[k]) * (y[k] - before[k]);
    // The root of the mean square over the five outputs: if each is off by 0.5, the error is 0.5.
    const double error = std::sqrt(squares / 5);

    reference.Step(x, y, c.rate);
    network.Train(x, y, c.rate);
    const ReferenceStep after(network);
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 20; ++j) ASSERT_DOUBLE_EQ(after.w1[i][j], reference.w1[i][j]) << i << "," << j;
    for (int j = 0; j < 20; ++j) {
      for (int k = 0; k < 5; ++k) ASSERT_DOUBLE_EQ(after.w2[j][k], reference.w2[j][k]);
      EXPECT_DOUBLE_EQ(after.b1[j], reference.b1[j]);
    }
    for (int k = 0; k < 5; ++k) EXPECT_DOUBLE_EQ(after.b2[k], reference.b2[k]);

    const auto stats = network.GetStatistics();
    // One update for each weight: 20 * 20 + 20 * 5 = 500. The biases are not counted.
    EXPECT_EQ(stats.reinforcement_updates, 500u);
    EXPECT_EQ(stats.train_cycles, 1u);
    // The sum is kept in whole millionths: an error of 0.5 is stored as 500000. After a single
    // cycle the largest error equals the sum.
    EXPECT_EQ(stats.error_sum_micro, static_cast<std::uint64_t>(std::llround(error * 1e6)));
    EXPECT_EQ(stats.max_error_micro, stats.error_sum_micro);
    EXPECT_DOUBLE_EQ(network.error_since_growth(), error);
    // Neither Predict nor Train counts a synapse as used, unlike Forward.
    for (const auto& [id, synapse] : network.synapses()) EXPECT_EQ(synapse->usage_count, 0u);
  }
}

TEST(EvolvingNetworkTrain, WeightsPushedPastFiveStopAtTheBound) {
  struct Case {
    double start;
    double target;
    double expected;
  };
  // The large rate turns even a small delta into a step far beyond the bound. Target 1 pushes the
  // weight up and target 0 pushes it down, and each has to stop exactly on the bound.
  const Case cases[] = {{4.99, 1.0, 5.0}, {-4.99, 0.0, -5.0}};
  for (const auto& c : cases) {
    EvolvingNeuralNetwork network(Seeded(9));
    const auto& l = network.layers();
    Synapse* synapse = network.FindSynapseBetween(l[1][0], l[2][0]);
    synapse->weight = c.start;
    network.Train(std::vector<double>(20, 1.0), std::vector<double>(5, c.target), 1e6);
    EXPECT_EQ(synapse->weight, c.expected);
  }
}

TEST(EvolvingNetworkTrain, NonFiniteSamplesChangeNoWeightAndNoErrorSum) {
  struct Case {
    std::vector<double> input;
    std::vector<double> target;
  };
  std::vector<double> nan_input(20, 0.5);
  // One bad value among twenty is enough to turn each hidden sum into NaN.
  nan_input[3] = kNaN;
  std::vector<double> inf_target(5, 0.5);
  inf_target[1] = std::numeric_limits<double>::infinity();
  const Case cases[] = {{nan_input, std::vector<double>(5, 0.5)}, {std::vector<double>(20, 0.5), inf_target}};
  for (const auto& c : cases) {
    EvolvingNeuralNetwork network(Seeded(10));
    std::map<std::string, double> weights;
    for (const auto& [id, synapse] : network.synapses()) weights[id] = synapse->weight;
    network.Train(c.input, c.target, 0.5);
    // The exact comparison also catches NaN, which is equal to nothing.
    for (const auto& [id, synapse] : network.synapses()) EXPECT_EQ(synapse->weight, weights[id]) << id;
    for (const auto& [id, neuron] : network.neurons()) EXPECT_TRUE(std::isfinite(neuron->bias)) << id;
    // A running sum that took in a single NaN or infinity would never be a usable number again, so
    // the sample must not reach it.
    EXPECT_EQ(network.error_since_growth(), 0.0);
    EXPECT_EQ(network.GetStatistics().error_sum_micro, 0u);
  }
}

TEST(EvolvingNetworkGrowth, HighErrorAfterWarmupGrowsOneHiddenNeuronThenWaitsForTheCooldown) {
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  auto network = GrownNetwork(runtime);
  auto stats = network->GetStatistics();
  EXPECT_EQ(stats.growth_events, 1u);
  EXPECT_EQ(stats.growth_attempts, 1u);
  ASSERT_EQ(network->layers()[1].size(), 21u);
  const std::string id = network->layers()[1].back();
  // The number goes on from the 10 neurons counted at construction; the role below counts from one
  // and so ends in 11.
  EXPECT_EQ(id, "CHE_Evolved_N_10");
  const Neuron& grown = *network->neurons().at(id);
  EXPECT_EQ(grown.role, "adaptive_11");
  EXPECT_TRUE(grown.is_adaptive);
  EXPECT_EQ(grown.plasticity, 2.0);
  EXPECT_GE(grown.incoming.size(), 1u);
  EXPECT_GE(grown.outgoing.size(), 1u);
  // A neuron grown in the hidden layer takes its inputs from the input layer, not from its
  // neighbours.
  for (const auto& from : grown.incoming) {
    EXPECT_NE(std::find(network->layers()[0].begin(), network->layers()[0].end(), from), network->layers()[0].end());
  }
  // A count of 0 shows that growth came on the last of the eleven steps and reset both the count
  // and the error sum.
  EXPECT_EQ(network->cycles_since_growth(), 0);
  EXPECT_EQ(network->error_since_growth(), 0.0);

  const std::vector<double> input(20, 0.5);
  const std::vector<double> far_target(5, 5.0);
  // Eleven more steps lead to the next attempt, but the clock has not moved, so the cooldown turns
  // it down: attempts rise to 2 while events stay at 1.
  for (int i = 0; i < 11; ++i) network->Train(input, far_target, 0.01);
  stats = network->GetStatistics();
  EXPECT_EQ(stats.growth_events, 1u);
  EXPECT_EQ(stats.growth_attempts, 2u);
  EXPECT_EQ(stats.cooldown_skips, 1u);

  runtime->Advance(std::chrono::milliseconds(5000));
  // One step is enough now, since the refused attempt did not reset the count of steps or the
  // error.
  network->Train(input, far_target, 0.01);
  stats = network->GetStatistics();
  EXPECT_EQ(stats.growth_events, 2u);
  EXPECT_EQ(network->layers()[1].size(), 22u);
}

TEST(EvolvingNetworkGrowth, NeurogenesisHonoursThresholdAndLayerIndex) {
  struct Case {
    double error;
    std::int32_t layer;
    std::vector<std::size_t> sizes;
  };
  // An error of 0.2 is below the growth threshold and 0.3 above it. Index -3 ends up in the hidden
  // layer, index 7 lies past the last layer and grows nothing, and index 0 widens the input layer.
  const Case cases[] = {
      {0.2, 1, {20, 20, 5}},
      {0.3, -3, {20, 21, 5}},
      {0.3, 7, {20, 20, 5}},
      {0.3, 0, {21, 20, 5}},
  };
  for (const auto& c : cases) {
    EvolvingNeuralNetwork network(Seeded(11));
    network.Neurogenesis(c.error, c.layer);
    std::vector<std::size_t> sizes;
    for (const auto& layer : network.layers()) sizes.push_back(layer.size());
    EXPECT_EQ(sizes, c.sizes) << c.error << " " << c.layer;
  }
}

TEST(EvolvingNetworkPruning, WeakGrownSynapseGoesAndStandardOnesStay) {
  EvolvingNeuralNetwork network(Seeded(12));
  const auto& l = network.layers();
  Synapse* standard_small = network.FindSynapseBetween(l[0][0], l[1][0]);
  // Weaker than the grown link of 0.005 that is removed below, so a small weight alone does not
  // get a synapse pruned.
  standard_small->weight = 0.001;
  Synapse* standard = network.FindSynapseBetween(l[0][1], l[1][1]);
  const double standard_weight = standard->weight;
  const std::string from = l[0][0];
  const std::string to = l[2][0];
  // Keeps a copy of the id, because pruning deletes the synapse and a pointer to it would dangle.
  const std::string weak = network.CreateSynapse(from, to, 0.005)->id;
  const std::string kept = network.CreateSynapse(l[0][2], l[2][1], 0.5)->id;

  network.SynapticPruning();
  EXPECT_EQ(network.FindSynapse(weak), nullptr);
  EXPECT_NE(network.FindSynapse(kept), nullptr);
  // Surviving synapses lose 5 percent of their weight in a pruning pass: 0.5 becomes 0.475. The
  // standard ones below shrink by the same factor.
  EXPECT_DOUBLE_EQ(network.FindSynapse(kept)->weight, 0.5 * 0.95);
  EXPECT_EQ(standard_small->weight, 0.001 * 0.95);
  EXPECT_EQ(standard->weight, standard_weight * 0.95);
  const auto& outgoing = network.neurons().at(from)->outgoing;
  // The neuron's own list must lose the entry too, or it would still name a link that is gone.
  EXPECT_EQ(std::count(outgoing.begin(), outgoing.end(), to), 0);
  EXPECT_EQ(network.GetStatistics().pruned_synapses, 1u);
  EXPECT_EQ(network.GetStatistics().prune_cycles, 1u);
  EXPECT_EQ(network.synapses_removed(), 1);
}

TEST(EvolvingNetworkPruning, OnlyOldUnlinkedUnprotectedIdleNeuronsAreRemoved) {
  EvolvingNeuralNetwork network(Seeded(13));
  network.Neurogenesis(1.0, 1);
  const std::string grown = network.layers()[1].back();
  const std::string input = network.layers()[0][0];
  const std::string hidden = network.layers()[1][0];
  for (const std::string& id : {grown, input}) {
    // The ids are collected first because RemoveSynapse changes the map that this loop walks.
    std::vector<std::string> attached;
    for (const auto& [synapse_id, synapse] : network.synapses()) {
      if (synapse->from_id == id || synapse->to_id == id) attached.push_back(synapse_id);
    }
    for (const auto& synapse_id : attached) network.RemoveSynapse(synapse_id);
  }
  // All three are equally old and none has been active, so age and idleness do not tell them
  // apart. The grown one is unlinked and unprotected, the input is unlinked but protected, and the
  // hidden one still has its links.
  for (const std::string& id : {grown, input, hidden}) network.FindNeuron(id)->age = 1000;

  network.NeuronalPruning();
  EXPECT_EQ(network.FindNeuron(grown), nullptr);
  EXPECT_NE(network.FindNeuron(input), nullptr);
  EXPECT_NE(network.FindNeuron(hidden), nullptr);
  EXPECT_EQ(network.layers()[1].size(), 20u);
  EXPECT_EQ(network.GetStatistics().pruned_neurons, 1u);
  EXPECT_EQ(network.neurons_removed(), 1);
  EXPECT_GE(network.FindNeuron(hidden)->importance, 0.3);
  EXPECT_LE(network.FindNeuron(hidden)->importance, 1.0);
}

// Counters from a damaged or hand-edited file make the importance formula
// divide by zero; the stored importance still lies within [0, 1].
TEST(EvolvingNetworkPruning, ImportanceStaysWithinBoundsForImpossibleCounters) {
  struct Case {
    std::int32_t age;
    std::int32_t activation_count;
    std::int32_t last_active;
    double expected;
  };
  const Case cases[] = {
      {-1, 0, 0, 0.0},                                                      // 0/0 gives NaN
      {-1, 0, -1, 0.0},                                                     // NaN plus infinity
      {0, 0, 1, 1.0},                                                       // 0.2 / 0
      {std::numeric_limits<std::int32_t>::max(), 0, 0, 0.2 / 2147483648.0},  // age + 1 does not wrap
  };
  for (const auto& c : cases) {
    EvolvingNeuralNetwork network(Seeded(27));
    network.Neurogenesis(1.0, 1);
    Neuron* grown = network.FindNeuron(network.layers()[1].back());
    std::vector<std::string> attached;
    for (const auto& [synapse_id, synapse] : network.synapses()) {
      if (synapse->from_id == grown->id || synapse->to_id == grown->id) attached.push_back(synapse_id);
    }
    // With its links gone, the expected importance follows from the counters alone.
    for (const auto& synapse_id : attached) network.RemoveSynapse(synapse_id);
    grown->is_protected = true;  // kept, so its importance can be read
    grown->age = c.age;
    grown->activation_count = c.activation_count;
    grown->last_active = c.last_active;
    network.NeuronalPruning();
    // NaN has to end as 0 and infinity as 1. A plain clamp would let NaN through, since each
    // comparison with it is false.
    EXPECT_DOUBLE_EQ(grown->importance, c.expected) << c.age << " " << c.last_active;
  }
}

// ---- file ----

TEST(EvolvingNetworkFile, SaveThenLoadGivesTheSameNetworkMemberByMember) {
  TempFolder folder;
  const std::string path = (folder.path() / "neural_network.dat").string();
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  auto saved = GrownNetwork(runtime);
  ASSERT_TRUE(saved->SaveToFile(path));
  const std::string bytes = ReadFile(path);
  ASSERT_GE(bytes.size(), 4u);
  // The file starts with its version, 2, as a little-endian 32-bit number. The length is given
  // because the text holds zero bytes and would otherwise end after the first character.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\x00\x00\x00", 4));

  // Another seed gives other start weights, so a match below can come from the file alone.
  EvolvingNeuralNetwork loaded(Seeded(99, runtime));
  ASSERT_TRUE(loaded.LoadWeights(path));
  Persisted expected = Snapshot(*saved);
  // A network that never loaded a file stores 0 baselines; loading sets them
  // to the loaded sizes.
  EXPECT_EQ(expected.intervals[3], 0u);
  expected.intervals[3] = saved->neurons().size();
  expected.intervals[4] = saved->synapses().size();
  EXPECT_EQ(Snapshot(loaded), expected);

  // Run statistics and growth flags do not travel.
  EXPECT_EQ(loaded.GetStatistics().predictions, 0u);
  EXPECT_FALSE(loaded.growth_active());
  // The loaded network predicts what the saved one does.
  const std::vector<double> sample(20, 0.25);
  EXPECT_EQ(loaded.Predict(sample), saved->Predict(sample));
}

TEST(EvolvingNetworkFile, GrowthAfterReloadNeverReusesALoadedId) {
  TempFolder folder;
  const std::string path = (folder.path() / "neural_network.dat").string();
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  ASSERT_TRUE(GrownNetwork(runtime)->SaveToFile(path));
  EvolvingNeuralNetwork loaded(Seeded(3, runtime));
  ASSERT_TRUE(loaded.LoadWeights(path));
  const auto neurons = loaded.neurons().size();
  const auto synapses = loaded.synapses().size();
  // The saved network already holds CHE_Evolved_N_10, the first id a fresh network would give out,
  // so numbering has to go on from the loaded counters.
  loaded.Neurogenesis(1.0, 1);
  EXPECT_EQ(loaded.neurons().size(), neurons + 1);
  // A new neuron brings at least two synapses, one in and one out. A reused synapse id would
  // replace an entry, and the total would fall short.
  EXPECT_GE(loaded.synapses().size(), synapses + 2);
  EXPECT_NE(loaded.layers()[1].back(), "CHE_Evolved_N_10");
}

TEST(EvolvingNetworkFile, OldFixedNetworkFileIsMigratedWithItsWeightsAndRewritten) {
  TempFolder folder;
  const std::string path = (folder.path() / "neural_network.dat").string();
  const std::string old_file = OldNetworkFile(1.0);
  ASSERT_EQ(old_file.size(), 4224u);
  WriteFile(path, old_file);

  EvolvingNeuralNetwork network(Seeded(14));
  ASSERT_TRUE(network.LoadWeights(path));
  EXPECT_EQ(network.neurons().size(), 45u);
  EXPECT_EQ(network.synapses().size(), 500u);
  // The older class reads the same bytes, which gives the expected weights independently of the
  // migration.
  NeuralNetwork expected(20, 20, 5);
  ASSERT_TRUE(expected.ParseWeights(old_file));
  const auto& l = network.layers();
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j) EXPECT_EQ(network.FindSynapseBetween(l[0][i], l[1][j])->weight, expected.w1_(i, j));
  for (int j = 0; j < 20; ++j) {
    for (int k = 0; k < 5; ++k) EXPECT_EQ(network.FindSynapseBetween(l[1][j], l[2][k])->weight, expected.w2_(j, k));
    EXPECT_EQ(network.FindNeuron(l[1][j])->bias, expected.b1_[j]);
  }
  for (int k = 0; k < 5; ++k) EXPECT_EQ(network.FindNeuron(l[2][k])->bias, expected.b2_[k]);
  EXPECT_EQ(ByRole(network, "hidden_v2_3").learning_rate, 0.5);

  // Loading rewrites the file in place: it began with the size 20 and now begins with version 2.
  // The second network then has to load it without a migration.
  const std::string rewritten = ReadFile(path);
  EXPECT_EQ(rewritten.substr(0, 4), std::string("\x02\x00\x00\x00", 4));
  EvolvingNeuralNetwork reloaded(Seeded(15));
  ASSERT_TRUE(reloaded.LoadWeights(path));
  Persisted expected_snapshot = Snapshot(network);
  Persisted got = Snapshot(reloaded);
  EXPECT_EQ(got.neurons, expected_snapshot.neurons);
  EXPECT_EQ(got.synapses, expected_snapshot.synapses);
  EXPECT_EQ(got.layers, expected_snapshot.layers);
}

TEST(EvolvingNetworkFile, VersionOneFileLoadsWithItsOwnIntervals) {
  TempFolder folder;
  const std::string path = (folder.path() / "neural_network.dat").string();
  EvolvingNeuralNetwork saved(Seeded(16));
  ASSERT_TRUE(saved.SaveToFile(path));
  std::string bytes = ReadFile(path);
  // Turns a fresh save into a version 1 file: the version is set to 1, and the 28 header bytes
  // from offset 72, which that version does not have, are cut out.
  Poke<std::int32_t>(bytes, 0, 1);
  bytes.erase(72, 28);
  WriteFile(path, bytes);

  EvolvingNeuralNetwork loaded(Seeded(17));
  ASSERT_TRUE(loaded.LoadWeights(path));
  EXPECT_EQ(loaded.growth_cooldown_ms(), 5000u);
  EXPECT_EQ(loaded.prune_interval_ms(), 10000u);
  EXPECT_EQ(loaded.reserved_interval_ms(), 15000u);
  // The baselines are set from what was loaded: 20 + 20 + 5 neurons and 400 + 100 synapses.
  EXPECT_EQ(loaded.baseline_neurons(), 45u);
  EXPECT_EQ(loaded.baseline_synapses(), 500u);
  EXPECT_EQ(Snapshot(loaded).neurons, Snapshot(saved).neurons);
}

TEST(EvolvingNetworkFile, DamagedOrForeignFilesAreRefusedAndLeaveTheNetworkAsItWas) {
  TempFolder folder;
  const std::string good_path = (folder.path() / "good.dat").string();
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  EvolvingNeuralNetwork source(Seeded(18, runtime));
  ASSERT_TRUE(source.SaveToFile(good_path));
  const std::string good = ReadFile(good_path);

  // Files of shapes the training step cannot work on.
  EvolvingNeuralNetwork six_outputs(Seeded(19, runtime));
  // Index 2 grows the output layer, so this well-formed file has six outputs.
  six_outputs.Neurogenesis(1.0, 2);
  const std::string wide_path = (folder.path() / "wide.dat").string();
  ASSERT_TRUE(six_outputs.SaveToFile(wide_path));
  EvolvingNeuralNetwork doubled(Seeded(20, runtime));
  // This pair is linked already, so the file holds two synapses between the same two neurons.
  doubled.CreateSynapse(doubled.layers()[0][0], doubled.layers()[1][0], 0.3);
  const std::string doubled_path = (folder.path() / "doubled.dat").string();
  ASSERT_TRUE(doubled.SaveToFile(doubled_path));

  std::string two_layers = good;
  {
    std::size_t last_layer = 8;
    // The last layer takes 8 bytes for its count and, for each id, 8 bytes for the length plus the
    // characters. With this cut off and the layer count at offset 20 set to 2, the file reads
    // cleanly to its end, so it has to be refused for its shape.
    for (const auto& id : source.layers()[2]) last_layer += 8 + id.size();
    two_layers.resize(two_layers.size() - last_layer);
    Poke<std::uint64_t>(two_layers, 20, 2);
  }
  std::string huge_neurons = good;
  // A count of 2^60 cannot fit in the file, so it has to be refused before memory is set aside for
  // it.
  Poke<std::uint64_t>(huge_neurons, 4, std::uint64_t{1} << 60);
  std::string huge_synapses = good;
  // The largest 64-bit value: multiplied by a record size it would wrap round and might look small
  // enough.
  Poke<std::uint64_t>(huge_synapses, 12, 0xffffffffffffffffull);
  std::string huge_string = good;
  // The header is 116 bytes long, so this offset holds the length of the first string.
  Poke<std::uint64_t>(huge_string, 116, std::uint64_t{1} << 40);
  std::string version_three = good;
  Poke<std::int32_t>(version_three, 0, 3);
  std::string old_wrong_size = OldNetworkFile(1.0);
  // The hidden size becomes 19 while the file keeps its 4224 bytes, so the length alone does not
  // give it away.
  Poke<std::uint64_t>(old_wrong_size, 8, 19);
  // Weights that are not numbers: every prediction of such a network is NaN.
  EvolvingNeuralNetwork nan_weight(Seeded(23, runtime));
  nan_weight.FindSynapseBetween(nan_weight.layers()[1][2], nan_weight.layers()[2][0])->weight = kNaN;
  const std::string nan_weight_path = (folder.path() / "nan_weight.dat").string();
  // Saving accepts the NaN weight; it is loading that refuses it.
  ASSERT_TRUE(nan_weight.SaveToFile(nan_weight_path));
  EvolvingNeuralNetwork infinite_bias(Seeded(24, runtime));
  infinite_bias.FindNeuron(infinite_bias.layers()[1][4])->bias = std::numeric_limits<double>::infinity();
  const std::string infinite_bias_path = (folder.path() / "infinite_bias.dat").string();
  ASSERT_TRUE(infinite_bias.SaveToFile(infinite_bias_path));
  std::string old_nan = OldNetworkFile(1.0);
  // Skips the three sizes, 24 bytes, and seven doubles, so the eighth weight of the first matrix
  // becomes NaN.
  Poke<double>(old_nan, 24 + 8 * 7, kNaN);

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"three bytes", good.substr(0, 3)},
      {"header only", good.substr(0, 116)},
      {"cut in a neuron", good.substr(0, 300)},
      {"cut in the synapses", good.substr(0, good.size() / 2)},
      {"cut in the last layer", good.substr(0, good.size() - 3)},
      {"neuron count beyond the file", huge_neurons},
      {"synapse count beyond the file", huge_synapses},
      {"string longer than the file", huge_string},
      {"two layers", two_layers},
      {"six outputs", ReadFile(wide_path)},
      {"two synapses for one pair", ReadFile(doubled_path)},
      {"version three", version_three},
      {"old layout of other sizes", old_wrong_size},
      {"old layout cut short", OldNetworkFile(1.0).substr(0, 4000)},
      {"a weight that is NaN", ReadFile(nan_weight_path)},
      {"an infinite bias", ReadFile(infinite_bias_path)},
      {"old layout with a NaN weight", old_nan},
  };
  for (const auto& c : cases) {
    const std::string path = (folder.path() / "case.dat").string();
    WriteFile(path, c.bytes);
    EvolvingNeuralNetwork network(Seeded(21, runtime));
    // Uses the network once before the snapshot, so it is compared as a running network and not as
    // a fresh one.
    network.Predict(std::vector<double>(20, 0.1));
    const Persisted before = Snapshot(network);
    EXPECT_FALSE(network.LoadWeights(path)) << c.name;
    // A loader that filled the network while still reading would fail here for files cut near
    // their end.
    EXPECT_TRUE(Snapshot(network) == before) << c.name;
    EXPECT_EQ(network.Predict(std::vector<double>(20, 0.1)).size(), 5u) << c.name;
    EXPECT_EQ(ReadFile(path), c.bytes) << c.name << ": a refused file is left as it was";
  }
  EvolvingNeuralNetwork network(Seeded(22, runtime));
  EXPECT_FALSE(network.LoadWeights((folder.path() / "missing.dat").string()));
}

TEST(EvolvingNetworkFile, FailedSaveReturnsFalseAndKeepsTheOldFile) {
  TempFolder folder;
  EvolvingNeuralNetwork network(Seeded(23));
  EXPECT_FALSE(network.SaveToFile((folder.path() / "no-such-folder" / "neural_network.dat").string()));

  // The target is a folder: the rename over it fails after the temporary
  // file was written, and what was there stays.
  const auto target = folder.path() / "neural_network.dat";
  // The inner folder keeps the target from being empty, so that its contents can be checked after
  // the failed save.
  std::filesystem::create_directories(target / "kept");
  EXPECT_FALSE(network.SaveToFile(target.string()));
  EXPECT_TRUE(std::filesystem::is_directory(target / "kept"));
  std::size_t entries = 0;
  // Counts the direct entries of the folder; the target itself is the one expected.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

// A save on the database writer's thread while the worker trains: the file
// is always one whole network.
TEST(EvolvingNetworkConcurrency, SavingWhileTrainingWritesConsistentFiles) {
  TempFolder folder;
  const std::string path = (folder.path() / "neural_network.dat").string();
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  EvolvingNeuralNetwork network(Seeded(24, runtime));
  // Passes most of the warm-up, so that neurons can be added while the other thread saves.
  for (int i = 0; i < 1000; ++i) network.Predict({});

  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    while (!done.load()) {
      EXPECT_TRUE(network.SaveToFile(path));
      // A separate network checks each file, so the one being trained is not changed by a load.
      EvolvingNeuralNetwork reader(Seeded(25, runtime));
      EXPECT_TRUE(reader.LoadWeights(path));
      // Counted even when an expectation above failed, so the training loop cannot wait forever
      // for its third save.
      ++saves;
    }
  });
  std::vector<double> input(20);
  // Training goes on until several saves have overlapped it.
  for (int step = 0; step < 400 || saves.load() < 3; ++step) {
    for (int i = 0; i < 20; ++i) input[i] = std::sin(step * 0.1 + i);
    // A target of 3 is out of reach for a sigmoid, so the error stays above 2 and keeps asking for
    // growth.
    network.Train(input, std::vector<double>(5, 3.0), 0.05);
    // Eleven seconds exceed the growth cooldown of 5 seconds, so the network can change its shape
    // during the saves and not just its weights.
    if (step % 50 == 0) runtime->Advance(std::chrono::seconds(11));
  }
  // Must come before the join, since the saver runs until it sees the flag.
  done = true;
  saver.join();
  EvolvingNeuralNetwork last(Seeded(26, runtime));
  EXPECT_TRUE(last.LoadWeights(path));
}

}  // namespace
}  // namespace Brenmoor::CHE::V3
