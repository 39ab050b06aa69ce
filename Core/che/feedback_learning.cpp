/*
 * Collects user verdicts on alerts and turns them into proposals. Recording a verdict queues it,
 * updates the counters and patterns, and writes a row if a database is set. Analysis later drains
 * the queue into an outcome, which can then be handed to the apply step to be logged and counted.
 * Recommendations come from the running counters and patterns instead, so they do not depend on an
 * analysis having run. One mutex guards all of this state, and a second guards just the id
 * generator.
 */
#include "Core/che/feedback_learning.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::CHE {

namespace {

std::string General(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// The rows keep figures to six significant digits; a figure that is not
// finite is stored as none.
Database::SqlValue Figure(double value) {
  if (!std::isfinite(value)) return std::monostate{};
  // The round trip through text does the rounding: 1.0 / 3 becomes "0.333333" and is stored as
  // 0.333333.
  return std::strtod(General(value).c_str(), nullptr);
}

std::uint32_t SeedOf(const FeedbackLearningOptions& options) {
  // A fixed seed makes the sequence of ids repeatable with the same standard library.
  if (options.seed) return *options.seed;
  return std::random_device{}();
}

// Records grouped by component type, each group in arrival order.
std::map<std::string, std::int32_t> CountByComponent(const std::vector<FeedbackRecord>& records) {
  // The ordered map hands out components sorted by name, so the order of the proposals does not
  // depend on the order in which feedback arrived.
  std::map<std::string, std::int32_t> groups;
  for (const FeedbackRecord& record : records) ++groups[record.component_type];
  return groups;
}

}  // namespace

// The fallback covers a caller that explicitly sets the runtime to null; every later clock read
// dereferences it unchecked.
FeedbackLearning::FeedbackLearning(FeedbackLearningOptions options)
    : runtime_(options.runtime ? options.runtime : brenmoor::platform::SystemRuntime()),
      id_generator_(SeedOf(options)) {}

// Takes no lock, although other methods read db_, so the call must be finished before other
// threads use this object. The handler is not owned and has to outlive its use here.
void FeedbackLearning::SetDatabase(Database::DbOperationsHandler* db) { db_ = db; }

std::string FeedbackLearning::NewId(const char* prefix) {
  // Starting at 10000000 guarantees eight digits without padding. The shared generator changes
  // with each draw, hence the lock.
  std::uniform_int_distribution<std::int32_t> digits(10000000, 99999999);
  std::lock_guard lock(id_mutex_);
  return prefix + std::to_string(digits(id_generator_));
}

std::int64_t FeedbackLearning::UnixSecondsNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime_->SystemNow().time_since_epoch()).count();
}

// The caller supplies no component or metric, so feedback entering here is counted under "Unknown"
// and shares the pattern key "Unknown_Unknown".
void FeedbackLearning::RecordFeedback(const std::string& alert_id, FeedbackType type, const std::string& user_comment,
                                      std::int32_t severity_rating) {
  FeedbackRecord record;
  record.feedback_id = NewId("FB");
  record.alert_id = alert_id;
  record.feedback_type = type;
  record.user_comment = user_comment;
  record.severity_rating = severity_rating;
  record.confidence_score = 0.5;
  record.component_type = "Unknown";
  record.metric_name = "Unknown";
  record.timestamp = runtime_->SteadyNow();
  StoreFeedback(record);
}

// Holds the mutex throughout, so the queue, counters and patterns change as one step for other
// threads.
void FeedbackLearning::StoreFeedback(const FeedbackRecord& record) {
  std::lock_guard lock(mutex_);
  pending_.push_back(record);
  // When the queue is full the oldest verdict leaves without being analysed, but it stays in the
  // counters and patterns.
  if (pending_.size() > kMaxPending) pending_.pop_front();
  if (db_ != nullptr) SaveFeedback(record);

  ++statistics_.total_feedback;
  ComponentFeedbackStats& component = component_stats_[record.component_type];
  ++component.total_feedback;
  switch (record.feedback_type) {
    case FeedbackType::FALSE_POSITIVE:
      ++statistics_.false_positives;
      ++component.false_positives;
      break;
    case FeedbackType::TRUE_POSITIVE:
      ++statistics_.true_positives;
      ++component.true_positives;
      break;
    case FeedbackType::FALSE_NEGATIVE:
      ++statistics_.false_negatives;
      ++component.false_negatives;
      break;
    // Severity verdicts raise just the totals. They therefore lower the accuracy that the
    // recommendations derive from true positives over total.
    default: break;
  }
  ++statistics_.feedback_by_component[record.component_type];
  // Recall is the share of real issues that were caught: 3 true positives and 1 false negative
  // give 0.75. With neither it is 0, which also avoids dividing by zero.
  const std::int32_t found = component.true_positives + component.false_negatives;
  component.recall = found > 0 ? static_cast<double>(component.true_positives) / found : 0.0;

  UpdateFeedbackPatterns({record});
}

void FeedbackLearning::UpdateFeedbackPatterns(const std::vector<FeedbackRecord>& records) {
  for (const FeedbackRecord& record : records) {
    const std::string key = record.component_type + "_" + record.metric_name;
    auto found = patterns_.find(key);
    // A repeat raises the count and the confidence, which goes from 0.5 to 1.0 by the sixth
    // occurrence. The suggested action stays as the first record set it, even if later verdicts
    // are of another type.
    if (found != patterns_.end()) {
      found->second.occurrence_count += 1;
      found->second.confidence = std::min(found->second.confidence + 0.1, 1.0);
      continue;
    }
    FeedbackPattern pattern;
    pattern.description = "Recurring issue with " + record.component_type + " " + record.metric_name;
    pattern.occurrence_count = 1;
    pattern.affected_components = {record.component_type};
    pattern.confidence = 0.5;
    switch (record.feedback_type) {
      case FeedbackType::FALSE_POSITIVE: pattern.suggested_action = "Increase threshold for " + record.metric_name; break;
      case FeedbackType::FALSE_NEGATIVE: pattern.suggested_action = "Decrease threshold for " + record.metric_name; break;
      default: pattern.suggested_action = "Review detection logic"; break;
    }
    patterns_.emplace(key, std::move(pattern));
  }
}

LearningOutcome FeedbackLearning::AnalyzeFeedback() {
  LearningOutcome outcome;
  // The id is drawn before mutex_ is taken, so the two locks are never held together here.
  outcome.outcome_id = NewId("LO");
  outcome.timestamp = runtime_->SteadyNow();

  std::lock_guard lock(mutex_);
  // With nothing queued the caller gets an outcome with an id but no proposals, and it is neither
  // kept nor saved.
  if (pending_.empty()) return outcome;

  std::vector<FeedbackRecord> false_positives;
  std::vector<FeedbackRecord> false_negatives;
  std::vector<FeedbackRecord> severity;
  for (FeedbackRecord& record : pending_) {
    if (record.analyzed) continue;
    switch (record.feedback_type) {
      case FeedbackType::FALSE_POSITIVE: false_positives.push_back(record); break;
      case FeedbackType::FALSE_NEGATIVE: false_negatives.push_back(record); break;
      case FeedbackType::SEVERITY_TOO_LOW:
      case FeedbackType::SEVERITY_TOO_HIGH: severity.push_back(record); break;
      default: break;
    }
    // Marked whatever the type: true positives yield no proposal but must still leave the queue
    // below.
    record.analyzed = true;
  }

  const auto append = [&outcome](const LearningOutcome& part) {
    outcome.adjustments.insert(outcome.adjustments.end(), part.adjustments.begin(), part.adjustments.end());
  };
  if (!false_positives.empty()) {
    const LearningOutcome part = AnalyzeFalsePositives(false_positives);
    append(part);
    outcome.expected_fp_reduction = part.expected_fp_reduction;
  }
  if (!false_negatives.empty()) {
    const LearningOutcome part = AnalyzeFalseNegatives(false_negatives);
    append(part);
    outcome.expected_fn_reduction = part.expected_fn_reduction;
  }
  if (!severity.empty()) append(AnalyzeSeverityFeedback(severity));
  if (!outcome.adjustments.empty()) {
    // Each proposal adds 0.05, so four or more reach the cap of 0.2.
    outcome.confidence_improvement = std::min(static_cast<double>(outcome.adjustments.size()) * 0.05, 0.2);
  }

  // erase returns the next valid position, so the iterator advances by hand only for records that
  // stay.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (!it->analyzed) {
      ++it;
      continue;
    }
    analyzed_.push_back(std::move(*it));
    it = pending_.erase(it);
  }
  while (analyzed_.size() > kMaxAnalyzed) analyzed_.pop_front();

  // Outcomes without proposals are kept and saved as well, since the queue was not empty.
  outcomes_.push_back(outcome);
  if (outcomes_.size() > kMaxOutcomes) outcomes_.pop_front();
  if (db_ != nullptr) SaveLearningOutcome(outcome);
  statistics_.model_updates += static_cast<std::int32_t>(outcome.adjustments.size());
  return outcome;
}

LearningOutcome FeedbackLearning::AnalyzeFalsePositives(const std::vector<FeedbackRecord>& records) const {
  LearningOutcome part;
  for (const auto& [component, count] : CountByComponent(records)) {
    // Three reports are needed before a component's multiplier is raised by a tenth. The old value
    // is a fixed 1.0, not one read from a detector.
    if (count <= 2) continue;
    part.adjustments.push_back(ParameterAdjustment{component, "threshold_multiplier", 1.0, 1.1,
                                                   "High false positive rate (" + std::to_string(count) + " reports)"});
    part.expected_fp_reduction = count * 0.1;
  }
  return part;
}

LearningOutcome FeedbackLearning::AnalyzeFalseNegatives(const std::vector<FeedbackRecord>& records) const {
  LearningOutcome part;
  for (const auto& [component, count] : CountByComponent(records)) {
    // Two missed issues are enough here, one fewer than for false alarms.
    if (count <= 1) continue;
    part.adjustments.push_back(ParameterAdjustment{component, "threshold_multiplier", 1.0, 0.9,
                                                   "Missed issues (" + std::to_string(count) + " false negatives)"});
    part.expected_fn_reduction = count * 0.15;
  }
  return part;
}

LearningOutcome FeedbackLearning::AnalyzeSeverityFeedback(const std::vector<FeedbackRecord>& records) const {
  LearningOutcome part;
  const auto higher = std::count_if(records.begin(), records.end(), [](const FeedbackRecord& r) {
    return r.feedback_type == FeedbackType::SEVERITY_TOO_LOW;
  });
  const auto lower = std::count_if(records.begin(), records.end(), [](const FeedbackRecord& r) {
    return r.feedback_type == FeedbackType::SEVERITY_TOO_HIGH;
  });
  // One side needs both a majority and at least three reports. Three "too low" against one "too
  // high" propose moving 0.7 to 0.6; a tie proposes nothing.
  if (lower < higher && higher > 2) {
    part.adjustments.push_back(ParameterAdjustment{"System", "severity_threshold", 0.7, 0.6,
                                                   "Users reporting higher severity than detected"});
  } else if (higher < lower && lower > 2) {
    part.adjustments.push_back(ParameterAdjustment{"System", "severity_threshold", 0.7, 0.8,
                                                   "Users reporting lower severity than detected"});
  }
  return part;
}

// Changes no threshold. Without a database no line is logged, yet the proposals are still counted.
void FeedbackLearning::ApplyLearning(const LearningOutcome& outcome) {
  if (db_ != nullptr) {
    for (const ParameterAdjustment& adjustment : outcome.adjustments) {
      const std::string line = "[FEEDBACK LEARNING] Applied learning adjustment: " + adjustment.component_type + "." +
                               adjustment.parameter_name + " from " + General(adjustment.old_value) + " to " +
                               General(adjustment.new_value) + " (" + adjustment.reason + ")";
      // The text is captured by value, so the operation stays valid after this loop iteration has
      // ended.
      db_->QueueWriteOperation([line] { BRENMOOR_LOG(CheEngine, Info, line); }, "Unknown");
    }
  }
  if (outcome.adjustments.empty()) return;
  std::lock_guard lock(mutex_);
  statistics_.model_updates += static_cast<std::int32_t>(outcome.adjustments.size());
}

// Reads the state without changing it, so repeated calls give the same advice until new feedback
// arrives. One component can receive all three kinds of advice below.
std::vector<FeedbackRecommendation> FeedbackLearning::GenerateRecommendations() {
  std::vector<FeedbackRecommendation> list;
  std::lock_guard lock(mutex_);
  for (const auto& [component, stats] : component_stats_) {
    if (stats.total_feedback < min_feedback_for_recommendation_) continue;
    // With 5 true positives out of 12, accuracy is about 0.417: the text shows 41%, as the cast
    // cuts off decimals, and the priority is about 18.3.
    const double accuracy = static_cast<double>(stats.true_positives) / stats.total_feedback;
    if (accuracy < accuracy_threshold_) {
      const auto percent = static_cast<std::int32_t>(accuracy * 100.0);
      list.push_back({component, "Retrain model", 0.9,
                      "Accuracy below threshold (" + std::to_string(percent) + "%)",
                      (accuracy_threshold_ - accuracy) * 100.0});
    }
    if (stats.false_positives > stats.true_positives) {
      list.push_back({component, "Increase thresholds", 0.8, "High false positive rate", 20.0});
    }
    // The count check is needed because recall is also 0 for a component without any true
    // positives or false negatives.
    if (stats.false_negatives > 0 && stats.recall < 0.7) {
      list.push_back({component, "Decrease thresholds", 0.7, "Low recall rate", 15.0});
    }
  }
  for (const auto& [key, pattern] : patterns_) {
    if (pattern.occurrence_count < min_pattern_occurrences_) continue;
    const std::string component =
        pattern.affected_components.empty() ? std::string("System") : pattern.affected_components.front();
    // Five points per occurrence: three give 15, while five give 25 and outrank the fixed 20 for
    // false positives.
    list.push_back({component, pattern.suggested_action, pattern.confidence, pattern.description,
                    pattern.occurrence_count * 5.0});
  }
  // Entries of equal priority keep their order of insertion, so component advice precedes pattern
  // advice.
  std::stable_sort(list.begin(), list.end(), [](const FeedbackRecommendation& a, const FeedbackRecommendation& b) {
    return a.priority > b.priority;
  });
  return list;
}

FeedbackStatistics FeedbackLearning::GetStatistics() {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while feedback keeps arriving.
  return statistics_;
}

// The caller holds mutex_ and has checked db_. Values are matched to columns by position, so both
// lists must change together. The type is stored as its number, so renumbering FeedbackType would
// alter the meaning of existing rows.
void FeedbackLearning::SaveFeedback(const FeedbackRecord& record) {
  // Every value is bound: the alert id comes from a web request and the
  // comment is free text, so neither may ever become part of the statement.
  db_->ExecuteQueuedStatement(
      "INSERT INTO feedback_learning (feedback_id, alert_id, feedback_type, component_type, metric_name, "
      "confidence_score, user_comment, severity_rating, was_helpful, learning_impact, timestamp) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {record.feedback_id, record.alert_id, static_cast<std::int64_t>(record.feedback_type), record.component_type,
       record.metric_name, Figure(record.confidence_score), record.user_comment,
       static_cast<std::int64_t>(record.severity_rating), static_cast<std::int64_t>(record.was_helpful ? 1 : 0),
       Figure(record.learning_impact), UnixSecondsNow()});
}

// Goes to the same table as the feedback but fills outcome_id instead of feedback_id. Just the
// number of proposals is stored, not their contents.
void FeedbackLearning::SaveLearningOutcome(const LearningOutcome& outcome) {
  db_->ExecuteQueuedStatement(
      "INSERT INTO feedback_learning (outcome_id, adjustment_count, expected_fp_reduction, expected_fn_reduction, "
      "confidence_improvement, validated, actual_improvement, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {outcome.outcome_id, static_cast<std::int64_t>(outcome.adjustments.size()),
       Figure(outcome.expected_fp_reduction), Figure(outcome.expected_fn_reduction),
       Figure(outcome.confidence_improvement), static_cast<std::int64_t>(outcome.validated ? 1 : 0),
       Figure(outcome.actual_improvement), UnixSecondsNow()});
}

}  // namespace Brenmoor::CHE
