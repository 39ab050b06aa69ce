// The health engine's cost per telemetry batch: realistic batches (12
// hardware items and 10 processes with 4 metrics each) fed through the
// running engine over an in-memory database. Reports metric samples per
// second, per-batch latency percentiles (hand-over until the worker has
// finished the batch's last item) and the worker's CPU share at one batch
// per second. A second run paces the whole pipeline at one batch per second
// of an injected clock, long enough to pass every cadence of the pipeline
// (pattern steps, analyses, training of both models, saves), and reports the
// engine's CPU per batch and the queue after each batch.
// The database lives on /dev/shm (memory) in a folder of its own, which is
// also the data folder for the run, so nothing touches the machine's folders.

#include <benchmark/benchmark.h>

#include "bench/benchmark_arguments.h"
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Platform/runtime/fake_runtime.h"
#include "tools/che-replay/replay.h"

namespace {

using Brenmoor::CHE::CHEEngine;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The service's database layer on the process-wide connection: its writer
// and the facade the engine writes through.
struct BenchDatabase {
  BenchDatabase() : queue(QueueOptions()), handler(HandlerOptions(queue)) {}

  static Brenmoor::Database::DbWriteQueueOptions QueueOptions() {
    Brenmoor::Database::DbWriteQueueOptions options;
    options.manager = Brenmoor::Database::SQLiteManager::GetInstance();
    options.start_delay = std::chrono::milliseconds(0);
    return options;
  }
  static Brenmoor::Database::DbOperationsHandlerOptions HandlerOptions(Brenmoor::Database::DbWriteQueue& queue) {
    Brenmoor::Database::DbOperationsHandlerOptions options;
    options.manager = Brenmoor::Database::SQLiteManager::GetInstance();
    options.queue = &queue;
    return options;
  }

  // Opens `file_name` in the data folder's database folder with the
  // service's schema.
  bool Open(const std::string& file_name) {
    const std::string path = std::string(std::getenv("ProgramData")) + "/database/" + file_name;
    return handler.Initialize(path).success && Brenmoor::Database::DatabaseSchema::CreateAllTables();
  }

  Brenmoor::Database::DbWriteQueue queue;
  Brenmoor::Database::DbOperationsHandler handler;
};

void BM_EngineBatch(benchmark::State& state) {
  BenchDatabase bench_database;
  Brenmoor::Database::DbOperationsHandler& database = bench_database.handler;
  if (!bench_database.Open("brenmoor.db")) {
    state.SkipWithError("in-memory database did not open");
    return;
  }

  CHEEngine::Options options;
  options.randomSeed = 1;
  CHEEngine engine(options);
  engine.Initialize(nullptr, &database);
  engine.Start();

  const std::vector<CHEEngine::TelemetryBatch> batches = brenmoor::tools::che_replay::SyntheticBatches(7);
  std::vector<double> latencies_us;
  std::int64_t fed = 0;
  int cycle = 0;
  const double process_before = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double feeder_before = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    const auto& batch = batches[cycle++ % batches.size()];
    const std::int64_t target = engine.ProcessedItems() + static_cast<std::int64_t>(batch.items.size());
    const auto start = std::chrono::steady_clock::now();
    engine.ProcessTelemetryBatch(batch);
    while (engine.ProcessedItems() < target) std::this_thread::yield();
    const auto end = std::chrono::steady_clock::now();
    latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    fed += static_cast<std::int64_t>(batch.items.size());
  }
  // The engine's own CPU: the whole process less this feeding thread and
  // its busy wait.
  const double cpu_seconds = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_before) -
                             (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - feeder_before);
  engine.Stop();
  database.Shutdown();

  std::sort(latencies_us.begin(), latencies_us.end());
  const auto percentile = [&](double p) {
    if (latencies_us.empty()) return 0.0;
    return latencies_us[std::min(latencies_us.size() - 1, static_cast<std::size_t>(p * latencies_us.size()))];
  };
  state.SetItemsProcessed(fed);
  state.counters["items_per_batch"] = static_cast<double>(batches[0].items.size());
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p95_us"] = percentile(0.95);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["max_us"] = latencies_us.empty() ? 0.0 : latencies_us.back();
  // Engine CPU per batch as a share of one core at one batch per second.
  state.counters["cpu_pct_at_1Hz"] =
      latencies_us.empty() ? 0.0 : cpu_seconds / static_cast<double>(latencies_us.size()) * 100.0;
}
BENCHMARK(BM_EngineBatch)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One batch per second of a fake clock: the clock moves a second once the
// worker is done with a batch, so every timed step of the engine (auto-save,
// retention, the models' training runs) comes round as it would in service.
void BM_PipelineOneBatchPerSecond(benchmark::State& state) {
  BenchDatabase bench_database;
  Brenmoor::Database::DbOperationsHandler& database = bench_database.handler;
  if (!bench_database.Open("brenmoor-paced.db")) {
    state.SkipWithError("database did not open");
    return;
  }

  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  CHEEngine::Options options;
  options.runtime = runtime;
  options.randomSeed = 1;
  CHEEngine engine(options);
  engine.Initialize(nullptr, &database);
  engine.Start();

  const std::vector<CHEEngine::TelemetryBatch> batches = brenmoor::tools::che_replay::SyntheticBatches(7);
  std::size_t queue_left = 0;
  std::int64_t counted = 0;
  int cycle = 0;
  const double process_before = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double feeder_before = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    const auto& batch = batches[cycle++ % batches.size()];
    const std::int64_t target = engine.ProcessedItems() + static_cast<std::int64_t>(batch.items.size());
    engine.ProcessTelemetryBatch(batch);
    while (engine.ProcessedItems() < target) std::this_thread::yield();
    queue_left = std::max(queue_left, engine.QueuedSamples());
    runtime->Advance(std::chrono::seconds(1));
    ++counted;
  }
  // Training runs started by the last batches finish on their own thread;
  // their cost belongs to the run.
  engine.Stop();
  const double cpu_seconds = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_before) -
                             (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - feeder_before);
  database.Shutdown();

  state.counters["batches"] = static_cast<double>(counted);
  state.counters["cpu_ms_per_batch"] = counted == 0 ? 0.0 : cpu_seconds / static_cast<double>(counted) * 1000.0;
  // At one batch per second, CPU per batch in seconds is the share of one core.
  state.counters["cpu_pct_of_core"] = counted == 0 ? 0.0 : cpu_seconds / static_cast<double>(counted) * 100.0;
  state.counters["max_queue_after_batch"] = static_cast<double>(queue_left);
}
BENCHMARK(BM_PipelineOneBatchPerSecond)->Iterations(3600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

constexpr brenmoor::command_line::Program kProgram{"che_engine_benchmark", BRENMOOR_BENCHMARK_USAGE("che_engine_benchmark")
    "The health engine's cost per telemetry batch over an in-memory database.\n"};

}  // namespace

int main(int argc, char** argv) {
  if (const auto ended = brenmoor::bench::TakeBenchmarkArguments(kProgram, argc, argv)) return *ended;
  // Before any thread exists: the data folder of this run.
  char folder[] = "/dev/shm/brenmoor-che-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  setenv("ProgramData", folder, 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
