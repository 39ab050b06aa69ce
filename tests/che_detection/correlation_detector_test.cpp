/*
 * Checks when several metric signals are taken as one correlated problem, and which finding is
 * then reported. The detector first picks out the significant signals; two of them make a moderate
 * finding, and three or more a strong one whose text depends on the sources and metrics among
 * them. The signals picked are returned even when they are too few to correlate.
 */
#include "Core/che/correlation_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Brenmoor::CHE {
namespace {

using Signal = CHEEngine::MetricSignal;

// The fifth field is the significance, and it must be above 3 to count: 4.0 here passes, and the
// 3.0 in Quiet sits right on the limit and does not.
Signal Significant(const std::string& source, const std::string& metric) { return {source, metric, 1.0, 0.0, 4.0, 0}; }
Signal Quiet(const std::string& source, const std::string& metric) { return {source, metric, 1.0, 0.0, 3.0, 0}; }

TEST(CorrelationDetectorTest, AgreesOnlyWhenSeveralSignalsAreSignificant) {
  struct Case {
    const char* name;
    std::vector<Signal> signals;
    bool correlated;
    double confidence;
    std::string description;
    std::string recommendation;
    std::size_t significant;
  };
  // A single signal is turned away before any picking, so its list stays empty even at 50, whereas
  // one significant signal out of two is still listed. Throttling needs CPU "utilization" plus a
  // temperature from any source, and it wins over memory. With CPU "usage" instead, the same kind
  // of trio is reported as a memory leak.
  const std::vector<Case> cases = {
      {"no signal", {}, false, 0.0, "", "", 0},
      {"one signal, however significant", {{"CPU", "utilization", 1.0, 0.0, 50.0, 0}}, false, 0.0, "", "", 0},
      {"a significance of exactly 3 does not count", {Quiet("CPU", "utilization"), Quiet("GPU", "temperature")},
       false, 0.0, "", "", 0},
      {"one of two significant", {Significant("CPU", "utilization"), Quiet("GPU", "temperature")}, false, 0.0, "",
       "", 1},
      {"two significant", {Significant("Disk", "queue"), Quiet("GPU", "load"), Significant("LSTM", "anomaly_score")},
       true, 0.6, "Moderate anomaly detected", "Monitor system", 2},
      {"three unrelated",
       {Significant("Disk", "queue"), Significant("GPU", "load"), Significant("LSTM", "anomaly_score")}, true, 0.9,
       "Multiple correlated anomalies detected", "Investigate system behavior", 3},
      {"cpu load with any temperature",
       {Significant("CPU", "utilization"), Significant("GPU", "temperature"), Significant("Disk", "queue")}, true,
       0.95, "Thermal throttling detected", "Check cooling system", 3},
      {"memory without cpu load",
       {Significant("Memory", "usage"), Significant("GPU", "temperature"), Significant("Disk", "queue")}, true, 0.85,
       "Possible memory leak", "Check application memory usage", 3},
      {"memory beside cpu load stays throttling",
       {Significant("Memory", "usage"), Significant("CPU", "utilization"), Significant("CPU", "temperature")}, true,
       0.95, "Thermal throttling detected", "Check cooling system", 3},
      {"cpu under another metric is not load",
       {Significant("CPU", "usage"), Significant("CPU", "temperature"), Significant("Memory", "usage")}, true, 0.85,
       "Possible memory leak", "Check application memory usage", 3},
  };
  // Declared const and shared by all rows, so the analysis can keep nothing from one row to the
  // next.
  const CorrelationDetector detector;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CorrelationResult result = detector.AnalyzeCorrelations(c.signals);
    EXPECT_EQ(result.correlated, c.correlated);
    EXPECT_EQ(result.confidence, c.confidence);
    EXPECT_EQ(result.description, c.description);
    EXPECT_EQ(result.recommendation, c.recommendation);
    EXPECT_EQ(result.significant_signals.size(), c.significant);
  }
}

// The quiet signal stands between the two others, so the test shows that it is left out without
// disturbing their order.
TEST(CorrelationDetectorTest, KeepsSignificantSignalsInListOrder) {
  const std::vector<Signal> signals = {Significant("Disk", "queue"), Quiet("GPU", "load"),
                                       Significant("LSTM", "anomaly_score")};
  // The detector is a temporary that is gone before the checks below, so the result must not refer
  // to anything inside it.
  const CorrelationResult result = CorrelationDetector().AnalyzeCorrelations(signals);
  // Stops here on a wrong size, because indexing past the end would be undefined behaviour.
  ASSERT_EQ(result.significant_signals.size(), 2u);
  EXPECT_EQ(result.significant_signals[0].source, "Disk");
  EXPECT_EQ(result.significant_signals[1].source, "LSTM");
}

}  // namespace
}  // namespace Brenmoor::CHE
