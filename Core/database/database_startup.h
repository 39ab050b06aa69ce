#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::Database {

class DbOperationsHandler;
class ActiveTimeEventManager;

// Whether the database is open with its tables made, and why not.
struct DatabaseState {
  bool open = false;
  // Empty while open.
  std::string error;
  // Where this run's start moved a damaged database before it made a new
  // one (the history before is in that file); empty when it moved none.
  std::string set_aside;
};

struct DatabaseStartupOptions {
  // Null selects the process-wide facade and session manager.
  DbOperationsHandler* database = nullptr;
  ActiveTimeEventManager* sessions = nullptr;
  // Make the tables; unset: DatabaseSchema::CreateAllTables.
  std::function<bool()> create_tables;
  // Store the machine identity row; unset: MachineIdentityManager::InitializeMachineIdentity.
  std::function<bool()> store_identity;
  // The service host's own lines (start-up messages); unset: nothing.
  std::function<void(Logging::LogLevel, const std::string&)> log;
};

// The database step of the start-up, and its second chance: a database that
// could not be opened, or whose tables could not be made (a full disk), is
// tried again at every heartbeat until it is ready, and from then on the
// run goes on as if it had been ready from the start: its identity row, its
// session row from the time the run began, and the parts told once so that
// they load what they would have loaded at start.
class DatabaseStartup {
 public:
  explicit DatabaseStartup(DatabaseStartupOptions options = {});

  DatabaseStartup(const DatabaseStartup&) = delete;
  DatabaseStartup& operator=(const DatabaseStartup&) = delete;

  static DatabaseStartup& GetInstance();

  // Where the start-up's own lines go; call it before Start.
  void SetLog(std::function<void(Logging::LogLevel, const std::string&)> log) { options_.log = std::move(log); }

  // Opens the database, makes its tables, stores the machine identity and
  // starts the run's session. A failure of the open or of the tables is
  // reported and leaves the identity and the session to a later heartbeat;
  // the session still counts from now.
  void Start();
  // Called at every heartbeat, before the session's: a database that is not
  // ready is tried again, with its failure told only once per outage; once
  // it is ready, an identity not yet stored is stored. True when it is ready.
  bool Heartbeat();
  DatabaseState State() const;
  // Called once, on the heartbeat's thread, when a database that was not
  // ready at start becomes ready.
  void AddReadyListener(std::function<void()> listener);

 private:
  DbOperationsHandler& Facade() const;
  ActiveTimeEventManager& Sessions() const;
  void Log(Logging::LogLevel level, const std::string& message) const;
  // Opens the file and makes the tables; false with `error_` set on failure.
  bool OpenAndMakeTables(bool first_try);
  void SetState(bool open, std::string error);
  // SQLite's word for a failure, with its cause when the system's error
  // number or the database folder's state tells one.
  std::string Reason(const std::string& word) const;
  // Says, once, that a damaged database was moved aside.
  void TellSetAside();
  void StoreIdentity();

  DatabaseStartupOptions options_;
  mutable std::mutex stateMutex;
  DatabaseState state_{false, "not opened yet", ""};  // under stateMutex
  std::mutex listenersMutex;
  std::vector<std::function<void()>> listeners_;  // under listenersMutex
  // Only the start-up thread and then the main loop's thread use these.
  bool opened_ = false;
  bool identityStored_ = false;
};

}  // namespace Brenmoor::Database
