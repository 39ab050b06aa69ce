// The database writer under load: queued inserts per second through the one
// writer thread (with the production pause after each write and without it),
// and how far the WAL file grows during a burst of writes before the idle
// writer's checkpoints shrink it again. Runs on a database in a temporary
// data folder with the real runtime.

#include <benchmark/benchmark.h>

#include "bench/benchmark_arguments.h"
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"

namespace {

namespace fs = std::filesystem;
using Brenmoor::Database::DbWriteQueue;
using Brenmoor::Database::DbWriteQueueOptions;
using Brenmoor::Database::SQLiteManager;
using Brenmoor::Database::SQLiteManagerOptions;

fs::path ScratchFolder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "brenmoor-db-bench-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    return made ? fs::path(made) : fs::temp_directory_path();
  }();
  return folder;
}

// A fresh database with one table shaped like the service's telemetry rows.
struct Database {
  explicit Database(const std::string& name) {
    fs::remove_all(ScratchFolder() / name);
    manager = std::make_unique<SQLiteManager>(SQLiteManagerOptions{ScratchFolder() / name, nullptr});
    manager->Initialize("");
    manager->ExecuteSQL(
        "CREATE TABLE IF NOT EXISTS samples (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL, "
        "component TEXT NOT NULL, metric TEXT NOT NULL, value REAL, note TEXT)");
  }
  ~Database() { manager->Shutdown(); }

  std::function<void()> Insert(long long n) {
    SQLiteManager* m = manager.get();
    return [m, n] {
      auto statement = m->CreateStatement(
          "INSERT INTO samples (timestamp, component, metric, value, note) VALUES (?, ?, ?, ?, ?)");
      statement->BindInt64(1, 1760000000 + n);
      statement->BindText(2, "CPU");
      statement->BindText(3, "usage_percent");
      statement->BindDouble(4, static_cast<double>(n % 100));
      statement->BindText(5, std::string(64, 'x'));
      statement->Execute();
    };
  }

  std::unique_ptr<SQLiteManager> manager;
};

DbWriteQueueOptions WriterOptions(SQLiteManager* manager, std::chrono::milliseconds pause) {
  DbWriteQueueOptions options;
  options.manager = manager;
  options.start_delay = std::chrono::milliseconds(0);
  options.job_pause = pause;
  return options;
}

// Queued writes per second, from the first enqueue to the drained queue.
void BM_QueuedWrites(benchmark::State& state) {
  const auto pause = std::chrono::milliseconds(state.range(0));
  const long long burst = state.range(1);
  Database db("writes-" + std::to_string(state.range(0)));
  DbWriteQueue queue(WriterOptions(db.manager.get(), pause));
  queue.Start();
  long long n = 0;
  for (auto _ : state) {
    for (long long i = 0; i < burst; ++i) queue.EnqueueWrite(db.Insert(n++));
    if (!queue.WaitForDrain(600000)) state.SkipWithError("writer did not drain");
  }
  queue.Stop();
  state.SetItemsProcessed(n);
  state.counters["writes_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueuedWrites)->Args({0, 2000})->Args({10, 200})->Unit(benchmark::kMillisecond)->UseRealTime();

// The largest WAL file seen during a burst: every job measures it after its
// insert, so the figure is what the file reached while writes kept coming.
void BM_WalPeakUnderBurst(benchmark::State& state) {
  const long long burst = state.range(0);
  Database db("wal-burst");
  const std::string wal = db.manager->GetDatabasePath() + "-wal";
  DbWriteQueue queue(WriterOptions(db.manager.get(), std::chrono::milliseconds(0)));
  queue.Start();
  std::atomic<std::uintmax_t> peak{0};
  long long n = 0;
  for (auto _ : state) {
    for (long long i = 0; i < burst; ++i) {
      auto insert = db.Insert(n++);
      queue.EnqueueWrite([insert, &wal, &peak] {
        insert();
        std::error_code error;
        const std::uintmax_t size = fs::file_size(wal, error);
        if (!error && size > peak.load()) peak = size;
      });
    }
    if (!queue.WaitForDrain(600000)) state.SkipWithError("writer did not drain");
  }
  queue.Stop();
  state.SetItemsProcessed(n);
  state.counters["wal_peak_kib"] = static_cast<double>(peak.load()) / 1024.0;
}
BENCHMARK(BM_WalPeakUnderBurst)->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

constexpr brenmoor::command_line::Program kProgram{"database_writer_benchmark", BRENMOOR_BENCHMARK_USAGE("database_writer_benchmark")
    "The database writer: queued writes per second and the WAL's peak size under a\n"
    "burst, on a temporary database.\n"};

}  // namespace

int main(int argc, char** argv) {
  if (const auto ended = brenmoor::bench::TakeBenchmarkArguments(kProgram, argc, argv)) return *ended;
  // The logger and the default data folder must never reach the machine's
  // real Brenmoor folder from a benchmark.
  setenv("ProgramData", ScratchFolder().c_str(), 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(ScratchFolder());
  return 0;
}
