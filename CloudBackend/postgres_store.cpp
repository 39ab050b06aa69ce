#include <libpq-fe.h>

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
      {"delete_old_rollups", sql::DeleteOldRows(Dialect::kPostgres, "rollups")},
      {"delete_old_signatures", sql::DeleteOldRows(Dialect::kPostgres, "signatures")},
      {"delete_old_latest_rollups", sql::DeleteOldLatestRollups(Dialect::kPostgres)},
      {"delete_old_machines", sql::DeleteOldMachines(Dialect::kPostgres)},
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
std::string ErrorOf(PGconn* connection) {
  std::string message;
  for (const char* c = PQerrorMessage(connection); *c; ++c) {
    const bool blank = *c == '\n' || *c == '\t' || *c == ' ';
    if (!blank) {
      message += *c;
    } else if (!message.empty() && message.back() != ' ') {
      message += ' ';
    }
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return "postgresql: " + message;
}

// The server's notices (a shutdown warning, for one) would otherwise go to
// standard error unasked; what matters reaches the caller as an error.
void IgnoreNotice(void*, const char*) {}

// A few connections handed to one request at a time: libpq connections are
// not shared between threads, and a fixed number bounds the server's load.
class PostgresStore final : public CloudStore {
 public:
  PostgresStore(const std::string& conninfo, int connections) : conninfo_(conninfo) {
    if (connections < 1) connections = 1;
    try {
      for (int i = 0; i < connections; ++i) {
        PGconn* connection = Connect();
        if (i == 0) {
          // Several stores may start at once against one database; the
          // advisory lock keeps their CREATE TABLE IF NOT EXISTS apart.
          Execute(connection, "SELECT pg_advisory_lock(727274)");
          Execute(connection, "SET client_min_messages = warning");
          Execute(connection, "BEGIN");
          try {
            Execute(connection, sql::Schema(Dialect::kPostgres));
            Result version(PQexec(connection, "SELECT COALESCE(MAX(version), 0)::BIGINT FROM store_version"),
                           &PQclear);
            if (!version || PQresultStatus(version.get()) != PGRES_TUPLES_OK || PQntuples(version.get()) != 1) {
              throw StoreError(ErrorOf(connection));
            }
            if (std::atoll(PQgetvalue(version.get(), 0, 0)) < sql::kStoreVersion) {
              Execute(connection, sql::Migration(Dialect::kPostgres));
              Execute(connection, "DELETE FROM store_version");
              Execute(connection, "INSERT INTO store_version (version) VALUES (" +
                                      std::to_string(sql::kStoreVersion) + ")");
            }
            Execute(connection, "COMMIT");
          } catch (...) {
            Rollback(connection);
            PQfinish(connection);
            throw;
          }
          Execute(connection, "SELECT pg_advisory_unlock(727274)");
        }
        Prepare(connection);
        idle_.push_back(connection);
      }
    } catch (...) {
      for (PGconn* connection : idle_) PQfinish(connection);
      throw;
    }
    all_ = idle_;
  }

  ~PostgresStore() override {
    for (PGconn* connection : all_) PQfinish(connection);
  }

  void AddRollup(const Rollup& rollup, const std::optional<std::string>& summary_json) override {
    Lease lease(*this);
    Execute(lease.connection, "BEGIN");
    try {
      Parameters insert;
      insert.Add(rollup.machine_hash);
      insert.Add(rollup.bucket_key);
      insert.Add(rollup.ts_hour_ms);
      insert.Add(rollup.state);
      for (double value : rollup.values) insert.Add(value);
      insert.Add(rollup.sample_count);
      insert.Add(rollup.received_ms);
      Run(lease.connection, "upsert_rollup", insert);
      Run(lease.connection, "upsert_latest_rollup", insert);
      Parameters upsert;
      upsert.Add(rollup.machine_hash);
      upsert.Add(rollup.bucket_key);
      if (summary_json) {
        upsert.Add(*summary_json);
      } else {
        upsert.AddNull();
      }
      upsert.Add(rollup.received_ms);
      Run(lease.connection, "upsert_machine", upsert);
      Execute(lease.connection, "COMMIT");
    } catch (...) {
      Rollback(lease.connection);
      throw;
    }
  }

  void AddSignatures(const std::vector<Signature>& signatures) override {
    Lease lease(*this);
    Execute(lease.connection, "BEGIN");
    try {
      for (const Signature& signature : signatures) {
        Parameters insert;
        insert.Add(signature.executable);
        insert.Add(signature.bucket_key);
        insert.Add(signature.state);
        for (double value : signature.values) insert.Add(value);
        insert.Add(signature.support_count);
        insert.Add(signature.received_ms);
        Run(lease.connection, "insert_signature", insert);
      }
      Execute(lease.connection, "COMMIT");
    } catch (...) {
      Rollback(lease.connection);
      throw;
    }
  }

  std::vector<Rollup> LoadRollups(const std::string& bucket_key, std::int64_t since_ms,
                                  std::size_t limit) override {
    return Select("select_rollups", bucket_key, since_ms, limit);
  }

  std::vector<Rollup> LoadLatestRollups(const std::string& bucket_key, std::int64_t since_ms,
                                        std::size_t limit) override {
    return Select("select_latest_rollups", bucket_key, since_ms, limit);
  }

  DeletedRows DeleteOlderThan(std::int64_t cutoff_ms) override {
    DeletedRows deleted;
    deleted.rollups = DeleteInTurns("delete_old_rollups", cutoff_ms);
    deleted.signatures = DeleteInTurns("delete_old_signatures", cutoff_ms);
    Lease lease(*this);
    Parameters cutoff;
    cutoff.Add(cutoff_ms);
    Run(lease.connection, "delete_old_latest_rollups", cutoff);
    Result machines = Run(lease.connection, "delete_old_machines", cutoff);
    deleted.machines = std::atoll(PQcmdTuples(machines.get()));
    return deleted;
  }

  std::vector<KnownProcess> LoadKnownProcesses(const std::string& bucket_key, std::int64_t since_ms,
                                               std::size_t top) override {
    Lease lease(*this);
    Parameters select;
    select.Add(bucket_key);
    select.Add(since_ms);
    Result result = Run(lease.connection, "select_known_processes", select);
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
    Result result = Run(lease.connection, "select_machine", select);
    if (PQntuples(result.get()) == 0) return std::nullopt;
    return MachineRecord{TextAt(result.get(), 0, 0), TextAt(result.get(), 0, 1), TextAt(result.get(), 0, 2),
                         IntegerAt(result.get(), 0, 3)};
  }

  std::string Kind() const override { return "postgresql"; }

 private:
  std::vector<Rollup> Select(const char* statement, const std::string& bucket_key, std::int64_t since_ms,
                             std::size_t limit) {
    Lease lease(*this);
    Parameters select;
    select.Add(bucket_key);
    select.Add(since_ms);
    select.Add(static_cast<std::int64_t>(limit));
    Result result = Run(lease.connection, statement, select);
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
      rollups.push_back(std::move(rollup));
    }
    return rollups;
  }

  // One connection for the length of one operation. A connection that the
  // server dropped is reconnected on the way in, so one restart of the
  // server costs the requests in flight and no more.
  struct Lease {
    explicit Lease(PostgresStore& store) : store(store) {
      std::unique_lock lock(store.mutex_);
      store.available_.wait(lock, [&] { return !store.idle_.empty(); });
      connection = store.idle_.back();
      store.idle_.pop_back();
      lock.unlock();
      if (PQstatus(connection) != CONNECTION_OK) {
        PQreset(connection);
        if (PQstatus(connection) == CONNECTION_OK) {
          try {
            Prepare(connection);
          } catch (...) {
            Return();
            throw;
          }
        }
      }
      if (PQstatus(connection) != CONNECTION_OK) {
        const std::string message = ErrorOf(connection);
        Return();
        throw StoreError(message);
      }
    }
    ~Lease() {
      if (connection) Return();
    }
    void Return() {
      {
        std::lock_guard lock(store.mutex_);
        store.idle_.push_back(connection);
      }
      connection = nullptr;
      store.available_.notify_one();
    }
    PostgresStore& store;
    PGconn* connection = nullptr;
  };

  // Each turn its own statement, so that the connections the requests use
  // are never held up by one long deletion.
  std::int64_t DeleteInTurns(const char* statement, std::int64_t cutoff_ms) {
    constexpr std::int64_t kBatch = 2000;
    std::int64_t total = 0;
    for (;;) {
      Lease lease(*this);
      Parameters parameters;
      parameters.Add(cutoff_ms);
      parameters.Add(kBatch);
      Result result = Run(lease.connection, statement, parameters);
      const std::int64_t turn = std::atoll(PQcmdTuples(result.get()));
      total += turn;
      if (turn < kBatch) return total;
    }
  }

  PGconn* Connect() {
    PGconn* connection = PQconnectdb(conninfo_.c_str());
    if (!connection) throw StoreError("postgresql: out of memory");
    PQsetNoticeProcessor(connection, IgnoreNotice, nullptr);
    if (PQstatus(connection) != CONNECTION_OK) {
      const std::string message = ErrorOf(connection);
      PQfinish(connection);
      throw StoreError(message);
    }
    return connection;
  }

  static void Prepare(PGconn* connection) {
    for (const PreparedText& statement : PreparedStatements()) {
      Result result(PQprepare(connection, statement.name, statement.text.c_str(), 0, nullptr), &PQclear);
      if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) throw StoreError(ErrorOf(connection));
    }
  }

  static void Execute(PGconn* connection, const std::string& text) {
    Result result(PQexec(connection, text.c_str()), &PQclear);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw StoreError(ErrorOf(connection));
  }

  static void Rollback(PGconn* connection) {
    Result result(PQexec(connection, "ROLLBACK"), &PQclear);
  }

  static Result Run(PGconn* connection, const char* name, const Parameters& parameters) {
    const std::vector<const char*> values = parameters.Pointers();
    const std::vector<int> lengths = parameters.Lengths();
    const std::vector<int> formats = parameters.Formats();
    Result result(PQexecPrepared(connection, name, static_cast<int>(values.size()), values.data(), lengths.data(),
                                 formats.data(), 1),
                  &PQclear);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw StoreError(ErrorOf(connection));
    return result;
  }

  std::string conninfo_;
  std::vector<PGconn*> all_;
  std::vector<PGconn*> idle_;
  std::mutex mutex_;
  std::condition_variable available_;
};

}  // namespace

std::unique_ptr<CloudStore> OpenPostgresStore(const std::string& conninfo, int connections) {
  return std::make_unique<PostgresStore>(conninfo, connections);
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

std::unique_ptr<CloudStore> OpenStore(const std::string& store) {
  if (IsPostgresConnectionString(store)) return OpenPostgresStore(store);
  return OpenSqliteStore(store);
}

}  // namespace brenmoor::cloud
