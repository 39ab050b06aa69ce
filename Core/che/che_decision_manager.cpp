#include "Core/che/che_decision_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>

#include "Core/che/che_explanations.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kHoldSeconds = 600;
// How long rows the database did not take wait before they are written again.
constexpr std::int64_t kUnstoredWriteRetrySeconds = 30;
constexpr std::int64_t kUnlimitedTrackSeconds = 1800;
constexpr std::int64_t kBottleneckWindowSeconds = 60;
constexpr std::int64_t kEarlyWarningWindowSeconds = 30;
// How long a bottleneck's run at its limit must have lasted before it is
// persistent: a minute, measured on the samples' own times, so the same at
// every pace of the engine (an analysis every 4 s or every few minutes) and
// whatever the number of samples in it. A burst shorter than that, or two
// with a pause between, is a passing load, however often it is looked at.
constexpr std::int64_t kPersistenceSeconds = 60;
// The share of the run's samples that must be at the limit: the alarm's
// share. A run that holds the early warning's 0.7 but not this is a load
// that leaves its limit for a fifth of every minute or more (40 s at it and
// 20 s quiet, again and again): the machine recovers between its bursts.
constexpr double kRunShareAtLimit = 0.8;
// How much of its own interval the reading where a run begins may fall
// short of the minute: the collector keeps its cycle 50 ms short of the poll
// setting and the worker takes a batch when it comes, so a minute of 60-s or
// 30-s polls covers a little less than 60 s on the engine's clock. A
// twentieth of a poll is more than that and far less than the poll itself.
constexpr std::int64_t kRunStartShortfallDivisor = 20;

// The product as a double is one unit in the last place above the double
// nearest 0.4125, so a confidence of exactly 0.4125 is not high.
constexpr double kHighConfidence = 0.55 * 0.75;
constexpr double kLowConfidence = 0.35;

constexpr const char* kNoDatabase =
    "CHE decision manager not initialized with DbOperationsHandler; skipping persistence";

// `ticks` + `seconds`, held at the ends of the range: a proposer's time to
// live is not trusted to stay small.
std::int64_t AddSeconds(std::int64_t ticks, std::int64_t seconds) {
  std::int64_t span = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(seconds, kTicksPerSecond, &span) || __builtin_add_overflow(ticks, span, &sum)) {
    return seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::int64_t UnixSeconds(std::int64_t ticks) { return ticks / kTicksPerSecond; }

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;

std::int64_t SteadyTicks(brenmoor::platform::SteadyTime time) {
  return std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
}

// Where the interval a reading covers begins, in steady ticks; a span below
// nothing covers nothing.
std::int64_t CoveredFrom(const BottleneckReading& reading) {
  const std::int64_t at = SteadyTicks(reading.at);
  const std::int64_t span = std::chrono::duration_cast<Ticks>(reading.covers).count();
  std::int64_t from = at;
  if (span > 0 && __builtin_sub_overflow(at, span, &from)) from = std::numeric_limits<std::int64_t>::min();
  return from;
}

// Where a track whose latest proposal is `event` expires, on the steady
// clock. A proposal lives for its own time to live from when it was made;
// the part of it already spent when it arrives (the time of day now minus
// its stamp) is taken off, but never more than the whole and never less
// than nothing, so a time of day set back or forward between the stamp and
// the arrival cannot stretch or cut a track by the size of the jump.
std::int64_t ExpiryOf(const ProposedEvent& event, std::int64_t now, std::int64_t steady) {
  if (event.ttlSeconds <= 0) return AddSeconds(steady, kUnlimitedTrackSeconds);
  const std::int64_t deadline = AddSeconds(steady, event.ttlSeconds);
  std::int64_t spent = 0;
  if (__builtin_sub_overflow(now, event.createdAt, &spent) || spent < 0) spent = 0;
  std::int64_t expires = 0;
  if (__builtin_sub_overflow(deadline, spent, &expires)) return std::numeric_limits<std::int64_t>::min();
  return expires;
}

void Notify(const std::function<void(const DecisionChange&)>& observer, const std::vector<DecisionChange>& changes) {
  if (!observer) return;
  for (const DecisionChange& change : changes) observer(change);
}

// A figure that is not a number cannot be stored, sent or shown as one; the
// proposal is kept with the figure at 0 (for the reference: no reference,
// for the confidence: none).
ProposedEvent Sanitised(const ProposedEvent& event) {
  ProposedEvent copy = event;
  bool changed = false;
  for (double* figure : {&copy.value, &copy.reference, &copy.confidence}) {
    if (!std::isfinite(*figure)) {
      *figure = 0.0;
      changed = true;
    }
  }
  if (changed) {
    BRENMOOR_LOG(CheEngine, Debug, "CHE: proposal " + copy.GetKey() + " carried a non-finite figure; taken as 0");
  }
  return copy;
}

bool AtLimit(const ProposedEvent& event) { return event.reference > 0.0 && event.value >= 0.98 * event.reference; }

// The stream's default format: general notation, six significant digits.
std::string DefaultFormat(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

Decision DecisionOf(const CheDecisionManager::TrackState& track, bool emitted, std::int32_t state,
                    std::int64_t holdUntil, bool firstEmission, std::string alertId) {
  Decision decision;
  decision.emitted = emitted;
  decision.state = state;
  decision.confidence = track.emaConfidence;
  decision.reasons = track.reasons;
  decision.holdUntil = holdUntil;
  decision.firstEmission = firstEmission;
  decision.alertId = std::move(alertId);
  return decision;
}

// The stored severity: an early warning keeps the severity its proposal
// named (0 info, 1 warning, 2 critical, 3 or more emergency); an alarm is at
// least critical, an emergency when its proposal was one.
Database::AlertSeverity RowSeverity(std::int32_t tier, std::int32_t severity) {
  if (severity >= 3) return Database::AlertSeverity::Emergency;
  if (tier == 2 || severity == 2) return Database::AlertSeverity::Critical;
  return severity == 1 ? Database::AlertSeverity::Warning : Database::AlertSeverity::Info;
}

}  // namespace

CheDecisionManager::CheDecisionManager(Options options)
    : options_(std::move(options)), db_handler_(options_.database), advice_(options_.advice) {
  if (!options_.runtime) options_.runtime = brenmoor::platform::SystemRuntime();
}

void CheDecisionManager::SetDbHandler(Database::DbOperationsHandler* handler) {
  std::lock_guard lock(mutex_);
  db_handler_ = handler;
}

void CheDecisionManager::SetChangeObserver(std::function<void(const DecisionChange&)> observer) {
  std::lock_guard lock(mutex_);
  change_observer_ = std::move(observer);
}

void CheDecisionManager::SetAdviceSource(std::shared_ptr<CloudAdviceSource> advice) {
  std::lock_guard lock(mutex_);
  advice_ = std::move(advice);
}

CheDecisionManager::Moment CheDecisionManager::Now() const {
  return Moment{DecisionTicksNow(*options_.runtime), SteadyTicks(options_.runtime->SteadyNow())};
}

Decision CheDecisionManager::OnProposedEvent(const ProposedEvent& proposal) {
  return Take(&proposal, Intake::kProposal, false);
}

Decision CheDecisionManager::RefreshOpenTrack(const ProposedEvent& proposal) {
  return Take(&proposal, Intake::kRefresh, false);
}

Decision CheDecisionManager::OnBottleneckAnalysis(const ProposedEvent* proposal, bool explained,
                                                  const std::vector<BottleneckReading>& readings) {
  return Take(proposal, Intake::kOwnAnalysis, explained, readings);
}

Decision CheDecisionManager::OnCallersBottleneckAnalysis(const ProposedEvent& proposal) {
  return Take(&proposal, Intake::kCallersAnalysis, false);
}

Decision CheDecisionManager::Take(const ProposedEvent* proposal, Intake intake, bool explained,
                                  const std::vector<BottleneckReading>& readings) {
  const std::optional<ProposedEvent> event =
      proposal != nullptr ? std::optional<ProposedEvent>(Sanitised(*proposal)) : std::nullopt;
  const Moment at = Now();
  std::optional<PendingRow> pending;
  Decision decision;
  std::vector<DecisionChange> changes;
  std::function<void(const DecisionChange&)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = change_observer_;
    ExpireStale(at, changes);
    const std::string key = event ? event->GetKey() : std::string();
    if (intake == Intake::kOwnAnalysis) {
      if (readings.empty()) {
        AddReading(at.steady, at.steady, event && AtLimit(*event) && !explained ? key : std::string());
      }
      for (const BottleneckReading& reading : readings) {
        AddReading(CoveredFrom(reading), SteadyTicks(reading.at), reading.key);
      }
    }
    if (!event) {
      // An analysis that found no bottleneck.
    } else if (intake != Intake::kRefresh) {
      const auto [found, created] = tracks_.try_emplace(key);
      TrackState& track = found->second;
      std::optional<bool> sample;
      if (event->kind == "bottleneck") {
        // A track that starts now has its window from the engine's
        // readings of the last minute, though none of them proposed it.
        if (created) {
          for (const Reading& reading : readings_) {
            AddBottleneckSample(track, reading.from, reading.at, reading.key == key);
          }
        }
        // Only a proposal that is none of the analyses' is a sample of its
        // own: the engine's analyses sampled through their readings, and a
        // caller's (a page asking) reads again what the engine has read.
        if (intake == Intake::kProposal) sample = AtLimit(*event);
      }
      decision = Update(track, *event, at, sample, pending, key, changes);
    } else if (const auto open = tracks_.find(key); open != tracks_.end() && open->second.state != 0) {
      // A renewal only: the report is one the cool-down held back, so it
      // counts toward neither an escalation nor a resolution, and moves no
      // smoothing, reason or sample. It never shortens the track's life.
      TrackState& track = open->second;
      track.expiresAtSteady = std::max(track.expiresAtSteady, ExpiryOf(*event, at.now, at.steady));
      decision = DecisionOf(track, true, track.state, 0, false, track.alertId);
    }
  }
  // The advice request is network I/O that may take seconds: proposers and
  // snapshot readers must not wait for it.
  if (pending) {
    PersistRaisedRow(*pending, ComposeRaisedRow(*pending));
  }
  Notify(observer, changes);
  return decision;
}

void CheDecisionManager::AddBottleneckSample(TrackState& track, std::int64_t from, std::int64_t steady,
                                             bool atLimit) {
  auto& samples = track.bottleneckSamples;
  // In time order: a reading older than the newest sample (a clock that
  // went back) is taken as of the newest, and no sample covers time that
  // one before it covers already.
  if (!samples.empty()) {
    steady = std::max(steady, samples.back().at);
    from = std::max(from, samples.back().at);
  }
  samples.push_back({std::min(from, steady), steady, atLimit});
  // The minute before the newest sample and the newest sample that reaches
  // back before that minute, where a run that has lasted a minute began.
  const std::int64_t cut = steady - kBottleneckWindowSeconds * kTicksPerSecond;
  while (samples.size() >= 2 && samples[1].from <= cut) samples.pop_front();
}

void CheDecisionManager::AddReading(std::int64_t from, std::int64_t steady, const std::string& key) {
  if (!readings_.empty()) {
    steady = std::max(steady, readings_.back().at);
    from = std::max(from, readings_.back().at);
  }
  from = std::min(from, steady);
  for (auto& [other, track] : tracks_) {
    if (track.event.kind == "bottleneck") AddBottleneckSample(track, from, steady, !key.empty() && other == key);
  }
  readings_.push_back({from, steady, key});
  const std::int64_t cut = steady - kBottleneckWindowSeconds * kTicksPerSecond;
  while (readings_.size() >= 2 && readings_[1].from <= cut) readings_.pop_front();
}

Decision CheDecisionManager::Update(TrackState& track, const ProposedEvent& event, const Moment& at,
                                    std::optional<bool> sample, std::optional<PendingRow>& pending,
                                    const std::string& key, std::vector<DecisionChange>& changes) {
  const std::int64_t now = at.now;
  if (track.highCount == 0 && track.lowCount == 0 && track.alertId.empty()) track.firstSeenAt = now;
  track.event = event;
  track.lastUpdatedAt = now;
  track.expiresAtSteady = ExpiryOf(event, now, at.steady);
  if (track.emaConfidence != 0.0) {
    track.emaConfidence = 0.3 * event.confidence + 0.7 * track.emaConfidence;
  } else {
    track.emaConfidence = event.confidence;
  }
  if (event.confidence >= kHighConfidence) {
    ++track.highCount;
    track.lowCount = 0;
  } else if (event.confidence < kLowConfidence) {
    ++track.lowCount;
    track.highCount = 0;
  } else {
    if (track.highCount > 0) --track.highCount;
    track.lowCount = 0;
  }
  for (const std::string& reason : event.reasons) {
    if (!reason.empty() && std::find(track.reasons.begin(), track.reasons.end(), reason) == track.reasons.end()) {
      track.reasons.push_back(reason);
    }
  }
  if (sample) AddBottleneckSample(track, at.steady, at.steady, *sample);
  return Decide(track, event, at, pending, key, changes);
}

void CheDecisionManager::ExpireStaleTracks() {
  const Moment at = Now();
  std::vector<DecisionChange> changes;
  std::function<void(const DecisionChange&)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = change_observer_;
    ExpireStale(at, changes);
    WriteUnstored(at);
  }
  Notify(observer, changes);
}

void CheDecisionManager::WriteUnstored(const Moment& at) {
  if (db_handler_ == nullptr || (unstoredRaises_.empty() && unstoredResolutions_.empty() && !earlierRowsOpenSince_)) {
    return;
  }
  if (at.steady < nextUnstoredWriteSteady_) return;
  std::erase_if(unstoredRaises_, [this](const Database::Alert& row) {
    try {
      if (!db_handler_->UpsertDecisionAlert(row).success) return false;
    } catch (const std::exception&) {
      return false;
    }
    // The processes of the moment the alert rose are gone: none are captured.
    BRENMOOR_LOG(CheEngine, Info, "CHE: alert " + row.alert_id + " stored after a failed write");
    return true;
  });
  std::erase_if(unstoredResolutions_, [this](const Resolution& resolution) {
    const bool raise_unstored = RaiseUnstored(resolution.alertId);
    std::string failure;
    return !raise_unstored && WriteResolution(resolution, failure);
  });
  if (earlierRowsOpenSince_) {
    std::string failure;
    const int closed = CloseRowsOfEarlierRun(*earlierRowsOpenSince_, failure);
    if (closed >= 0) {
      BRENMOOR_LOG(CheEngine, Info, "CHE: resolved " + std::to_string(closed) + " alerts of an earlier run late");
      earlierRowsOpenSince_.reset();
    }
  }
  // A disk that stays full is tried at the monitors' rhythm, not at every
  // tick of the timer.
  if (!unstoredRaises_.empty() || !unstoredResolutions_.empty() || earlierRowsOpenSince_) {
    nextUnstoredWriteSteady_ = AddSeconds(at.steady, kUnstoredWriteRetrySeconds);
  }
}

int CheDecisionManager::ResolveRowsOfEarlierRun() {
  std::lock_guard lock(mutex_);
  if (db_handler_ == nullptr) return 0;
  const std::int64_t at = UnixSeconds(Now().now);
  std::string failure;
  const int closed = CloseRowsOfEarlierRun(at, failure);
  if (closed < 0) {
    BRENMOOR_LOG(CheEngine, Warn,
                 "CHE: failed to resolve the alerts of an earlier run: " + failure + "; tried again later");
    earlierRowsOpenSince_ = at;
    return 0;
  }
  earlierRowsOpenSince_.reset();
  return closed;
}

int CheDecisionManager::CloseRowsOfEarlierRun(std::int64_t at, std::string& failure) {
  // Every row this run knows of stays: its tracks' and those still waiting
  // to be written.
  std::vector<std::string> held;
  for (const auto& [key, track] : tracks_) {
    if (!track.alertId.empty()) held.push_back(track.alertId);
  }
  for (const auto& row : unstoredRaises_) held.push_back(row.alert_id);
  for (const auto& resolution : unstoredResolutions_) held.push_back(resolution.alertId);
  try {
    const Database::DbResult result = db_handler_->ResolveAlertsLeftOpen(held, "service_restarted", at);
    if (result.success) return result.rows_affected;
    failure = result.error;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  return -1;
}

void CheDecisionManager::ExpireStale(const Moment& at, std::vector<DecisionChange>& changes) {
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    TrackState& track = it->second;
    if (track.expiresAtSteady > at.steady) {
      ++it;
      continue;
    }
    if (track.state != 0) {
      changes.push_back({"resolved", track.state, track.alertId, it->first, "expired", track.event});
      track.highCount = 0;
      track.lowCount = 0;
      StartHold(track, at);
      PersistResolution(track, "expired", track.state);
      track.state = 0;
      track.reasons.clear();
    }
    it = tracks_.erase(it);
  }
}

Decision CheDecisionManager::Decide(TrackState& track, const ProposedEvent& event, const Moment& at,
                                    std::optional<PendingRow>& pending, const std::string& key,
                                    std::vector<DecisionChange>& changes) {
  const std::int64_t now = at.steady;
  const auto note = [&](const char* change, std::int32_t tier, const char* reason) {
    changes.push_back({change, tier, track.alertId, key, reason, track.event});
  };
  if (track.state != 0 && now < track.holdUntilSteady) {
    return DecisionOf(track, false, track.state, track.holdUntil, false, {});
  }

  bool warningPersists = true;
  bool alarmPersists = true;
  if (event.kind == "bottleneck") {
    const auto& samples = track.bottleneckSamples;
    using Samples = std::deque<BottleneckSample>;
    // The share of the samples from `first` on that are at the limit;
    // none: no share at all.
    const auto share = [&](Samples::const_iterator first) {
      int count = 0;
      int atLimit = 0;
      for (auto sample = first; sample != samples.end(); ++sample) {
        ++count;
        if (sample->atLimit) ++atLimit;
      }
      return count == 0 ? -1.0 : static_cast<double>(atLimit) / count;
    };
    // Judged as of the newest sample: a caller deciding between the
    // engine's analyses sees the run as the engine's readings left it, not
    // the tail of it that the last minute before the call still holds.
    const std::int64_t newest = samples.empty() ? now : samples.back().at;
    // The first sample of the last `seconds`: the first most of whose
    // interval lies in them (a reading of a moment: in them).
    const auto lastSeconds = [&](std::int64_t seconds) {
      const std::int64_t start = newest - seconds * kTicksPerSecond;
      return std::find_if(samples.begin(), samples.end(), [&](const BottleneckSample& sample) {
        return sample.from + (sample.at - sample.from) / 2 >= start;
      });
    };
    // The run is measured from the newest sample that reaches back a
    // minute: it must be at the limit, and so must most samples since,
    // whether they are the readings of a second or two analyses minutes
    // apart. A reading that covers its interval reaches back to its
    // interval's start, so the run is a minute long once the readings at
    // the limit together cover a minute, however few there are. A load
    // that began less than a minute ago has a sample below the limit there.
    const std::int64_t runStart = newest - kPersistenceSeconds * kTicksPerSecond;
    const auto anchor = std::find_if(samples.rbegin(), samples.rend(), [&](const BottleneckSample& sample) {
      return sample.from <= runStart + (sample.at - sample.from) / kRunStartShortfallDivisor;
    });
    const bool lasted =
        anchor != samples.rend() && anchor->atLimit && share(std::prev(anchor.base())) >= kRunShareAtLimit;
    warningPersists = lasted && share(lastSeconds(kEarlyWarningWindowSeconds)) >= 0.7;
    alarmPersists = lasted && share(lastSeconds(kBottleneckWindowSeconds)) >= 0.8;
  }

  const auto queueRow = [&](std::int32_t tier) {
    if (db_handler_ == nullptr) {
      BRENMOOR_LOG(CheEngine, Warn, kNoDatabase);
      return;
    }
    pending = PendingRow{key, track, tier, db_handler_, advice_};
  };

  if (track.state == 0) {
    if ((event.severity >= 3 || event.confidence >= 0.75) && alarmPersists) {
      Decision decision = RaiseAlarm(track, at);
      queueRow(2);
      note("raised", 2, "");
      return decision;
    }
    if (track.highCount >= 2 && event.confidence >= 0.55 && warningPersists) {
      Decision decision = RaiseEarlyWarning(track, at);
      queueRow(1);
      note("raised", 1, "");
      return decision;
    }
    return DecisionOf(track, false, 0, 0, false, {});
  }
  if (track.state == 1) {
    if ((event.severity >= 3 || (track.highCount >= 3 && event.confidence >= 0.75)) && alarmPersists) {
      Decision decision = RaiseAlarm(track, at);
      queueRow(2);
      note("escalated", 2, "");
      return decision;
    }
    if (track.lowCount >= 3 && event.confidence <= 0.35) {
      note("resolved", 1, "confidence_dropped");
      Resolve(track, "confidence_dropped", at);
      return DecisionOf(track, false, 0, track.holdUntil, false, {});
    }
    return DecisionOf(track, true, 1, 0, false, track.alertId);
  }
  if (track.lowCount >= 3 && event.confidence <= 0.45) {
    note("resolved", 2, "alarm_resolved");
    Resolve(track, "alarm_resolved", at);
    return DecisionOf(track, false, 0, track.holdUntil, false, track.alertId);
  }
  return DecisionOf(track, true, 2, 0, false, track.alertId);
}

Decision CheDecisionManager::RaiseAlarm(TrackState& track, const Moment& at) { return Raise(track, 2, at); }

Decision CheDecisionManager::RaiseEarlyWarning(TrackState& track, const Moment& at) { return Raise(track, 1, at); }

void CheDecisionManager::StartHold(TrackState& track, const Moment& at) {
  track.holdUntil = AddSeconds(at.now, kHoldSeconds);
  track.holdUntilSteady = AddSeconds(at.steady, kHoldSeconds);
}

Decision CheDecisionManager::Raise(TrackState& track, std::int32_t tier, const Moment& at) {
  track.state = tier;
  track.highCount = 0;
  track.lowCount = 0;
  StartHold(track, at);
  if (track.alertId.empty()) track.alertId = options_.newAlertId ? options_.newAlertId() : GenerateRandomId();
  return DecisionOf(track, true, tier, track.holdUntil, true, track.alertId);
}

void CheDecisionManager::Resolve(TrackState& track, const std::string& reason, const Moment& at) {
  if (track.state == 0) return;
  track.highCount = 0;
  track.lowCount = 0;
  StartHold(track, at);
  PersistResolution(track, reason, track.state);
  track.state = 0;
  track.reasons.clear();
}

Database::Alert CheDecisionManager::ComposeRaisedRow(const PendingRow& pending) {
  const TrackState& track = pending.track;
  const ProposedEvent& event = track.event;
  const bool alarm = pending.tier == 2;
  const std::string what = alarm ? "alarm" : "early warning";

  std::string cause;
  try {
    if (options_.causeProcess) cause = options_.causeProcess();
  } catch (...) {
    BRENMOOR_LOG(CheEngine, Warn, "CHE: failed to get top resource process for " + what);
    cause.clear();
  }

  ExplanationContext context;
  context.component = event.componentType;
  context.metric = event.metricName;
  context.units = event.metricUnits;
  context.value = event.value;
  context.threshold = event.reference;
  context.topProcess = cause;
  context.detector = event.source;

  Database::Alert row;
  row.alert_id = track.alertId;
  row.timestamp = UnixSeconds(track.lastUpdatedAt);
  row.component_type = event.componentType;
  row.component_id = event.componentId;
  row.alert_type = Database::AlertType::Anomaly;
  row.severity = RowSeverity(pending.tier, event.severity);
  row.title = event.summary;
  row.description = ComposeAlarmDescription(context, event.evidence, track.reasons);
  row.technical_details = "metric=" + event.metricName + ", value=" + DefaultFormat(event.value) +
                          ", reference=" + DefaultFormat(event.reference) + ", units=" + event.metricUnits +
                          ", severity=" + std::to_string(event.severity);
  if (!cause.empty()) row.technical_details += ", cause_process=" + cause;
  if (!track.reasons.empty()) row.technical_details += ", reasons=" + Joined(track.reasons, "|");
  row.current_value = event.value;
  row.threshold_value = event.reference;
  row.confidence_score = track.emaConfidence;
  row.status = Database::AlertStatus::Active;
  row.tier = alarm ? "alarm" : "early_warning";
  row.proposal_key = event.GetKey();
  row.decision_confidence = track.emaConfidence;
  row.cooling_until = UnixSeconds(track.holdUntil);
  row.reason_codes = track.reasons;
  row.source = event.source;

  std::string english;
  std::string greek;
  double warning = 0.0;
  double critical = 0.0;
  bool advised = false;
  if (pending.advice) {
    try {
      advised = pending.advice->TryFetchCloudAdvice(event, english, greek, warning, critical);
    } catch (const std::exception& e) {
      BRENMOOR_LOG(CheEngine, Warn, std::string("CHE cloud advice error: ") + e.what());
      advised = false;
    } catch (...) {
      advised = false;
    }
  }
  if (advised && (!english.empty() || !greek.empty())) {
    row.recommended_action = english;
    if (!english.empty() && !greek.empty()) row.recommended_action += "\n";
    row.recommended_action += greek;
    // A tuned warning level only ever lowers the stored threshold.
    if (std::isfinite(warning) && warning > 0.0 && (row.threshold_value <= 0.0 || warning < row.threshold_value)) {
      row.threshold_value = warning;
    }
  } else {
    row.recommended_action = ComposeRecommendedAction(context, track.reasons);
  }
  return row;
}

void CheDecisionManager::PersistRaisedRow(const PendingRow& pending, const Database::Alert& row) {
  const char* what = pending.tier == 2 ? "alarm" : "early warning";
  Database::DbOperationsHandler* database = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Another proposal may have moved the track on while the advice was
    // fetched: a raise is identified by its alert id, tier and hold on the
    // steady clock, since every later tier change sets a later hold and an
    // expired track comes back with a new id. A superseded raise writes
    // nothing, so that it cannot reopen a row that was resolved or turn an
    // alarm back.
    const auto found = tracks_.find(pending.key);
    if (found == tracks_.end() || found->second.alertId != pending.track.alertId ||
        found->second.state != pending.tier || found->second.holdUntilSteady != pending.track.holdUntilSteady) {
      BRENMOOR_LOG(CheEngine, Debug,
                   "CHE: " + std::string(what) + " " + row.alert_id + " moved on before its row was written");
      return;
    }
    database = db_handler_;
    if (database == nullptr) {
      BRENMOOR_LOG(CheEngine, Warn, kNoDatabase);
      return;
    }
    // This raise replaces whatever of the same alert is still waiting.
    std::erase_if(unstoredRaises_, [&](const Database::Alert& held) { return held.alert_id == row.alert_id; });
    std::erase_if(unstoredResolutions_, [&](const Resolution& held) { return held.alertId == row.alert_id; });
    std::string failure;
    try {
      const Database::DbResult written = database->UpsertDecisionAlert(row);
      if (!written.success) failure = written.error;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      BRENMOOR_LOG(CheEngine, Warn,
                   "CHE: failed to write " + std::string(what) + " " + row.alert_id + ": " + failure +
                       "; it is written again at the next check");
      unstoredRaises_.push_back(row);
      return;
    }
  }
  try {
    const auto captured = database->CaptureProcessesForAlert(row.alert_id);
    if (!captured.success) {
      BRENMOOR_LOG(CheEngine, Warn,
                   "CHE: failed to capture processes for " + std::string(what) + ": " + captured.error);
    }
  } catch (...) {
    BRENMOOR_LOG(CheEngine, Warn, "CHE: failed to capture processes for " + std::string(what));
  }
}

void CheDecisionManager::PersistResolution(const TrackState& track, const std::string& reason, std::int32_t tier) {
  if (db_handler_ == nullptr) return;
  Resolution resolution{track.alertId,
                        tier == 2 ? "alarm_resolved" : "warning_resolved",
                        reason,
                        UnixSeconds(track.holdUntil),
                        track.emaConfidence,
                        tier == 1 ? "early_warning" : "alarm",
                        UnixSeconds(Now().now)};
  // The track still changes state whatever the database does: a database
  // that keeps failing must not stop every later decision. A resolution of
  // a row not written yet follows that row.
  const bool raise_unstored = RaiseUnstored(track.alertId);
  std::string failure;
  if (!raise_unstored && WriteResolution(resolution, failure)) return;
  if (!raise_unstored) {
    BRENMOOR_LOG(CheEngine, Warn,
                 "CHE: failed to resolve alert " + track.alertId + ": " + failure + "; it is written again later");
  }
  unstoredResolutions_.push_back(std::move(resolution));
}

bool CheDecisionManager::RaiseUnstored(const std::string& alertId) const {
  return std::any_of(unstoredRaises_.begin(), unstoredRaises_.end(),
                     [&](const Database::Alert& row) { return row.alert_id == alertId; });
}

bool CheDecisionManager::WriteResolution(const Resolution& resolution, std::string& failure) {
  try {
    const Database::DbResult written =
        db_handler_->ResolveDecisionAlert(resolution.alertId, resolution.reasonTag, resolution.notes,
                                          resolution.coolingUntil, resolution.confidence, resolution.tier,
                                          resolution.resolvedAt);
    if (written.success) return true;
    failure = written.error;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  return false;
}

std::vector<AlarmRecord> CheDecisionManager::GetActiveAlarms() const {
  std::lock_guard lock(mutex_);
  std::vector<AlarmRecord> records;
  for (const auto& [key, track] : tracks_) {
    if (track.state != 2) continue;
    AlarmRecord record;
    record.id = track.alertId;
    record.proposalKey = key;
    record.event = track.event;
    record.confidence = track.emaConfidence;
    record.firstSeenAt = track.firstSeenAt;
    record.reasons = track.reasons;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<EarlyWarningRecord> CheDecisionManager::GetEarlyWarnings() const {
  std::lock_guard lock(mutex_);
  std::vector<EarlyWarningRecord> records;
  for (const auto& [key, track] : tracks_) {
    if (track.state != 1) continue;
    EarlyWarningRecord record;
    record.id = track.alertId;
    record.proposalKey = key;
    record.event = track.event;
    record.confidence = track.emaConfidence;
    record.firstSeenAt = track.firstSeenAt;
    record.lastUpdatedAt = track.lastUpdatedAt;
    record.reasons = track.reasons;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace Brenmoor::CHE
