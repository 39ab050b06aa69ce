#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

enum class FeedbackType : std::int32_t {
  FALSE_POSITIVE = 0,     // the alert was wrong
  TRUE_POSITIVE = 1,      // the alert was right
  FALSE_NEGATIVE = 2,     // an issue was missed
  SEVERITY_TOO_LOW = 3,   // the user rates the issue more severe than detected
  SEVERITY_TOO_HIGH = 4,  // the user rates the issue less severe than detected
};

struct FeedbackRecord {
  std::string feedback_id;  // "FB" + eight digits
  std::string alert_id;
  FeedbackType feedback_type = FeedbackType::TRUE_POSITIVE;
  double confidence_score = 0.5;
  std::string component_type = "Unknown";
  std::string metric_name = "Unknown";
  std::string user_comment;
  std::int32_t severity_rating = 0;
  bool was_helpful = false;
  brenmoor::platform::SteadyTime timestamp;
  bool analyzed = false;  // never stored
  double learning_impact = 0.0;
};

// One proposed change. Proposals only: applying them logs and counts them.
struct ParameterAdjustment {
  std::string component_type;  // or "System"
  std::string parameter_name;  // "threshold_multiplier" or "severity_threshold"
  double old_value = 0.0;
  double new_value = 0.0;
  std::string reason;
};

struct LearningOutcome {
  std::string outcome_id;  // "LO" + eight digits
  std::vector<ParameterAdjustment> adjustments;  // false positives, false negatives, then severity
  double expected_fp_reduction = 0.0;
  double expected_fn_reduction = 0.0;
  double confidence_improvement = 0.0;
  bool validated = false;
  double actual_improvement = 0.0;
  brenmoor::platform::SteadyTime timestamp;
};

struct FeedbackPattern {
  std::string description;
  std::int32_t occurrence_count = 0;
  std::vector<std::string> affected_components;
  std::string suggested_action;
  double confidence = 0.5;
};

struct ComponentFeedbackStats {
  std::int32_t total_feedback = 0;
  std::int32_t true_positives = 0;
  std::int32_t false_positives = 0;
  std::int32_t false_negatives = 0;
  double recall = 0.0;
};

struct FeedbackRecommendation {
  std::string component_type;
  std::string action;
  double confidence = 0.0;
  std::string reason;
  double priority = 0.0;  // the list is sorted by it, highest first
};

struct FeedbackStatistics {
  std::int32_t total_feedback = 0;
  std::int32_t model_updates = 0;
  std::int32_t false_positives = 0;
  std::int32_t true_positives = 0;
  std::int32_t false_negatives = 0;
  std::unordered_map<std::string, std::int32_t> feedback_by_component;
  // Looked up by the failure prediction; nothing fills it yet.
  std::unordered_map<std::string, double> confidence_adjustments;
};

struct FeedbackLearningOptions {
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // Seed of the feedback and outcome ids; empty: the system's random device.
  std::optional<std::uint32_t> seed;
};

// Learns from the user's verdicts on the engine's alerts: keeps counts per
// component and recurring patterns, turns unanalysed feedback into proposed
// adjustments, derives recommendations and stores one feedback_learning
// row per feedback and per outcome. Works in memory without a database.
class FeedbackLearning {
 public:
  explicit FeedbackLearning(FeedbackLearningOptions options = {});

  FeedbackLearning(const FeedbackLearning&) = delete;
  FeedbackLearning& operator=(const FeedbackLearning&) = delete;

  // Only stores the handle; called once while the engine initialises.
  void SetDatabase(Database::DbOperationsHandler* db);

  void RecordFeedback(const std::string& alert_id, FeedbackType type, const std::string& user_comment,
                      std::int32_t severity_rating);
  LearningOutcome AnalyzeFeedback();
  void ApplyLearning(const LearningOutcome& outcome);
  std::vector<FeedbackRecommendation> GenerateRecommendations();
  FeedbackStatistics GetStatistics();

 private:
  void StoreFeedback(const FeedbackRecord& record);
  // The caller holds mutex_.
  void UpdateFeedbackPatterns(const std::vector<FeedbackRecord>& records);
  LearningOutcome AnalyzeFalsePositives(const std::vector<FeedbackRecord>& records) const;
  LearningOutcome AnalyzeFalseNegatives(const std::vector<FeedbackRecord>& records) const;
  LearningOutcome AnalyzeSeverityFeedback(const std::vector<FeedbackRecord>& records) const;
  void SaveFeedback(const FeedbackRecord& record);
  void SaveLearningOutcome(const LearningOutcome& outcome);
  // "FB" or "LO" followed by eight decimal digits.
  std::string NewId(const char* prefix);
  // The stored time of a row: wall-clock Unix seconds, which the retention
  // compares with dates (a steady clock counts from boot).
  std::int64_t UnixSecondsNow() const;

  static constexpr std::size_t kMaxPending = 10000;
  static constexpr std::size_t kMaxAnalyzed = 10000;
  static constexpr std::size_t kMaxOutcomes = 1000;

  std::shared_ptr<brenmoor::platform::Runtime> runtime_;
  Database::DbOperationsHandler* db_ = nullptr;

  const std::int32_t min_feedback_for_recommendation_ = 10;
  const std::int32_t min_pattern_occurrences_ = 3;
  const double accuracy_threshold_ = 0.6;

  std::mutex mutex_;
  std::deque<FeedbackRecord> pending_;    // under mutex_
  std::deque<FeedbackRecord> analyzed_;   // under mutex_
  std::deque<LearningOutcome> outcomes_;  // under mutex_
  std::unordered_map<std::string, FeedbackPattern> patterns_;                 // under mutex_
  std::unordered_map<std::string, ComponentFeedbackStats> component_stats_;  // under mutex_
  FeedbackStatistics statistics_;  // under mutex_

  std::mutex id_mutex_;
  std::mt19937 id_generator_;  // under id_mutex_
};

}  // namespace Brenmoor::CHE
