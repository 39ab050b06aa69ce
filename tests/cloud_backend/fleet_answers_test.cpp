// The figures drawn from a bucket's rollups, without a server or a store.

#include "CloudBackend/fleet_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenmoor::cloud {
namespace {

Rollup MakeRollup(const std::string& machine, const std::string& state, double cpu_p50, double cpu_p95,
                  double temp_p95) {
  Rollup rollup;
  rollup.machine_hash = machine;
  rollup.bucket_key = "cpu_unk_gpu_unk_unk";
  rollup.state = state;
  rollup.values[kCpuP50] = cpu_p50;
  rollup.values[kCpuP95] = cpu_p95;
  rollup.values[kCpuTempP50] = temp_p95 > 0 ? temp_p95 - 10 : 0;
  rollup.values[kCpuTempP95] = temp_p95;
  rollup.sample_count = 10;
  return rollup;
}

const FleetFigure* Find(const std::vector<FleetFigure>& figures, const std::string& state, Quantity quantity) {
  for (const FleetFigure& figure : figures) {
    if (figure.state == state && figure.quantity == quantity) return &figure;
  }
  return nullptr;
}

TEST(FleetFigures, PeakIsTheNinetiethPercentileOfTheRollupsPeaksWithoutInterpolation) {
  std::vector<Rollup> rollups;
  for (int i = 1; i <= 10; ++i) rollups.push_back(MakeRollup("m" + std::to_string(i % 3), "Working", 5, i, 0));
  const std::vector<FleetFigure> figures = ComputeFleetFigures(rollups);
  const FleetFigure* cpu = Find(figures, "Working", Quantity::kCpu);
  ASSERT_NE(cpu, nullptr);
  EXPECT_DOUBLE_EQ(cpu->peak, 9);  // position floor(9 x 0.9) = 8 of 1..10
  EXPECT_DOUBLE_EQ(cpu->typical, 5);
  EXPECT_DOUBLE_EQ(cpu->warn, 9);
  EXPECT_DOUBLE_EQ(cpu->crit, 11);  // half the swing of 4 above the peak
  EXPECT_EQ(cpu->rollups, 10);
  EXPECT_EQ(cpu->machines, 3);
  EXPECT_EQ(cpu->samples, 100);
}

// A bucket's machines by network: each group's machines report the peaks
// given and sit at half their peak.
struct Group {
  std::string network;
  std::vector<double> peaks;
};

std::vector<double> Peaks(double from, int count, int period = 0) {
  std::vector<double> peaks;
  for (int i = 0; i < count; ++i) peaks.push_back(from + (period > 0 ? i % period : i));
  return peaks;
}

// The office of the cases below: 50 machines behind one address, peaks 60 to
// 79 (each of 60..69 three times, each of 70..79 twice).
const std::vector<double> kOffice = Peaks(60, 50, 20);

// The figures of honest buckets of one, two, three and many networks, and
// of buckets with a network or an id from outside, each worked out by hand
// by nearest rank over weights: a machine weighs one, a network's machines
// together at most (10 / (networks - 1))^2, at least 1; the percentile q is
// the value whose span of weight holds the position q x (W - 1).
TEST(FleetFigures, BucketsOfAnyNumberOfNetworksGetThePercentilesOfTheirMachinesWithinTheBound) {
  struct Case {
    const char* bucket;
    std::vector<Group> groups;
    double warn;
    double typical;
    double crit;
  };
  std::vector<Group> many;
  for (int i = 0; i < 30; ++i) many.push_back({"10." + std::to_string(i) + ".0.0/24", {20.0 + i}});
  many.push_back({"10.9.9.0/24", std::vector<double>(100, 100.0)});
  std::vector<Group> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"10." + std::to_string(i) + ".0.0/24", {20.0 + i}});
  ten.push_back({"10.9.9.0/24", std::vector<double>(100, 100.0)});
  const std::vector<Case> cases = {
      // Cap 25, above every network: the plain percentiles of the 30, the
      // 27th peak (76) and the 15th (54, so 27); crit 76 + 49 / 2 stops at 100.
      {"three networks of ten, peaks 30-39, 50-59, 70-79",
       {{"10.1.0.0/24", Peaks(30, 10)}, {"10.2.0.0/24", Peaks(50, 10)}, {"10.3.0.0/24", Peaks(70, 10)}},
       76, 27, 100},
      // One network: the 45th of 50 peaks (77), the 25th (68, so 34).
      {"an office of fifty behind one address", {{"192.0.2.0/24", kOffice}}, 77, 34, 98.5},
      // Cap 100 beside one other network: the plain percentiles of 51, the
      // 46th (the office's 45th, 77) and the 26th (its 25th, 68).
      {"the office and one home machine elsewhere",
       {{"192.0.2.0/24", kOffice}, {"198.51.100.0/24", {15}}}, 77, 34, 98.5},
      {"the office and one id of another network reporting 0",
       {{"192.0.2.0/24", kOffice}, {"203.0.113.0/24", {0}}}, 77, 34, 98.5},
      {"the office and one id of another network reporting 1",
       {{"192.0.2.0/24", kOffice}, {"203.0.113.0/24", {1}}}, 77, 34, 98.5},
      // Cap 25: the office's machines weigh 0.5 each after the two homes'
      // 2; W = 27, the peak at 23.4 is the office's 43rd (76), the level at
      // 13 its 23rd (67, so 33.5): as the plain percentiles of the 52.
      {"the office beside two home machines",
       {{"192.0.2.0/24", kOffice}, {"198.51.100.0/24", {10}}, {"198.51.101.0/24", {20}}}, 76, 33.5, 97.25},
      // Cap 100/9: office machines weigh 2/9 after the homes' 3; W = 14 1/9,
      // the peak at 11.8 is the office's 40th (74), the level at 6 5/9 its
      // 17th (65, so 32.5). The plain percentiles of the 53 would be 76 and
      // 33.5: two places of the office's peaks lower.
      {"the office beside three home machines",
       {{"192.0.2.0/24", kOffice}, {"198.51.100.0/24", {10}}, {"198.51.101.0/24", {15}}, {"198.51.102.0/24", {20}}},
       74, 32.5, 94.75},
      // Thirty one-machine networks (peaks 20..49) stand at 46 / 17; a
      // network of 100 ids weighs one machine (cap 1 beside 30): W = 31,
      // the 28th peak (47) and the 16th level (17.5), one place each.
      {"thirty networks and one network of a hundred ids", many, 47, 17.5, 61.75},
      // Ten networks (peaks 20..29) stand at 28 / 12; beside ten the cap is
      // 1 again: the peak at position 9 of W = 11 is the 10th (29), the
      // level at 5 the 6th (25, so 12.5): one place each.
      {"ten networks and one network of a hundred ids", ten, 29, 12.5, 37.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    std::vector<Rollup> rollups;
    int machine = 0;
    for (const Group& group : c.groups) {
      for (const double peak : group.peaks) {
        Rollup rollup = MakeRollup("m" + std::to_string(machine++), "Working", peak / 2, peak, 0);
        rollup.network = group.network;
        rollups.push_back(rollup);
      }
    }
    const std::vector<FleetFigure> figures = ComputeFleetFigures(rollups);
    const FleetFigure* cpu = Find(figures, "Working", Quantity::kCpu);
    ASSERT_NE(cpu, nullptr);
    EXPECT_DOUBLE_EQ(cpu->warn, c.warn);
    EXPECT_DOUBLE_EQ(cpu->typical, c.typical);
    EXPECT_DOUBLE_EQ(cpu->crit, c.crit);
    EXPECT_EQ(cpu->machines, machine);
  }
}

TEST(FleetFigures, PercentThresholdsStopAtOneHundredAndCriticalNeverFallsBelowWarning) {
  const std::vector<FleetFigure> figures = ComputeFleetFigures({MakeRollup("a", "Gaming", 20, 98, 0)});
  const FleetFigure* cpu = Find(figures, "Gaming", Quantity::kCpu);
  ASSERT_NE(cpu, nullptr);
  EXPECT_DOUBLE_EQ(cpu->warn, 98);
  EXPECT_DOUBLE_EQ(cpu->crit, 100);
}

TEST(FleetFigures, MachinesWithoutATemperatureSensorAreLeftOutOfTheTemperatureFigures) {
  const std::vector<FleetFigure> none = ComputeFleetFigures({MakeRollup("a", "Idle", 5, 10, 0)});
  EXPECT_EQ(Find(none, "Idle", Quantity::kCpuTemp), nullptr);
  EXPECT_NE(Find(none, "Idle", Quantity::kCpu), nullptr);

  const std::vector<FleetFigure> some =
      ComputeFleetFigures({MakeRollup("a", "Idle", 5, 10, 0), MakeRollup("b", "Idle", 5, 10, 64)});
  const FleetFigure* temp = Find(some, "Idle", Quantity::kCpuTemp);
  ASSERT_NE(temp, nullptr);
  EXPECT_DOUBLE_EQ(temp->peak, 64);
  EXPECT_EQ(temp->machines, 1);
}

TEST(FleetFigures, StatesAreKeptApart) {
  const std::vector<FleetFigure> figures =
      ComputeFleetFigures({MakeRollup("a", "Idle", 2, 8, 0), MakeRollup("a", "Gaming", 60, 90, 0)});
  EXPECT_DOUBLE_EQ(Find(figures, "Idle", Quantity::kCpu)->peak, 8);
  EXPECT_DOUBLE_EQ(Find(figures, "Gaming", Quantity::kCpu)->peak, 90);
  EXPECT_EQ(Find(figures, "Working", Quantity::kCpu), nullptr);
}

TEST(FleetFigures, AdviceSignalsMapToTheQuantitiesTheFleetReports) {
  struct Case {
    const char* component;
    const char* metric;
    std::optional<Quantity> quantity;
  };
  const std::vector<Case> cases = {
      {"CPU", "cpu_usage", Quantity::kCpu},          {"GPU", "gpu_usage", Quantity::kGpu},
      {"Memory", "memory_usage", Quantity::kRam},    {"Disk", "disk_io", Quantity::kDisk},
      {"Network", "nic_throughput", Quantity::kNet}, {"CPU", "temperature", Quantity::kCpuTemp},
      {"Memory", "usage_percent", Quantity::kRam},   {"cpu", "utilization_percent", Quantity::kCpu},
      // The machines send no GPU temperature, and a network "usage" keeps
      // its name: the fleet has no figure for either.
      {"GPU", "temperature", std::nullopt},          {"Network", "usage", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuantityOfSignal(c.component, c.metric), c.quantity) << c.component << " " << c.metric;
  }
}

}  // namespace
}  // namespace brenmoor::cloud
