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
// every change. No thread of its own: everything runs on the caller's, and
// the owner calls ExpireStaleTracks on a timer so that a track whose
// proposals stopped ends without waiting for another proposal.
//
// Every interval it judges by (holds, expiry, the bottleneck windows) is
// measured on the runtime's steady clock; the system clock gives only the
// times of day that are stored and shown, so a clock set back or forward
// neither freezes a decision nor ends one early.
class CheDecisionManager {
 public:
  using Options = CheDecisionManagerOptions;

  // One sample of a bottleneck window (steady ticks): at the limit or not
  // from `from` to `at`. A reading of a moment has `from` equal to `at`.
  struct BottleneckSample {
    std::int64_t from = 0;
    std::int64_t at = 0;
    bool atLimit = false;
  };

  // What the manager keeps per proposal key.
  struct TrackState {
    ProposedEvent event;
    std::int32_t state = 0;  // 0 none, 1 early warning, 2 alarm
    double emaConfidence = 0.0;
    std::int32_t highCount = 0;
    std::int32_t lowCount = 0;
    std::int64_t firstSeenAt = 0;    // ticks
    std::int64_t lastUpdatedAt = 0;  // ticks
    std::int64_t holdUntil = 0;      // ticks; the end of the hold as a time of day, for the rows
    std::string alertId;             // made at the first raise, kept for the life of the track
    std::vector<std::string> reasons;  // distinct, in order of first appearance
    // The last minute's samples and the newest one that reaches back
    // before it, from which a run at the limit is measured.
    std::deque<BottleneckSample> bottleneckSamples;
    // Steady ticks: no tier change before it while state is not 0.
    std::int64_t holdUntilSteady = 0;
    // Steady ticks: the track expires here unless a proposal renews it.
    std::int64_t expiresAtSteady = 0;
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
  // Renews the time to live of the open track (an early warning or an
  // alarm) of the proposal's key, and nothing else: no count, smoothing,
  // reason or sample, no tier change. Answers the track's standing (its tier
  // and alert id); without an open track changes nothing and returns the
  // empty decision, so it never opens one.
  Decision RefreshOpenTrack(const ProposedEvent& event);

  // One of the engine's own bottleneck analyses: `proposal` is what it
  // proposes (null when it found no bottleneck), decided as OnProposedEvent
  // does, and `readings` are the engine's readings of the machine since its
  // previous analysis, oldest first, each one sample of every bottleneck
  // track's window: at the limit for the track it names, below it for the
  // others. Persistence is judged on these readings' own times, each one
  // covering what it `covers` before it (never further back than the
  // reading before it), so it means the same time at the limit whatever the
  // engine's pace: a run is a minute long once its readings together cover
  // a minute at the limit. Without readings
  // the analysis is one reading of its own moment: at the limit for the
  // proposal's track when its value is at the limit and `explained` (the
  // machine's state explains the load) is false.
  Decision OnBottleneckAnalysis(const ProposedEvent* proposal, bool explained,
                                const std::vector<BottleneckReading>& readings = {});
  // A bottleneck proposal of another caller's analysis (a web request):
  // decided as OnProposedEvent does on the engine's readings, but no sample
  // of any window: however often pages ask, they add no persistence.
  Decision OnCallersBottleneckAnalysis(const ProposedEvent& proposal);

  // Resolves (reason "expired") and forgets every track whose time ran out:
  // its proposals stopped for their time to live. The owner's timer calls it.
  // Also writes the alert rows and resolutions that the database did not
  // take when they happened (a full disk).
  void ExpireStaleTracks();

  // Marks resolved, with reason "service_restarted", every alert row left
  // open (active, acknowledged or suppressed) that no track of this manager
  // holds: the rows an earlier run raised, whose tracks ended with it.
  // Returns the number of rows resolved; 0 without a database. When the
  // database does not take the change (a full disk), the timer's checks
  // make it later, with this call's time.
  int ResolveRowsOfEarlierRun();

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

  // A moment on both clocks: `now` is the time of day in ticks, `steady`
  // the runtime's steady clock in ticks.
  struct Moment {
    std::int64_t now = 0;
    std::int64_t steady = 0;
  };

  // How a proposal comes in: decided (a bottleneck with a sample of its
  // own), only renewing an open track, as one of the engine's own bottleneck
  // analyses, or as a caller's bottleneck analysis (no sample).
  enum class Intake { kProposal, kRefresh, kOwnAnalysis, kCallersAnalysis };
  Decision Take(const ProposedEvent* event, Intake intake, bool explained,
                const std::vector<BottleneckReading>& readings = {});
  // Under mutex_: counts the proposal into its track, with `sample` (at the
  // limit or not) into its bottleneck window when set, and decides it.
  Decision Update(TrackState& track, const ProposedEvent& event, const Moment& at, std::optional<bool> sample,
                  std::optional<PendingRow>& pending, const std::string& key, std::vector<DecisionChange>& changes);
  // Under mutex_: a sample of the track's bottleneck window over `from` to
  // `steady`, and the window cut to its last minute and the newest sample
  // that reaches back before it.
  static void AddBottleneckSample(TrackState& track, std::int64_t from, std::int64_t steady, bool atLimit);
  // Under mutex_: one reading of the engine, a sample of every bottleneck
  // track, kept for the tracks that start later.
  void AddReading(std::int64_t from, std::int64_t steady, const std::string& key);
  void ExpireStale(const Moment& at, std::vector<DecisionChange>& changes);
  Decision Decide(TrackState& track, const ProposedEvent& event, const Moment& at,
                  std::optional<PendingRow>& pending, const std::string& key, std::vector<DecisionChange>& changes);
  Decision RaiseAlarm(TrackState& track, const Moment& at);
  Decision RaiseEarlyWarning(TrackState& track, const Moment& at);
  Decision Raise(TrackState& track, std::int32_t tier, const Moment& at);
  void Resolve(TrackState& track, const std::string& reason, const Moment& at);
  void StartHold(TrackState& track, const Moment& at);

  // The row of a raise, built outside the lock from the track as the raise
  // left it, with the cause process and the cloud's advice.
  Database::Alert ComposeRaisedRow(const PendingRow& pending);
  // Writes the row under the lock when the raise still stands, then
  // captures the processes of the moment.
  void PersistRaisedRow(const PendingRow& pending, const Database::Alert& row);
  void PersistResolution(const TrackState& track, const std::string& reason, std::int32_t tier);
  // A resolution as ResolveDecisionAlert takes it.
  struct Resolution {
    std::string alertId;
    std::string reasonTag;
    std::string notes;
    std::int64_t coolingUntil = 0;
    double confidence = 0.0;
    std::string tier;
    std::int64_t resolvedAt = 0;  // Unix seconds
  };
  bool WriteResolution(const Resolution& resolution, std::string& failure);
  // Under mutex_: whether the row of `alertId` still waits to be written; its
  // resolution must then wait for it.
  bool RaiseUnstored(const std::string& alertId) const;
  // Under mutex_: closes the rows an earlier run left open as of `at`; the
  // number closed, or -1 with `failure` set.
  int CloseRowsOfEarlierRun(std::int64_t at, std::string& failure);
  // Under mutex_: writes the unstored raises, then the unstored
  // resolutions whose raise is in the database; after a failure, not again
  // for a while.
  void WriteUnstored(const Moment& at);

  Moment Now() const;

  Options options_;
  Database::DbOperationsHandler* db_handler_ = nullptr;  // under mutex_
  std::shared_ptr<CloudAdviceSource> advice_;            // under mutex_
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TrackState> tracks_;  // under mutex_
  // The engine's readings of the last minute and the newest one that
  // reaches back before it: the window of a bottleneck track that starts
  // now.
  struct Reading {
    std::int64_t from = 0;  // steady ticks
    std::int64_t at = 0;    // steady ticks
    std::string key;        // at the limit; empty: none
  };
  std::deque<Reading> readings_;  // under mutex_
  // Raised rows and resolutions the database did not take, in the order
  // they happened, written again at the timer's next check: an alert the
  // page never shows, or one it shows as open after it ended, is worse than
  // one that shows late. A later raise of the same alert replaces both.
  std::vector<Database::Alert> unstoredRaises_;    // under mutex_
  std::vector<Resolution> unstoredResolutions_;    // under mutex_
  std::int64_t nextUnstoredWriteSteady_ = 0;        // steady ticks; under mutex_
  // The start (Unix seconds) whose close of an earlier run's rows failed.
  std::optional<std::int64_t> earlierRowsOpenSince_;  // under mutex_
  std::function<void(const DecisionChange&)> change_observer_;  // under mutex_
};

}  // namespace Brenmoor::CHE
