// The LSTM autoencoder in the engine's configuration: scoring one live
// sample (the worker pays this per sample, the periodic reports again when
// they read the score), one training step of 32 sequences and a whole
// training run (paid on the training thread), and pattern learning over a full
// history of 3600 records (paid on the worker every tenth sample).

#include <benchmark/benchmark.h>

#include "bench/benchmark_arguments.h"

#include <malloc.h>

#include <memory>
#include <random>
#include <vector>

#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"

namespace {

using Brenmoor::CHE::EngineLSTMConfig;
using Brenmoor::CHE::LSTMAutoencoder;
using Brenmoor::CHE::LSTMSequence;
using Brenmoor::CHE::LSTMTrainer;
using Brenmoor::CHE::PatternMemory;
using Brenmoor::CHE::StateMetrics;

StateMetrics Sample(int i) {
  StateMetrics m;
  m.cpu_usage = 20 + (i % 37);
  m.gpu_usage = i % 23;
  m.memory_usage = 40 + (i % 11);
  m.disk_io = 5 + (i % 60);
  m.network_download = i % 17;
  m.cpu_temperature = 50 + (i % 9);
  m.gpu_temperature = 45 + (i % 7);
  m.process_count = 250 + (i % 20);
  return m;
}

void BM_ScoreSample(benchmark::State& state) {
  LSTMAutoencoder model(EngineLSTMConfig(), 1);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(model.ScoreSample(Sample(i++)));
}
BENCHMARK(BM_ScoreSample)->Unit(benchmark::kMicrosecond);

// The score the failure and degradation reports read without recording it.
void BM_PeekAnomalyScore(benchmark::State& state) {
  Brenmoor::CHE::LSTMNetworkOptions options;
  options.seed = 1;
  Brenmoor::CHE::LSTMNetwork network(options);
  if (!network.Initialize(EngineLSTMConfig())) {
    state.SkipWithError("the model could not be built");
    return;
  }
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(network.PeekAnomalyScore(Sample(i++)));
}
BENCHMARK(BM_PeekAnomalyScore)->Unit(benchmark::kMicrosecond);

// What the worker adds per sample on top of scoring: the trainer's feature
// vector and one new sequence.
void BM_TrainerAddSample(benchmark::State& state) {
  LSTMTrainer trainer(EngineLSTMConfig().sequence_length, EngineLSTMConfig().input_size);
  int i = 0;
  for (auto _ : state) trainer.AddSample(Sample(i++));
}
BENCHMARK(BM_TrainerAddSample)->Unit(benchmark::kMicrosecond);

// The heap a trainer holds once its window is full (10000 samples and the
// rows of the oldest sequence), as the engine's trainer does after some
// three hours at a sample a second, and the cost of the copy a training run
// takes of it.
void BM_TrainerFullWindow(benchmark::State& state) {
  const std::size_t heap_before = ::mallinfo2().uordblks;
  LSTMTrainer trainer(EngineLSTMConfig().sequence_length, EngineLSTMConfig().input_size);
  for (int i = 0; i < 10100; ++i) trainer.AddSample(Sample(i));
  const std::size_t heap_after = ::mallinfo2().uordblks;
  const std::size_t oldest = LSTMAutoencoder(EngineLSTMConfig(), 1).SequencesTrainedPerEpoch();
  for (auto _ : state) benchmark::DoNotOptimize(trainer.TakeOldest(oldest));
  state.counters["heap_MiB"] = static_cast<double>(heap_after - heap_before) / (1024.0 * 1024.0);
}
BENCHMARK(BM_TrainerFullWindow)->Unit(benchmark::kMicrosecond);

void BM_TrainBatch32(benchmark::State& state) {
  LSTMAutoencoder model(EngineLSTMConfig(), 1);
  LSTMTrainer trainer(EngineLSTMConfig().sequence_length, EngineLSTMConfig().input_size);
  for (int i = 0; i < 51; ++i) trainer.AddSample(Sample(i));
  const std::vector<LSTMSequence> batch = trainer.GetSequences();
  for (auto _ : state) model.TrainBatch(batch);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_TrainBatch32)->Unit(benchmark::kMillisecond);

// One training run as the training thread does it: a private copy of the
// model trained over the oldest sequences of the window (five batches of 32,
// each followed by its reconstruction errors) and its threshold.
void BM_TrainingRun(benchmark::State& state) {
  LSTMAutoencoder model(EngineLSTMConfig(), 1);
  LSTMTrainer trainer(EngineLSTMConfig().sequence_length, EngineLSTMConfig().input_size);
  for (int i = 0; i < 300; ++i) trainer.AddSample(Sample(i));
  const Brenmoor::CHE::LSTMTrainingWindow window = trainer.TakeOldest(model.SequencesTrainedPerEpoch());
  for (auto _ : state) {
    std::unique_ptr<LSTMAutoencoder> copy = model.CloneForTraining();
    copy->Train(window.size(), [&window](std::size_t i) { return window.Sequence(i); });
    model.AdoptTrainedState(*copy);
  }
}
BENCHMARK(BM_TrainingRun)->Unit(benchmark::kMillisecond);

void BM_PatternLearning3600(benchmark::State& state) {
  PatternMemory memory;
  for (int i = 0; i < 3600; ++i) memory.LearnFromMetrics(Sample(i), 1);
  int i = 3600;
  for (auto _ : state) {
    const StateMetrics m = Sample(i++);
    memory.LearnFromMetrics(m, 1);
    memory.UpdatePatterns(m, m.timestamp);
  }
}
BENCHMARK(BM_PatternLearning3600)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

constexpr brenmoor::command_line::Program kProgram{"lstm_benchmark", BRENMOOR_BENCHMARK_USAGE("lstm_benchmark")
    "Scoring, one training step and pattern learning of the LSTM and the pattern memory.\n"};

}  // namespace

int main(int argc, char** argv) { return brenmoor::bench::RunBenchmarkProgram(kProgram, argc, argv); }
