// How long brenmoor-cloud's retention pass takes on a store of millions of
// rows, against the store's time-out (1 s) that each of its statements must
// keep: the store is filled straight through SQL (rollups, newest rollups,
// machines, signatures, half of each older than the 90 days kept), then one
// pass runs and every turn of it is timed.
//
//   cloud_retention_load [--rollups 2000000] [--store sqlite|postgresql|both] [--ingest N]
//
// The newest rollups and the signatures are half as many as the rollups, the
// machines a quarter. With --ingest, N rollups a second are stored beside the
// pass, as machines would send them, and how many failed and the longest
// any took are told.

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CloudBackend/cloud_store.h"
#include "CloudBackend/testing/throwaway_postgres.h"
#include "Platform/runtime/runtime.h"
#include "Core/shared-utils/src/command_line/command_line.h"

namespace {

using namespace brenmoor::cloud;
using Clock = std::chrono::steady_clock;

// One day in milliseconds, the unit of every timestamp here.
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kNowMs = 1765584000000;  // the pass's clock
// Works out to 1765584000000 - 7776000000 = 1757808000000. The fill and the pass use this same
// value and never the real date, so the same rows are due for deletion on every run.
constexpr std::int64_t kCutoffMs = kNowMs - 90 * kDayMs;

// The statements that fill a store of `rollups` rows; `series` is the
// dialect's "numbers 1..N" source with `n` as the number.
std::vector<std::string> FillStatements(long long rollups, bool sqlite) {
  // Gives a subquery that yields 1 to `count` in a column named n. The recursive form emits its
  // first row before it tests `count`, so it needs a count of at least 1 to match generate_series.
  auto series = [&](long long count) {
    return sqlite ? "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " +
                        std::to_string(count) + ") SELECT n FROM s"
                  : "SELECT n FROM generate_series(1::BIGINT, " + std::to_string(count) + ") AS n";
  };
  // Every other row lies past the cutoff; the rest within the last 90 days.
  const std::string received = "CASE WHEN n % 2 = 0 THEN " + std::to_string(kCutoffMs) + " - n * 1000 ELSE " +
                               std::to_string(kNowMs) + " - n * 1000 % " + std::to_string(80 * kDayMs) + " END";
  // The hash repeats after a million rows: n = 1 and n = 1000001 both give 'm1'. As a million is
  // even, both rows have the same parity, so all rows of one such machine fall on the same side of
  // the cutoff.
  const std::string text = sqlite ? "'m' || (n % 1000000)" : "'m' || (n % 1000000)::TEXT";
  std::string metrics;
  for (const char* name : kRollupMetrics) metrics += std::string(", ") + name;
  std::string values;
  // One value for each metric name joined above, so the column list and the SELECT list stay
  // equally long when kRollupMetrics changes.
  for (std::size_t i = 0; i < kRollupMetrics.size(); ++i) values += ", 10";
  std::string signature_metrics;
  for (const char* name : kSignatureMetrics) signature_metrics += std::string(", ") + name;
  std::string signature_values;
  for (std::size_t i = 0; i < kSignatureMetrics.size(); ++i) signature_values += ", 1.5";
  const std::string bucket = "'cpu_intelr_coret_gpu_nvidia_gefor_ssd'";
  // For 2000000 rollups these insert 2000000, 1000000, 500000 and 1000000 rows. Row n = 2 is
  // received at the cutoff less 2000 ms, row n = 1 at kNowMs less 1000 ms. The remainder by 80
  // days keeps odd rows at least ten days clear of the cutoff however large n grows. The newest
  // rollups and the machines use 'm' || n without the remainder, so each of their rows has its own
  // hash.
  return {
      "INSERT INTO rollups (machine_hash, bucket_key, ts_hour_ms, state" + metrics +
          ", sample_count, received_ms) SELECT " + text + ", " + bucket + ", n * 3600000, 'Idle'" + values +
          ", 360, " + received + " FROM (" + series(rollups) + ") AS numbers",
      "INSERT INTO latest_rollups (machine_hash, bucket_key, ts_hour_ms, state" + metrics +
          ", sample_count, received_ms) SELECT 'm' || n, " + bucket + ", n * 3600000, 'Idle'" + values + ", 360, " +
          received + " FROM (" + series(rollups / 2) + ") AS numbers",
      "INSERT INTO machines (machine_hash, bucket_key, summary_json, last_seen_ms, first_seen_ms, last_hour, "
      "hours_seen) SELECT 'm' || n, " + bucket + ", NULL, " + received + ", 0, 0, 1 FROM (" + series(rollups / 4) +
          ") AS numbers",
      "INSERT INTO signatures (executable, bucket_key, state" + signature_metrics +
          ", support_count, received_ms, machine_hash) SELECT 'p' || (n % 500), " + bucket + ", 'Idle'" +
          signature_values + ", 1, " + received + ", " + text + " FROM (" + series(rollups / 2) + ") AS numbers",
  };
}

// Rollups stored at `per_second` beside the pass until it is stopped.
struct Ingest {
  // Written by the ingest thread and printed by RunOne once that thread is joined.
  std::atomic<int> stored{0};
  std::atomic<int> failed{0};
  std::atomic<long long> longest_us{0};
};

// Runs on its own thread until `stop` is requested. `per_second` must be above zero, since the
// pace is divided by it; RunOne starts the thread only then.
void StoreRollupsBeside(CloudStore& store, int per_second, const brenmoor::platform::StopSignal& stop,
                        Ingest& ingest) {
  auto runtime = brenmoor::platform::SystemRuntime();
  const auto pace = std::chrono::microseconds(1000000 / per_second);
  auto next = runtime->SteadyNow();
  for (int i = 0; !stop.Requested(); ++i) {
    Rollup rollup;
    rollup.machine_hash = "live-" + std::to_string(i % 500);
    rollup.bucket_key = "cpu_intelr_coret_gpu_nvidia_gefor_ssd";
    rollup.state = "Working";
    // Later than the cutoff, so these rows are never old enough for the pass.
    rollup.received_ms = kNowMs + i;
    // Each round of 500 machines moves one hour back, so no machine and hour pair comes twice: i =
    // 1200 is machine live-200 at hour 490440 - 2 = 490438.
    rollup.ts_hour_ms = (kNowMs / 3600000 - i / 500) * 3600000;
    rollup.values.fill(10);
    rollup.sample_count = 360;
    rollup.network = "10.0.0.0/24";
    const auto start = runtime->SteadyNow();
    try {
      store.AddRollup(rollup, std::nullopt);
      ++ingest.stored;
    } catch (const StoreError&) {
      ++ingest.failed;
    }
    // Taken after a failure too, so a store call that ended in an error counts towards the
    // longest.
    const long long took =
        std::chrono::duration_cast<std::chrono::microseconds>(runtime->SteadyNow() - start).count();
    // Reading and then writing needs no exchange loop, as only this thread writes the value.
    if (took > ingest.longest_us) ingest.longest_us = took;
    // Steps from the previous deadline and not from now, so the time spent storing comes out of
    // the wait instead of slowing the rate.
    next += pace;
    runtime->WaitUntil(next, stop);
  }
}

// Returns false when the fill or the pass fails; a missing PostgreSQL is a skip and counts as
// success.
bool RunOne(const std::string& kind, long long rollups, const std::filesystem::path& folder, int ingest_rate) {
  // Declared before the store, so it is destroyed after it.
  std::unique_ptr<testing::ThrowawayPostgres> postgres;
  std::string where;
  // Made first, so that the tables exist; filled beside it; opened again.
  if (kind == "postgresql") {
    const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
    if (!binaries) {
      std::printf("postgresql: skipped: %s\n", testing::kPostgresMissing);
      return true;
    }
    postgres = std::make_unique<testing::ThrowawayPostgres>(*binaries);
    where = postgres->ConnectionString();
    OpenPostgresStore(where, 1);
  } else {
    where = (folder / "fleet.db").string();
    OpenSqliteStore(where);
  }
  const Clock::time_point fill_start = Clock::now();
  for (const std::string& statement : FillStatements(rollups, kind == "sqlite")) {
    if (kind == "sqlite") {
      sqlite3* db = nullptr;
      sqlite3_open(where.c_str(), &db);
      char* error = nullptr;
      if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "fill: %s\n", error ? error : "?");
        sqlite3_free(error);
        sqlite3_close(db);
        return false;
      }
      sqlite3_close(db);
    } else {
      PGconn* connection = PQconnectdb(where.c_str());
      // libpq runs both commands of one string in a single transaction and returns the last
      // result, or the error that stopped it, so one status check covers both. ANALYZE gives the
      // planner figures for the rows just added.
      PGresult* result = PQexec(connection, (statement + "; ANALYZE").c_str());
      const bool good = PQresultStatus(result) == PGRES_COMMAND_OK;
      if (!good) std::fprintf(stderr, "fill: %s\n", PQerrorMessage(connection));
      PQclear(result);
      PQfinish(connection);
      if (!good) return false;
    }
  }
  const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();

  // Opened as the backend opens it (indexes made here when it adds them).
  const Clock::time_point open_start = Clock::now();
  std::unique_ptr<CloudStore> store = kind == "sqlite" ? OpenSqliteStore(where) : OpenPostgresStore(where, 1);
  const double open_s = std::chrono::duration<double>(Clock::now() - open_start).count();

  Ingest ingest;
  brenmoor::platform::StopSignal stop_ingest;
  brenmoor::platform::RuntimeThread ingest_thread;
  if (ingest_rate > 0) {
    // The lambda holds references to locals of this function, so the thread has to be joined
    // before they go.
    ingest_thread = brenmoor::platform::SystemRuntime()->StartThread(
        "ingest", [&] { StoreRollupsBeside(*store, ingest_rate, stop_ingest, ingest); });
  }
  std::vector<double> turns_ms;
  Clock::time_point turn_start = Clock::now();
  const Clock::time_point pass_start = turn_start;
  std::string failure;
  DeletedRows deleted;
  try {
    // Each call closes one turn and starts the next: calls at 5 and 12 ms with the pass ending at
    // 20 ms give turns of 5, 7 and 8 ms.
    deleted = store->DeleteOlderThan(kCutoffMs, [&] {
      const Clock::time_point now = Clock::now();
      if (now != pass_start) turns_ms.push_back(std::chrono::duration<double, std::milli>(now - turn_start).count());
      turn_start = now;
      return true;
    });
    // The stretch after the last call is a turn as well. Here and in the handler one is added, so
    // `turns_ms` is never empty when the median and the maximum are read.
    turns_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - turn_start).count());
  } catch (const StoreError& e) {
    // `deleted` is assigned only when the call returns, so after a failure the printed counts
    // leave out rows removed before it.
    failure = e.what();
    turns_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - turn_start).count());
  }
  const double pass_s = std::chrono::duration<double>(Clock::now() - pass_start).count();
  // Must come before Join, as the ingest loop ends only on this request; the join in turn makes
  // the counters final before they are printed.
  stop_ingest.Request();
  ingest_thread.Join();
  // Sorted as a copy, because the last turn printed below is the last in time, not the longest.
  std::vector<double> sorted = turns_ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("%-10s rollups=%lld filled in %.1f s, opened in %.2f s; pass %.1f s, %zu turns, turn ms p50=%.1f "
              "max=%.1f last=%.1f; deleted %lld rollups, %lld signatures, %lld machines%s%s\n",
              kind.c_str(), rollups, fill_s, open_s, pass_s, turns_ms.size(), sorted[sorted.size() / 2],
              sorted.back(), turns_ms.back(), static_cast<long long>(deleted.rollups),
              static_cast<long long>(deleted.signatures), static_cast<long long>(deleted.machines),
              failure.empty() ? "" : "; FAILED: ", failure.c_str());
  if (ingest_rate > 0) {
    std::printf("%-10s beside the pass: %d rollups stored, %d failed, the longest took %.0f ms\n", kind.c_str(),
                ingest.stored.load(), ingest.failed.load(), ingest.longest_us.load() / 1000.0);
  }
  return failure.empty();
}

constexpr brenmoor::command_line::Program kProgram{
    "cloud_retention_load",
    "usage: cloud_retention_load [--rollups 2000000] [--store sqlite|postgresql|both] [--ingest N]\n"
    "       cloud_retention_load --help | --version\n"
    "Times brenmoor-cloud's retention pass on a store of millions of rows.\n"};

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  long long rollups = 2000000;
  std::string kinds = "both";
  int ingest = 0;
  // Options come in pairs of name and value.
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return brenmoor::command_line::RefuseArguments(kProgram, name + " needs a value");
    if (name == "--rollups") {
      rollups = std::atoll(argv[i + 1]);
      // Four is the least that still leaves one machine row, as machines are a quarter of the
      // rollups. Text that is no number reads as 0 and is refused here.
      if (rollups < 4 || rollups > 100000000) return brenmoor::command_line::RefuseArguments(kProgram, "bad --rollups");
    } else if (name == "--store") {
      kinds = argv[i + 1];
    } else if (name == "--ingest") {
      ingest = std::atoi(argv[i + 1]);
      if (ingest < 0 || ingest > 10000) return brenmoor::command_line::RefuseArguments(kProgram, "bad --ingest");
    } else {
      return brenmoor::command_line::RefuseArguments(kProgram, "unknown option " + name);
    }
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "brenmoor-cloud-retention-XXXXXX").string();
  // mkdtemp writes the folder's real name over the X's, so the path is taken from `pattern` only
  // afterwards.
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path folder = pattern;
  bool ok = true;
  try {
    for (const char* kind : {"sqlite", "postgresql"}) {
      // RunOne stands before `&& ok` so that a failure on the first store does not skip the
      // second. An exception does end the loop.
      if (kinds == "both" || kinds == kind) ok = RunOne(kind, rollups, folder, ingest) && ok;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cloud_retention_load: %s\n", e.what());
    ok = false;
  }
  std::error_code ec;
  // Reached after an exception too; with `ec` a failed removal neither throws nor changes the exit
  // code.
  std::filesystem::remove_all(folder, ec);
  return ok ? 0 : 1;
}
