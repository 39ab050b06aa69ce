#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/runtime/runtime.h"

// What the fleet has reported, kept by one of two stores: a SQLite file for a
// single host, PostgreSQL when the fleet outgrows one file. Both answer the
// same questions, so the request handlers never know which one they talk to.

namespace brenmoor::cloud {

// The percentile members of a rollup, in the order the machines send them;
// the stores name their columns after them.
inline constexpr std::array<const char*, 12> kRollupMetrics = {
    "cpu_p50",       "cpu_p95",       "gpu_p50",       "gpu_p95",
    "ram_p50",       "ram_p95",       "disk_r_mb_p95", "disk_w_mb_p95",
    "net_up_mb_p95", "net_dn_mb_p95", "cpu_temp_c_p50", "cpu_temp_c_p95"};

enum RollupMetric : std::size_t {
  kCpuP50, kCpuP95, kGpuP50, kGpuP95, kRamP50, kRamP95,
  kDiskReadP95, kDiskWriteP95, kNetUpP95, kNetDownP95, kCpuTempP50, kCpuTempP95,
};

// The per-process figures of a behaviour signature.
inline constexpr std::array<const char*, 7> kSignatureMetrics = {
    "cpu_p50", "cpu_p95", "gpu_p50", "mem_mb_p50", "disk_mb_p95", "net_mb_p95", "median_duration_s"};

// One machine's percentiles of one usage state in one hour.
struct Rollup {
  std::string machine_hash;
  std::string bucket_key;
  std::int64_t ts_hour_ms = 0;
  std::string state;
  std::array<double, kRollupMetrics.size()> values{};
  std::int64_t sample_count = 0;
  std::int64_t received_ms = 0;  // when the backend took it, Unix milliseconds
  // The network it came from ("198.51.100.0/24", "2001:db8:1::/48"); empty
  // when not known, and then the machine is a network of its own.
  std::string network;
  // When the machine began to earn its standing in the bucket: the start of
  // the first hour it reported there, Unix milliseconds. Read with the
  // counted rollups (0 from the other reads).
  std::int64_t standing_since_ms = 0;
};

// One process's behaviour as a machine of a bucket saw it in one state.
struct Signature {
  std::string executable;
  std::string bucket_key;
  std::string state;
  std::array<double, kSignatureMetrics.size()> values{};
  std::int64_t support_count = 0;
  std::int64_t received_ms = 0;
  // The machine whose rollup admitted the payload.
  std::string machine_hash;
};

// The hardware and versions a machine last described of itself.
struct MachineRecord {
  std::string machine_hash;
  std::string bucket_key;
  std::string summary_json;  // compact JSON object
  std::int64_t last_seen_ms = 0;
};

// One executable that machines of a bucket run in a state, with how often.
struct KnownProcess {
  std::string state;
  std::string executable;
  std::int64_t reports = 0;  // networks of the established machines that named it
  std::int64_t support = 0;  // executions summed over those payloads
};

// A store that cannot do what was asked (connection lost, disk full, ...).
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A store that refused in a way no wait mends: a wrong password, a role or
// database that does not exist, a connection string that does not parse or
// holds a value the client rejects (a port that is no number, say).
class StoreRefused : public StoreError {
 public:
  using StoreError::StoreError;
};

// What a retention pass deleted.
struct DeletedRows {
  std::int64_t rollups = 0;
  std::int64_t signatures = 0;
  std::int64_t machines = 0;
};

// Every operation may be called from several request threads at once and
// throws StoreError when the store fails; nothing is half-written then. No
// operation takes much longer than the store's time-out, whatever the
// database does: a hung database is an error within seconds, not a wait.
class CloudStore {
 public:
  virtual ~CloudStore() = default;

  // Stores the rollup and, when it carried one, the machine's summary. A
  // machine counts once per bucket, state and hour: a rollup for an hour
  // already stored replaces the one stored before.
  virtual void AddRollup(const Rollup& rollup, const std::optional<std::string>& summary_json) = 0;

  // Stores one signatures payload as a whole.
  virtual void AddSignatures(const std::vector<Signature>& signatures) = 0;

  // The newest rollups of a bucket received at or after `since_ms`, at most
  // `limit` of them.
  virtual std::vector<Rollup> LoadRollups(const std::string& bucket_key, std::int64_t since_ms,
                                          std::size_t limit) = 0;

  // Each machine's newest rollup per state in a bucket, of those received at
  // or after `since_ms`, the most recently received first, at most `limit`:
  // what the fleet's figures are drawn from, one voice per machine however
  // often it reports.
  virtual std::vector<Rollup> LoadLatestRollups(const std::string& bucket_key, std::int64_t since_ms,
                                                std::size_t limit) = 0;

  // The same, of the machines that count for the bucket: those that have
  // reported rollups of it in sql::kEstablishedHours distinct hours spread
  // over a day or more, each with standing_since_ms. What the priors and
  // the advice are drawn from.
  virtual std::vector<Rollup> LoadCountedRollups(const std::string& bucket_key, std::int64_t since_ms,
                                                 std::size_t limit) = 0;

  // Deletes rollups, signatures, machine records and standings received (or last seen)
  // before `cutoff_ms`, in short turns; stops between turns once `keep_going`
  // says no.
  virtual DeletedRows DeleteOlderThan(std::int64_t cutoff_ms,
                                      const std::function<bool()>& keep_going = [] { return true; }) = 0;

  // Per state, the `top` executables of a bucket reported at or after
  // `since_ms` by machines that count for it, named by the most networks
  // first.
  virtual std::vector<KnownProcess> LoadKnownProcesses(const std::string& bucket_key,
                                                       std::int64_t since_ms, std::size_t top) = 0;

  virtual std::optional<MachineRecord> LoadMachine(const std::string& machine_hash) = 0;

  // A short name for log lines: "sqlite" or "postgresql".
  virtual std::string Kind() const = 0;
};

// How long one store operation may take in all (waiting for the store's
// lock or a connection, connecting, each statement), and how many
// PostgreSQL connections serve requests at once.
// The machines give up on a request 1.2 s after sending it: an answer the
// store takes longer for reaches nobody.
struct StoreSettings {
  std::chrono::milliseconds timeout{1000};
  int connections = 16;
  // The clock PostgreSQL's reconnects back off on; the system's when empty.
  std::shared_ptr<platform::Runtime> runtime;
};

// A SQLite file, created with its tables when missing.
std::unique_ptr<CloudStore> OpenSqliteStore(const std::string& path, const StoreSettings& settings = {});

// A PostgreSQL database reached through a libpq connection string; the
// tables are created when missing.
std::unique_ptr<CloudStore> OpenPostgresStore(const std::string& conninfo, int connections = 4);
std::unique_ptr<CloudStore> OpenPostgresStore(const std::string& conninfo, const StoreSettings& settings);

// True for a libpq connection string ("postgresql://...", "postgres://...",
// or "key=value" pairs such as "host=/tmp dbname=fleet"), false for a file path.
bool IsPostgresConnectionString(const std::string& store);

// Opens the store the text names: PostgreSQL for a connection string, else a
// SQLite file at that path. Throws StoreError when it cannot be opened.
std::unique_ptr<CloudStore> OpenStore(const std::string& store, const StoreSettings& settings = {});

// Told why the store could not be opened yet and when it is tried again.
using StoreWaitReport = std::function<void(const std::string& reason, std::chrono::milliseconds next_try)>;

// Opens the store as OpenStore does, but waits for a PostgreSQL that does
// not take the connection yet (down, starting, hung, too busy): after each
// failed try it tells `waiting` and tries again once a back-off has passed
// on settings.runtime's clock, 200 ms after the first failure and twice as
// long after each further one, up to 2 s, as a running store reconnects.
// Throws StoreRefused at once on a refusal no wait mends; a SQLite file is
// opened once, as OpenStore does. Null once `stop` is requested.
std::unique_ptr<CloudStore> OpenStoreWhenReachable(const std::string& store, const StoreSettings& settings,
                                                   const platform::StopSignal& stop,
                                                   const StoreWaitReport& waiting);

}  // namespace brenmoor::cloud
