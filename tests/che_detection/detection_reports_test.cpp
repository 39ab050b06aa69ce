/*
 * Feeds hand-picked figures to the free functions that turn detector results into reports and
 * compares the scores, severities, confidences and texts with values worked out by hand. The LSTM
 * and early-warning builders return an optional that stays empty when a figure lies outside the
 * reported band. The process and disk builders return a finding whose potential and alert parts
 * are checked separately. Most tests walk a table of cases placed on or just beside a limit, so
 * moving a limit breaks a named or traced case. The tests share no state and can run in any order.
 */
#include "Core/che/che_detection_reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

namespace Brenmoor::CHE {
namespace {

using Baseline = CHEEngine::ComponentBaseline;
using Strings = std::vector<std::string>;

// Only the mean and the count are set. A test whose confidence also depends on the spread, the
// maximum, the variance or the recent values assigns those itself afterwards.
Baseline WithMean(double mean, int count = 0) {
  Baseline b;
  b.mean = mean;
  b.count = count;
  return b;
}

// The one count fills both baseline_count, which goes with the quoted normal value, and
// confidence_count, which feeds the confidence. A test that wants them to differ overwrites one of
// them afterwards. The total sample count and the cause keep their defaults.
LstmReportInput Item(const std::string& type, const std::string& id, const std::string& metric, double value,
                     double score, int count = 0, double mean = 0.0) {
  LstmReportInput in;
  in.component_type = type;
  in.component_id = id;
  in.metric_name = metric;
  in.value = value;
  in.score = score;
  in.baseline_count = count;
  in.baseline_mean = mean;
  in.confidence_count = count;
  return in;
}

TEST(LstmAnomalyReportTest, ScoreBandAndSeverity) {
  struct Case {
    double score;
    bool reported;
    const char* severity;
  };
  for (const Case& c : {Case{5.0, false, ""}, Case{5.01, true, "low"}, Case{40.0, true, "low"},
                        Case{40.5, true, "medium"}, Case{50.0, true, "medium"}, Case{50.01, false, ""}}) {
    SCOPED_TRACE(c.score);
    const auto report = BuildLstmAnomalyReport(Item("CPU", "Overall", "temperature", 60, c.score));
    ASSERT_EQ(report.has_value(), c.reported);
    // An unreported score leaves the optional empty, and reading through it would be undefined
    // behaviour.
    if (!report) continue;
    EXPECT_EQ(report->severity, c.severity);
    EXPECT_EQ(report->detector, "LSTM_AUTOENCODER");
    EXPECT_DOUBLE_EQ(report->score, c.score / 100);
    // The input score runs on a percent scale and the report on a fraction. The deviation is the
    // distance left to the threshold: a score of 40 gives 0.5 - 0.4 = 0.1, and 50 gives 0.
    EXPECT_DOUBLE_EQ(report->deviation, 0.5 - c.score / 100);
    EXPECT_EQ(report->threshold, 0.5);
    EXPECT_FALSE(report->validated);
  }
}

TEST(LstmAnomalyReportTest, DescriptionsAndDetails) {
  struct Case {
    const char* name;
    LstmReportInput input;
    // Kept apart from the input because the report may name another component: when a cause is
    // known, the interrupts entry is replaced by the process behind it.
    std::string component_id;
    std::string description;
    Strings details;
  };
  LstmReportInput with_cause = Item("Process", "System interrupts", "cpu_usage", 12, 35);
  with_cause.cause = "spinner";
  // Same cause, lower score. At 35 the report speaks of high usage and adds two lines of advice;
  // at 25 it uses the milder wording and leaves the advice out, so the switch lies between those
  // scores.
  LstmReportInput quiet_cause = with_cause;
  quiet_cause.score = 25;
  // Figures in the texts are cut, not rounded: 93.7 reads 93 and 31.2 reads 31. The normal value
  // is quoted with 20, 40 or 50 baseline samples but not with 8 or none. The opening words and the
  // closing detail line follow the score: 10 and 15 are minor without a number, 22 to 35 moderate,
  // 45 significant. Traffic is divided by 1048576 to get MB/s. An unknown component type falls
  // back to the plain metric name.
  const std::vector<Case> cases = {
      {"cpu load with a learned normal", Item("CPU", "Overall", "utilization_percent", 93.7, 45, 40, 31.2), "Overall",
       "Significant anomaly: CPU utilization (current: 93, normal: 31)% - system under heavy load",
       {"CPU load: 93%", "Check for runaway processes", "Significant pattern deviation (45% anomaly score)"}},
      {"cpu load with a short baseline", Item("CPU", "Overall", "utilization_percent", 93.7, 45, 8, 31.2), "Overall",
       "Significant anomaly: CPU utilization (current: 93)% - system under heavy load",
       {"CPU load: 93%", "Check for runaway processes", "Significant pattern deviation (45% anomaly score)"}},
      {"interrupts without a cause", Item("Process", "System interrupts", "cpu_usage", 12, 35), "System interrupts",
       "System: High resource activity detected - checking for cause",
       {"System resource pattern anomaly detected", "Multiple processes may be involved",
        "Check Task Manager for high resource usage", "Moderate pattern deviation (35% anomaly score)"}},
      {"interrupts with a cause", with_cause, "spinner", "spinner: High resource usage detected",
       {"Process spinner showing unusual behavior", "Resource usage pattern changed from baseline",
        "Check if spinner is responding normally", "Consider restarting spinner if issue persists",
        "Moderate pattern deviation (35% anomaly score)"}},
      {"interrupts with a cause, mild", quiet_cause, "spinner", "spinner: Abnormal behavior pattern detected",
       {"Process spinner showing unusual behavior", "Resource usage pattern changed from baseline",
        "Moderate pattern deviation (25% anomaly score)"}},
      {"busy process", Item("Process", "blender", "cpu_usage", 85.9, 15, 20, 12.5), "blender",
       "blender: Excessive CPU usage (current: 85%, normal: 12%)",
       {"Process using 85% CPU", "Minor pattern deviation detected"}},
      {"process memory without a normal", Item("Process", "java", "memory_mb", 1500, 22), "java",
       "java: High memory usage (1500 MB)",
       {"Memory usage: 1500 MB", "Moderate pattern deviation (22% anomaly score)"}},
      {"process pid", Item("Process", "System Idle Process", "pid", 0, 10), "System Idle Process",
       "System Idle Process: system-level activity pattern anomaly", {"Minor pattern deviation detected"}},
      {"hot cpu", Item("CPU", "Overall", "temperature", 82.4, 30, 50, 60.9), "Overall",
       "Unusual pattern: CPU temperature (current: 82, normal: 60)??C - thermal throttling risk",
       {"Temperature: 82??C", "Check cooling system", "Moderate pattern deviation (30% anomaly score)"}},
      {"network traffic", Item("Network", "eth0", "bytes_recv", 150.0 * 1048576, 10), "eth0",
       "Deviation detected: network traffic on eth0 (150 MB/s) - high network activity",
       {"Traffic: 150 MB/s", "Minor pattern deviation detected"}},
      {"unknown type", Item("Motherboard", "Board", "fan_speed", 900, 10), "Board",
       "Deviation detected: fan_speed for Motherboard Board", {"Minor pattern deviation detected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = BuildLstmAnomalyReport(c.input);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->component_id, c.component_id);
    EXPECT_EQ(report->description, c.description);
    EXPECT_EQ(report->details, c.details);
  }
}

TEST(LstmAnomalyReportTest, ConfidenceFollowsSamplesScoreAndBaseline) {
  struct Case {
    std::int64_t samples;
    double score;
    int count;
    double confidence;
  };
  // Up to four parts add up: baseline samples, score relative to 50, total samples, and a small
  // bonus for the baseline. With 5000 samples, score 50 and count 100 this is 0.15 + 0.4 + 0.13 +
  // 0.1 = 0.78. The last case would pass 0.99 and is held there, so a report does not claim full
  // certainty.
  const std::vector<Case> cases = {
      {0, 10, 0, 0.4 * (10.0 / 50) + 0.2 * 0.6},  // 0.08 + 0.12 = 0.2
      {0, 6, 0, 0.4 * (6.0 / 50) + 0.2 * 0.6},
      {5000, 50, 100, 0.3 * 0.5 + 0.4 * 1.0 + 0.2 * (5000.0 / 100000 + 0.6) + 0.1},
      {20000, 50, 400, 0.3 + 0.4 + 0.2 * (20000.0 / 100000 + 0.6) + 0.1},  // 0.96
      {1000000, 50, 400, 0.99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    LstmReportInput in = Item("CPU", "Overall", "temperature", 60, c.score);
    in.total_samples = c.samples;
    // baseline_count stays 0 here, so the expected values hold only if the confidence reads
    // confidence_count.
    in.confidence_count = c.count;
    // The result is read without a check, so every score in the table has to stay above 5 and at
    // most 50.
    EXPECT_DOUBLE_EQ(BuildLstmAnomalyReport(in)->confidence, c.confidence);
  }
}

TEST(EarlyWarningReportTest, ThermalBandAndTexts) {
  const auto warning = BuildThermalWarning("CPU", "Overall", 72, WithMean(60));
  ASSERT_TRUE(warning.has_value());
  // The rise is measured relative to the mean: 12 degrees over 60 is 20 percent, and the score is
  // that share as a fraction.
  const double pct = (72.0 - 60.0) / 60.0 * 100;
  EXPECT_DOUBLE_EQ(warning->score, pct / 100);
  EXPECT_DOUBLE_EQ(warning->score, 0.2);
  EXPECT_EQ(warning->severity, "low");
  EXPECT_EQ(warning->detector, "Thermal");
  EXPECT_EQ(warning->description, "CPU temperature elevated: 72C (20% above normal)");
  EXPECT_EQ(warning->details, Strings{"Temperature: 72C vs normal 60C"});
  // With a count of 0 the first part is nothing. The rise adds 0.2 and a fixed 0.2 follows, 0.4 in
  // total; without recent values there is no further part.
  EXPECT_DOUBLE_EQ(warning->confidence, 0.0 + pct / 100 + 0.2);
  EXPECT_DOUBLE_EQ(warning->deviation, 0.5 - pct / 100);

  // Each refusal isolates one condition: too hot in absolute terms, too small a rise, no mean to
  // divide by, and too large a rise.
  EXPECT_FALSE(BuildThermalWarning("CPU", "Overall", 86, WithMean(75)).has_value());  // 14.7 % but too hot
  EXPECT_FALSE(BuildThermalWarning("CPU", "Overall", 65, WithMean(60)).has_value());  // 8.3 %
  EXPECT_FALSE(BuildThermalWarning("GPU", "GPU0", 70, WithMean(0)).has_value());      // no baseline yet
  EXPECT_FALSE(BuildThermalWarning("GPU", "GPU0", 61, WithMean(40)).has_value());     // 52.5 %
}

TEST(EarlyWarningReportTest, ThermalConfidenceCountsRecentHotValues) {
  Baseline b = WithMean(50, 500);
  // Two of the four values count as hot, which adds 0.1 * 2 / 4 = 0.05. With the other parts the
  // confidence is 0.15 + 0.4 + 0.2 + 0.05 = 0.8.
  b.recent_values = {50, 56, 60, 49};  // two above 55
  const auto warning = BuildThermalWarning("GPU", "GPU0", 70, b);
  ASSERT_TRUE(warning.has_value());
  const double pct = (70.0 - 50.0) / 50.0 * 100;  // 40
  EXPECT_DOUBLE_EQ(warning->confidence, 0.3 * 0.5 + 0.4 + 0.2 + 0.1 * 2 / 4);
  EXPECT_DOUBLE_EQ(warning->score, std::min(pct / 100, 0.5));
  // A score of 0.4 is already medium here, while the LSTM report still calls 40 low. The two kinds
  // of report do not share one severity cut.
  EXPECT_EQ(warning->severity, "medium");
}

TEST(EarlyWarningReportTest, MemoryBand) {
  // The upper end belongs to the band: exactly 90 percent is reported and gets the top score of
  // 0.5. An empty baseline does not prevent the report, it only leaves the confidence low.
  const auto at_top = BuildMemoryWarning("RAM", 90, Baseline{}, 10);
  ASSERT_TRUE(at_top.has_value());
  EXPECT_EQ(at_top->score, 0.5);
  EXPECT_EQ(at_top->severity, "medium");
  EXPECT_EQ(at_top->description, "Memory usage elevated: 90% utilization");
  EXPECT_EQ(at_top->details, Strings{"Memory utilization: 90%"});
  EXPECT_DOUBLE_EQ(at_top->confidence, 0.15);
  EXPECT_FALSE(BuildMemoryWarning("RAM", 69.9, Baseline{}, 10).has_value());
  // The band ends at 90 %: above it the memory bottleneck speaks.
  for (const double above : {90.5, 94.0, 100.0}) {
    EXPECT_FALSE(BuildMemoryWarning("RAM", above, Baseline{}, 10).has_value()) << above;
  }

  // At 80 percent the reading lies (80 - 60) / 5 = 4 spreads above its mean. The confidence parts
  // are 0.075 + 0.4 + 0.05 + 0.1 = 0.625.
  Baseline b = WithMean(60, 250);
  b.std_dev = 5;
  const auto busy = BuildMemoryWarning("RAM", 80, b, 75);
  ASSERT_TRUE(busy.has_value());
  EXPECT_DOUBLE_EQ(busy->confidence, 0.3 * 0.25 + 0.4 + 0.2 * 0.25 + 0.1);
  EXPECT_EQ(busy->severity, "low");
}

TEST(EarlyWarningReportTest, StorageBands) {
  struct Case {
    const char* metric;
    double value;
    bool reported;
    double score;
    std::string description;
  };
  // Queue length scores value / 40, so 6 gives 0.15 and 20 the top of 0.5; 21 is already outside
  // the band. Response time scores (value - 50) / 300, so 80 ms gives 0.1 and 200 ms gives 0.5. A
  // metric without a band, such as read_speed, is never reported.
  const std::vector<Case> cases = {
      {"queue_length", 4, false, 0, ""},
      {"queue_length", 20, true, 0.5, "Disk queue length elevated: 20 on nvme0n1"},
      {"queue_length", 6, true, 6.0 / 40, "Disk queue length elevated: 6 on nvme0n1"},
      {"queue_length", 21, false, 0, ""},
      {"response_time", 200, true, 0.5, "Disk response time elevated: 200ms on nvme0n1"},
      {"response_time", 80, true, 30.0 / 300, "Disk response time elevated: 80ms on nvme0n1"},
      {"response_time", 49, false, 0, ""},
      {"read_speed", 100, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.metric) + " " + std::to_string(c.value));
    const auto warning = BuildStorageWarning("nvme0n1", c.metric, c.value, Baseline{});
    ASSERT_EQ(warning.has_value(), c.reported);
    if (!warning) continue;
    EXPECT_DOUBLE_EQ(warning->score, c.score);
    EXPECT_EQ(warning->description, c.description);
    EXPECT_EQ(warning->component_type, "Disk");
    // Without a baseline only the score and a fixed 0.05 count, with a floor of 0.1. A score of
    // 0.5 gives 0.225, while 0.1 would give 0.085 and is lifted to 0.1.
    EXPECT_DOUBLE_EQ(warning->confidence, std::max(0.35 * c.score + 0.05, 0.1));
  }
  // A learned baseline adds to the confidence. The score of 12 / 40 = 0.3 gives 0.105, the excess
  // over the mean about 0.04, and the last two parts 0.1 each, roughly 0.345 together.
  Baseline learned = WithMean(10, 250);
  learned.max_value = 40;
  learned.variance = 2000;
  const auto warning = BuildStorageWarning("nvme0n1", "queue_length", 12, learned);
  ASSERT_TRUE(warning.has_value());
  EXPECT_DOUBLE_EQ(warning->confidence,
                   0.35 * (12.0 / 40) + std::min((12 / (10 + 0.001) - 1) / 5, 0.35) + 0.2 * 0.5 + 0.1);
  // Detail lines print the value with six decimals, as std::to_string does, whereas the
  // description cuts it to a whole number.
  EXPECT_EQ(warning->details, Strings{"queue_length: 12.000000"});
}

TEST(EarlyWarningReportTest, NetworkSpikesAndLoss) {
  // The ratio is 50 / 20 = 2.5 and the score (2.5 - 2) / 6 = 1/12. The text cuts the ratio to 2x.
  const auto spike = BuildNetworkWarning("eth0", "download_mbps", 50, WithMean(20));
  ASSERT_TRUE(spike.has_value());
  EXPECT_EQ(spike->description, "Network download_mbps spike: 50 Mbps (2x normal) on eth0");
  EXPECT_DOUBLE_EQ(spike->score, 1.0 / 12);
  EXPECT_EQ(spike->severity, "low");
  EXPECT_EQ(spike->confidence, 0.65);
  EXPECT_EQ(spike->details, (Strings{"download_mbps: 50.000000", "Baseline: 20"}));

  // Three times the mean, yet not reported: a spike also needs enough traffic in absolute terms,
  // so small links do not warn over a few Mbps. The next line has plenty of traffic but a mean of
  // 0, which allows no ratio.
  EXPECT_FALSE(BuildNetworkWarning("eth0", "download_mbps", 9, WithMean(3)).has_value());
  EXPECT_FALSE(BuildNetworkWarning("eth0", "upload_mbps", 50, WithMean(0)).has_value());
  // Four times the usual scores (4 - 2) / 6; five times is the band's top
  // (score 0.5), and six and twenty times are worse spikes that keep it: a
  // flood never scores less than a smaller spike.
  const auto fourfold = BuildNetworkWarning("eth0", "upload_mbps", 80, WithMean(20));
  ASSERT_TRUE(fourfold.has_value());
  EXPECT_DOUBLE_EQ(fourfold->score, 1.0 / 3);
  struct Spike {
    double value;
    const char* text;
  };
  for (const Spike& worse : {Spike{100, "5x"}, Spike{120, "6x"}, Spike{400, "20x"}}) {
    SCOPED_TRACE(worse.text);
    const auto beyond = BuildNetworkWarning("eth0", "upload_mbps", worse.value, WithMean(20));
    ASSERT_TRUE(beyond.has_value());
    EXPECT_DOUBLE_EQ(beyond->score, 0.5);
    EXPECT_EQ(beyond->description, "Network upload_mbps spike: " + std::to_string(static_cast<int>(worse.value)) +
                                       " Mbps (" + worse.text + " normal) on eth0");
  }
  EXPECT_FALSE(BuildNetworkWarning("eth0", "packet_loss_percent", 0.5, Baseline{}).has_value());

  // Packet loss is judged by its own value, so an empty baseline is enough: 0.5 percent stays
  // quiet and 2 percent scores 0.2.
  const auto loss = BuildNetworkWarning("eth0", "packet_loss_percent", 2, Baseline{});
  ASSERT_TRUE(loss.has_value());
  EXPECT_EQ(loss->description, "Network packet loss detected: 2.000000% on eth0");
  EXPECT_DOUBLE_EQ(loss->score, 0.2);
  EXPECT_EQ(loss->details, Strings{"packet_loss_percent: 2.000000"});
}

TEST(ProcessFindingTest, ScoreBands) {
  struct Case {
    double score;
    bool potential;
    bool alert;
    std::string detector;
    std::string severity;
    double threshold;
  };
  // The score picks one of four outcomes. 0.1 yields nothing, 0.3 and 0.5 a behavioral early
  // warning measured against 0.5, 0.7499 an early warning measured against 0.75, and from 0.75 on
  // an alert takes its place. Detector and threshold are left blank for alerts because they are
  // compared only for potentials.
  const std::vector<Case> cases = {
      {0.1, false, false, "", "", 0},
      {0.3, true, false, "Behavioral", "low", 0.5},
      {0.5, true, false, "Behavioral", "medium", 0.5},
      {0.7499, true, false, "LSTM_AUTOENCODER", "medium", 0.75},
      {0.75, false, true, "", "medium", 0},
      {0.9, false, true, "", "high", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    StatisticalAnomalyDetector::DetectionResult result;
    result.score = c.score;
    result.type = "statistical";
    result.evidence = {"Z-score: 4.500000", "Threshold: 3.000000"};
    const Finding finding = BuildProcessFinding("spinner", result);
    // Both parts are asserted for every case, so a score that filled the two at once would fail
    // here.
    ASSERT_EQ(finding.potential.has_value(), c.potential);
    ASSERT_EQ(finding.alert.has_value(), c.alert);
    if (finding.potential) {
      EXPECT_EQ(finding.potential->component_type, "Process");
      EXPECT_EQ(finding.potential->component_id, "spinner");
      EXPECT_EQ(finding.potential->detector, c.detector);
      EXPECT_EQ(finding.potential->severity, c.severity);
      EXPECT_EQ(finding.potential->threshold, c.threshold);
      EXPECT_DOUBLE_EQ(finding.potential->deviation, c.threshold - c.score);
      // The lower band carries the detector's lines; the one built from an
      // alert report carries none, as the report itself.
      EXPECT_EQ(finding.potential->details, c.detector == "Behavioral" ? result.evidence : Strings{});
    }
    if (finding.alert) {
      EXPECT_EQ(finding.alert->component_id, "spinner");
      EXPECT_EQ(finding.alert->description, "High resource usage anomaly for process spinner");
      EXPECT_EQ(finding.alert->severity, c.severity);
      EXPECT_DOUBLE_EQ(finding.alert->score, c.score);
      EXPECT_DOUBLE_EQ(finding.alert->confidence, c.score);
      // One program's figure is a single signal: no evidence lines, so the
      // alert filter holds the report back.
      EXPECT_TRUE(finding.alert->evidence.empty());
    }
  }
  // Exactly 0.5 still belongs to the lower band, where the deviation is 0 and the detection type
  // appears in the description.
  StatisticalAnomalyDetector::DetectionResult mid;
  mid.score = 0.5;
  mid.type = "statistical";
  mid.evidence = {"Z-score: 2.5"};
  const Finding at_half = BuildProcessFinding("spinner", mid);
  EXPECT_EQ(at_half.potential->description, "Elevated resource usage for spinner (statistical)");
  EXPECT_EQ(at_half.potential->deviation, 0.0);
  EXPECT_EQ(at_half.potential->details, Strings{"Z-score: 2.5"});
}

TEST(ProcessFindingTest, OwnHistoryIgnoresJitterAndCatchesASpike) {
  // The mean is 0.9 and the spread far below 5, so the floor of 5 is used: 2.5 gives z = 0.32 and
  // 12 gives 11.1 / 5 = 2.22. Both are too small to score, which keeps a nearly idle process from
  // raising reports over tiny changes.
  const std::deque<double> idle = {0.5, 1.5, 0.5, 1.0, 0.5, 1.5, 0.5, 1.0, 0.5, 1.5};
  EXPECT_EQ(ScoreAgainstOwnHistory(idle, 2.5).score, 0.0);
  // A daemon that idles near 1 % waking up for a burst of 12 %: z is about 2.2.
  EXPECT_EQ(ScoreAgainstOwnHistory(idle, 12.0).score, 0.0);
  // Nine samples are one short of what is needed; the same jump with ten samples scores 1 below.
  EXPECT_EQ(ScoreAgainstOwnHistory(std::deque<double>(9, 5.0), 95).score, 0.0);  // too short a history

  // Ten samples of 5 %: spread 0 counts as 5, so 95 % is z = 18.
  const auto spike = ScoreAgainstOwnHistory(std::deque<double>(10, 5.0), 95);
  // z / 5 would be 3.6, so the score is capped at 1.
  EXPECT_EQ(spike.score, 1.0);
  EXPECT_EQ(spike.type, "statistical");
  // 20 +- 5 (sample spread 5.2705) to 40: z = 3.7947, score z / 5.
  const std::deque<double> busy = {15, 25, 15, 25, 15, 25, 15, 25, 15, 25};
  // Ten squared distances of 25 are divided by 9, not 10, as for a sample spread. The result lies
  // just above the floor of 5 and is therefore used as it is.
  const double sd = std::sqrt(10 * 25.0 / 9);
  // The score is about 0.759, just past the 0.75 at which BuildProcessFinding makes an alert.
  EXPECT_DOUBLE_EQ(ScoreAgainstOwnHistory(busy, 40).score, (40 - 20) / sd / 5);
}

TEST(DiskFindingTest, ProbabilityAndConfidenceChooseThePath) {
  struct Case {
    double probability;
    double confidence;
    bool potential;
    bool alert;
    std::string severity;
  };
  // Nothing is reported up to a probability of 0.5. An alert needs both figures: 0.7 with 0.7 is
  // enough, while 0.85 fails on its confidence of 0.65, and 0.65 fails on probability despite a
  // confidence of 0.95. Severity follows the probability alone, so an early warning can be
  // critical too.
  const std::vector<Case> cases = {
      {0.5, 0.9, false, false, ""},          {0.51, 0.9, true, false, "medium"},
      {0.85, 0.65, true, false, "critical"}, {0.7, 0.7, false, true, "high"},
      {0.65, 0.95, true, false, "high"},     {0.81, 0.8, false, true, "critical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probability);
    FailurePrediction prediction;
    prediction.component_id = "C:";
    prediction.failure_probability = c.probability;
    prediction.confidence = c.confidence;
    prediction.failure_mode = "Bad sectors are increasing - mechanical failure likely";
    prediction.recommendation = "Backup critical data immediately";
    const Finding finding = BuildDiskFinding("C:", prediction, 20000, 60, 2);
    ASSERT_EQ(finding.potential.has_value(), c.potential);
    ASSERT_EQ(finding.alert.has_value(), c.alert);
    const Strings evidence = {"Power-on hours: 20000", "Reallocated sectors: 60", "Pending sectors: 2"};
    // The drive name already ends in a colon and the text adds its own, hence the two in a row.
    const std::string description =
        "Disk failure risk detected for C:: Bad sectors are increasing - mechanical failure likely";
    if (finding.potential) {
      EXPECT_EQ(finding.potential->detector, "DISK_PREDICTOR");
      EXPECT_EQ(finding.potential->component_type, "Disk C:");
      EXPECT_EQ(finding.potential->description, "[EARLY WARNING] " + description);
      EXPECT_EQ(finding.potential->severity, c.severity);
      // The deviation turns negative when only the confidence held the alert back: 0.7 - 0.85 =
      // -0.15.
      EXPECT_DOUBLE_EQ(finding.potential->deviation, 0.7 - c.probability);
      EXPECT_EQ(finding.potential->threshold, 0.7);
      EXPECT_EQ(finding.potential->details, evidence);
    }
    if (finding.alert) {
      EXPECT_EQ(finding.alert->description, description);
      EXPECT_EQ(finding.alert->severity, c.severity);
      EXPECT_EQ(finding.alert->recommendation, "Backup critical data immediately");
      EXPECT_EQ(finding.alert->evidence, evidence);
    }
  }
}

TEST(ReportTextTest, IntegersTruncateTowardZeroAndSurviveOddValues) {
  EXPECT_EQ(IntegerText(93.7), "93");
  EXPECT_EQ(IntegerText(-2.9), "-2");
  // Converting NaN to an integer is undefined in C++, so it has to be caught before the cast and
  // reads as 0.
  EXPECT_EQ(IntegerText(std::nan("")), "0");
  // The expected number is 2^63 - 1024, the largest double below 2^63. Clamping to the integer
  // maximum itself would round up to 2^63 as a double and overflow the conversion.
  EXPECT_EQ(IntegerText(1e300), "9223372036854774784");
}

}  // namespace
}  // namespace Brenmoor::CHE
