#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "CloudBackend/cloud_store.h"
#include "Platform/runtime/runtime.h"

// The statements both stores run, built once from the metric lists so that
// the column order always matches the order the values are bound in.
// Placeholders are written for the dialect: "?" for SQLite, "$n" for
// PostgreSQL.

namespace brenmoor::cloud::sql {

enum class Dialect { kSqlite, kPostgres };

// The tables as the first version of the store made them, and what the
// second version adds to them: run once on a store whose store_version
// table holds no version 2 yet, in the same transaction that records it.
std::string Schema(Dialect dialect);
// The steps from `from_version` to kStoreVersion, run in the transaction
// that records the new version.
std::string Migration(Dialect dialect, int from_version);
inline constexpr int kStoreVersion = 5;

// A machine speaks for a bucket once it has reported rollups of that bucket in
// this many distinct hours of the backend's clock, the first and the latest at
// least this many hours apart: an honest machine does so on its second day,
// and a client that invents machine ids must keep each one reporting in the
// bucket for a day before it counts there, whatever it did in other buckets.
inline constexpr int kEstablishedHours = 4;
inline constexpr int kEstablishedSpanHours = 24;

// Both take machine_hash, bucket_key, ts_hour_ms, state, metrics...,
// sample_count, received_ms, network. A rollup for a machine, bucket, state and hour
// that is already stored replaces it; the latest one keeps a machine's
// newest hour per bucket and state.
std::string UpsertRollup(Dialect dialect);
std::string UpsertLatestRollup(Dialect dialect);
// machine_hash, bucket_key, summary_json (may be null), received_ms, received_ms
// again (the first time seen, for a new machine), and the hour it was received
// in (received_ms / 3600000), which counts as a new hour when it is later than
// the machine's latest.
std::string UpsertMachine(Dialect dialect);
// machine_hash, bucket_key, and the hour the rollup was received in
// (received_ms / 3600000): the machine's standing in that bucket.
std::string UpsertStanding(Dialect dialect);
// executable, bucket_key, state, metrics..., support_count, received_ms, machine_hash
std::string InsertSignature(Dialect dialect);
std::string SelectRollups(Dialect dialect);     // bucket_key, since_ms, limit
std::string SelectLatestRollups(Dialect dialect);  // bucket_key, since_ms, limit
// Marks the newest rollups of a machine in a bucket as counted once its
// standing there is established (and as not counted while it is not):
// machine_hash, bucket_key. Run after the rollup's standing and newest
// rollup are written.
std::string MarkCounted(Dialect dialect);
// The same, of established machines only (kEstablishedHours), read from the
// rows marked counted, each followed by the start of its standing's first
// hour in milliseconds.
std::string SelectCountedRollups(Dialect dialect);  // bucket_key, since_ms, limit
// Per state and executable, the networks of the established machines that
// named it and the executions summed.
std::string SelectKnownProcesses(Dialect dialect);  // bucket_key, since_ms
// Retention: rows received (machines: last seen) before a cutoff, found by
// an index on that time, at most a batch of them: each takes the cutoff and
// the batch size, so that a large deletion holds the store in short turns.
// "rollups", "signatures", "latest_rollups", "machines" or "standing"
std::string DeleteOldRows(Dialect dialect, const char* table);
// The indexes retention finds its rows by, made when a store is opened, so
// that stores made before them get them too.
std::string RetentionIndexes();
std::string SelectMachine(Dialect dialect);     // machine_hash

// Retention's deletion of one table in turns, as both stores run it: each
// turn `delete_batch(n)` deletes at most n of the table's old rows in a
// statement of its own and says how many it deleted; the pass ends when a
// turn deletes fewer than it was given. A turn that fails (it ran past the
// store's time-out on a busy machine, or waited that long for the store) is
// tried again at half the size, down to one row, so that one slow turn does
// not end the pass; a turn that took more than a quarter of the time-out
// makes the next one half as large, so that requests waiting behind a turn
// wait that long at most; a quick one lets it grow, from kFirstDeleteBatch
// up to kDeleteBatch and never past a size that failed. Throws the store's
// error only when three turns of one row fail in a row. Stops between turns
// once `keep_going` says no.
inline constexpr std::int64_t kFirstDeleteBatch = 500;
inline constexpr std::int64_t kDeleteBatch = 2000;
std::int64_t DeleteInTurns(const std::function<std::int64_t(std::int64_t)>& delete_batch,
                           const std::function<bool()>& keep_going, std::chrono::milliseconds timeout,
                           platform::Runtime& runtime);

// The support of SelectKnownProcesses is summed in floating point, which
// cannot overflow whatever counts are stored; this brings it back to a
// count, the largest one when the sum lies beyond.
std::int64_t SupportFromSum(double sum);

}  // namespace brenmoor::cloud::sql
