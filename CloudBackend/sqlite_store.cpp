/*
 * Keeps rollups, signatures and machines in one SQLite file, reached through a single connection.
 * An operation first takes a Hold, which queues it for the connection and sets its deadline;
 * writes then open a Transaction, and SQL runs through a Statement borrowed from the cache that
 * Prepare fills. Locals are destroyed in reverse order, so statements are reset and an unfinished
 * transaction is rolled back before the connection passes to the next waiter. SQLite failures and
 * time-outs surface as StoreError. Opening the store creates or migrates the tables before anyone
 * can use it.
 */
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "CloudBackend/cloud_store.h"
#include "CloudBackend/store_sql.h"

namespace brenmoor::cloud {
namespace {

using sql::Dialect;

// The texts are built once and double as the keys of the statement cache in Prepare, so equal text
// means the same prepared statement.
const std::string kUpsertRollup = sql::UpsertRollup(Dialect::kSqlite);
const std::string kUpsertLatestRollup = sql::UpsertLatestRollup(Dialect::kSqlite);
const std::string kSelectLatestRollups = sql::SelectLatestRollups(Dialect::kSqlite);
const std::string kSelectCountedRollups = sql::SelectCountedRollups(Dialect::kSqlite);
const std::string kUpsertStanding = sql::UpsertStanding(Dialect::kSqlite);
const std::string kMarkCounted = sql::MarkCounted(Dialect::kSqlite);
const std::string kUpsertMachine = sql::UpsertMachine(Dialect::kSqlite);
const std::string kInsertSignature = sql::InsertSignature(Dialect::kSqlite);
const std::string kSelectRollups = sql::SelectRollups(Dialect::kSqlite);
const std::string kSelectKnownProcesses = sql::SelectKnownProcesses(Dialect::kSqlite);
const std::string kSelectMachine = sql::SelectMachine(Dialect::kSqlite);

// One statement, reset and unbound when the scope ends so that a failure
// half-way through binding never leaves it holding old values.
class Statement {
 public:
  // Borrows the handle: the store's cache owns and finalizes it. Two live Statements for the same
  // text would share bindings and cursor, so each must end before the next is prepared, as happens
  // on every pass of the loops below.
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the call. The
  // length is passed in bytes, and an empty string is bound as empty text, not as NULL.
  void Bind(int index, const std::string& text) {
    Check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  void Bind(int index, std::int64_t value) { Check(sqlite3_bind_int64(statement_, index, value)); }
  void Bind(int index, double value) { Check(sqlite3_bind_double(statement_, index, value)); }
  void BindNull(int index) { Check(sqlite3_bind_null(statement_, index)); }
  // True while there is a row to read.
  bool Step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // A statement stopped by PastDeadline ends here too, as does one that found the file locked
    // for longer than the busy time-out.
    throw StoreError(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  // A NULL column becomes an empty string. The text is fetched before its byte count, the order
  // SQLite asks for, and copied because the pointer dies with the next step or reset.
  std::string Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                : std::string();
  }
  // NULL reads as 0 here and as 0.0 in Real, so a caller cannot tell it from a stored zero.
  std::int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) throw StoreError(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* statement_;
};

// One connection behind one mutex: SQLite lets only one writer in at a time
// anyway, and WAL keeps each commit to one append. The mutex is waited for
// no longer than the store's time-out, another process's lock on the file
// as long (the busy time-out), and a statement that runs past the deadline
// is interrupted: a stuck file makes requests fail, never wait.
class SqliteStore final : public CloudStore {
 public:
  SqliteStore(const std::string& path, const StoreSettings& settings)
      : timeout_(settings.timeout), runtime_(settings.runtime ? settings.runtime : platform::SystemRuntime()) {
    // NOMUTEX turns off SQLite's own locking of the connection, so no two threads may use it at
    // once; Hold is what ensures that.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      // A failed open usually still yields a handle, which carries the message and has to be
      // closed; the message is copied first because closing frees it.
      const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw StoreError("cannot open SQLite store " + path + ": " + message);
    }
    try {
      sqlite3_busy_timeout(db_, static_cast<int>(timeout_.count()));
      // Asks PastDeadline about every 1000 virtual machine steps. No Hold is taken while opening,
      // so deadline_ is still at its maximum and a long migration is not interrupted.
      sqlite3_progress_handler(db_, 1000, &SqliteStore::PastDeadline, this);
      Execute("PRAGMA journal_mode=WAL");
      Execute("PRAGMA synchronous=NORMAL");
      // Takes the write lock before the version is read, so two processes opening the same file
      // cannot both see the old version and migrate it twice.
      Execute("BEGIN IMMEDIATE");
      Execute(sql::Schema(Dialect::kSqlite));
      const int version = StoredVersion();
      // Migration and new version number commit together, so a failure leaves the old tables with
      // the old number and the next open starts again from there.
      if (version < sql::kStoreVersion) {
        Execute(sql::Migration(Dialect::kSqlite, version));
        Execute("DELETE FROM store_version");
        Execute("INSERT INTO store_version (version) VALUES (" + std::to_string(sql::kStoreVersion) + ")");
      }
      Execute(sql::RetentionIndexes());
      Execute("COMMIT");
    } catch (...) {
      // The destructor does not run when a constructor throws, so the clean-up is repeated here.
      // If no transaction was open yet, ROLLBACK merely returns an error, which is ignored.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      for (auto& [text, statement] : statements_) sqlite3_finalize(statement);
      sqlite3_close(db_);
      throw;
    }
  }

  ~SqliteStore() override {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto& [text, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  // All the writes share one transaction, so a throw at any step undoes the earlier ones and the
  // tables never disagree about a rollup.
  void AddRollup(const Rollup& rollup, const std::optional<std::string>& summary_json) override {
    Hold hold(*this);
    Transaction transaction(*this);
    // Both statements take the same parameters in the same order. The index runs on past the
    // values: if there were three, they would take 5 to 7 and sample_count 8.
    for (const std::string* text : {&kUpsertRollup, &kUpsertLatestRollup}) {
      Statement insert = Prepare(*text);
      int i = 1;
      insert.Bind(i++, rollup.machine_hash);
      insert.Bind(i++, rollup.bucket_key);
      insert.Bind(i++, rollup.ts_hour_ms);
      insert.Bind(i++, rollup.state);
      for (double value : rollup.values) insert.Bind(i++, value);
      insert.Bind(i++, rollup.sample_count);
      insert.Bind(i++, rollup.received_ms);
      insert.Bind(i++, rollup.network);
      insert.Step();
    }
    {
      Statement standing = Prepare(kUpsertStanding);
      standing.Bind(1, rollup.machine_hash);
      standing.Bind(2, rollup.bucket_key);
      // Integer division gives whole hours, rounded down: 7,199,999 ms becomes 1 and 7,200,000 ms
      // becomes 2.
      standing.Bind(3, rollup.received_ms / 3600000);
      standing.Step();
    }
    {
      Statement mark = Prepare(kMarkCounted);
      mark.Bind(1, rollup.machine_hash);
      mark.Bind(2, rollup.bucket_key);
      mark.Step();
    }
    {
      Statement upsert = Prepare(kUpsertMachine);
      upsert.Bind(1, rollup.machine_hash);
      upsert.Bind(2, rollup.bucket_key);
      if (summary_json) {
        upsert.Bind(3, *summary_json);
      } else {
        // An absent summary goes in as NULL, which the statement can tell from a summary that is
        // empty text.
        upsert.BindNull(3);
      }
      upsert.Bind(4, rollup.received_ms);
      upsert.Bind(5, rollup.received_ms);
      upsert.Bind(6, rollup.received_ms / 3600000);
      upsert.Step();
    }
    transaction.Commit();
  }

  // The batch is stored whole or not at all, and the single Hold gives all its inserts one common
  // deadline. An empty batch still begins and commits a transaction.
  void AddSignatures(const std::vector<Signature>& signatures) override {
    Hold hold(*this);
    Transaction transaction(*this);
    for (const Signature& signature : signatures) {
      Statement insert = Prepare(kInsertSignature);
      int i = 1;
      insert.Bind(i++, signature.executable);
      insert.Bind(i++, signature.bucket_key);
      insert.Bind(i++, signature.state);
      for (double value : signature.values) insert.Bind(i++, value);
      insert.Bind(i++, signature.support_count);
      insert.Bind(i++, signature.received_ms);
      insert.Bind(i++, signature.machine_hash);
      insert.Step();
    }
    transaction.Commit();
  }

  std::vector<Rollup> LoadRollups(const std::string& bucket_key, std::int64_t since_ms,
                                  std::size_t limit) override {
    return Select(kSelectRollups, bucket_key, since_ms, limit);
  }

  std::vector<Rollup> LoadLatestRollups(const std::string& bucket_key, std::int64_t since_ms,
                                        std::size_t limit) override {
    return Select(kSelectLatestRollups, bucket_key, since_ms, limit);
  }

  std::vector<Rollup> LoadCountedRollups(const std::string& bucket_key, std::int64_t since_ms,
                                         std::size_t limit) override {
    return Select(kSelectCountedRollups, bucket_key, since_ms, limit, true);
  }

  // Takes no Hold itself, since each turn takes its own and would otherwise wait for this one
  // until it timed out. Turns already committed stay deleted if a later one fails. Rows removed
  // from latest_rollups and standing are not reported.
  DeletedRows DeleteOlderThan(std::int64_t cutoff_ms, const std::function<bool()>& keep_going) override {
    static const std::string kDeletes[] = {
        sql::DeleteOldRows(Dialect::kSqlite, "rollups"), sql::DeleteOldRows(Dialect::kSqlite, "signatures"),
        sql::DeleteOldRows(Dialect::kSqlite, "latest_rollups"), sql::DeleteOldRows(Dialect::kSqlite, "machines"),
        sql::DeleteOldRows(Dialect::kSqlite, "standing")};
    DeletedRows deleted;
    deleted.rollups = DeleteInTurns(kDeletes[0], cutoff_ms, keep_going);
    deleted.signatures = DeleteInTurns(kDeletes[1], cutoff_ms, keep_going);
    DeleteInTurns(kDeletes[2], cutoff_ms, keep_going);
    deleted.machines = DeleteInTurns(kDeletes[3], cutoff_ms, keep_going);
    DeleteInTurns(kDeletes[4], cutoff_ms, keep_going);
    return deleted;
  }

  std::vector<KnownProcess> LoadKnownProcesses(const std::string& bucket_key, std::int64_t since_ms,
                                               std::size_t top) override {
    Hold hold(*this);
    Statement select = Prepare(kSelectKnownProcesses);
    select.Bind(1, bucket_key);
    select.Bind(2, since_ms);
    std::vector<KnownProcess> processes;
    std::map<std::string, std::size_t> per_state;
    while (select.Step()) {
      KnownProcess process{select.Text(0), select.Text(1), select.Int(2), sql::SupportFromSum(select.Real(3))};
      // Keeps the first `top` rows of each state in the order the statement gives them. With top 2
      // and states a, a, a, b, the third a is dropped and b is still kept, so reading cannot stop
      // at the first full state.
      if (per_state[process.state]++ < top) processes.push_back(std::move(process));
    }
    return processes;
  }

  std::optional<MachineRecord> LoadMachine(const std::string& machine_hash) override {
    Hold hold(*this);
    Statement select = Prepare(kSelectMachine);
    select.Bind(1, machine_hash);
    // Only the first row is read. Leaving the scope resets the statement, which ends the read;
    // left open, it would hold on to an old snapshot of the file.
    if (!select.Step()) return std::nullopt;
    return MachineRecord{select.Text(0), select.Text(1), select.Text(2), select.Int(3)};
  }

  std::string Kind() const override { return "sqlite"; }

 private:
  // `with_standing`: the statement gives each row's standing_since_ms last.
  std::vector<Rollup> Select(const std::string& text, const std::string& bucket_key, std::int64_t since_ms,
                             std::size_t limit, bool with_standing = false) {
    // Kept until every row is copied out, so the returned vector no longer depends on the
    // connection.
    Hold hold(*this);
    Statement select = Prepare(text);
    select.Bind(1, bucket_key);
    select.Bind(2, since_ms);
    select.Bind(3, static_cast<std::int64_t>(limit));
    std::vector<Rollup> rollups;
    while (select.Step()) {
      Rollup rollup;
      // Columns count from 0, whereas placeholders count from 1. The reads must follow the column
      // order of the SELECT, with the values taking as many columns as the array has elements.
      int c = 0;
      rollup.machine_hash = select.Text(c++);
      rollup.bucket_key = select.Text(c++);
      rollup.ts_hour_ms = select.Int(c++);
      rollup.state = select.Text(c++);
      for (double& value : rollup.values) value = select.Real(c++);
      rollup.sample_count = select.Int(c++);
      rollup.received_ms = select.Int(c++);
      rollup.network = select.Text(c++);
      if (with_standing) rollup.standing_since_ms = select.Int(c++);
      rollups.push_back(std::move(rollup));
    }
    return rollups;
  }

  // Rolls back unless committed, so a failed insert leaves nothing behind.
  class Transaction {
   public:
    // IMMEDIATE asks for the write lock now, so a lock held by another process is met before any
    // work is done. If it fails, the constructor throws and no rollback is attempted. The caller
    // must already have a Hold.
    explicit Transaction(SqliteStore& store) : store_(store) { store_.Execute("BEGIN IMMEDIATE"); }
    ~Transaction() {
      // Calls sqlite3_exec directly because Execute can throw, which a destructor must not do.
      if (!committed_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void Commit() {
      store_.Execute("COMMIT");
      // Set only after COMMIT succeeded, so a commit that fails is still rolled back by the
      // destructor.
      committed_ = true;
    }

   private:
    SqliteStore& store_;
    bool committed_ = false;
  };

  // Each turn a transaction of its own, so that requests wait for a turn
  // at most, never the whole pass; the store's lock serves them in the
  // order they came, so that a turn that ends does not take the store back
  // before a rollup that has waited for it.
  std::int64_t DeleteInTurns(const std::string& text, std::int64_t cutoff_ms, const std::function<bool()>& keep_going) {
    return sql::DeleteInTurns(
        [&](std::int64_t batch) {
          // Lives inside the callback so that the connection is given up between turns, and each
          // turn gets a fresh deadline.
          Hold hold(*this);
          Transaction transaction(*this);
          {
            Statement erase = Prepare(text);
            erase.Bind(1, cutoff_ms);
            erase.Bind(2, batch);
            erase.Step();
          }
          // The count belongs to the connection, not to the statement, so it is read before the
          // Hold ends and another operation can change it.
          const std::int64_t turn = sqlite3_changes(db_);
          transaction.Commit();
          return turn;
        },
        keep_going, timeout_, *runtime_);
  }

  // An empty table gives version 0. The aggregate yields exactly one row, so any other result is
  // an error, and the statement is finalized before the throw so that it does not block closing.
  int StoredVersion() {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT COALESCE(MAX(version), 0) FROM store_version", -1, &statement, nullptr) !=
        SQLITE_OK) {
      throw StoreError(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }
    const int rc = sqlite3_step(statement);
    const int version = rc == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 0;
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW) throw StoreError(std::string("sqlite: ") + sqlite3_errmsg(db_));
    return version;
  }

  // Runs every statement in the text, stopping at the first that fails; those before it stay in
  // effect unless a surrounding transaction is rolled back.
  void Execute(const std::string& text) {
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : sqlite3_errmsg(db_);
      sqlite3_free(error);
      throw StoreError("sqlite: " + message);
    }
  }

  // Statements are prepared once and kept for the life of the store.
  Statement Prepare(const std::string& text) {
    // The map has no lock of its own, so the caller needs a Hold. A text that fails to prepare is
    // not stored and is tried afresh next time.
    auto found = statements_.find(text);
    if (found == statements_.end()) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &statement, nullptr) !=
          SQLITE_OK) {
        throw StoreError(std::string("sqlite: ") + sqlite3_errmsg(db_));
      }
      found = statements_.emplace(text, statement).first;
    }
    return Statement(db_, found->second);
  }

  // The store for one operation: its turn on the connection, and the
  // deadline its statements are interrupted at. Turns are given in the
  // order they were asked for, each waited for no longer than the time-out.
  class Hold {
   public:
    // Not re-entrant: a thread that takes a second Hold while it has one waits for itself until
    // the time-out.
    explicit Hold(SqliteStore& store) : store_(store) {
      std::unique_lock lock(store_.mutex_);
      if (store_.busy_ || !store_.waiting_.empty()) {
        bool granted = false;
        store_.waiting_.push_back(&granted);
        // The flag is checked once more when time runs out, so a turn granted at the last moment
        // is kept. Otherwise the flag is still queued and must be removed, because it is a local
        // that dies with this constructor.
        if (!store_.free_.wait_for(lock, store_.timeout_, [&] { return granted; })) {
          std::erase(store_.waiting_, &granted);
          throw StoreError("sqlite: the store has been busy for " + std::to_string(store_.timeout_.count()) + " ms");
        }
      }
      store_.busy_ = true;
      // Counted from the grant, not from the request: with a time-out of 2,000 ms, an operation
      // may queue for nearly 2,000 ms and still have 2,000 ms for its statements.
      store_.deadline_ = std::chrono::steady_clock::now() + store_.timeout_;
    }
    ~Hold() {
      {
        std::lock_guard lock(store_.mutex_);
        // Cleared before the hand-over and under the mutex; done later, it could wipe out the
        // deadline of the next holder.
        store_.deadline_ = std::chrono::steady_clock::time_point::max();
        if (store_.waiting_.empty()) {
          store_.busy_ = false;
        } else {
          // Handed straight to the longest waiting, so that nobody who
          // comes later, this holder included, takes it first.
          *store_.waiting_.front() = true;
          store_.waiting_.pop_front();
        }
      }
      // Wakes all waiters because they share one condition variable; a single wake-up could reach
      // one whose flag is not set, and the one whose turn it is would sleep on.
      store_.free_.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    SqliteStore& store_;
  };

  // A non-zero result makes SQLite abandon the running statement, which then fails in Step or
  // Execute. The check happens between steps, so a statement can overrun the deadline a little.
  static int PastDeadline(void* self) {
    return std::chrono::steady_clock::now() > static_cast<SqliteStore*>(self)->deadline_.load() ? 1 : 0;
  }

  const std::chrono::milliseconds timeout_;
  // Used only to pace the deletes; deadlines and waiting go by the steady clock.
  const std::shared_ptr<platform::Runtime> runtime_;
  sqlite3* db_ = nullptr;
  // Owns the prepared statements, keyed by their SQL text, until the store is destroyed.
  std::map<std::string, sqlite3_stmt*> statements_;
  // The connection is the holder's while busy_ is set; waited for with a
  // time-out through free_, in the order of waiting_ (each waiter's flag,
  // set when the connection is handed to it).
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;                 // under mutex_
  std::deque<bool*> waiting_;         // under mutex_
  // Set while held; read by the progress handler on the holder's thread.
  std::atomic<std::chrono::steady_clock::time_point> deadline_{std::chrono::steady_clock::time_point::max()};
};

}  // namespace

// Returns a store that is open and migrated, or throws StoreError; it does not return null.
std::unique_ptr<CloudStore> OpenSqliteStore(const std::string& path, const StoreSettings& settings) {
  return std::make_unique<SqliteStore>(path, settings);
}

}  // namespace brenmoor::cloud
