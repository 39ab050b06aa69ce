#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/che/che_decision_records.h"
#include "Core/che/cloud_advice_source.h"
#include "Core/database/alert.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

struct CheDecisionManagerOptions {
  // The clock of every decision.
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // Where tier changes are written; null until SetDbHandler.
  Database::DbOperationsHandler* database = nullptr;
  // Cloud advice for raised rows; null: no advice, the local texts are used.
  std::shared_ptr<CloudAdviceSource> advice;
  // The executable most likely driving the current signal; null or empty:
  // none known.
  std::function<std::string()> causeProcess;
  // New alert ids; null: GenerateRandomId.
  std::function<std::string()> newAlertId;
};

// Turns proposals into early warnings and alarms: one track per proposal
// key, smoothed confidence, runs of high and low confidence, a ten-minute
// hold after every tier change, expiry of stale tracks, and an alert row for
// every change. No thread of its own: everything runs on the caller's.
class CheDecisionManager {
 public:
  using Options = CheDecisionManagerOptions;

  // What the manager keeps per proposal key.
  struct TrackState {
    ProposedEvent event;
    std::int32_t state = 0;  // 0 none, 1 early warning, 2 alarm
    double emaConfidence = 0.0;
    std::int32_t highCount = 0;
    std::int32_t lowCount = 0;
    std::int64_t firstSeenAt = 0;    // ticks
    std::int64_t lastUpdatedAt = 0;  // ticks
    std::int64_t holdUntil = 0;      // ticks; no tier change before it while state is not 0
    std::string alertId;             // made at the first raise, kept for the life of the track
    std::vector<std::string> reasons;  // distinct, in order of first appearance
    std::deque<std::pair<std::int64_t, bool>> bottleneckSamples;  // (ticks, at limit), last 60 s
  };

  explicit CheDecisionManager(Options options = {});
  CheDecisionManager(const CheDecisionManager&) = delete;
  CheDecisionManager& operator=(const CheDecisionManager&) = delete;

  void SetDbHandler(Database::DbOperationsHandler* handler);
  // Sees every tier change, after the manager's lock is released, on the
  // thread that caused it; null: none.
  void SetChangeObserver(std::function<void(const DecisionChange&)> observer);
  // Replaces the advice source; null: no advice.
  void SetAdviceSource(std::shared_ptr<CloudAdviceSource> advice);

  // Decides one proposal. A raise writes its alert row before this returns;
  // the cloud advice for it is fetched without the manager's lock held.
  Decision OnProposedEvent(const ProposedEvent& event);

  // Snapshots, unsorted: the tracks in the alarm, respectively early-warning
  // state. Stale tracks are not expired first.
  std::vector<AlarmRecord> GetActiveAlarms() const;
  std::vector<EarlyWarningRecord> GetEarlyWarnings() const;

 private:
  // An alert row to be written for a raise once its advice is in, and what
  // identifies that raise when the lock is taken again.
  struct PendingRow {
    std::string key;
    TrackState track;  // as the raise left it
    std::int32_t tier = 0;
    Database::DbOperationsHandler* database = nullptr;
    std::shared_ptr<CloudAdviceSource> advice;
  };

  void ExpireStale(std::int64_t now, std::vector<DecisionChange>& changes);
  Decision Decide(TrackState& track, const ProposedEvent& event, std::int64_t now,
                  std::optional<PendingRow>& pending, const std::string& key, std::vector<DecisionChange>& changes);
  Decision RaiseAlarm(TrackState& track, std::int64_t now);
  Decision RaiseEarlyWarning(TrackState& track, std::int64_t now);
  Decision Raise(TrackState& track, std::int32_t tier, std::int64_t now);
  void Resolve(TrackState& track, const std::string& reason, std::int64_t now);

  // The row of a raise, built outside the lock from the track as the raise
  // left it, with the cause process and the cloud's advice.
  Database::Alert ComposeRaisedRow(const PendingRow& pending);
  // Writes the row under the lock when the raise still stands, then
  // captures the processes of the moment.
  void PersistRaisedRow(const PendingRow& pending, const Database::Alert& row);
  void PersistResolution(const TrackState& track, const std::string& reason, std::int32_t tier);

  std::int64_t Now() const;

  Options options_;
  Database::DbOperationsHandler* db_handler_ = nullptr;  // under mutex_
  std::shared_ptr<CloudAdviceSource> advice_;            // under mutex_
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TrackState> tracks_;  // under mutex_
  std::function<void(const DecisionChange&)> change_observer_;  // under mutex_
};

}  // namespace Brenmoor::CHE
