#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Core/database/machine_identity_manager.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {

class DbOperationsHandler;

struct ActiveTimeEventOptions {
  // Null selects the process-wide facade.
  DbOperationsHandler* database = nullptr;
  // Null selects the facade's runtime.
  std::shared_ptr<brenmoor::platform::Runtime> runtime;
};

// The session record of each run of the service: opened at start-up, its
// heartbeat refreshed every minute, closed as NORMAL at an orderly stop. A
// row still open at the next start belongs to a run that was killed and is
// closed as CRASH.
class ActiveTimeEventManager {
 public:
  explicit ActiveTimeEventManager(ActiveTimeEventOptions options = {});

  ActiveTimeEventManager(const ActiveTimeEventManager&) = delete;
  ActiveTimeEventManager& operator=(const ActiveTimeEventManager&) = delete;

  // Id of the open session row; 0 when none exists.
  std::atomic<int> currentSessionId{0};

  static ActiveTimeEventManager& GetInstance();

  // Closes what earlier runs left open and opens this run's row, both at
  // once on the calling thread, so the session exists as soon as this
  // returns. No session when the database is not open; when the database
  // is open but did not take the row (a full disk), the next heartbeat
  // writes it, starting at the time of this call.
  void StartNewSession();
  // Queues the refresh of the open row and adds the time since the previous
  // heartbeat (at most ten minutes) to the machine's running total; without
  // an open row, writes the row of a start the database refused.
  void UpdateSessionHeartbeat();
  // Queues the NORMAL close of the open row; the writer runs it before it
  // stops. A start not yet written is given up.
  void EndCurrentSession();

 private:
  // Whole seconds on the steady clock since the session started and since
  // the time last added to the running total (which this moves to now).
  struct Elapsed {
    std::int64_t session = 0;
    std::int64_t since_heartbeat = 0;
  };

  // When this run began, on both clocks.
  struct RunStart {
    std::int64_t unix_time = 0;
    brenmoor::platform::SteadyTime steady{};
  };

  // Closes `open` and the rows earlier runs left open and writes this run's
  // row, beginning at `start`, in one transaction; true once it is committed.
  bool OpenSessionRow(int open, const Elapsed& closing, const RunStart& start);
  DbOperationsHandler& Facade() const;
  brenmoor::platform::Runtime& Clock() const;
  std::int64_t UnixNow() const;
  Elapsed TakeElapsed();

  ActiveTimeEventOptions options_;
  std::mutex clockMutex;
  brenmoor::platform::SteadyTime sessionStartSteady{};  // under clockMutex
  brenmoor::platform::SteadyTime lastCountedSteady{};   // under clockMutex
  // The start of this run while its row is not written yet.
  std::optional<RunStart> unwrittenStart;  // under clockMutex
};

}  // namespace Brenmoor::Database
