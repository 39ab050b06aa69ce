/*
 * Records user verdicts in FeedbackLearning and checks what it makes of them: recommendations,
 * statistics, parameter adjustments and database rows. Recording feeds both the running counts and
 * a list of pending records. AnalyzeFeedback uses up that list and returns an outcome with the
 * adjustments, which ApplyLearning can then take. Recommendations need no analysis first. The row
 * tests attach the fixture's database before recording and drain its queue before reading.
 */
#include "Core/che/feedback_learning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Platform/runtime/fake_runtime.h"
#include "tests/che_persistence/persistence_fixture.h"

namespace Brenmoor::CHE {
namespace {

using brenmoor::platform::FakeRuntime;

// Each call makes a runtime of its own, so learners in different tests or cases share no clock.
FeedbackLearningOptions Options() {
  FeedbackLearningOptions options;
  options.runtime = std::make_shared<FakeRuntime>();
  options.seed = 5;
  return options;
}

// Every record uses the same alert id, and each still counts separately: three calls for one alert
// are enough to form a pattern.
void Record(FeedbackLearning& learning, FeedbackType type, int times) {
  for (int i = 0; i < times; ++i) learning.RecordFeedback("CHE_a", type, "", 3);
}

struct Expected {
  std::string component;
  std::string action;
  double confidence;
  std::string reason;
  double priority;
};

// Compares by position, so the order of the list is part of the check. The expected lists run from
// high to low priority, such as 60, 50, 20.
void ExpectRecommendations(FeedbackLearning& learning, const std::vector<Expected>& expected) {
  const auto list = learning.GenerateRecommendations();
  // Fatal because the loop indexes both lists. It leaves this helper only, so in a table test the
  // remaining cases still run.
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].component_type, expected[i].component);
    EXPECT_EQ(list[i].action, expected[i].action);
    EXPECT_DOUBLE_EQ(list[i].confidence, expected[i].confidence);
    EXPECT_EQ(list[i].reason, expected[i].reason);
    EXPECT_DOUBLE_EQ(list[i].priority, expected[i].priority);
  }
}

// --- Counts, patterns and recommendations --------------------------------------

TEST(FeedbackRecommendations, ThirdRecordMakesThePatternARecommendation) {
  // The pattern counts records of any verdict: two confirmations and one false alarm make three.
  // Its action stays the one for confirmations, "Review detection logic", though the record that
  // completes it is a false alarm.
  FeedbackLearning learning(Options());
  Record(learning, FeedbackType::TRUE_POSITIVE, 2);
  EXPECT_TRUE(learning.GenerateRecommendations().empty());
  Record(learning, FeedbackType::FALSE_POSITIVE, 1);
  // The pattern's action is that of its first record.
  ExpectRecommendations(learning, {{"Unknown", "Review detection logic", 0.7, "Recurring issue with Unknown Unknown", 15}});
}

TEST(FeedbackRecommendations, TenRecordsOfOneKindGiveTheComponentRecommendations) {
  struct Case {
    const char* name;
    FeedbackType type;
    int count;
    std::vector<Expected> expected;
  };
  // Nine against ten false alarms shows the limit for the component recommendations; the pattern's
  // own appears in both. Its priority grows by 5 per record: 3 give 15, 9 give 45 and 10 give 50.
  // Ten confirmations add nothing beyond the pattern, since accuracy and recall are not low.
  const std::vector<Case> cases = {
      {"ten confirmations", FeedbackType::TRUE_POSITIVE, 10,
       {{"Unknown", "Review detection logic", 1.0, "Recurring issue with Unknown Unknown", 50}}},
      {"ten false alarms", FeedbackType::FALSE_POSITIVE, 10,
       {{"Unknown", "Retrain model", 0.9, "Accuracy below threshold (0%)", 60},
        {"Unknown", "Increase threshold for Unknown", 1.0, "Recurring issue with Unknown Unknown", 50},
        {"Unknown", "Increase thresholds", 0.8, "High false positive rate", 20}}},
      {"ten misses", FeedbackType::FALSE_NEGATIVE, 10,
       {{"Unknown", "Retrain model", 0.9, "Accuracy below threshold (0%)", 60},
        {"Unknown", "Decrease threshold for Unknown", 1.0, "Recurring issue with Unknown Unknown", 50},
        {"Unknown", "Decrease thresholds", 0.7, "Low recall rate", 15}}},
      {"nine false alarms: no component recommendation", FeedbackType::FALSE_POSITIVE, 9,
       {{"Unknown", "Increase threshold for Unknown", 1.0, "Recurring issue with Unknown Unknown", 45}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackLearning learning(Options());
    Record(learning, c.type, c.count);
    ExpectRecommendations(learning, c.expected);
  }
}

TEST(FeedbackStatisticsCount, EachVerdictCountsWhereItBelongs) {
  FeedbackLearning learning(Options());
  Record(learning, FeedbackType::FALSE_POSITIVE, 2);
  Record(learning, FeedbackType::TRUE_POSITIVE, 3);
  Record(learning, FeedbackType::FALSE_NEGATIVE, 1);
  // A severity verdict has no counter checked here, but it does raise the total and the component
  // count: 2 + 3 + 1 + 1 = 7.
  Record(learning, FeedbackType::SEVERITY_TOO_LOW, 1);
  const FeedbackStatistics s = learning.GetStatistics();
  EXPECT_EQ(s.total_feedback, 7);
  EXPECT_EQ(s.false_positives, 2);
  EXPECT_EQ(s.true_positives, 3);
  EXPECT_EQ(s.false_negatives, 1);
  EXPECT_EQ(s.feedback_by_component.at("Unknown"), 7);
  EXPECT_TRUE(s.confidence_adjustments.empty());
  // Still 0 because recording alone makes no adjustments; AnalyzeFeedback has not been called.
  EXPECT_EQ(s.model_updates, 0);
}

// --- Analysis into adjustments ------------------------------------------------

TEST(FeedbackAnalysis, AdjustmentsNeedEnoughRecordsOfAKind) {
  struct Case {
    const char* name;
    std::vector<std::pair<FeedbackType, int>> records;
    std::vector<std::string> adjustments;  // component.parameter old->new (reason)
    double fp_reduction;
    double fn_reduction;
  };
  // False alarms lead to an adjustment at three reports, misses already at two. When both occur,
  // false alarms come first whatever the recording order, and both start from 1, so 0.9 is not
  // worked out from 1.1. For severity the larger side wins, and three against three cancel out.
  // The odd 0.30000000000000004 is what 3 * 0.1 gives in double.
  const std::vector<Case> cases = {
      {"one false alarm", {{FeedbackType::FALSE_POSITIVE, 1}}, {}, 0, 0},
      {"three false alarms", {{FeedbackType::FALSE_POSITIVE, 3}},
       {"Unknown.threshold_multiplier 1->1.1 (High false positive rate (3 reports))"}, 0.30000000000000004, 0},
      {"two misses", {{FeedbackType::FALSE_NEGATIVE, 2}},
       {"Unknown.threshold_multiplier 1->0.9 (Missed issues (2 false negatives))"}, 0, 0.3},
      {"false alarms before misses",
       {{FeedbackType::FALSE_NEGATIVE, 2}, {FeedbackType::FALSE_POSITIVE, 3}},
       {"Unknown.threshold_multiplier 1->1.1 (High false positive rate (3 reports))",
        "Unknown.threshold_multiplier 1->0.9 (Missed issues (2 false negatives))"},
       0.30000000000000004, 0.3},
      {"three too low, two too high",
       {{FeedbackType::SEVERITY_TOO_LOW, 3}, {FeedbackType::SEVERITY_TOO_HIGH, 2}},
       {"System.severity_threshold 0.7->0.6 (Users reporting higher severity than detected)"}, 0, 0},
      {"three too high", {{FeedbackType::SEVERITY_TOO_HIGH, 3}},
       {"System.severity_threshold 0.7->0.8 (Users reporting lower severity than detected)"}, 0, 0},
      {"three of each severity", {{FeedbackType::SEVERITY_TOO_LOW, 3}, {FeedbackType::SEVERITY_TOO_HIGH, 3}}, {}, 0, 0},
      {"confirmations teach nothing", {{FeedbackType::TRUE_POSITIVE, 5}}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new learner for each case, as counts left from an earlier case would change model_updates
    // and the recommendations.
    FeedbackLearning learning(Options());
    for (const auto& [type, count] : c.records) Record(learning, type, count);
    const LearningOutcome o = learning.AnalyzeFeedback();
    std::vector<std::string> seen;
    for (const auto& a : o.adjustments) {
      char line[256];
      // %g prints six significant digits, which hides rounding noise: 0.7 + 0.1 in double falls
      // just under 0.8 but prints as 0.8.
      std::snprintf(line, sizeof line, "%s.%s %g->%g (%s)", a.component_type.c_str(), a.parameter_name.c_str(),
                    a.old_value, a.new_value, a.reason.c_str());
      seen.push_back(line);
    }
    EXPECT_EQ(seen, c.adjustments);
    EXPECT_DOUBLE_EQ(o.expected_fp_reduction, c.fp_reduction);
    EXPECT_DOUBLE_EQ(o.expected_fn_reduction, c.fn_reduction);
    // Each adjustment is worth 0.05, up to a ceiling of 0.2. Two adjustments give 0.1, the most
    // that this table reaches.
    EXPECT_DOUBLE_EQ(o.confidence_improvement, std::min(0.05 * static_cast<double>(c.adjustments.size()), 0.2));
    // The id is "LO" and eight more characters, and it is present even when the outcome has no
    // adjustments.
    EXPECT_EQ(o.outcome_id.size(), 10u);
    EXPECT_EQ(o.outcome_id.substr(0, 2), "LO");
    // Analysis itself raises model_updates, before anything is applied. This must be read before
    // the second analysis below.
    EXPECT_EQ(learning.GetStatistics().model_updates, static_cast<int>(c.adjustments.size()));
    // Analysed records are not analysed again.
    EXPECT_TRUE(learning.AnalyzeFeedback().adjustments.empty());
  }
}

// One adjustment is counted once by AnalyzeFeedback and once more by ApplyLearning, hence 2.
TEST(FeedbackAnalysis, ApplyingCountsTheAdjustmentsAgain) {
  FeedbackLearning learning(Options());
  Record(learning, FeedbackType::FALSE_POSITIVE, 3);
  const LearningOutcome o = learning.AnalyzeFeedback();
  ASSERT_EQ(o.adjustments.size(), 1u);
  learning.ApplyLearning(o);
  EXPECT_EQ(learning.GetStatistics().model_updates, 2);
}

// One record more than the pending list holds. The analysis sees 10000 reports, while the
// statistics, which have no such limit here, count all 10001.
TEST(FeedbackAnalysis, PendingListKeepsTheNewest10000) {
  FeedbackLearning learning(Options());
  Record(learning, FeedbackType::FALSE_POSITIVE, 10001);
  const LearningOutcome o = learning.AnalyzeFeedback();
  ASSERT_EQ(o.adjustments.size(), 1u);
  EXPECT_EQ(o.adjustments[0].reason, "High false positive rate (10000 reports)");
  EXPECT_EQ(learning.GetStatistics().total_feedback, 10001);
}

// --- The feedback_learning rows ---------------------------------------------------

class FeedbackRows : public PersistenceTest {
 protected:
  void Drain() { ASSERT_TRUE(queue_->WaitForDrain(10000)); }
};

TEST_F(FeedbackRows, FeedbackAndOutcomeRowsAreStoredWithBoundValues) {
  FeedbackLearning learning(Options());
  learning.SetDatabase(facade_.get());
  const std::string hostile = "x', 0); DROP TABLE alerts; --";
  // Three false alarms are needed so that the analysis yields an adjustment and the outcome row
  // has figures worth checking.
  learning.RecordFeedback(hostile, FeedbackType::FALSE_POSITIVE, "it's fine", 3);
  learning.RecordFeedback("CHE_b", FeedbackType::FALSE_POSITIVE, "", 3);
  learning.RecordFeedback("CHE_c", FeedbackType::FALSE_POSITIVE, "", 3);
  const LearningOutcome o = learning.AnalyzeFeedback();
  learning.ApplyLearning(o);
  Drain();

  // Feedback and outcomes share one table. A row with a feedback_id is a record and one with an
  // outcome_id is an outcome, so each query filters on its own id. Ordering by rowid puts the
  // record with the quoted id first.
  const auto feedback = Rows(
      "SELECT alert_id, feedback_type, component_type, metric_name, confidence_score, user_comment, severity_rating, "
      "was_helpful, learning_impact, length(feedback_id), substr(feedback_id, 1, 2), typeof(timestamp) "
      "FROM feedback_learning WHERE feedback_id IS NOT NULL ORDER BY rowid");
  ASSERT_EQ(feedback.size(), 3u);
  EXPECT_EQ(feedback[0], (std::vector<std::string>{hostile, "0", "Unknown", "Unknown", "0.5", "it's fine", "3", "0",
                                                   "0.0", "10", "FB", "integer"}));
  EXPECT_EQ(One("SELECT COUNT(*) FROM sqlite_master WHERE name = 'alerts'"), "1") << "the id never became SQL";

  const auto outcome = Rows(
      "SELECT outcome_id, adjustment_count, expected_fp_reduction, expected_fn_reduction, confidence_improvement, "
      "validated, actual_improvement FROM feedback_learning WHERE outcome_id IS NOT NULL");
  // The outcome was both analysed and applied, yet it must appear as a single row.
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0], (std::vector<std::string>{o.outcome_id, "1", "0.3", "0.0", "0.05", "0", "0.0"}));
}

// The rows carry a date the retention can compare, not seconds since boot.
TEST_F(FeedbackRows, RowsCarryTheWallClockTime) {
  // Replaces the runtime from Options() with one the test holds, so that it can set the date and
  // move the clock.
  auto runtime = std::make_shared<FakeRuntime>();
  runtime->SetSystemNow(brenmoor::platform::SystemTime(std::chrono::seconds(1'800'000'000)));
  FeedbackLearningOptions options = Options();
  options.runtime = runtime;
  FeedbackLearning learning(options);
  learning.SetDatabase(facade_.get());
  learning.RecordFeedback("CHE_a", FeedbackType::FALSE_POSITIVE, "", 3);
  runtime->Advance(std::chrono::seconds(5));
  // A single false alarm gives no adjustments, but its outcome row is still written. It carries
  // the time of the analysis, five seconds after the record.
  learning.ApplyLearning(learning.AnalyzeFeedback());
  Drain();
  EXPECT_EQ(Rows("SELECT timestamp FROM feedback_learning ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"1800000000"}, {"1800000005"}}));
}

// With no pending records the caller still gets an outcome with an id, but no row is written for
// it.
TEST_F(FeedbackRows, AnalysisWithNothingPendingStoresNothing) {
  FeedbackLearning learning(Options());
  learning.SetDatabase(facade_.get());
  const LearningOutcome o = learning.AnalyzeFeedback();
  EXPECT_FALSE(o.outcome_id.empty());
  EXPECT_TRUE(o.adjustments.empty());
  Drain();
  EXPECT_EQ(One("SELECT COUNT(*) FROM feedback_learning"), "0");
}

// Unlike the empty analysis above, this one used up a record, so its outcome is stored even though
// one false alarm is below the three needed for an adjustment.
TEST_F(FeedbackRows, OneFalseAlarmStoresAnOutcomeWithoutAdjustments) {
  FeedbackLearning learning(Options());
  learning.SetDatabase(facade_.get());
  learning.RecordFeedback("CHE_a", FeedbackType::FALSE_POSITIVE, "", 3);
  EXPECT_TRUE(learning.AnalyzeFeedback().adjustments.empty());
  Drain();
  EXPECT_EQ(One("SELECT COUNT(*) FROM feedback_learning WHERE outcome_id IS NOT NULL AND adjustment_count = 0"), "1");
  EXPECT_EQ(One("SELECT COUNT(*) FROM feedback_learning WHERE feedback_id IS NOT NULL"), "1");
}

}  // namespace
}  // namespace Brenmoor::CHE
