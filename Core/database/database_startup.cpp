#include "Core/database/database_startup.h"

#include <exception>

#include "Core/database/active_time_event_manager.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/database/sqlite_manager.h"

namespace Brenmoor::Database {

using Logging::LogLevel;

DatabaseStartup::DatabaseStartup(DatabaseStartupOptions options) : options_(std::move(options)) {}

DatabaseStartup& DatabaseStartup::GetInstance() {
  // The facade and the sessions outlive it: it is made after them.
  DbOperationsHandler::GetInstance();
  ActiveTimeEventManager::GetInstance();
  static DatabaseStartup instance;
  return instance;
}

DbOperationsHandler& DatabaseStartup::Facade() const {
  return options_.database != nullptr ? *options_.database : DbOperationsHandler::GetInstance();
}

ActiveTimeEventManager& DatabaseStartup::Sessions() const {
  return options_.sessions != nullptr ? *options_.sessions : ActiveTimeEventManager::GetInstance();
}

void DatabaseStartup::Log(LogLevel level, const std::string& message) const {
  if (options_.log) options_.log(level, message);
}

void DatabaseStartup::SetState(bool open, std::string error) {
  std::lock_guard lock(stateMutex);
  state_.open = open;
  state_.error = std::move(error);
}

std::string DatabaseStartup::Reason(const std::string& word) const {
  SQLiteManager& manager = Facade().Manager();
  // The connection is closed by now: the file it would have opened.
  const std::string path = manager.GetDefaultDatabasePath();
  const std::string cause = DatabaseFailureCause(manager.LastFailureErrno(), ReadDatabaseFolderState(path));
  return cause.empty() ? word : cause + " (" + word + ")";
}

void DatabaseStartup::TellSetAside() {
  const std::string moved = Facade().SetAsideFile();
  if (moved.empty()) return;
  {
    std::lock_guard lock(stateMutex);
    if (!state_.set_aside.empty()) return;
    state_.set_aside = moved;
  }
  const std::string message =
      "The database was damaged: it was set aside as " + moved + " and a new, empty one was made";
  // The database's own log says it too, among its lines on the move.
  Log(LogLevel::Warn, message);
}

DatabaseState DatabaseStartup::State() const {
  std::lock_guard lock(stateMutex);
  return state_;
}

void DatabaseStartup::AddReadyListener(std::function<void()> listener) {
  std::lock_guard lock(listenersMutex);
  listeners_.push_back(std::move(listener));
}

bool DatabaseStartup::OpenAndMakeTables(bool first_try) {
  DbOperationsHandler& database = Facade();
  if (!database.IsInitialized()) {
    const DbResult result = database.Initialize("");
    if (!result.success) {
      if (first_try) {
        Log(LogLevel::Error, "WARNING: Failed to initialize database: " + result.error + ". Running in memory-only mode.");
      }
      const std::string why = database.Manager().LastOpenFailure();
      SetState(false, Reason(why.empty() ? result.error : why));
      return false;
    }
    if (first_try) Log(LogLevel::Info, "Database initialized successfully.");
    TellSetAside();
  }
  const bool made = options_.create_tables ? options_.create_tables() : DatabaseSchema::CreateAllTables();
  if (!made) {
    if (first_try) Log(LogLevel::Error, "WARNING: Failed to create database tables.");
    const std::string why = database.Manager().LastExecuteFailure();
    SetState(false, Reason(why.empty() ? "the tables could not be created" : why));
    // Closed again, so that no part writes into a file without its tables
    // (each write failing on its own) and the next try starts from the open.
    database.CloseUntilNextTry();
    return false;
  }
  if (first_try) Log(LogLevel::Info, "Database tables created successfully.");
  SetState(true, "");
  return true;
}

void DatabaseStartup::Start() {
  try {
    Log(LogLevel::Info, "Initializing SQLite database...");
    opened_ = OpenAndMakeTables(true);
    if (opened_) {
      StoreIdentity();
    } else {
      BRENMOOR_LOG(Database, Error,
                   "[DB] Database not ready (" + State().error +
                       "); it is tried again at every heartbeat, and what the run records waits for it");
    }
    // Also without a database: the session counts from now, and its row is
    // written once the database takes it.
    try {
      Sessions().StartNewSession();
      Log(LogLevel::Info, "Started machine session tracking");
    } catch (const std::exception& e) {
      Log(LogLevel::Error, std::string("WARNING: Could not start session tracking: ") + e.what());
    }
  } catch (const std::exception& e) {
    Log(LogLevel::Error, std::string("Database initialization error: ") + e.what());
  } catch (...) {
    Log(LogLevel::Error, "Unknown database initialization error.");
  }
}

void DatabaseStartup::StoreIdentity() {
  // An identity row the database did not take (a full disk) is written at a
  // later heartbeat: the inventory and the first-run page wait for it.
  if (identityStored_) return;
  identityStored_ =
      options_.store_identity ? options_.store_identity() : MachineIdentityManager::InitializeMachineIdentity();
}

bool DatabaseStartup::Heartbeat() {
  if (!opened_) {
    const std::string before = State().error;
    {
      // The outage was reported at start; each try tells its failure only
      // in the debug lines.
      Logging::ScopedQuietFailures quiet;
      opened_ = OpenAndMakeTables(false);
    }
    if (!opened_) return false;
    const std::string message = "Database opened and its tables made after an earlier failure (" + before + ")";
    Log(LogLevel::Info, message);
    BRENMOOR_LOG(Database, Info, "[DB] " + message);
    StoreIdentity();
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(listenersMutex);
      listeners = listeners_;
    }
    for (const auto& listener : listeners) {
      try {
        listener();
      } catch (const std::exception& e) {
        Log(LogLevel::Error, std::string("A part failed to take up the database: ") + e.what());
      } catch (...) {
        Log(LogLevel::Error, "A part failed to take up the database");
      }
    }
  }
  StoreIdentity();
  return true;
}

}  // namespace Brenmoor::Database
