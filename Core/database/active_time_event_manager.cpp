#include "Core/database/active_time_event_manager.h"

#include <algorithm>
#include <chrono>

#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::Database {
namespace {

// A gap between two heartbeats longer than this is a suspended machine or a
// stalled writer, not service time.
constexpr std::int64_t kMaxCountedGapSeconds = 600;

std::int64_t CountedGap(std::int64_t seconds) { return std::clamp<std::int64_t>(seconds, 0, kMaxCountedGapSeconds); }

// Closes a session row as NORMAL at the time of day `end`, with the
// session's length and the time since its last heartbeat as the steady
// clock measured them; that time goes to the machine's running total.
void CloseSessionRow(SQLiteManager& manager, int session_id, std::int64_t end, std::int64_t duration,
                     std::int64_t since_heartbeat) {
  bool was_active = false;
  if (auto select = manager.CreateStatement("SELECT is_active FROM machine_sessions WHERE session_id = ?")) {
    select->BindInt(1, session_id);
    if (select->Step()) was_active = select->ColumnInt(0) == 1;
  }
  if (was_active) MachineIdentityManager::RefreshLastSeen(manager, end, CountedGap(since_heartbeat));
  auto update = manager.CreateStatement(
      "UPDATE machine_sessions SET end_time = ?, duration_seconds = ?, is_active = 0, termination_type = 'NORMAL' "
      "WHERE session_id = ?");
  if (!update || !update->IsValid()) return;
  update->BindInt64(1, end);
  update->BindInt64(2, duration);
  update->BindInt(3, session_id);
  update->Execute();
  BRENMOOR_LOG(Database, Info, "[ACTIVE_TIME] Session ended: " + std::to_string(session_id));
}

}  // namespace

ActiveTimeEventManager::ActiveTimeEventManager(ActiveTimeEventOptions options) : options_(std::move(options)) {}

ActiveTimeEventManager& ActiveTimeEventManager::GetInstance() {
  DbOperationsHandler::GetInstance();
  static ActiveTimeEventManager instance;
  return instance;
}

DbOperationsHandler& ActiveTimeEventManager::Facade() const {
  return options_.database != nullptr ? *options_.database : DbOperationsHandler::GetInstance();
}

brenmoor::platform::Runtime& ActiveTimeEventManager::Clock() const {
  return options_.runtime ? *options_.runtime : Facade().Runtime();
}

std::int64_t ActiveTimeEventManager::UnixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock().SystemNow().time_since_epoch()).count();
}

ActiveTimeEventManager::Elapsed ActiveTimeEventManager::TakeElapsed() {
  const brenmoor::platform::SteadyTime now = Clock().SteadyNow();
  std::lock_guard lock(clockMutex);
  Elapsed elapsed;
  elapsed.session = std::chrono::duration_cast<std::chrono::seconds>(now - sessionStartSteady).count();
  elapsed.since_heartbeat = std::chrono::duration_cast<std::chrono::seconds>(now - lastCountedSteady).count();
  lastCountedSteady = now;
  return elapsed;
}

void ActiveTimeEventManager::StartNewSession() {
  const int open = currentSessionId.exchange(0);
  const Elapsed closing = TakeElapsed();
  const RunStart start{UnixNow(), Clock().SteadyNow()};
  {
    std::lock_guard lock(clockMutex);
    unwrittenStart = start;
  }
  if (!OpenSessionRow(open, closing, start)) {
    BRENMOOR_LOG(Database, Info, "[ACTIVE_TIME] Failed to create new session - no row ID!");
    BRENMOOR_LOG(Database, Info, "[ACTIVE_TIME] Warning: Session ID is still 0 after creation attempt");
  }
}

bool ActiveTimeEventManager::OpenSessionRow(int open, const Elapsed& closing, const RunStart& start) {
  DbOperationsHandler& database = Facade();
  if (!database.IsInitialized()) return false;
  SQLiteManager& manager = database.Manager();
  const std::int64_t now = UnixNow();
  int new_id = 0;

  // The close of the rows left open and the insert of this run's row happen
  // in one transaction on this thread: the writer does not take jobs yet at
  // this point of the start-up, and the host needs the number right away.
  const DbResult result = database.SafeExecute(
      [&] {
        if (open > 0) CloseSessionRow(manager, open, now, closing.session, closing.since_heartbeat);
        const bool stored = manager.ExecuteTransaction([&] {
          // A killed run keeps the length its last heartbeat measured.
          auto crashed = manager.CreateStatement(
              "UPDATE machine_sessions SET end_time = ?, "
              "duration_seconds = COALESCE(duration_seconds, 0), is_active = 0, "
              "termination_type = 'CRASH' WHERE is_active = 1");
          if (!crashed || !crashed->IsValid() || !crashed->BindInt64(1, start.unix_time) || !crashed->Execute()) {
            return false;
          }
          auto insert = manager.CreateStatement(
              "INSERT INTO machine_sessions (start_time, is_active, last_heartbeat) VALUES (?, 1, ?)");
          if (!insert || !insert->IsValid() || !insert->BindInt64(1, start.unix_time) || !insert->BindInt64(2, now) ||
              !insert->Execute()) {
            return false;
          }
          new_id = static_cast<int>(manager.GetLastInsertRowId());
          return new_id > 0;
        });
        if (!stored) {
          new_id = 0;
          return DbResult{false, "Failed to create new session: " + manager.GetLastError(), -1, 0};
        }
        return DbResult{true, "", 0, 1};
      },
      "StartNewSession");

  if (!result.success || new_id <= 0) return false;
  {
    std::lock_guard lock(clockMutex);
    // The session and the running total count from the run's start, also
    // when its row could only be written later.
    sessionStartSteady = lastCountedSteady = start.steady;
    unwrittenStart.reset();
  }
  currentSessionId = new_id;
  BRENMOOR_LOG(Database, Info, "[ACTIVE_TIME] New session started with ID: " + std::to_string(new_id));
  return true;
}

void ActiveTimeEventManager::UpdateSessionHeartbeat() {
  const int session_id = currentSessionId.load();
  if (session_id <= 0) {
    std::optional<RunStart> start;
    {
      std::lock_guard lock(clockMutex);
      start = unwrittenStart;
    }
    if (start) OpenSessionRow(0, Elapsed{}, *start);
    return;
  }
  // Lengths on the steady clock, so that a clock set back or forward
  // neither stretches the session nor adds to the running total; the wall
  // clock only for the times of day stored.
  const Elapsed elapsed = TakeElapsed();
  const std::int64_t now = UnixNow();
  SQLiteManager* manager = &Facade().Manager();
  Facade().QueueWriteOperation(
      [manager, session_id, now, elapsed] {
        {
          auto select =
              manager->CreateStatement("SELECT is_active FROM machine_sessions WHERE session_id = ? AND is_active = 1");
          if (!select || !select->BindInt(1, session_id) || !select->Step()) return;
        }
        MachineIdentityManager::RefreshLastSeen(*manager, now, CountedGap(elapsed.since_heartbeat));
        auto update = manager->CreateStatement(
            "UPDATE machine_sessions SET last_heartbeat = ?, duration_seconds = ? WHERE session_id = ? AND is_active = 1");
        if (!update || !update->IsValid()) return;
        update->BindInt64(1, now);
        update->BindInt64(2, elapsed.session);
        update->BindInt(3, session_id);
        update->Execute();
      },
      "Unknown");
}

void ActiveTimeEventManager::EndCurrentSession() {
  {
    std::lock_guard lock(clockMutex);
    unwrittenStart.reset();
  }
  const int session_id = currentSessionId.exchange(0);
  if (session_id <= 0) return;
  const Elapsed elapsed = TakeElapsed();
  const std::int64_t end = UnixNow();
  SQLiteManager* manager = &Facade().Manager();
  const auto close = [manager, session_id, end, elapsed] {
    CloseSessionRow(*manager, session_id, end, elapsed.session, elapsed.since_heartbeat);
  };
  if (Facade().QueueWriteOperation(close, "Unknown")) return;
  // The writer is already stopping: the close must not be lost with it.
  if (manager->IsInitialized()) close();
}

}  // namespace Brenmoor::Database
