// The engine's learning-state rows, its key helpers, the known-process lists
// of the cloud priors and the cloud call counters.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>

#include "Core/che/che_engine.h"
#include "Core/che/che_learning_rows.h"
#include "Core/database/che_support_rows.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {
namespace {

// Saves the engine's learned state and cloud statistics through the database handler and keeps the
// lists of known processes. State rows are queued as two-step jobs: the first step yields a
// function that writes the row, the second runs it on the database. Baselines and system states
// are captured when the save is asked for, while learning progress is read later from the engine
// itself and so needs a lifeline to tell whether the engine still exists. Cloud results go into
// in-memory counters first and then, for advice and rollups, into the database, where a failure is
// swallowed.
std::int64_t UnixMillis(brenmoor::platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Counts in units of 100 nanoseconds, so one second is 10,000,000 ticks. The expiry of the
// known-process lists is kept in this unit.
std::int64_t TicksSince1970(brenmoor::platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
}

// Creating the lifeline once, whichever thread saves first.
std::mutex lifeline_creation;

}  // namespace

// Shared between the engine and its queued jobs. Each job owns a reference, so the lock still
// exists when a job runs after the engine has gone.
struct SaveLifeline {
  std::mutex lock;
  const CHEEngine* engine = nullptr;  // under lock; null once the engine is going away
};

void CHEEngine::SaveBaselineToDatabase(const std::string& name, const ComponentBaseline& baseline,
                                       const std::string& context) {
  if (db_handler_ == nullptr) return;
  // The figures are copied into the row here, so the job touches neither the engine nor the
  // caller's baseline when it runs later.
  LearnedBaselineRow row{name, context, baseline.count, baseline.mean, baseline.std_dev, baseline.min_value,
                         baseline.max_value};
  QueueTwoStepWrite(*db_handler_, [row = std::move(row)]() -> std::function<void(Database::SQLiteManager&)> {
    return [row](Database::SQLiteManager& db) { WriteLearnedBaselineRow(db, row); };
  });
}

// Queues a job that reads the live counters through this. The lifeline makes that possible: the
// job holds its lock while reading, and the engine's token takes the same lock before it clears
// the pointer.
void CHEEngine::SaveLearningProgressToDatabase() {
  if (db_handler_ == nullptr) return;
  std::shared_ptr<SaveLifeline> lifeline;
  {
    // Held only while the lifeline is created or copied; two threads saving for the first time
    // would otherwise each build one.
    std::lock_guard hold(lifeline_creation);
    if (!save_lifeline_) {
      auto state = std::make_shared<SaveLifeline>();
      state->engine = this;
      // A shared pointer with a custom deleter runs it even for a null pointer. When the last copy
      // of the token goes, the deleter waits for a job that is reading the counters, then marks
      // the engine as gone.
      save_lifeline_token_ = std::shared_ptr<void>(nullptr, [state](void*) {
        std::lock_guard gone(state->lock);
        state->engine = nullptr;
      });
      save_lifeline_ = std::move(state);
    }
    lifeline = save_lifeline_;
  }
  // The counters are read when the writer runs the job, not when it was
  // asked for: the row shows the newest totals.
  QueueTwoStepWrite(*db_handler_, [this, lifeline]() -> std::function<void(Database::SQLiteManager&)> {
    // The check and the reads below must share one hold of the lock; releasing it in between would
    // let the engine disappear halfway.
    std::lock_guard alive(lifeline->lock);
    if (lifeline->engine == nullptr) return {};
    try {
      // The phase indexes two tables, so it is clamped to the range of the names first.
      const int phase = std::clamp(learning_phase_.load(), 0, static_cast<int>(kPhaseNames.size()) - 1);
      LearningProgressRow row{phase, kPhaseNames[phase], total_samples_.load(), kPhaseSampleTargets[phase],
                              last_lstm_training_sample_.load()};
      BRENMOOR_LOG(CheEngine, Debug,
                   "[CHE] Saving state (Phase " + std::to_string(phase) + ", " + std::to_string(row.totalSamples) +
                       " samples)");
      // The writer captures the finished row by value. It runs without the lifeline lock and does
      // not need the engine any more.
      return [row](Database::SQLiteManager& db) { WriteLearningProgressRow(db, row); };
    } catch (const std::exception& e) {
      std::cerr << "[CHE] Save failed: " << e.what() << std::endl;
      return {};
    }
  });
}

void CHEEngine::SaveStateHistoryToDatabase() {
  if (!state_detector_ || db_handler_ == nullptr) return;
  // State and confidence are read now, because a history row has to show the moment it was asked
  // for and not the moment of writing.
  const std::string state = GetSystemStateName(state_detector_->GetCurrentState());
  const double confidence = state_detector_->GetConfidence();
  QueueTwoStepWrite(*db_handler_, [state, confidence]() -> std::function<void(Database::SQLiteManager&)> {
    return [state, confidence](Database::SQLiteManager& db) { WriteStateHistoryRow(db, state, confidence); };
  });
}

std::string CHEEngine::SanitizeIdentifier(const std::string& text, std::size_t max_length) {
  std::string clean;
  // The limit counts input bytes, before any are dropped, so the result can be shorter than
  // max_length: "ab", a tab and "cd" with a limit of 4 give "abc".
  const std::size_t length = std::min(text.size(), max_length);
  clean.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) continue;
    // Quotes, semicolons and backslashes become underscores, so a"b;c turns into a_b_c. Bytes
    // outside printable ASCII were skipped above, and a text with nothing left becomes "unknown".
    clean.push_back(c == '"' || c == '\'' || c == ';' || c == '\\' ? '_' : static_cast<char>(c));
  }
  return clean.empty() ? "unknown" : clean;
}

std::string CHEEngine::MakeSeasonalKey(const std::string& component, std::int32_t hour, std::int32_t load_band) {
  char key[64];
  // Component cpu at hour 7 in band 2 gives cpu_h07_b2. The buffer holds 63 characters and
  // snprintf cuts off the rest, so a long component name can lose the hour and band at its end.
  std::snprintf(key, sizeof(key), "%s_h%02d_b%d", component.c_str(), hour, load_band);
  return key;
}

// Replaces all lists at once instead of merging them. Names are lowered and lose a trailing .exe,
// so "Game.EXE" and "game" fall together in the set.
void CHEEngine::UpdateKnownProcesses(std::int32_t ttl_seconds,
                                     const std::map<SystemState, std::set<std::string>>& processes) {
  std::map<SystemState, std::set<std::string>> lists;
  for (const auto& [state, names] : processes) {
    std::set<std::string>& normalized = lists[state];
    for (const std::string& name : names) {
      std::string lower = name;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // The length test leaves a name that is just ".exe" as it is, since cutting it would store
      // an empty name.
      if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) lower.resize(lower.size() - 4);
      normalized.insert(std::move(lower));
    }
  }
  // A lifetime below one second falls back to an hour. It is widened to 64 bits before it is
  // multiplied into ticks: 3600 seconds are 36,000,000,000 ticks, too many for 32 bits.
  const std::int64_t ttl = ttl_seconds < 1 ? 3600 : ttl_seconds;
  const std::int64_t expiry = TicksSince1970(runtime_->SystemNow()) + ttl * 10'000'000;
  // Lists and expiry change under one lock, so a reader that holds it cannot pair new lists with
  // an old expiry.
  std::lock_guard hold(known_processes_mutex_);
  known_processes_ = std::move(lists);
  known_processes_expiry_ = expiry;
}

void CHEEngine::RecordAdviceResult(bool success, int latency_ms, bool cache_hit) {
  (success ? cloud_counters_.advice_success : cloud_counters_.advice_failure).fetch_add(1);
  if (cache_hit) cloud_counters_.advice_cache_hits.fetch_add(1);
  // Only positive latencies enter the total, so an unmeasured zero or a negative value leaves it
  // unchanged.
  if (latency_ms > 0) cloud_counters_.advice_total_ms.fetch_add(latency_ms);
  (success ? cloud_counters_.last_success_ms : cloud_counters_.last_failure_ms).store(UnixMillis(runtime_->SystemNow()));
  if (db_handler_ == nullptr) return;
  // The memory counters are already updated at this point. An exception from the database ends
  // here, so lost statistics do not disturb the caller.
  try {
    Database::UpsertCheCloudStatsIncrement(*db_handler_, success, latency_ms, cache_hit);
  } catch (...) {
  }
}

void CHEEngine::RecordRollupFlush(int states, int samples) {
  cloud_counters_.rollup_flushes.fetch_add(1);
  if (states > 0) cloud_counters_.rollup_states_total.fetch_add(states);
  if (samples > 0) cloud_counters_.rollup_samples_total.fetch_add(samples);
  if (db_handler_ == nullptr) return;
  try {
    Database::UpsertCheRollupIncrement(*db_handler_, states, samples);
  } catch (...) {
  }
}

void CHEEngine::RecordConnectivityResult(bool ok) {
  (ok ? cloud_counters_.conn_last_ok_ms : cloud_counters_.conn_last_err_ms).store(UnixMillis(runtime_->SystemNow()));
}

// Writes the same two time stamps as RecordAdviceResult but leaves the success and failure counts
// alone.
void CHEEngine::RecordCloudRequestResult(bool ok) {
  (ok ? cloud_counters_.last_success_ms : cloud_counters_.last_failure_ms).store(UnixMillis(runtime_->SystemNow()));
}

}  // namespace Brenmoor::CHE
