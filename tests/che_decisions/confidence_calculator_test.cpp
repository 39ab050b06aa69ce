/*
 * Checks how five model confidences become one score, with its alert flag, level and sentence, and
 * which settings a newly created ensemble voter holds. The calculator weights the signals, adds
 * them up and keeps the sum between 0 and 100. Level and alert follow that score, while the
 * sentence also depends on how many models backed it. The voter part only reads fields and runs no
 * vote.
 */
#include "Core/che/confidence_calculator.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "Core/che/ensemble_voter.h"

namespace {

using Brenmoor::CHE::ConfidenceCalculator;
using Brenmoor::CHE::ConfidenceSignals;

// Signals count as models when they are finite and above zero, so 0.5 counts and -50 does not,
// although -50 still pulls the sum down. The sum is limited afterwards: five times 150 gives 150
// and is cut to 100, and a lone -100 gives -25 and is raised to 0. Scores exactly on 25, 50 and 75
// belong to the higher level.
TEST(ConfidenceCalculatorTest, WeightedScoresWorkedByHand) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ConfidenceSignals signals;
    double score;
    int count;
    bool alert;
    const char* level;
    const char* description;
  };
  // Weights 0.25, 0.20, 0.20, 0.15, 0.20 (they already sum to 1).
  const Case cases[] = {
      {{100, 100, 100, 100, 100}, 100.0, 5, true, "Very High", "Critical issue detected. Immediate action recommended."},
      // 25 + 20 + 20
      {{100, 100, 100, 0, 0}, 65.0, 3, false, "Medium", "Potential issue detected. Monitor closely."},
      // 25 + 20 + 20 + 0 + 10: exactly the alert threshold
      {{100, 100, 100, 0, 50}, 75.0, 4, true, "High", "Significant anomaly detected. Investigation recommended."},
      // 0.25 x 300: one model alone reaches 75 but backs only a mild sentence
      {{300, 0, 0, 0, 0}, 75.0, 1, true, "High", "Minor deviation detected. Continue monitoring."},
      // 37.5 + 30 + 30, a Very High score from three models
      {{150, 150, 150, 0, 0}, 97.5, 3, true, "Very High",
       "Significant anomaly detected. Investigation recommended."},
      {{150, 150, 150, 150, 150}, 100.0, 5, true, "Very High", "Critical issue detected. Immediate action recommended."},
      // -12.5 + 20 = 7.5; the negative model is not counted
      {{-50, 100, 0, 0, 0}, 7.5, 1, false, "Very Low", "System operating normally."},
      {{-100, 0, 0, 0, 0}, 0.0, 0, false, "Very Low", "System operating normally."},
      // fractions instead of percent
      {{0.5, 0.5, 0.5, 0.5, 0.5}, 0.5, 5, false, "Very Low", "System operating normally."},
      // 25 + 20 + 0 + 0 + 5 = 50 from three models
      {{100, 100, 0, 0, 25}, 50.0, 3, false, "Medium", "Potential issue detected. Monitor closely."},
      // 0.25 x 100 = 25 exactly
      {{100, 0, 0, 0, 0}, 25.0, 1, false, "Low", "Minor deviation detected. Continue monitoring."},
      // A model without a finite figure said nothing: not 100, not NaN.
      {{inf, nan, 100, 0, 0}, 20.0, 1, false, "Very Low", "System operating normally."},
  };
  // One calculator serves all rows, so a result must not depend on the calls before it.
  ConfidenceCalculator calculator;
  for (const Case& c : cases) {
    const auto result = calculator.Calculate(c.signals);
    // Compared exactly, without a tolerance, because the rows at 75 decide the alert. The first
    // signal is printed to help find a failing row, though several rows share the value 100.
    EXPECT_EQ(result.score, c.score) << c.signals.lstm_confidence;
    EXPECT_EQ(result.signal_count, c.count) << c.signals.lstm_confidence;
    EXPECT_EQ(result.alert, c.alert) << c.signals.lstm_confidence;
    EXPECT_EQ(result.level, c.level) << c.signals.lstm_confidence;
    EXPECT_EQ(result.description, c.description) << c.signals.lstm_confidence;
  }
}

// The result hands back the signals as they were used, which is why the NaN comes out as 0 and not
// as it went in.
TEST(ConfidenceCalculatorTest, ResultCarriesTheSignalsAndStatisticsStayFixed) {
  ConfidenceCalculator calculator;
  const auto result = calculator.Calculate({10, 20, 30, 40, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(result.signals.lstm_confidence, 10);
  EXPECT_EQ(result.signals.statistical_confidence, 40);
  EXPECT_EQ(result.signals.context_confidence, 0) << "a non-finite signal is kept as no signal";
  // 2.5 + 4 + 6 + 6 + 0
  EXPECT_DOUBLE_EQ(result.score, 18.5);
  // Read after a calculation on purpose: the figures are the same fixed ones, whatever has been
  // scored.
  const auto statistics = calculator.GetStatistics();
  EXPECT_EQ(statistics.ml_confidence, 0.0);
  EXPECT_EQ(statistics.alert_threshold, 75.0);
}

// These weights are a separate set from the calculator's: they add up to 5.5, not to 1.
TEST(EnsembleVoterTest, HoldsTheVoteSettings) {
  const auto voter = Brenmoor::CHE::CreateEnsembleVoter();
  // Must stop the test on failure, since the lines below dereference the pointer.
  ASSERT_NE(voter, nullptr);
  EXPECT_EQ(voter->min_models, 3);
  EXPECT_EQ(voter->upper_ratio, 0.6);
  EXPECT_EQ(voter->lower_ratio, 0.4);
  EXPECT_EQ(voter->lower_bound, 30.0);
  EXPECT_EQ(voter->upper_bound, 70.0);
  EXPECT_EQ(voter->mode, 1);
  // The factory attaches no database.
  EXPECT_EQ(voter->db_handler_, nullptr);
  // The size together with the five lookups proves that no further model is in the map. A missing
  // name would make at() throw.
  ASSERT_EQ(voter->model_weights.size(), 5u);
  EXPECT_EQ(voter->model_weights.at("lstm"), 1.5);
  EXPECT_EQ(voter->model_weights.at("neural"), 1.0);
  EXPECT_EQ(voter->model_weights.at("pattern"), 1.2);
  EXPECT_EQ(voter->model_weights.at("statistical"), 0.8);
  EXPECT_EQ(voter->model_weights.at("context"), 1.0);
}

}  // namespace
