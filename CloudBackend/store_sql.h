#pragma once

#include <cstdint>
#include <string>

#include "CloudBackend/cloud_store.h"

// The statements both stores run, built once from the metric lists so that
// the column order always matches the order the values are bound in.
// Placeholders are written for the dialect: "?" for SQLite, "$n" for
// PostgreSQL.

namespace brenmoor::cloud::sql {

enum class Dialect { kSqlite, kPostgres };

std::string Schema(Dialect dialect);
std::string InsertRollup(Dialect dialect);      // machine_hash, bucket_key, ts_hour_ms, state, metrics..., sample_count, received_ms
std::string UpsertMachine(Dialect dialect);     // machine_hash, bucket_key, summary_json (may be null), last_seen_ms
std::string InsertSignature(Dialect dialect);   // executable, bucket_key, state, metrics..., support_count, received_ms
std::string SelectRollups(Dialect dialect);     // bucket_key, since_ms, limit
std::string SelectKnownProcesses(Dialect dialect);  // bucket_key, since_ms
std::string SelectMachine(Dialect dialect);     // machine_hash

// The support of SelectKnownProcesses is summed in floating point, which
// cannot overflow whatever counts are stored; this brings it back to a
// count, the largest one when the sum lies beyond.
std::int64_t SupportFromSum(double sum);

}  // namespace brenmoor::cloud::sql
