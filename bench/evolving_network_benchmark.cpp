// The evolving network's two calls on the engine's worker thread: one
// prediction (every sample) and one training step (continuous learning), on
// the standard 20-20-5 structure and on a network that has grown.

#include <benchmark/benchmark.h>

#include "bench/benchmark_arguments.h"

#include <cmath>
#include <memory>
#include <vector>

#include "Core/che_v3/evolving_network.h"
#include "Platform/runtime/fake_runtime.h"

namespace {

using Brenmoor::CHE::V3::EvolvingNeuralNetwork;
using Brenmoor::CHE::V3::NetworkOptions;

std::unique_ptr<EvolvingNeuralNetwork> MakeNetwork(int grown_neurons) {
  NetworkOptions options;
  options.runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  options.seed = 42;
  auto network = std::make_unique<EvolvingNeuralNetwork>(options);
  for (int i = 0; i < grown_neurons; ++i) network->Neurogenesis(1.0, 1);
  return network;
}

std::vector<double> Sample(int step) {
  std::vector<double> features(20);
  for (int i = 0; i < 20; ++i) features[i] = 0.5 + 0.4 * std::sin(step * 0.01 + i);
  return features;
}

void BM_Predict(benchmark::State& state) {
  auto network = MakeNetwork(static_cast<int>(state.range(0)));
  const auto features = Sample(1);
  for (auto _ : state) benchmark::DoNotOptimize(network->Predict(features));
}
BENCHMARK(BM_Predict)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond);

// The fake clock stands still, so after the warm-up at most one growth and
// one pruning pass happen: what is timed is predict, forward and
// backpropagation, the cost of nearly every step.
void BM_Train(benchmark::State& state) {
  auto network = MakeNetwork(static_cast<int>(state.range(0)));
  const auto features = Sample(2);
  for (auto _ : state) network->Train(features, features, 0.01);
}
BENCHMARK(BM_Train)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

constexpr brenmoor::command_line::Program kProgram{"evolving_network_benchmark", BRENMOOR_BENCHMARK_USAGE("evolving_network_benchmark")
    "Predict and Train of the evolving neural network.\n"};

}  // namespace

int main(int argc, char** argv) { return brenmoor::bench::RunBenchmarkProgram(kProgram, argc, argv); }
