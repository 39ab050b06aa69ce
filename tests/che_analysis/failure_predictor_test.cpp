/*
 * Checks disk failure prediction against SMART readings and figures worked out by hand. A table of
 * drives goes through PredictDiskFailure and all parts of the answer are compared, so a changed
 * threshold shows up as a wrong number, text or flag. Separate tests pin the naming and actions of
 * one drive, the ordering between one and two bad findings, and the two static curves on their
 * own. The expected values depend on each other: the health left after the findings and the
 * age-based wear give the probability, and health with a daily loss rate gives the hours.
 */
#include "Core/che/failure_predictor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Brenmoor::CHE {
namespace {

// The five leading counts are plain ints, so swapped arguments still compile; keep the order. An
// ssd_life of 0 adds no finding, as the healthy row shows, while 3 is critically low.
SMARTData Drive(int reallocated, int pending, int uncorrectable, int temperature, int hours, int ssd_life = 0) {
  SMARTData smart;
  smart.reallocated_sectors = reallocated;
  smart.pending_sectors = pending;
  smart.uncorrectable_errors = uncorrectable;
  smart.temperature = temperature;
  smart.power_on_hours = hours;
  smart.ssd_life_left = ssd_life;
  return smart;
}

struct Case {
  const char* name;
  SMARTData smart;
  double probability;
  int hours;
  std::string mode;
  bool critical;
  bool imminent;
  std::vector<std::string> risks;
  std::vector<std::string> warnings;
  // Counts the recommended_actions list only; the headline recommendation is a separate string.
  size_t actions;
};

TEST(FailurePredictorTest, PredictsFromSmartValues) {
  const std::vector<Case> cases = {
      {"healthy new drive", Drive(0, 0, 0, 40, 0), 0.0, 8760, "", false, false, {}, {}, 0},
      // H = 0.4 * 0.994 = 0.3976; W = 1 - exp(-0.4^1.5) = 0.22353; 0.358 raised
      // to 0.7; rate 0.1 gives 2.976 days.
      {"reallocated 60 at 20000 h", Drive(60, 0, 0, 40, 20000), 0.7, 71,
       "Bad sectors are increasing - mechanical failure likely", false, false,
       {"Critical reallocated sectors count: 60"}, {"Elevated reallocated sectors"}, 2},
      // H = 0.994, W = 0.22353: 1.006 * 0.22353.
      {"age alone at 20000 h", Drive(0, 0, 0, 40, 20000), 0.22487, 8760, "", false, false, {}, {}, 0},
      {"reallocated 6 without age", Drive(6, 0, 0, 40, 0), 0.3, 8760, "Early signs of sector degradation", false,
       false, {}, {"Elevated reallocated sectors"}, 0},
      {"hot drive", Drive(0, 0, 0, 80, 0), 0.0, 8760, "Temperature-related stress detected", false, false, {},
       {"High operating temperature"}, 0},
      // Health 0.03 is raised to 0.1 for the estimate: one hour left.
      {"ssd life 3", Drive(0, 0, 0, 40, 0, 3), 0.7, 1, "SSD wear level critical - replacement needed", false, true,
       {"SSD life critically low: 3%"}, {}, 2},
      {"ssd life 5 is not critical", Drive(0, 0, 0, 40, 0, 5), 0.0, 8760, "", false, false, {}, {}, 0},
      // H = 0.78 at 0.01 a day: 68 days.
      {"pending only", Drive(0, 11, 0, 40, 0), 0.7, 1632, "Pending sectors indicate potential data loss", false, false,
       {"Critical pending sectors: 11"}, {}, 2},
      // H = 0.4 at 0.01 a day: 30 days.
      {"uncorrectable only", Drive(0, 0, 6, 40, 0), 0.7, 720, "Uncorrectable errors - immediate backup required",
       false, false, {"Critical uncorrectable errors: 6"}, {}, 2},
      // W = 1 - exp(-2^1.5) = 0.9409 with H = 0: 1.88, published as 1.
      {"dead old drive", Drive(100, 0, 0, 40, 100000), 1.0, 1,
       "Bad sectors are increasing - mechanical failure likely", true, true,
       {"Critical reallocated sectors count: 100"}, {"Elevated reallocated sectors"}, 3},
  };
  FailurePredictor predictor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One predictor and one component id serve all rows, so the expectations hold only if a call
    // leaves nothing behind that alters the next.
    const auto p = predictor.PredictDiskFailure(c.smart, "/dev/sda");
    EXPECT_EQ(p.component_id, "/dev/sda");
    // The table holds rounded figures such as 0.22487, hence the tolerance.
    EXPECT_NEAR(p.failure_probability, c.probability, 1e-4);
    // Rows below a probability of 0.7 expect a flat 8760 h; the others expect an estimate from
    // health and rate.
    EXPECT_EQ(p.time_to_failure_hours, c.hours);
    EXPECT_EQ(p.failure_mode, c.mode);
    // A probability of 0.7 is not yet critical, and imminent is independent of it: SSD life 3 is
    // imminent through its single hour left, yet not critical.
    EXPECT_EQ(p.is_critical, c.critical);
    EXPECT_EQ(p.failure_imminent, c.imminent);
    EXPECT_EQ(p.requires_attention, c.imminent);
    // Order matters here. A count can appear in both lists: 60 reallocated sectors are a risk and
    // a warning, 6 only a warning.
    EXPECT_EQ(p.risk_factors, c.risks);
    EXPECT_EQ(p.warning_factors, c.warnings);
    EXPECT_EQ(p.recommended_actions.size(), c.actions);
    EXPECT_EQ(p.recommendation.empty(), c.actions == 0);
    EXPECT_DOUBLE_EQ(p.confidence, 0.8);
  }
}

TEST(FailurePredictorTest, WorkedExampleCarriesRateAndActions) {
  SMARTData smart = Drive(60, 0, 0, 40, 20000);
  smart.model = "Disk X";
  const auto p = FailurePredictor().PredictDiskFailure(smart, "sda");
  EXPECT_EQ(p.component_id, "sda (Disk X)");
  EXPECT_DOUBLE_EQ(p.degradation_rate, 0.1);
  EXPECT_EQ(p.recommendation, "Backup critical data immediately");
  EXPECT_EQ(p.recommended_actions,
            (std::vector<std::string>{"Run full disk diagnostics", "Check disk cables and connections"}));
}

// Two negative health factors used to multiply into a positive one, so a
// drive with bad reallocated and pending counts looked healthier (47 h
// left) than one with the reallocated count alone.
TEST(FailurePredictorTest, TwoBadFindingsNeverLookHealthierThanOne) {
  FailurePredictor predictor;
  const auto one = predictor.PredictDiskFailure(Drive(150, 0, 0, 40, 60000), "sda");
  // By the scales of the table, 150 reallocated gives 1 - 150/100 = -0.5 and 80 pending gives 1 -
  // 80/50 = -0.6. Each factor must stop at 0 before multiplying, or the product would be a
  // healthy-looking 0.3.
  const auto two = predictor.PredictDiskFailure(Drive(150, 80, 0, 40, 60000), "sda");
  EXPECT_LE(two.time_to_failure_hours, one.time_to_failure_hours);
  EXPECT_EQ(two.time_to_failure_hours, 1);
  EXPECT_TRUE(two.failure_imminent);
  EXPECT_LE(two.failure_probability, 1.0);
  // Equality is allowed because both drives can reach the cap of 1.
  EXPECT_GE(two.failure_probability, one.failure_probability);
  EXPECT_EQ(two.risk_factors.size(), 2u);
}

TEST(FailurePredictorTest, HoursAndAgeRateFollowTheirCurves) {
  struct Hours {
    double health, rate;
    int hours;
  };
  // Hours are (health - 0.1) / rate * 24, cut to whole hours: 0.2976 / 0.1 * 24 = 71.4 gives 71.
  // The result is at least 1 and at most 17520, which 0.9 / 0.0001 days far exceeds. A rate that
  // is not positive, or a health of 0 or 1.5, yields 720 instead.
  for (const auto& h : std::vector<Hours>{{0.1, 0.05, 1},
                                          {0.5, 0.0, 720},
                                          {0.5, -1.0, 720},
                                          {0.0, 0.1, 720},
                                          {1.5, 0.1, 720},
                                          {0.3976, 0.1, 71},
                                          {1.0, 0.0001, 17520}}) {
    EXPECT_EQ(FailurePredictor::EstimateHoursToFailure(h.health, h.rate), h.hours)
        << h.health << " at " << h.rate;
  }
  // The rate falls from 0.1 early in life to 0.02 at half life, then climbs to 0.82 at full life.
  EXPECT_DOUBLE_EQ(FailurePredictor::AgeFailureRate(0.0, 100.0), 0.1);
  EXPECT_DOUBLE_EQ(FailurePredictor::AgeFailureRate(2.5, 100.0), 0.05);
  EXPECT_DOUBLE_EQ(FailurePredictor::AgeFailureRate(50.0, 100.0), 0.02);
  EXPECT_NEAR(FailurePredictor::AgeFailureRate(100.0, 100.0), 0.82, 1e-12);
}

}  // namespace
}  // namespace Brenmoor::CHE
