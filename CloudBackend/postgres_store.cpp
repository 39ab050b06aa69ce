#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "CloudBackend/cloud_store.h"
#include "CloudBackend/store_sql.h"

namespace brenmoor::cloud {
namespace {

using sql::Dialect;

struct PreparedText {
  const char* name;
  std::string text;
};

const std::vector<PreparedText>& PreparedStatements() {
  static const std::vector<PreparedText> statements = {
      {"upsert_rollup", sql::UpsertRollup(Dialect::kPostgres)},
      {"upsert_latest_rollup", sql::UpsertLatestRollup(Dialect::kPostgres)},
      {"select_latest_rollups", sql::SelectLatestRollups(Dialect::kPostgres)},
      {"select_counted_rollups", sql::SelectCountedRollups(Dialect::kPostgres)},
      {"upsert_standing", sql::UpsertStanding(Dialect::kPostgres)},
      {"mark_counted", sql::MarkCounted(Dialect::kPostgres)},
      {"upsert_machine", sql::UpsertMachine(Dialect::kPostgres)},
      {"insert_signature", sql::InsertSignature(Dialect::kPostgres)},
      {"select_rollups", sql::SelectRollups(Dialect::kPostgres)},
      {"select_known_processes", sql::SelectKnownProcesses(Dialect::kPostgres)},
      {"select_machine", sql::SelectMachine(Dialect::kPostgres)},
  };
  return statements;
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Parameters and results travel in the server's binary form: a number
// arrives as the eight bytes it was sent as. Written as decimal text, a
// number the server prints shorter than it can be read back (a subnormal
// such as 1e-320) would make every later read of its row throw.
class Parameters {
 public:
  void Add(const std::string& text) {
    values_.push_back(text);
    nulls_.push_back(false);
  }
  void Add(std::int64_t value) { Add(BigEndian(static_cast<std::uint64_t>(value))); }
  void Add(double value) { Add(BigEndian(std::bit_cast<std::uint64_t>(value))); }
  void AddNull() {
    values_.emplace_back();
    nulls_.push_back(true);
  }

  std::vector<const char*> Pointers() const {
    std::vector<const char*> pointers;
    for (std::size_t i = 0; i < values_.size(); ++i) pointers.push_back(nulls_[i] ? nullptr : values_[i].data());
    return pointers;
  }
  std::vector<int> Lengths() const {
    std::vector<int> lengths;
    for (const std::string& value : values_) lengths.push_back(static_cast<int>(value.size()));
    return lengths;
  }
  std::vector<int> Formats() const { return std::vector<int>(values_.size(), 1); }

 private:
  static std::string BigEndian(std::uint64_t bits) {
    std::string bytes(8, '\0');
    for (int i = 7; i >= 0; --i) {
      bytes[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xff);
      bits >>= 8;
    }
    return bytes;
  }

  std::vector<std::string> values_;
  std::vector<bool> nulls_;
};

// Readers of one column of a binary result row.
std::string TextAt(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
}

std::uint64_t EightBytesAt(const PGresult* result, int row, int column) {
  if (PQgetlength(result, row, column) != 8) {
    throw StoreError("postgresql: column " + std::to_string(column) + " is not an eight-byte number");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
  return bits;
}

std::int64_t IntegerAt(const PGresult* result, int row, int column) {
  return static_cast<std::int64_t>(EightBytesAt(result, row, column));
}

double RealAt(const PGresult* result, int row, int column) {
  return std::bit_cast<double>(EightBytesAt(result, row, column));
}

// One line for the log: libpq's messages span several.
std::string Flat(const std::string& text) {
  std::string message;
  for (const char c : text) {
    const bool blank = c == '\n' || c == '\t' || c == ' ';
    if (!blank) {
      message += c;
    } else if (!message.empty() && message.back() != ' ') {
      message += ' ';
    }
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return message;
}

std::string ErrorOf(PGconn* connection) { return "postgresql: " + Flat(PQerrorMessage(connection)); }

// Why a connect failed, on one line, and whether the server refused in a
// way that no wait mends: a wrong password or a role that does not exist
// (class 28, or no password given where one is asked) or no such database
// (3D000). A server that is down, starting,
// busy or hung fails otherwise. The code is read from the message, which
// the connection writes verbosely while it is made ("FATAL:  28P01: ...");
// libpq keeps no other record of a failed connect's SQLSTATE.
struct ConnectFailure {
  std::string message;
  bool refused = false;
};

ConnectFailure ConnectFailureOf(PGconn* connection) {
  ConnectFailure failure;
  std::string kept;
  const std::string text = PQerrorMessage(connection);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Where in the server's source the error arose says nothing to an operator.
    if (line.rfind("LOCATION:", 0) == 0) continue;
    for (std::size_t at = line.find(":  "); at != std::string::npos; at = line.find(":  ", at + 1)) {
      const std::string code = line.substr(at + 3, 6);
      const bool sqlstate = code.size() == 6 && code[5] == ':' &&
                            code.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") == 5;
      if (sqlstate && (code.rfind("28", 0) == 0 || code.rfind("3D000", 0) == 0)) failure.refused = true;
    }
    kept += line + '\n';
  }
  // The server asks for a password and none was given.
  if (PQconnectionNeedsPassword(connection)) failure.refused = true;
  failure.message = "postgresql: " + Flat(kept);
  return failure;
}

// As libpq reads a port: a decimal number, spaces around it allowed; none
// given means its default.
bool IsPortNumber(const char* port) {
  if (!port) return true;
  while (*port == ' ' || *port == '\t') ++port;
  if (*port == '\0') return true;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(port, &end, 10);
  if (end == port || errno != 0 || value < INT_MIN || value > INT_MAX) return false;
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\0';
}

// The server's notices (a shutdown warning, for one) would otherwise go to
// standard error unasked; what matters reaches the caller as an error.
void IgnoreNotice(void*, const char*) {}


using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A statement that did not finish by its deadline: the connection is in an
// unknown state and is dropped.
class Overdue : public StoreError {
 public:
  using StoreError::StoreError;
};

// A few connections handed to one request at a time: libpq connections are
// not shared between threads, and a fixed number bounds the server's load.
// Every statement is sent without blocking and waited for with poll() until
// the operation's deadline: a server that stops answering (stopped, its host
// gone) costs a request the time-out, and its connection is dropped and made
// again by a later request. The server also ends a statement that runs
// longer (statement_timeout), which frees its locks.
//
// Connections are made again one at a time, and after a connect fails the
// next waits a while, doubling up to kMaxBackOff: a database that hung, or
// went away, is not met on its return by a pile of connects that every
// request started meanwhile and then abandoned (each of which it would
// still have to work through before answering anyone).
class PostgresStore final : public CloudStore {
 public:
  static constexpr std::chrono::milliseconds kFirstBackOff{200};
  static constexpr std::chrono::milliseconds kMaxBackOff{2000};
  static constexpr int kMaxConnecting = 1;

  PostgresStore(const std::string& conninfo, const StoreSettings& settings)
      : conninfo_(conninfo),
        timeout_(settings.timeout),
        runtime_(settings.runtime ? settings.runtime : platform::SystemRuntime()) {
    // A connection string that does not parse is not mended by waiting.
    char* parse_error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo_.c_str(), &parse_error);
    if (!parsed) {
      const std::string message = parse_error ? parse_error : "out of memory";
      PQfreemem(parse_error);
      throw StoreRefused("postgresql: the connection string does not parse: " + Flat(message));
    }
    PQconninfoFree(parsed);
    const int connections = std::max(settings.connections, 1);
    // The store opens with the connection that sets up the schema. The
    // other places start without one and are connected as a running store
    // connects a place whose connection was dropped: when a request finds
    // none idle, one at a time, with a back-off after a failure. A busy
    // database then costs a request a retry, not the whole opening, and a
    // pool larger than the database's free slots still opens.
    for (int i = 1; i < connections; ++i) idle_.push_back(nullptr);
    Deadline deadline = Clock::now() + timeout_;
    PGconn* connection = Connect(deadline);
    try {
      // Several stores may start at once against one database; the
      // advisory lock keeps their CREATE TABLE IF NOT EXISTS apart. A
      // migration of a large store may take long: it has a minute. The lock
      // is not waited for here: a store that finds it held fails the try
      // with that reason, and an opening that waits says so and tries again.
      const Deadline setup = Clock::now() + std::max<std::chrono::milliseconds>(timeout_, std::chrono::minutes(1));
      Execute(connection, "SET statement_timeout = 0", setup);
      Result locked = Execute(connection, "SELECT pg_try_advisory_lock(727274)", setup);
      if (PQntuples(locked.get()) != 1 || std::string(PQgetvalue(locked.get(), 0, 0)) != "t") {
        throw StoreError(
            "postgresql: another session holds the lock that sets up the store's tables (a backend creating or "
            "updating them, or one stuck at it)");
      }
      Execute(connection, "SET client_min_messages = warning", setup);
      Execute(connection, "BEGIN", setup);
      try {
        Execute(connection, sql::Schema(Dialect::kPostgres), setup);
        Result version = Execute(connection, "SELECT COALESCE(MAX(version), 0)::BIGINT FROM store_version", setup);
        if (PQntuples(version.get()) != 1) throw StoreError(ErrorOf(connection));
        const int stored = std::atoi(PQgetvalue(version.get(), 0, 0));
        if (stored < sql::kStoreVersion) {
          Execute(connection, sql::Migration(Dialect::kPostgres, stored), setup);
          Execute(connection, "DELETE FROM store_version", setup);
          Execute(connection,
                  "INSERT INTO store_version (version) VALUES (" + std::to_string(sql::kStoreVersion) + ")", setup);
        }
        Execute(connection, sql::RetentionIndexes(), setup);
        Execute(connection, "COMMIT", setup);
      } catch (...) {
        Rollback(connection);
        throw;
      }
      Execute(connection, "SELECT pg_advisory_unlock(727274)", setup);
      // The set-up had its own minute; the rest of this connection's
      // making has the usual time from here.
      deadline = Clock::now() + timeout_;
      Execute(connection, StatementTimeout(), deadline);
      Prepare(connection, deadline);
    } catch (...) {
      PQfinish(connection);
      throw;
    }
    idle_.push_back(connection);
    ++live_;
  }

  ~PostgresStore() override {
    for (PGconn* connection : idle_) {
      if (connection) PQfinish(connection);
    }
  }

  void AddRollup(const Rollup& rollup, const std::optional<std::string>& summary_json) override {
    Lease lease(*this);
    Transaction transaction(lease);
    Parameters insert;
    insert.Add(rollup.machine_hash);
    insert.Add(rollup.bucket_key);
    insert.Add(rollup.ts_hour_ms);
    insert.Add(rollup.state);
    for (double value : rollup.values) insert.Add(value);
    insert.Add(rollup.sample_count);
    insert.Add(rollup.received_ms);
    insert.Add(rollup.network);
    // The machine's standing in the bucket first: marking its newest rows
    // takes those of its other states too, and two rollups of one machine
    // in two states, each holding its own row while waiting for the
    // other's, would end one of them as a deadlock.
    Parameters standing;
    standing.Add(rollup.machine_hash);
    standing.Add(rollup.bucket_key);
    standing.Add(rollup.received_ms / 3600000);
    lease.Run("upsert_standing", standing);
    lease.Run("upsert_rollup", insert);
    lease.Run("upsert_latest_rollup", insert);
    Parameters machine;
    machine.Add(rollup.machine_hash);
    machine.Add(rollup.bucket_key);
    lease.Run("mark_counted", machine);
    Parameters upsert;
    upsert.Add(rollup.machine_hash);
    upsert.Add(rollup.bucket_key);
    if (summary_json) {
      upsert.Add(*summary_json);
    } else {
      upsert.AddNull();
    }
    upsert.Add(rollup.received_ms);
    upsert.Add(rollup.received_ms);
    upsert.Add(rollup.received_ms / 3600000);
    lease.Run("upsert_machine", upsert);
    transaction.Commit();
  }

  void AddSignatures(const std::vector<Signature>& signatures) override {
    Lease lease(*this);
    Transaction transaction(lease);
    for (const Signature& signature : signatures) {
      Parameters insert;
      insert.Add(signature.executable);
      insert.Add(signature.bucket_key);
      insert.Add(signature.state);
      for (double value : signature.values) insert.Add(value);
      insert.Add(signature.support_count);
      insert.Add(signature.received_ms);
      insert.Add(signature.machine_hash);
      lease.Run("insert_signature", insert);
    }
    transaction.Commit();
  }

  std::vector<Rollup> LoadRollups(const std::string& bucket_key, std::int64_t since_ms,
                                  std::size_t limit) override {
    return Select("select_rollups", bucket_key, since_ms, limit);
  }

  std::vector<Rollup> LoadLatestRollups(const std::string& bucket_key, std::int64_t since_ms,
                                        std::size_t limit) override {
    return Select("select_latest_rollups", bucket_key, since_ms, limit);
  }

  std::vector<Rollup> LoadCountedRollups(const std::string& bucket_key, std::int64_t since_ms,
                                         std::size_t limit) override {
    return Select("select_counted_rollups", bucket_key, since_ms, limit, true);
  }

  DeletedRows DeleteOlderThan(std::int64_t cutoff_ms, const std::function<bool()>& keep_going) override {
    DeletedRows deleted;
    static const std::string kDeletes[] = {
        sql::DeleteOldRows(Dialect::kPostgres, "rollups"), sql::DeleteOldRows(Dialect::kPostgres, "signatures"),
        sql::DeleteOldRows(Dialect::kPostgres, "latest_rollups"), sql::DeleteOldRows(Dialect::kPostgres, "machines"),
        sql::DeleteOldRows(Dialect::kPostgres, "standing")};
    deleted.rollups = DeleteInTurns(kDeletes[0], cutoff_ms, keep_going);
    deleted.signatures = DeleteInTurns(kDeletes[1], cutoff_ms, keep_going);
    DeleteInTurns(kDeletes[2], cutoff_ms, keep_going);
    deleted.machines = DeleteInTurns(kDeletes[3], cutoff_ms, keep_going);
    DeleteInTurns(kDeletes[4], cutoff_ms, keep_going);
    return deleted;
  }

  std::vector<KnownProcess> LoadKnownProcesses(const std::string& bucket_key, std::int64_t since_ms,
                                               std::size_t top) override {
    Lease lease(*this);
    Parameters select;
    select.Add(bucket_key);
    select.Add(since_ms);
    Result result = lease.Run("select_known_processes", select);
    std::vector<KnownProcess> processes;
    std::map<std::string, std::size_t> per_state;
    const int rows = PQntuples(result.get());
    for (int row = 0; row < rows; ++row) {
      KnownProcess process{TextAt(result.get(), row, 0), TextAt(result.get(), row, 1),
                           IntegerAt(result.get(), row, 2), sql::SupportFromSum(RealAt(result.get(), row, 3))};
      if (per_state[process.state]++ < top) processes.push_back(std::move(process));
    }
    return processes;
  }

  std::optional<MachineRecord> LoadMachine(const std::string& machine_hash) override {
    Lease lease(*this);
    Parameters select;
    select.Add(machine_hash);
    Result result = lease.Run("select_machine", select);
    if (PQntuples(result.get()) == 0) return std::nullopt;
    return MachineRecord{TextAt(result.get(), 0, 0), TextAt(result.get(), 0, 1), TextAt(result.get(), 0, 2),
                         IntegerAt(result.get(), 0, 3)};
  }

  std::string Kind() const override { return "postgresql"; }

 private:
  // `with_standing`: the statement gives each row's standing_since_ms last.
  std::vector<Rollup> Select(const char* statement, const std::string& bucket_key, std::int64_t since_ms,
                             std::size_t limit, bool with_standing = false) {
    Lease lease(*this);
    Parameters select;
    select.Add(bucket_key);
    select.Add(since_ms);
    select.Add(static_cast<std::int64_t>(limit));
    Result result = lease.Run(statement, select);
    std::vector<Rollup> rollups;
    const int rows = PQntuples(result.get());
    for (int row = 0; row < rows; ++row) {
      Rollup rollup;
      int c = 0;
      rollup.machine_hash = TextAt(result.get(), row, c++);
      rollup.bucket_key = TextAt(result.get(), row, c++);
      rollup.ts_hour_ms = IntegerAt(result.get(), row, c++);
      rollup.state = TextAt(result.get(), row, c++);
      for (double& value : rollup.values) value = RealAt(result.get(), row, c++);
      rollup.sample_count = IntegerAt(result.get(), row, c++);
      rollup.received_ms = IntegerAt(result.get(), row, c++);
      rollup.network = TextAt(result.get(), row, c++);
      if (with_standing) rollup.standing_since_ms = IntegerAt(result.get(), row, c++);
      rollups.push_back(std::move(rollup));
    }
    return rollups;
  }

  // One connection for the length of one operation, which must end by the
  // lease's deadline. A connection that the server dropped, or that was
  // given up on, is made again on the way in, so one restart of the server
  // costs the requests in flight and no more.
  struct Lease {
    explicit Lease(PostgresStore& store) : store(store), deadline(Clock::now() + store.timeout_) {
      bool must_connect = false;
      {
        std::unique_lock lock(store.mutex_);
        for (;;) {
          const auto live = std::find_if(store.idle_.begin(), store.idle_.end(), [](PGconn* c) { return c; });
          if (live != store.idle_.end()) {
            connection = *live;
            store.idle_.erase(live);
            if (PQstatus(connection) == CONNECTION_OK) break;
            PQfinish(connection);
            connection = nullptr;
            --store.live_;
            store.idle_.push_back(nullptr);
            continue;
          }
          if (!store.idle_.empty()) {
            const platform::SteadyTime now = store.runtime_->SteadyNow();
            if (store.connecting_ < kMaxConnecting && now >= store.next_connect_) {
              store.idle_.pop_back();
              ++store.connecting_;
              must_connect = true;
              break;
            }
            // Nothing can come free before the next connect is due: no
            // connection is in use, none is being made.
            if (store.live_ == 0 && store.connecting_ == 0) {
              const auto wait = std::chrono::ceil<std::chrono::milliseconds>(store.next_connect_ - now);
              throw StoreError("postgresql: the database could not be reached " + std::to_string(store.failures_) +
                               " times in a row; the next connect is in " + std::to_string(wait.count()) + " ms");
            }
          }
          if (store.available_.wait_until(lock, deadline) == std::cv_status::timeout) {
            throw StoreError("postgresql: no connection came free within " + std::to_string(store.timeout_.count()) +
                             " ms");
          }
        }
      }
      if (!must_connect) return;
      try {
        connection = store.Connect(deadline);
        PostgresStore::Execute(connection, store.StatementTimeout(), deadline);
        PostgresStore::Prepare(connection, deadline);
      } catch (...) {
        if (connection) PQfinish(connection);
        connection = nullptr;
        {
          std::lock_guard lock(store.mutex_);
          --store.connecting_;
          ++store.failures_;
          const int doublings = std::min(store.failures_ - 1, 4);
          store.next_connect_ = store.runtime_->SteadyNow() + std::min(kFirstBackOff * (1 << doublings), kMaxBackOff);
        }
        Return();
        throw;
      }
      {
        std::lock_guard lock(store.mutex_);
        --store.connecting_;
        store.failures_ = 0;
        ++store.live_;
      }
      // The next place without a connection may be connected now.
      store.available_.notify_all();
    }
    ~Lease() { Return(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Result Run(const char* name, const Parameters& parameters) {
      return Guard([&] { return PostgresStore::Run(connection, name, parameters, deadline); });
    }
    Result Execute(const std::string& text) {
      return Guard([&] { return PostgresStore::Execute(connection, text, deadline); });
    }
    Result RunText(const std::string& text, const Parameters& parameters) {
      return Guard([&] { return PostgresStore::RunText(connection, text, parameters, deadline); });
    }
    // A connection whose statement overran is in an unknown state: it is
    // closed, and the next lease of its place connects anew.
    template <typename Body>
    Result Guard(Body body) {
      if (!connection) throw StoreError("postgresql: the connection was given up");
      try {
        return body();
      } catch (const Overdue&) {
        Drop();
        throw;
      }
    }
    void Drop() {
      if (!connection) return;
      PQfinish(connection);
      connection = nullptr;
      std::lock_guard lock(store.mutex_);
      --store.live_;
    }
    // Gives the place back, with its connection or without; every waiter
    // looks again, since a place without one may now be due a connect.
    void Return() {
      {
        std::lock_guard lock(store.mutex_);
        store.idle_.push_back(connection);
      }
      store.available_.notify_all();
    }
    PostgresStore& store;
    const Deadline deadline;
    PGconn* connection = nullptr;
  };

  // Rolls back unless committed.
  class Transaction {
   public:
    explicit Transaction(Lease& lease) : lease_(lease) { lease_.Execute("BEGIN"); }
    ~Transaction() {
      if (committed_ || !lease_.connection) return;
      try {
        lease_.Execute("ROLLBACK");
      } catch (const StoreError&) {
        // Dropped already when it overran; otherwise the connection's next
        // user finds it in a failed transaction and reconnects.
        lease_.Drop();
      }
    }
    void Commit() {
      lease_.Execute("COMMIT");
      committed_ = true;
    }

   private:
    Lease& lease_;
    bool committed_ = false;
  };

  // Each turn its own statement, so that the connections the requests use
  // are never held up by one long deletion.
  // Each turn is planned for its own cutoff, not prepared once: a plan made
  // for any cutoff may scan the table where the cutoff's index finds the
  // few rows left, and the last turns of a large deletion would then run
  // past the time-out.
  std::int64_t DeleteInTurns(const std::string& statement, std::int64_t cutoff_ms,
                             const std::function<bool()>& keep_going) {
    return sql::DeleteInTurns(
        [&](std::int64_t batch) {
          Lease lease(*this);
          Parameters parameters;
          parameters.Add(cutoff_ms);
          parameters.Add(batch);
          Result result = lease.RunText(statement, parameters);
          return static_cast<std::int64_t>(std::atoll(PQcmdTuples(result.get())));
        },
        keep_going, timeout_, *runtime_);
  }

  std::string StatementTimeout() const {
    return "SET statement_timeout = " + std::to_string(std::max<long long>(timeout_.count(), 1));
  }

  // Made without blocking and waited for until the deadline, as every
  // statement is; libpq's own time-out stands behind it.
  PGconn* Connect(Deadline deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const std::string seconds = std::to_string(std::max<long long>(2, (left + 999) / 1000));
    const char* keywords[] = {"dbname", "connect_timeout", nullptr};
    const char* values[] = {conninfo_.c_str(), seconds.c_str(), nullptr};
    PGconn* connection = PQconnectStartParams(keywords, values, 1);
    if (!connection) throw StoreError("postgresql: out of memory");
    auto fail = [&](const ConnectFailure& failure) {
      PQfinish(connection);
      if (failure.refused) throw StoreRefused(failure.message);
      throw StoreError(failure.message);
    };
    // The server's SQLSTATE in the message tells a refusal from a wait.
    PQsetErrorVerbosity(connection, PQERRORS_VERBOSE);
    if (PQstatus(connection) == CONNECTION_BAD) {
      // A value libpq rejects (an unknown sslmode, more ports than hosts, a
      // port that is no number) parses, yet fails every connect before any
      // is tried; so does a host name that does not resolve, which may
      // resolve later. libpq checks most values before it starts, and a
      // ping with the same string then says so without contacting anyone;
      // the port of the host it stopped at it reads only when it gets there.
      ConnectFailure failure = ConnectFailureOf(connection);
      if (!IsPortNumber(PQport(connection)) || PQpingParams(keywords, values, 1) == PQPING_NO_ATTEMPT) {
        failure.refused = true;
      }
      fail(failure);
    }
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK) {
      if (polling == PGRES_POLLING_FAILED) fail(ConnectFailureOf(connection));
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (remaining <= 0) fail({"postgresql: the database did not take the connection within the time-out"});
      pollfd watch{PQsocket(connection), static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(remaining, 1000)));
      if (ready < 0 && errno != EINTR) fail({"postgresql: cannot wait for the database"});
      if (ready > 0) polling = PQconnectPoll(connection);
    }
    PQsetErrorVerbosity(connection, PQERRORS_DEFAULT);
    PQsetNoticeProcessor(connection, IgnoreNotice, nullptr);
    if (PQsetnonblocking(connection, 1) != 0) fail({ErrorOf(connection)});
    return connection;
  }

  static void Prepare(PGconn* connection, Deadline deadline) {
    for (const PreparedText& statement : PreparedStatements()) {
      if (!PQsendPrepare(connection, statement.name, statement.text.c_str(), 0, nullptr)) {
        throw StoreError(ErrorOf(connection));
      }
      Await(connection, deadline);
    }
  }

  static Result Execute(PGconn* connection, const std::string& text, Deadline deadline) {
    if (!PQsendQuery(connection, text.c_str())) throw StoreError(ErrorOf(connection));
    return Await(connection, deadline);
  }

  static void Rollback(PGconn* connection) {
    try {
      Execute(connection, "ROLLBACK", Clock::now() + std::chrono::seconds(2));
    } catch (const StoreError&) {
    }
  }

  static Result Run(PGconn* connection, const char* name, const Parameters& parameters, Deadline deadline) {
    const std::vector<const char*> values = parameters.Pointers();
    const std::vector<int> lengths = parameters.Lengths();
    const std::vector<int> formats = parameters.Formats();
    if (!PQsendQueryPrepared(connection, name, static_cast<int>(values.size()), values.data(), lengths.data(),
                             formats.data(), 1)) {
      throw StoreError(ErrorOf(connection));
    }
    return Await(connection, deadline);
  }

  static Result RunText(PGconn* connection, const std::string& text, const Parameters& parameters,
                        Deadline deadline) {
    const std::vector<const char*> values = parameters.Pointers();
    const std::vector<int> lengths = parameters.Lengths();
    const std::vector<int> formats = parameters.Formats();
    if (!PQsendQueryParams(connection, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                           lengths.data(), formats.data(), 1)) {
      throw StoreError(ErrorOf(connection));
    }
    return Await(connection, deadline);
  }

  // Waits for every result of the statement sent, until the deadline, and
  // gives the last; the first that failed throws.
  static Result Await(PGconn* connection, Deadline deadline) {
    const int socket = PQsocket(connection);
    for (;;) {
      const int flushed = PQflush(connection);
      if (flushed < 0) throw StoreError(ErrorOf(connection));
      if (flushed == 0 && !PQisBusy(connection)) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw Overdue("postgresql: the database did not answer within the time-out");
      pollfd watch{socket, static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno != EINTR) throw StoreError("postgresql: cannot wait for the database");
      if (ready > 0 && !PQconsumeInput(connection)) throw StoreError(ErrorOf(connection));
    }
    Result last(nullptr, &PQclear);
    std::string failure;
    while (PGresult* next = PQgetResult(connection)) {
      Result result(next, &PQclear);
      const ExecStatusType status = PQresultStatus(next);
      if (failure.empty() && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        failure = ErrorOf(connection);
      }
      last = std::move(result);
      // Results of a query string come one after another; each may need
      // more input.
      while (PQisBusy(connection)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw Overdue("postgresql: the database did not answer within the time-out");
        pollfd watch{socket, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) throw StoreError("postgresql: cannot wait for the database");
        if (ready > 0 && !PQconsumeInput(connection)) throw StoreError(ErrorOf(connection));
      }
    }
    if (!failure.empty()) throw StoreError(failure);
    if (!last) throw StoreError(ErrorOf(connection));
    return last;
  }

  const std::string conninfo_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<platform::Runtime> runtime_;
  std::vector<PGconn*> idle_;  // null: a place without a connection (not made yet, or dropped)
  std::mutex mutex_;
  std::condition_variable available_;
  // Under mutex_: connections open (idle or leased), connects under way,
  // connects failed in a row, and when the next may start.
  int live_ = 0;
  int connecting_ = 0;
  int failures_ = 0;
  platform::SteadyTime next_connect_{};
};

}  // namespace

std::unique_ptr<CloudStore> OpenPostgresStore(const std::string& conninfo, int connections) {
  StoreSettings settings;
  settings.connections = connections;
  return OpenPostgresStore(conninfo, settings);
}

std::unique_ptr<CloudStore> OpenPostgresStore(const std::string& conninfo, const StoreSettings& settings) {
  return std::make_unique<PostgresStore>(conninfo, settings);
}

bool IsPostgresConnectionString(const std::string& store) {
  if (store.rfind("postgresql://", 0) == 0 || store.rfind("postgres://", 0) == 0) return true;
  // "key=value" pairs start with a keyword such as host or dbname; a file
  // path with an "=" further on does not.
  const std::size_t equals = store.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  std::size_t start = store.find_first_not_of(' ');
  for (std::size_t i = start; i < equals; ++i) {
    const char c = store[i];
    if (!((c >= 'a' && c <= 'z') || c == '_' || c == ' ')) return false;
  }
  return true;
}

std::unique_ptr<CloudStore> OpenStore(const std::string& store, const StoreSettings& settings) {
  if (IsPostgresConnectionString(store)) return OpenPostgresStore(store, settings);
  return OpenSqliteStore(store, settings);
}

std::unique_ptr<CloudStore> OpenStoreWhenReachable(const std::string& store, const StoreSettings& settings,
                                                   const platform::StopSignal& stop, const StoreWaitReport& waiting) {
  if (!IsPostgresConnectionString(store)) return OpenSqliteStore(store, settings);
  const std::shared_ptr<platform::Runtime> runtime = settings.runtime ? settings.runtime : platform::SystemRuntime();
  // As a running store's reconnects: a database that is coming up is not
  // met by a connect every few milliseconds, nor left unasked for long.
  for (int failures = 0; !stop.Requested();) {
    try {
      return OpenPostgresStore(store, settings);
    } catch (const StoreRefused&) {
      throw;
    } catch (const StoreError& e) {
      ++failures;
      const std::chrono::milliseconds next =
          std::min(PostgresStore::kFirstBackOff * (1 << std::min(failures - 1, 4)), PostgresStore::kMaxBackOff);
      if (waiting) waiting(e.what(), next);
      if (!runtime->WaitFor(next, stop)) break;
    }
  }
  return nullptr;
}

}  // namespace brenmoor::cloud
