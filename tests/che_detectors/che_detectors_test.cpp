/*
 * Checks the detection helpers one by one, from anomaly ids to the choice of a process to name as
 * cause. The statistical detector is tested in two ways: through its keyed table, where fed values
 * build the baseline that judges the next one, and through the static Score, which gets a
 * hand-built entry so that one rule at a time decides. Values on and beside a limit show on which
 * side the limit itself falls. No test here needs a clock, a thread or a database.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Core/che/che_alert_texts.h"
#include "Core/che/che_anomaly_id.h"
#include "Core/che/che_neural_features.h"
#include "Core/che/che_statistical_detector.h"
#include "Core/che/che_time_context.h"

namespace Brenmoor::CHE {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(AnomalyId, IsPrefixAndSixteenLowerHexDigitsOfTheDraw) {
  EXPECT_EQ(FormatAnomalyId(0), "CHE_0000000000000000");
  EXPECT_EQ(FormatAnomalyId(0xFEDCBA9876543210ULL), "CHE_fedcba9876543210");
  EXPECT_EQ(FormatAnomalyId(~0ULL), "CHE_ffffffffffffffff");
  EXPECT_TRUE(IsAnomalyId(FormatAnomalyId(0x0123456789abcdefULL)));
  for (const char* bad : {"CHE_0123", "che_0123456789abcdef", "CHE_0123456789ABCDEF", "CHE_0123456789abcdeg"}) {
    EXPECT_FALSE(IsAnomalyId(bad)) << bad;
  }
}

// --- Statistical detector ---------------------------------------------------

TEST(StatisticalDetector, EveryValueIsNormalWhileItsTableIsEmpty) {
  StatisticalAnomalyDetector detector;
  for (double value : {0.0, 1e300, -5.0, kNaN}) {
    auto result = detector.Detect("utilization_percent", value);
    EXPECT_EQ(result.score, 0.0);
    EXPECT_EQ(result.type, "normal");
    EXPECT_EQ(result.description, "Value within normal range");
    EXPECT_TRUE(result.evidence.empty());
  }
}

// Fed values: each is judged against the values before it, never itself.
TEST(StatisticalDetector, FedValuesFormTheBaselineOfTheNext) {
  StatisticalAnomalyDetector detector;
  // 10, 12, 10, 12, ...: ten values, mean 11, sample spread sqrt(10/9).
  for (int i = 0; i < 10; ++i) EXPECT_EQ(detector.DetectAndLearn("CPU_Overall_temperature", 10.0 + 2 * (i % 2)).score, 0.0);
  // Read after ten values, before 16 is learned. The values lie one below and one above 11 in
  // turn, so their squared deviations sum to 10, and the sample variance divides that by 9, not
  // 10.
  const auto baseline = detector.BaselineOf("CPU_Overall_temperature");
  EXPECT_DOUBLE_EQ(baseline.mean, 11.0);
  EXPECT_DOUBLE_EQ(baseline.stdDev, std::sqrt(10.0 / 9.0));
  // 16: z = 5 / 1.0541 = 4.743, score z / 5; the change against the last
  // five (mean 11.2) is 43 %, below the sudden-change limit.
  const auto result = detector.DetectAndLearn("CPU_Overall_temperature", 16.0);
  EXPECT_EQ(result.type, "statistical");
  EXPECT_DOUBLE_EQ(result.score, 5.0 / std::sqrt(10.0 / 9.0) / 5.0);
  // Another key has its own baseline; a value that is no number is not learned.
  EXPECT_EQ(detector.Detect("GPU_GPU0_temperature", 16.0).score, 0.0);
  detector.Learn("CPU_Overall_temperature", kNaN);
  EXPECT_EQ(detector.BaselineOf("CPU_Overall_temperature").recentValues.size(), 11u);
}

TEST(StatisticalDetector, WindowAndKeysAreBounded) {
  StatisticalAnomalyDetector detector;
  for (std::size_t i = 0; i < StatisticalAnomalyDetector::kWindow + 5; ++i) detector.Learn("a", static_cast<double>(i));
  const auto a = detector.BaselineOf("a");
  ASSERT_EQ(a.recentValues.size(), StatisticalAnomalyDetector::kWindow);
  EXPECT_EQ(a.recentValues.front(), 5.0);  // the five oldest left
  // A full table makes room by dropping the key fed longest ago ("b", not
  // "a", which is fed again just before the table fills).
  detector.Learn("b", 1.0);
  detector.Learn("a", 1.0);
  // Starts at 2 because a and b already hold two places, which fills the table to exactly
  // kMaxKeys, and the next new key has to push one out. Feeding a once more did not lengthen its
  // full window, so its size is still kWindow at the end.
  for (std::size_t i = 2; i < StatisticalAnomalyDetector::kMaxKeys; ++i) detector.Learn("k" + std::to_string(i), 1.0);
  EXPECT_EQ(detector.KeyCount(), StatisticalAnomalyDetector::kMaxKeys);
  detector.Learn("new", 1.0);
  EXPECT_EQ(detector.KeyCount(), StatisticalAnomalyDetector::kMaxKeys);
  EXPECT_TRUE(detector.BaselineOf("b").recentValues.empty());
  EXPECT_EQ(detector.BaselineOf("a").recentValues.size(), StatisticalAnomalyDetector::kWindow);
}

// Sets the mean and the spread by hand, apart from the values. Ten equal values with a spread of
// 1, for example, let a test choose the z-score freely while the average of the last five stays at
// 10.
StatisticalAnomalyDetector::Baseline Entry(std::deque<double> values, double mean, double sd) {
  StatisticalAnomalyDetector::Baseline entry;
  entry.recentValues = std::move(values);
  entry.mean = mean;
  entry.stdDev = sd;
  return entry;
}

// A spread floor keeps a near-constant window from turning a small move
// into a many-sigma event.
TEST(StatisticalDetector, SpreadFloorDividesTheZScore) {
  auto entry = Entry(std::deque<double>(10, 10.0), 10.0, 0.5);
  EXPECT_EQ(StatisticalAnomalyDetector::Score(entry, 14.0, 1.0, 3.0).type, "statistical");  // z = 8
  EXPECT_EQ(StatisticalAnomalyDetector::Score(entry, 14.0, 1.0, 3.0, 5.0).score, 0.0);     // z = 0.8
}

TEST(StatisticalDetector, ScoresOnlyEntriesOfTenValuesOrMore) {
  auto nine = Entry(std::deque<double>(9, 10.0), 10.0, 1.0);
  EXPECT_EQ(StatisticalAnomalyDetector::Score(nine, 100.0, 1.0, 3.0).type, "normal");
  auto ten = Entry(std::deque<double>(10, 10.0), 10.0, 1.0);
  EXPECT_NE(StatisticalAnomalyDetector::Score(ten, 100.0, 1.0, 3.0).type, "normal");
}

TEST(StatisticalDetector, ZScoreAboveThresholdIsStatistical) {
  // Last five values average 10, so a value of 14 changes by 40 %: only the
  // z-score (4 against 3) speaks.
  auto entry = Entry(std::deque<double>(10, 10.0), 10.0, 1.0);
  auto result = StatisticalAnomalyDetector::Score(entry, 14.0, 1.0, 3.0);
  EXPECT_EQ(result.type, "statistical");
  EXPECT_DOUBLE_EQ(result.score, 0.8);
  EXPECT_EQ(result.description, "Value significantly deviates from baseline");
  EXPECT_EQ(result.evidence, (std::vector<std::string>{"Z-score: 4.000000", "Threshold: 3.000000"}));
}

TEST(StatisticalDetector, SuddenChangeWinsOverZScore) {
  auto entry = Entry(std::deque<double>(10, 10.0), 10.0, 1.0);
  // 30 passes both rules: its z-score is 20 and its change is 20 / 10, or 200 %. The change then
  // decides both the type and the score.
  auto result = StatisticalAnomalyDetector::Score(entry, 30.0, 1.0, 3.0);
  EXPECT_EQ(result.type, "sudden_change");
  EXPECT_NEAR(result.score, 2.0, 1e-6);
  ASSERT_EQ(result.evidence.size(), 3u);
  // The printed rate lies just under 200, so only the beginning of the text is compared: rfind
  // with position 0 returns 0 exactly when the string starts with the given text. The score above
  // has a tolerance for the same reason.
  EXPECT_EQ(result.evidence[2].rfind("Change rate: 199.99", 0), 0u) << result.evidence[2];
}

TEST(StatisticalDetector, ZeroSpreadSkipsTheZScore) {
  auto entry = Entry(std::deque<double>(10, 10.0), 10.0, 0.0);
  // With a spread of 0 the z-score would divide by zero, so that rule is passed over. The change
  // of 2 / 10 is too small for the other rule, which leaves the value normal.
  auto result = StatisticalAnomalyDetector::Score(entry, 12.0, 1.0, 3.0);
  EXPECT_EQ(result.type, "normal");
  EXPECT_EQ(result.score, 0.0);
}

// --- Phase thresholds, time context, features -------------------------------

TEST(PhaseThreshold, FallsWithThePhases) {
  // Phases outside 0 to 4 take the threshold of the nearest end: -1 counts as 0 and 7 as 4. The
  // long figure is what 3.0 * 0.8 gives in double arithmetic; EXPECT_EQ compares exactly, so a
  // plain 2.4 there would fail.
  struct Case {
    int phase;
    double threshold;
  } cases[] = {{-1, 6.0}, {0, 6.0}, {1, 6.0}, {2, 4.5}, {3, 3.0}, {4, 2.4000000000000004}, {7, 2.4000000000000004}};
  for (const Case& c : cases) EXPECT_EQ(PhaseAnomalyThreshold(c.phase), c.threshold) << c.phase;
  EXPECT_FALSE(2.4 > PhaseAnomalyThreshold(4));
}

TEST(TimeContext, HoursAndDaysFallIntoTheirBands) {
  // The bands meet without gaps: early morning is 6 to 8, work hours 9 to 16, evening 17 to 20,
  // and night runs from 21 over midnight to 5. Weekdays 0 and 6 make the weekend, so the count
  // starts at Sunday.
  struct Case {
    int hour;
    int weekday;
    const char* timeOfDay;
    const char* dayType;
  } cases[] = {{5, 1, "night", "weekday"},         {6, 2, "early_morning", "weekday"},
               {8, 3, "early_morning", "weekday"}, {9, 4, "work_hours", "weekday"},
               {16, 5, "work_hours", "weekday"},   {17, 6, "evening", "weekend"},
               {20, 0, "evening", "weekend"},      {21, 1, "night", "weekday"},
               {0, 0, "night", "weekend"},         {23, 6, "night", "weekend"}};
  for (const Case& c : cases) {
    TimeContext context = TimeContextProvider::ContextFor(LocalClock{c.hour, c.weekday});
    EXPECT_EQ(context.timeOfDay, c.timeOfDay) << c.hour;
    EXPECT_EQ(context.dayType, c.dayType) << c.weekday;
    EXPECT_TRUE(context.valid);
    EXPECT_TRUE(context.tags.empty());
    EXPECT_EQ(context.hour, c.hour);
    EXPECT_EQ(context.weekday, c.weekday);
  }
}

TEST(NeuralFeatures, ValuesScaleByMetric) {
  // Percentages are divided by 100 and temperatures by 120, both clipped to 0 to 1. fan_rpm goes
  // by a rule that keeps the sign: -500 gives -0.5 and 5000 is clipped to 1, while 2000000 goes by
  // its decimal logarithm, 6.30103 / 10. NaN ends at the lower bound of its rule, 0 or -1, and so
  // stays a usable number.
  struct Case {
    const char* metric;
    double value;
    double scaled;
  } cases[] = {
      {"utilization_percent", 150, 1.0}, {"load_percent", 50, 0.5},  {"temperature", -5, 0.0},
      {"temperature", 60, 0.5},          {"read_rate", 5000, 0.5},   {"write_speed", 20000, 1.0},
      {"used_mb", 262144, 1.0},          {"available_mb", 65536, 0.5}, {"fan_rpm", 2000000, 0.63010302},
      {"fan_rpm", -2000000, -0.63010302}, {"fan_rpm", -500, -0.5},   {"fan_rpm", 5e3, 1.0},
      {"temperature", kNaN, 0.0},        {"fan_rpm", kNaN, -1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(ScaleMetricValue(c.metric, c.value), c.scaled, 1e-6) << c.metric << c.value;
}

TEST(NeuralFeatures, TwentyBoundedInputsWithOneHotsAndTime) {
  auto features = NeuralFeatures("GPU", "temperature", 60.0, LocalClock{12, 3});
  ASSERT_EQ(features.size(), 20u);
  // Slot 0 holds the scaled value 60 / 120, slots 2 and 7 are the one-hots, and slots 10 and 11
  // hold the time as 12 / 24 and 3 / 7. The whole vector is compared, so a slot that moves or a
  // stray value in another one fails the test.
  std::vector<double> expected(20, 0.0);
  expected[0] = 0.5;
  expected[2] = 1.0;
  expected[7] = 1.0;
  expected[10] = 0.5;
  expected[11] = 3.0 / 7.0;
  EXPECT_EQ(features, expected);

  auto other = NeuralFeatures("Motherboard", "voltage", std::numeric_limits<double>::infinity(), LocalClock{});
  for (double f : other) {
    EXPECT_TRUE(std::isfinite(f));
    EXPECT_LE(std::abs(f), 1.0);
  }
}

// --- Alert texts and the cause process ---------------------------------------

TEST(AlertTexts, StateNamesAndLevels) {
  EXPECT_EQ(StateNameOf(0), "IDLE");
  EXPECT_EQ(StateNameOf(2), "GAMING");
  EXPECT_EQ(StateNameOf(5), "MAINTENANCE");
  EXPECT_EQ(StateNameOf(6), "UNKNOWN");  // crypto mining
  EXPECT_EQ(StateNameOf(8), "UNKNOWN");
  EXPECT_EQ(StateNameOf(-1), "UNKNOWN");

  struct Case {
    double confidence;
    int level;
  } cases[] = {{0.96, 4}, {0.95, 3}, {0.81, 3}, {0.8, 2}, {0.61, 2}, {0.6, 1}, {0.0, 1}};
  // Each limit belongs to the lower level: 0.95 gives 3 and only a value above it gives 4, and the
  // same holds at 0.8 and 0.6.
  for (const Case& c : cases) EXPECT_EQ(AlertLevelForConfidence(c.confidence), c.level) << c.confidence;
}

TEST(AlertTexts, DescriptionCarriesUnitBaselineAndState) {
  std::deque<double> few = {1, 2, 3, 4, 5};
  // One decimal is printed, so 71.26 becomes 71.3 and 3.456 becomes 3.5. The unit follows the
  // metric: C for the temperature, % for the percentage and nothing for the rate. The five values
  // rise steadily yet add no trend tag, being too few.
  EXPECT_EQ(AnomalyDescription("CPU", "temperature", 71.26, 55, 3.456, few, "GAMING"),
            "CPU temperature anomaly: 71.3C (normal: 55.0 ??3.5) during GAMING");
  EXPECT_EQ(AnomalyDescription("GPU", "utilization_percent", 99, 40, 5, {}, "IDLE"),
            "GPU utilization_percent anomaly: 99.0% (normal: 40.0 ??5.0) during IDLE");
  EXPECT_EQ(AnomalyDescription("Disk", "read_rate", 12.34, 1, 0.5, {}, "WORKING"),
            "Disk read_rate anomaly: 12.3 (normal: 1.0 ??0.5) during WORKING");
}

TEST(AlertTexts, TrendTagNeedsMoreThanTenValues) {
  std::deque<double> rising;
  for (int i = 0; i < 11; ++i) rising.push_back(i);
  std::deque<double> falling(rising.rbegin(), rising.rend());
  std::deque<double> ten(rising.begin(), rising.begin() + 10);
  std::deque<double> flat(11, 3.0);
  EXPECT_NE(AnomalyDescription("CPU", "load", 1, 1, 1, rising, "IDLE").find(" [RISING TREND]"), std::string::npos);
  EXPECT_NE(AnomalyDescription("CPU", "load", 1, 1, 1, falling, "IDLE").find(" [FALLING TREND]"), std::string::npos);
  EXPECT_EQ(AnomalyDescription("CPU", "load", 1, 1, 1, ten, "IDLE").find("TREND"), std::string::npos);
  EXPECT_EQ(AnomalyDescription("CPU", "load", 1, 1, 1, flat, "IDLE").find("TREND"), std::string::npos);
}

class CauseProcess : public ::testing::Test {
 protected:
  // Times count in steps of 100 ns. The window opens 120'000'000 steps, or 12 s, before kNow, so
  // an age of 130'000'000 is 13 s and lies outside it.
  static constexpr std::int64_t kNow = 1'000'000'000;
  static constexpr std::int64_t kWindowStart = kNow - 120'000'000;

  static CauseSample Sample(const std::string& name, double cpu, std::int64_t age = 0) {
    CauseSample sample;
    sample.name = name;
    sample.cpuPercent = cpu;
    sample.time = kNow - age;
    return sample;
  }
};

TEST_F(CauseProcess, EmptyOrIdleWindowGivesNothing) {
  EXPECT_EQ(PickCauseProcess({}, kWindowStart, {}), "");
  EXPECT_EQ(PickCauseProcess({Sample("game.exe", 50, 130'000'000)}, kWindowStart, {}), "");
  EXPECT_EQ(PickCauseProcess({Sample("quiet", 0)}, kWindowStart, {}), "");
}

// The idle and interrupt entries never reach the samples (the feed leaves
// them out by their ids): a name is a program's, "idle" too.
TEST_F(CauseProcess, AProgramNamedIdleIsNamed) {
  EXPECT_EQ(PickCauseProcess({Sample("idle", 90), Sample("firefox", 20)}, kWindowStart, {}), "idle");
  EXPECT_EQ(PickCauseProcess({Sample("System interrupts", 5), Sample("quiet", 0)}, kWindowStart, {}),
            "System interrupts");
}

TEST_F(CauseProcess, AveragesOneNameAcrossSpellingsAndReportsTheNewest) {
  // 10 and 30 average to 20, which beats 15. Both samples carry the same time, and the later one
  // in the list gives the spelling.
  EXPECT_EQ(PickCauseProcess({Sample("game.exe", 10), Sample("Game.EXE", 30), Sample("other", 15)}, kWindowStart, {}),
            "Game.EXE");
  // A sample 13 s old does not count, so other's 25 beats game's 20.
  EXPECT_EQ(PickCauseProcess({Sample("Game.EXE", 10), Sample("Game.EXE", 30), Sample("Game.EXE", 90, 130'000'000),
                              Sample("other", 25)},
                             kWindowStart, {}),
            "other");
}

TEST_F(CauseProcess, UsualProcessesOfTheStateCountLess) {
  // The usual name is given without .exe and still matches second.exe. Its 25 is then weighed down
  // to less than 20, so first wins; the next line runs the same samples without the list.
  EXPECT_EQ(PickCauseProcess({Sample("first", 20), Sample("second.exe", 25)}, kWindowStart, {"second"}), "first");
  EXPECT_EQ(PickCauseProcess({Sample("first", 20), Sample("second.exe", 25)}, kWindowStart, {}), "second.exe");
}

}  // namespace
}  // namespace Brenmoor::CHE
