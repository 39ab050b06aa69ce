// Pattern memory: temporal and activity patterns learned from the history,
// matched by later samples.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>

#include "Core/che/pattern_memory.h"
#include "Platform/runtime/fake_runtime.h"

namespace Brenmoor::CHE {
namespace {

using brenmoor::platform::FakeRuntime;

// A local wall-clock time on Tuesday 15 December 2026.
std::time_t LocalTuesday(int hour, int minute) {
  // The fields are read as local time, so hour and weekday hold in whatever time zone the test
  // runs. Months count from 0, which makes 11 December, and a tm_isdst of -1 leaves the daylight
  // saving question to mktime.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// One second is 10,000,000 ticks, so a tick is 100 ns and a day is 864,000,000,000 ticks.
std::int64_t TicksOf(std::time_t time) { return static_cast<std::int64_t>(time) * 10000000; }

StateMetrics Load(double cpu, double memory, double gpu, double disk = 0.0) {
  StateMetrics m;
  m.cpu_usage = cpu;
  m.memory_usage = memory;
  m.gpu_usage = gpu;
  m.disk_io = disk;
  return m;
}

class PatternMemoryTest : public ::testing::Test {
 protected:
  // Call this before Learn: Learn passes 0 as its second argument, and the hour, quarter and
  // creation time expected of new patterns are those of this clock.
  void SetClock(int hour, int minute) {
    now_ = LocalTuesday(hour, minute);
    runtime_->SetSystemNow(std::chrono::system_clock::from_time_t(now_));
  }
  void Learn(const StateMetrics& m, int times) {
    for (int i = 0; i < times; ++i) memory_.LearnFromMetrics(m, 0);
  }
  // Returns a copy, so the result stays valid when the list is a temporary, as in
  // Find(memory_.GetTemporalPatterns(), ...). An id that is not in the list gives nullopt.
  static std::optional<TemporalPattern> Find(const std::vector<TemporalPattern>& list, const std::string& id) {
    for (const auto& p : list) {
      if (p.pattern_id == id) return p;
    }
    return std::nullopt;
  }

  // Must stay above memory_: members are initialized in the order of declaration, and memory_ is
  // built from this pointer.
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  PatternMemory memory_{PatternMemoryOptions{.runtime = runtime_}};
  std::time_t now_ = 0;
};

TEST_F(PatternMemoryTest, NothingIsLearnedBeforeTenRecords) {
  SetClock(14, 30);
  // Nine records are one short of the threshold; the single record learned afterwards is the tenth
  // and brings the first patterns.
  Learn(Load(37.9, 45, 10), 9);
  EXPECT_EQ(memory_.GetPatternCount(), 0u);
  Learn(Load(37.9, 45, 10), 1);
  EXPECT_GT(memory_.GetPatternCount(), 0u);
}

TEST_F(PatternMemoryTest, TuesdayAfternoonGivesHourlyAndQuarterHourPatterns) {
  SetClock(14, 30);
  Learn(Load(37.9, 45, 10), 10);
  std::vector<TemporalPattern> patterns = memory_.GetTemporalPatterns();
  ASSERT_EQ(patterns.size(), 2u);
  // The id holds the CPU load cut down to its ten: 37.9 becomes 30, not 40.
  const std::optional<TemporalPattern> hourly = Find(patterns, "hour_14_cpu_30");
  ASSERT_TRUE(hourly);
  EXPECT_EQ(hourly->hour_of_day, 14);
  // Weekdays count from Sunday as 0, so Tuesday is 2. A -1 in this or another calendar field means
  // the pattern is not tied to it.
  EXPECT_EQ(hourly->day_of_week, 2);
  EXPECT_EQ(hourly->day_of_month, -1);
  EXPECT_EQ(hourly->month_of_year, -1);
  EXPECT_EQ(hourly->description, "Hour 14 CPU~30%");
  EXPECT_EQ(hourly->confidence_score, 0.5);
  EXPECT_EQ(hourly->occurrence_count, 1);
  // The range takes in all ten records, while learning the pattern counts as one occurrence.
  EXPECT_EQ(hourly->cpu_range.count, 10);
  EXPECT_EQ(hourly->created_at, TicksOf(now_));
  const std::optional<TemporalPattern> quarter = Find(patterns, "min_14_30");
  ASSERT_TRUE(quarter);
  EXPECT_EQ(quarter->description, "15min@14:30");
  EXPECT_EQ(quarter->hour_of_day, 14);
  EXPECT_EQ(quarter->day_of_week, -1);
  EXPECT_EQ(quarter->confidence_score, 0.4);
  // The records carry a GPU load of 10, yet the quarter-hour pattern starts with no GPU samples.
  EXPECT_EQ(quarter->gpu_range.count, 0);

  // An eleventh record with the same load and time finds both ids taken and must not add
  // duplicates.
  Learn(Load(37.9, 45, 10), 1);
  EXPECT_EQ(memory_.GetTemporalPatterns().size(), 2u);
}

TEST_F(PatternMemoryTest, HighUsageMatchesEveryUpdate) {
  SetClock(9, 0);
  Learn(Load(55.7, 71.2, 0), 10);
  const std::vector<TemporalPattern> patterns = memory_.GetTemporalPatterns();
  // Both loads are cut to whole percent for the id and the description: 55.7 gives 55 and 71.2
  // gives 71.
  const std::optional<TemporalPattern> high = Find(patterns, "high_55_71");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->description, "HighUsage CPU:55% Mem:71%");
  EXPECT_EQ(high->hour_of_day, -1);
  EXPECT_EQ(high->day_of_week, -1);
  EXPECT_EQ(high->confidence_score, 0.6);
  ASSERT_TRUE(Find(patterns, "min_9_0"));
  EXPECT_EQ(Find(patterns, "min_9_0")->description, "15min@9:00");

  // At 03:07 the quarter-hour pattern of 9:00 is out of its time. The high usage pattern has -1
  // for hour and weekday, so it matches at this time too, even with loads of 50 and 50.
  memory_.UpdatePatterns(Load(50, 50, 0), TicksOf(LocalTuesday(3, 7)));
  EXPECT_EQ(Find(memory_.GetTemporalPatterns(), "high_55_71")->occurrence_count, 2);
  EXPECT_EQ(Find(memory_.GetTemporalPatterns(), "min_9_0")->occurrence_count, 1);
}

TEST_F(PatternMemoryTest, MatchedConfidenceRisesToItsCap) {
  SetClock(14, 10);
  Learn(Load(20, 30, 0), 10);
  // Same weekday and hour as the learned 14:10 but a later quarter, so the hourly pattern is the
  // one to follow here.
  const std::int64_t match = TicksOf(LocalTuesday(14, 50));
  for (int i = 1; i <= 50; ++i) {
    memory_.UpdatePatterns(Load(20, 30, 0), match);
    const std::optional<TemporalPattern> hourly = Find(memory_.GetTemporalPatterns(), "hour_14_cpu_20");
    ASSERT_TRUE(hourly);
    // The two bounds pin the pace: a rise of 0.01 per match from 0.5 gives 0.94 after 44 matches
    // and 0.95 after 45. From there on the score must stay exactly at the cap.
    if (i == 44) {
      EXPECT_LT(hourly->confidence_score, 0.95);
    }
    if (i >= 45) {
      EXPECT_EQ(hourly->confidence_score, 0.95);
    }
    // Learning left one occurrence and ten CPU samples; each match adds one to both, even after
    // the confidence has stopped rising.
    EXPECT_EQ(hourly->occurrence_count, 1 + i);
    EXPECT_EQ(hourly->cpu_range.count, 10 + i);
  }
  // Another weekday at the same hour is not this pattern's time.
  memory_.UpdatePatterns(Load(20, 30, 0), match + 24LL * 3600 * 10000000);
  // One occurrence from learning plus 50 matches; the update a day later adds nothing.
  EXPECT_EQ(Find(memory_.GetTemporalPatterns(), "hour_14_cpu_20")->occurrence_count, 51);
}

TEST_F(PatternMemoryTest, ActivityPatternsGrowInConfidence) {
  SetClock(14, 10);
  Learn(Load(80, 40, 0), 10);
  std::vector<ActivityPattern> activities = memory_.GetActivityPatterns();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].pattern_id, "activity_0");
  EXPECT_EQ(activities[0].activity_name, "UnknownActivity_0");
  EXPECT_EQ(activities[0].sample_count, 1);
  EXPECT_DOUBLE_EQ(activities[0].confidence_score, 0.35);
  EXPECT_EQ(activities[0].typical_duration_seconds, 10);
  EXPECT_EQ(activities[0].peak_cpu, 80.0);
  // Each record past the tenth adds one sample and 0.05: eight more give 0.35 + 8 * 0.05 = 0.75,
  // and the four after them 0.35 + 12 * 0.05 = 0.95 with 1 + 8 + 4 = 13 samples.
  Learn(Load(80, 40, 0), 8);
  EXPECT_DOUBLE_EQ(memory_.GetActivityPatterns()[0].confidence_score, 0.75);
  Learn(Load(80, 40, 0), 4);
  activities = memory_.GetActivityPatterns();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].sample_count, 13);
  EXPECT_EQ(activities[0].confidence_score, 0.95);
  EXPECT_EQ(activities[0].occurrence_times.size(), 13u);
  EXPECT_EQ(memory_.GetPatternCount(), memory_.GetTemporalPatterns().size() + 1);
}

TEST_F(PatternMemoryTest, SimilarityComparesTheLastRecords) {
  MetricsWindow window(10, Load(40, 50, 0, 100));
  ActivityPattern pattern;
  pattern.Update(window, 1);
  EXPECT_EQ(pattern.Similarity(window), 1.0);
  // CPU moves from 40 to 65, a difference of 0.25 on a scale of 0 to 1, and is weighted by a
  // third: 1 - 0.25 / 3 is about 0.917.
  MetricsWindow shifted(10, Load(65, 50, 0, 100));
  EXPECT_NEAR(pattern.Similarity(shifted), 1.0 - 0.25 / 3, 1e-12);
  // A window of nine records is too short to compare, and a pattern that was never updated has
  // nothing to compare with. Both give 0 rather than an error, as does a NaN load.
  EXPECT_EQ(pattern.Similarity(MetricsWindow(9, Load(40, 50, 0))), 0.0);
  EXPECT_EQ(ActivityPattern{}.Similarity(window), 0.0);
  MetricsWindow broken(10, Load(std::numeric_limits<double>::quiet_NaN(), 50, 0));
  EXPECT_EQ(pattern.Similarity(broken), 0.0);
}

// NaN and infinity are skipped entirely, so they do not raise the count. The deviation divides by
// the count: 10 and 20 lie 5 from the mean of 15, giving 5, where dividing by count - 1 would give
// about 7.07.
TEST(ResourceRangeTest, RunningStatistics) {
  ResourceRange range;
  range.Update(10);
  range.Update(std::numeric_limits<double>::quiet_NaN());
  range.Update(20);
  range.Update(std::numeric_limits<double>::infinity());
  EXPECT_EQ(range.min, 10.0);
  EXPECT_EQ(range.max, 20.0);
  EXPECT_EQ(range.mean, 15.0);
  EXPECT_EQ(range.stddev, 5.0);
  EXPECT_EQ(range.count, 2);
}

TEST_F(PatternMemoryTest, NaNLoadsGiveValidPatterns) {
  SetClock(14, 30);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Learn(Load(nan, nan, nan, nan), 10);
  const std::vector<TemporalPattern> patterns = memory_.GetTemporalPatterns();
  // A NaN load falls into the 0 bucket of the id, so the id stays readable, but it leaves no
  // sample in the range and no activity pattern.
  const std::optional<TemporalPattern> hourly = Find(patterns, "hour_14_cpu_0");
  ASSERT_TRUE(hourly);
  EXPECT_EQ(hourly->cpu_range.count, 0);
  EXPECT_TRUE(memory_.GetActivityPatterns().empty());
}

TEST_F(PatternMemoryTest, HistoryKeepsTheNewest3600) {
  SetClock(14, 10);
  // One record more than the history holds, so one has to be dropped.
  Learn(Load(5, 10, 0), 3601);
  EXPECT_EQ(memory_.HistorySize(), 3600u);
}

}  // namespace
}  // namespace Brenmoor::CHE
