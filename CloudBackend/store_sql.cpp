/*
 * Builds the SQL text that the SQLite and PostgreSQL stores run, and paces the deletion of old
 * rows. The builders keep no state and run nothing: each returns a string whose metric columns
 * come from the shared metric lists and whose placeholders suit the dialect. On opening, Schema
 * comes first, then Migration, then RetentionIndexes, since later text names tables and columns
 * that earlier text creates. A stored rollup goes through its upserts and the standing upsert
 * before MarkCounted, which sets the flag SelectCountedRollups filters on. DeleteInTurns alone
 * drives work, through a callback that deletes one batch at a time.
 */
#include "CloudBackend/store_sql.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace brenmoor::cloud::sql {
namespace {

// A count of 3 gives "?, ?, ?" or "$1, $2, $3". Numbering starts at 1, so the list has to cover
// the statement's first parameters; a count of 0 gives an empty string.
std::string Placeholders(Dialect dialect, std::size_t count) {
  std::string text;
  for (std::size_t i = 1; i <= count; ++i) {
    if (i > 1) text += ", ";
    text += dialect == Dialect::kSqlite ? std::string("?") : "$" + std::to_string(i);
  }
  return text;
}

// Each name brings its own leading comma, so the result goes straight after a column that is
// already written, and an empty list adds nothing.
template <typename Names>
std::string Columns(const Names& names) {
  std::string text;
  for (const char* name : names) {
    text += ", ";
    text += name;
  }
  return text;
}

// Leads with a comma as Columns does, so it follows an earlier column definition in CREATE TABLE.
template <typename Names>
std::string ColumnDefinitions(const Names& names, const char* type) {
  std::string text;
  for (const char* name : names) {
    text += ",\n  ";
    text += name;
    text += " ";
    text += type;
    text += " NOT NULL";
  }
  return text;
}

// "name = excluded.name, " for each name.
template <typename Names>
std::string Assignments(const Names& names) {
  std::string text;
  for (const char* name : names) {
    text += name;
    text += " = excluded.";
    text += name;
    text += ", ";
  }
  return text;
}

}  // namespace

// Ids grow with insertion, which the version 2 migration and SelectRollups rely on to tell the
// newer of two rows. The store_version table is created without a row; recording a version is left
// to the caller.
std::string Schema(Dialect dialect) {
  const bool sqlite = dialect == Dialect::kSqlite;
  const char* id = sqlite ? "id INTEGER PRIMARY KEY AUTOINCREMENT" : "id BIGSERIAL PRIMARY KEY";
  const char* real = sqlite ? "REAL" : "DOUBLE PRECISION";
  return std::string("CREATE TABLE IF NOT EXISTS rollups (\n  ") + id +
         ",\n  machine_hash TEXT NOT NULL,\n  bucket_key TEXT NOT NULL,\n  ts_hour_ms BIGINT NOT NULL,\n"
         "  state TEXT NOT NULL" +
         ColumnDefinitions(kRollupMetrics, real) +
         ",\n  sample_count BIGINT NOT NULL,\n  received_ms BIGINT NOT NULL);\n"
         "CREATE INDEX IF NOT EXISTS rollups_by_bucket ON rollups (bucket_key, received_ms);\n"
         "CREATE INDEX IF NOT EXISTS rollups_by_machine ON rollups (machine_hash, ts_hour_ms);\n"
         "CREATE TABLE IF NOT EXISTS signatures (\n  " +
         id + ",\n  executable TEXT NOT NULL,\n  bucket_key TEXT NOT NULL,\n  state TEXT NOT NULL" +
         ColumnDefinitions(kSignatureMetrics, real) +
         ",\n  support_count BIGINT NOT NULL,\n  received_ms BIGINT NOT NULL);\n"
         "CREATE INDEX IF NOT EXISTS signatures_by_bucket ON signatures (bucket_key, received_ms);\n"
         "CREATE TABLE IF NOT EXISTS machines (\n"
         "  machine_hash TEXT PRIMARY KEY,\n  bucket_key TEXT NOT NULL,\n  summary_json TEXT,\n"
         "  last_seen_ms BIGINT NOT NULL);\n"
         "CREATE TABLE IF NOT EXISTS store_version (version INTEGER NOT NULL);\n";
}

namespace {

// Whether a standing row ("st") is that of a machine that counts for the
// bucket.
std::string Established() {
  // The text opens with AND, so it must follow an existing condition in a query that aliases
  // standing as "st". With the present limits, hours 100, 101, 102 and 124 qualify (4 hours, 24
  // apart), while 100 to 103 do not (only 3 apart). The outcome is also stored in
  // latest_rollups.counted, so after a change to the limits, stored flags keep the old answer
  // until MarkCounted runs for that machine and bucket.
  return " AND st.hours_seen >= " + std::to_string(kEstablishedHours) + " AND st.last_hour - st.first_hour >= " +
         std::to_string(kEstablishedSpanHours);
}

// Duplicates have to go before the unique index is made, or creating it would fail; UpsertRollup's
// conflict clause then depends on that index. The last step fills latest_rollups by ranking each
// machine, bucket and state by hour, newest first, and keeping rank 1. That insert has no conflict
// clause, so it expects the table to be empty.
std::string MigrationToVersion2(Dialect dialect) {
  const bool sqlite = dialect == Dialect::kSqlite;
  const char* real = sqlite ? "REAL" : "DOUBLE PRECISION";
  return std::string(
             // Before each machine counted once per hour, a repeated rollup
             // was a row of its own; the newest of them is the one kept.
             "DELETE FROM rollups WHERE id NOT IN (SELECT MAX(id) FROM rollups "
             "GROUP BY machine_hash, bucket_key, state, ts_hour_ms);\n"
             "CREATE UNIQUE INDEX IF NOT EXISTS rollups_one_per_hour ON rollups "
             "(machine_hash, bucket_key, state, ts_hour_ms);\n"
             "CREATE INDEX IF NOT EXISTS rollups_by_age ON rollups (received_ms);\n"
             "CREATE INDEX IF NOT EXISTS signatures_by_age ON signatures (received_ms);\n"
             "CREATE TABLE IF NOT EXISTS latest_rollups (\n"
             "  machine_hash TEXT NOT NULL,\n  bucket_key TEXT NOT NULL,\n  state TEXT NOT NULL,\n"
             "  ts_hour_ms BIGINT NOT NULL") +
         ColumnDefinitions(kRollupMetrics, real) +
         ",\n  sample_count BIGINT NOT NULL,\n  received_ms BIGINT NOT NULL,\n"
         "  PRIMARY KEY (machine_hash, bucket_key, state));\n"
         "CREATE INDEX IF NOT EXISTS latest_rollups_by_bucket ON latest_rollups (bucket_key, received_ms);\n"
         "INSERT INTO latest_rollups (machine_hash, bucket_key, state, ts_hour_ms" +
         Columns(kRollupMetrics) + ", sample_count, received_ms) SELECT machine_hash, bucket_key, state, ts_hour_ms" +
         Columns(kRollupMetrics) +
         ", sample_count, received_ms FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY machine_hash, bucket_key, "
         "state ORDER BY ts_hour_ms DESC, id DESC) AS newest FROM rollups) AS ranked WHERE newest = 1;\n";
}

// Each machine's standing, drawn for the machines already stored from the
// hours their rollups were received in; signatures name their machine.
std::string MigrationToVersion3() {
  // Added columns are NOT NULL and so need a default for the rows already there. Integer division
  // turns milliseconds into an hour number: 7199999 / 3600000 is 1 and 7200000 / 3600000 is 2. A
  // machine with no stored rollups falls back to last_seen_ms for its times and gets hours_seen 0.
  // ADD COLUMN has no IF NOT EXISTS here, so a second run would fail.
  return "ALTER TABLE machines ADD COLUMN first_seen_ms BIGINT NOT NULL DEFAULT 0;\n"
         "ALTER TABLE machines ADD COLUMN last_hour BIGINT NOT NULL DEFAULT 0;\n"
         "ALTER TABLE machines ADD COLUMN hours_seen BIGINT NOT NULL DEFAULT 0;\n"
         "ALTER TABLE signatures ADD COLUMN machine_hash TEXT NOT NULL DEFAULT '';\n"
         "UPDATE machines SET "
         "first_seen_ms = COALESCE((SELECT MIN(r.received_ms) FROM rollups r WHERE r.machine_hash = "
         "machines.machine_hash), machines.last_seen_ms), "
         "last_hour = COALESCE((SELECT MAX(r.received_ms) / 3600000 FROM rollups r WHERE r.machine_hash = "
         "machines.machine_hash), machines.last_seen_ms / 3600000), "
         "hours_seen = (SELECT COUNT(DISTINCT r.received_ms / 3600000) FROM rollups r WHERE r.machine_hash = "
         "machines.machine_hash);\n";
}

// Standing is earned per bucket, from the hours the machine's rollups of
// that bucket were received in; each rollup remembers the network it came
// from (unknown, '', for those stored before).
std::string MigrationToVersion4() {
  // The backfill can only see rollups still stored, so hours whose rows were already deleted do
  // not count towards standing.
  return "ALTER TABLE rollups ADD COLUMN network TEXT NOT NULL DEFAULT '';\n"
         "ALTER TABLE latest_rollups ADD COLUMN network TEXT NOT NULL DEFAULT '';\n"
         "CREATE TABLE IF NOT EXISTS standing (\n  machine_hash TEXT NOT NULL,\n  bucket_key TEXT NOT NULL,\n"
         "  first_hour BIGINT NOT NULL,\n  last_hour BIGINT NOT NULL,\n  hours_seen BIGINT NOT NULL,\n"
         "  PRIMARY KEY (machine_hash, bucket_key));\n"
         "CREATE INDEX IF NOT EXISTS standing_by_age ON standing (last_hour);\n"
         "INSERT INTO standing (machine_hash, bucket_key, first_hour, last_hour, hours_seen) "
         "SELECT machine_hash, bucket_key, MIN(received_ms / 3600000), MAX(received_ms / 3600000), "
         "COUNT(DISTINCT received_ms / 3600000) FROM rollups GROUP BY machine_hash, bucket_key;\n";
}

// Each newest rollup says whether its machine counts for the bucket, so
// that the figures read the rows of the machines that count, from an index
// of those alone, and never walk past rows of ids without standing.
std::string MigrationToVersion5() {
  // Reads the standing table that version 4 creates and fills, so it cannot run earlier. Rows
  // start at 0 and only those with an established standing are raised to 1.
  return "ALTER TABLE latest_rollups ADD COLUMN counted INTEGER NOT NULL DEFAULT 0;\n"
         "UPDATE latest_rollups SET counted = 1 WHERE EXISTS (SELECT 1 FROM standing st WHERE "
         "st.machine_hash = latest_rollups.machine_hash AND st.bucket_key = latest_rollups.bucket_key" +
         Established() + ");\n"
         "CREATE INDEX IF NOT EXISTS latest_rollups_counted ON latest_rollups (bucket_key, received_ms) "
         "WHERE counted = 1;\n";
}

}  // namespace

// The tests are cumulative, not exclusive: from version 3 the result holds steps 4 and 5, and from
// version 5 it is empty. Steps must stay in ascending order because each builds on the tables and
// columns of those before it.
std::string Migration(Dialect dialect, int from_version) {
  std::string steps;
  if (from_version < 2) steps += MigrationToVersion2(dialect);
  if (from_version < 3) steps += MigrationToVersion3();
  if (from_version < 4) steps += MigrationToVersion4();
  if (from_version < 5) steps += MigrationToVersion5();
  return steps;
}

// The placeholder count is the 4 leading columns, the metrics, and the 3 trailing ones; a column
// added to the list must change it too. The conflict columns must match the unique index from
// version 2, or both databases reject the statement.
std::string UpsertRollup(Dialect dialect) {
  return "INSERT INTO rollups (machine_hash, bucket_key, ts_hour_ms, state" + Columns(kRollupMetrics) +
         ", sample_count, received_ms, network) VALUES (" + Placeholders(dialect, 4 + kRollupMetrics.size() + 3) +
         ") ON CONFLICT (machine_hash, bucket_key, state, ts_hour_ms) DO UPDATE SET " + Assignments(kRollupMetrics) +
         "sample_count = excluded.sample_count, received_ms = excluded.received_ms, network = excluded.network";
}

// A rollup for an older hour leaves the row as it is, without an error, while one for the same
// hour replaces it. The counted column is not written: a new row starts at 0 and an updated one
// keeps its flag until MarkCounted runs.
std::string UpsertLatestRollup(Dialect dialect) {
  return "INSERT INTO latest_rollups (machine_hash, bucket_key, ts_hour_ms, state" + Columns(kRollupMetrics) +
         ", sample_count, received_ms, network) VALUES (" + Placeholders(dialect, 4 + kRollupMetrics.size() + 3) +
         ") ON CONFLICT (machine_hash, bucket_key, state) DO UPDATE SET ts_hour_ms = excluded.ts_hour_ms, " +
         Assignments(kRollupMetrics) +
         "sample_count = excluded.sample_count, received_ms = excluded.received_ms, network = excluded.network "
         "WHERE excluded.ts_hour_ms >= latest_rollups.ts_hour_ms";
}

// Six values are bound and hours_seen starts at the literal 1. Right-hand sides see the row as it
// was before the update, so hours_seen is compared with the old last_hour even though that is
// assigned too. With last_hour 100 and hours_seen 2, a report in hour 100 or 99 leaves 2, and one
// in hour 101 makes it 3. A null summary keeps the stored one. Two-argument MAX and MIN are scalar
// functions in SQLite; PostgreSQL calls them GREATEST and LEAST.
std::string UpsertMachine(Dialect dialect) {
  const std::string greatest = dialect == Dialect::kSqlite ? "MAX" : "GREATEST";
  const std::string least = dialect == Dialect::kSqlite ? "MIN" : "LEAST";
  return "INSERT INTO machines (machine_hash, bucket_key, summary_json, last_seen_ms, first_seen_ms, last_hour, "
         "hours_seen) VALUES (" +
         Placeholders(dialect, 6) +
         ", 1) ON CONFLICT (machine_hash) DO UPDATE SET bucket_key = excluded.bucket_key, "
         "summary_json = COALESCE(excluded.summary_json, machines.summary_json), "
         "last_seen_ms = " + greatest + "(machines.last_seen_ms, excluded.last_seen_ms), "
         "first_seen_ms = " + least + "(machines.first_seen_ms, excluded.first_seen_ms), "
         "hours_seen = machines.hours_seen + CASE WHEN excluded.last_hour > machines.last_hour THEN 1 ELSE 0 END, "
         "last_hour = " + greatest + "(machines.last_hour, excluded.last_hour)";
}

std::string UpsertStanding(Dialect dialect) {
  const std::string greatest = dialect == Dialect::kSqlite ? "MAX" : "GREATEST";
  const std::string least = dialect == Dialect::kSqlite ? "MIN" : "LEAST";
  // The hour fills both first_hour and last_hour, so its placeholder is numbered and used twice,
  // and the caller binds three values in all. In SQLite the two plain "?" before it take numbers 1
  // and 2.
  const char* hour = dialect == Dialect::kSqlite ? "?3" : "$3";
  return "INSERT INTO standing (machine_hash, bucket_key, first_hour, last_hour, hours_seen) VALUES (" +
         Placeholders(dialect, 2) + ", " + hour + ", " + hour +
         ", 1) ON CONFLICT (machine_hash, bucket_key) DO UPDATE SET "
         "hours_seen = standing.hours_seen + CASE WHEN excluded.last_hour > standing.last_hour THEN 1 ELSE 0 END, "
         "first_hour = " + least + "(standing.first_hour, excluded.first_hour), "
         "last_hour = " + greatest + "(standing.last_hour, excluded.last_hour)";
}

// Has no conflict clause: every call adds a row, and repeated signatures add up in
// SelectKnownProcesses.
std::string InsertSignature(Dialect dialect) {
  return "INSERT INTO signatures (executable, bucket_key, state" + Columns(kSignatureMetrics) +
         ", support_count, received_ms, machine_hash) VALUES (" +
         Placeholders(dialect, 3 + kSignatureMetrics.size() + 3) + ")";
}

// Rows received exactly at since_ms are included. The id settles ties in received_ms, so the limit
// cuts at a definite place.
std::string SelectRollups(Dialect dialect) {
  const bool sqlite = dialect == Dialect::kSqlite;
  return "SELECT machine_hash, bucket_key, ts_hour_ms, state" + Columns(kRollupMetrics) +
         ", sample_count, received_ms, network FROM rollups WHERE bucket_key = " + (sqlite ? "?" : "$1") +
         " AND received_ms >= " + (sqlite ? "?" : "$2") + " ORDER BY received_ms DESC, id DESC LIMIT " +
         (sqlite ? "?" : "$3");
}

// This table has no id; within one bucket, machine_hash and state are unique by the primary key,
// so they make the order definite.
std::string SelectLatestRollups(Dialect dialect) {
  const bool sqlite = dialect == Dialect::kSqlite;
  return "SELECT machine_hash, bucket_key, ts_hour_ms, state" + Columns(kRollupMetrics) +
         ", sample_count, received_ms, network FROM latest_rollups WHERE bucket_key = " + (sqlite ? "?" : "$1") +
         " AND received_ms >= " + (sqlite ? "?" : "$2") + " ORDER BY received_ms DESC, machine_hash, state LIMIT " +
         (sqlite ? "?" : "$3");
}

std::string MarkCounted(Dialect dialect) {
  const bool sqlite = dialect == Dialect::kSqlite;
  // COALESCE turns a missing standing into 0. Without it the comparison below would be null, and a
  // row marked 1 would keep its mark after its standing was gone.
  const std::string established = "COALESCE((SELECT 1 FROM standing st WHERE st.machine_hash = "
                                  "latest_rollups.machine_hash AND st.bucket_key = latest_rollups.bucket_key" +
                                  Established() + "), 0)";
  // The last condition skips rows whose flag is already right, so a routine report does not
  // rewrite them.
  return "UPDATE latest_rollups SET counted = " + established + " WHERE machine_hash = " + (sqlite ? "?1" : "$1") +
         " AND bucket_key = " + (sqlite ? "?2" : "$2") + " AND counted <> " + established;
}

std::string SelectCountedRollups(Dialect dialect) {
  const bool sqlite = dialect == Dialect::kSqlite;
  // "counted = 1" as the partial index states it, so that both planners
  // take that index.
  // Each row's standing is looked up by its key, one row at a time, so that
  // the standings of ids that never counted are never read. A standing
  // outlives the machine's newest rows; one missing midway through a
  // retention pass that deletes both reads as standing since long ago.
  return "SELECT machine_hash, bucket_key, ts_hour_ms, state" + Columns(kRollupMetrics) +
         ", sample_count, received_ms, network, COALESCE((SELECT st.first_hour FROM standing st WHERE "
         "st.machine_hash = latest_rollups.machine_hash AND st.bucket_key = latest_rollups.bucket_key), 0) * "
         "3600000 FROM latest_rollups WHERE bucket_key = " + (sqlite ? "?" : "$1") +
         " AND counted = 1 AND received_ms >= " + (sqlite ? "?" : "$2") +
         " ORDER BY received_ms DESC, machine_hash, state LIMIT " + (sqlite ? "?" : "$3");
}

// A placeholder cannot stand for a table name, so the name is joined into the text. Names other
// than "machines" and "standing" are aged by received_ms.
std::string DeleteOldRows(Dialect dialect, const char* table) {
  const std::string name = table;
  // A machine's standing in a bucket is aged by its latest hour there, not
  // by a time in milliseconds.
  const std::string age = name == "machines" ? "last_seen_ms" : name == "standing" ? "last_hour" : "received_ms";
  // The cutoff is rounded down to its hour: 7300000 becomes hour 2, so standings last seen in
  // hours 0 and 1 go and hour 2 stays whole. The cast is needed because PostgreSQL would otherwise
  // take the parameter for a 32-bit integer like the divisor, too small for a time in
  // milliseconds.
  const std::string cutoff = name == "standing" ? (dialect == Dialect::kSqlite ? "? / 3600000" : "$1::BIGINT / 3600000")
                                                : (dialect == Dialect::kSqlite ? "?" : "$1");
  // rowid and ctid exist on all five tables, whereas only rollups and signatures have an id
  // column.
  const std::string batch = "SELECT " + std::string(dialect == Dialect::kSqlite ? "rowid" : "ctid") + " FROM " +
                            name + " WHERE " + age + " < " + cutoff + " ORDER BY " + age +
                            (dialect == Dialect::kSqlite ? " LIMIT ?" : " LIMIT $2");
  // The batch is read from the index on age, oldest first, which ends at the
  // cutoff: with statistics taken before a large deletion, a planner free to
  // choose would scan the whole table for the last few rows. The rows are
  // then named by where they lie, a lookup each.
  if (dialect == Dialect::kSqlite) return "DELETE FROM " + name + " WHERE rowid IN (" + batch + ")";
  return "DELETE FROM " + name + " WHERE ctid = ANY(ARRAY(" + batch + "))";
}

// Must run after Migration, since latest_rollups and standing do not exist before versions 2 and
// 4. Where a migration already made an index of the same name, IF NOT EXISTS passes over it.
std::string RetentionIndexes() {
  return "CREATE INDEX IF NOT EXISTS rollups_by_age ON rollups (received_ms);\n"
         "CREATE INDEX IF NOT EXISTS signatures_by_age ON signatures (received_ms);\n"
         "CREATE INDEX IF NOT EXISTS latest_rollups_by_age ON latest_rollups (received_ms);\n"
         "CREATE INDEX IF NOT EXISTS machines_by_age ON machines (last_seen_ms);\n"
         "CREATE INDEX IF NOT EXISTS standing_by_age ON standing (last_hour);\n";
}

// Both joins match on the full primary key of the joined table, so a signature row is never
// multiplied and its support is summed once. The left join keeps signatures whose machine has no
// newest rollup in that state. With machines A and B on one network and C on an unknown one,
// reports is 2. The "machine " prefix keeps a machine hash from being taken for a network of the
// same text.
std::string SelectKnownProcesses(Dialect dialect) {
  const bool sqlite = dialect == Dialect::kSqlite;
  // A network counts once however many of its machines name a program; a
  // machine whose network is not known counts as one of its own.
  return std::string("SELECT s.state, s.executable, COUNT(DISTINCT CASE WHEN l.network IS NULL OR l.network = '' "
                     "THEN 'machine ' || s.machine_hash ELSE l.network END) AS reports, ") +
         (sqlite ? "TOTAL(s.support_count)" : "SUM(s.support_count::DOUBLE PRECISION)") +
         " AS support FROM signatures s JOIN standing st ON st.machine_hash = s.machine_hash AND st.bucket_key = "
         "s.bucket_key LEFT JOIN latest_rollups l ON l.machine_hash = s.machine_hash AND l.bucket_key = s.bucket_key "
         "AND l.state = s.state WHERE s.bucket_key = " +
         (sqlite ? "?" : "$1") + " AND s.received_ms >= " + (sqlite ? "?" : "$2") + Established() +
         " GROUP BY s.state, s.executable ORDER BY s.state, reports DESC, support DESC, s.executable";
}

// A machine stored without a summary reads as empty text, so the caller never receives a null
// there.
std::string SelectMachine(Dialect dialect) {
  return std::string("SELECT machine_hash, bucket_key, COALESCE(summary_json, ''), last_seen_ms "
                     "FROM machines WHERE machine_hash = ") +
         (dialect == Dialect::kSqlite ? "?" : "$1");
}

// Only StoreError leads to a retry; any other exception ends the pass at once. The total is
// returned when the rows run out or keep_going says no, and is lost if an exception leaves.
std::int64_t DeleteInTurns(const std::function<std::int64_t(std::int64_t)>& delete_batch,
                           const std::function<bool()>& keep_going, std::chrono::milliseconds timeout,
                           platform::Runtime& runtime) {
  constexpr int kFailuresOfOneRow = 3;
  // The ceiling for growth. Failures lower it for the rest of the pass, while a merely slow turn
  // lowers only the batch, which may grow back.
  std::int64_t largest = kDeleteBatch;
  std::int64_t batch = kFirstDeleteBatch;
  std::int64_t total = 0;
  int failures = 0;
  // Asked before retries as well, so a failing pass can also be stopped; a first answer of no
  // returns 0.
  while (keep_going()) {
    const platform::SteadyTime start = runtime.SteadyNow();
    std::int64_t deleted = 0;
    try {
      deleted = delete_batch(batch);
    } catch (const StoreError&) {
      // A failure at 500 sets both values to 250, then 125, 62, 31, 15, 7, 3 and 1 if failures go
      // on.
      if (batch > 1) {
        largest = batch / 2;
        batch = largest;
        continue;
      }
      // Counts only failures at one row, and any successful turn resets it. The bare throw passes
      // on the store's own error.
      if (++failures >= kFailuresOfOneRow) throw;
      continue;
    }
    failures = 0;
    total += deleted;
    // Has to be tested before the batch is resized below, as it compares with the size this turn
    // was given. With exactly 500 old rows, the first turn deletes 500 and a second, deleting 0,
    // ends the pass.
    if (deleted < batch) return total;
    const auto took = runtime.SteadyNow() - start;
    // With a time-out of 8000 ms, a turn over 2000 ms halves the batch, one under 500 ms doubles
    // it, and anything between leaves it alone. The floor of 1 matters because a batch of 0 would
    // delete nothing and never count as short.
    if (took > timeout / 4) {
      batch = std::max<std::int64_t>(1, batch / 2);
    } else if (took < timeout / 16) {
      batch = std::min(largest, batch * 2);
    }
  }
  return total;
}

// Fractions are dropped, so 2.9 becomes 2.
std::int64_t SupportFromSum(double sum) {
  // 2^63 is the first double past the largest count.
  constexpr double kBeyond = 9223372036854775808.0;
  // Written as a negation so that NaN, which fails every comparison, gives 0 along with zero and
  // negative sums.
  if (!(sum > 0)) return 0;
  // Converting a double outside the integer's range is undefined in C++, so this test must come
  // before the cast. The largest count, 2^63 - 1, has no exact double, hence the comparison with
  // 2^63 itself.
  if (sum >= kBeyond) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(sum);
}

}  // namespace brenmoor::cloud::sql
