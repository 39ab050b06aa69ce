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
// by nearest rank over weights: a machine weighs one, and when the bucket
// holds more than 60 machines the networks holding the most are cut to the
// one level c at which all weigh 60 (never below 1 a network), a cut
// network's machines sharing c; the percentile q is the value whose span of
// weight holds the position q x (W - 1), the heaviest machine weighing 1.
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
  std::vector<double> big_office;
  for (int i = 0; i < 200; ++i) big_office.push_back(i * 0.5);
  const std::vector<Case> cases = {
      // 30 machines, no cut: the plain percentiles of the 30, the
      // 27th peak (76) and the 15th (54, so 27); crit 76 + 49 / 2 stops at 100.
      {"three networks of ten, peaks 30-39, 50-59, 70-79",
       {{"10.1.0.0/24", Peaks(30, 10)}, {"10.2.0.0/24", Peaks(50, 10)}, {"10.3.0.0/24", Peaks(70, 10)}},
       76, 27, 100},
      // One network: the 45th of 50 peaks (77), the 25th (68, so 34).
      {"an office of fifty behind one address", {{"192.0.2.0/24", kOffice}}, 77, 34, 98.5},
      // 51 machines, no cut: the plain percentiles of the 51, the
      // 46th (the office's 45th, 77) and the 26th (its 25th, 68).
      {"the office and one home machine elsewhere",
       {{"192.0.2.0/24", kOffice}, {"198.51.100.0/24", {15}}}, 77, 34, 98.5},
      {"the office and one id of another network reporting 0",
       {{"192.0.2.0/24", kOffice}, {"203.0.113.0/24", {0}}}, 77, 34, 98.5},
      {"the office and one id of another network reporting 1",
       {{"192.0.2.0/24", kOffice}, {"203.0.113.0/24", {1}}}, 77, 34, 98.5},
      // 52 machines, no cut: the 46th of 52 (floor(0.9 x 51) = 45 from
      // naught; the office's 44th, 76) and the 26th (its 24th, 67, so 33.5).
      {"the office beside two home machines",
       {{"192.0.2.0/24", kOffice}, {"198.51.100.0/24", {10}}, {"198.51.101.0/24", {20}}}, 76, 33.5, 97.25},
      // 53, no cut: element 46 (the office's 44th, 76) and 26 (its 24th, 67).
      {"the office beside three home machines",
       {{"192.0.2.0/24", kOffice}, {"198.51.100.0/24", {10}}, {"198.51.101.0/24", {15}}, {"198.51.102.0/24", {20}}},
       76, 33.5, 97.25},
      // Thirty one-machine networks (peaks 20..49) stand at 46 / 17. A
      // network of 100 ids is cut to 60 - 30 = 30, as much as the rest:
      // W = 60, the peak at 53.1 lies in its 30 (100), the level at 29.5 in
      // the thirtieth honest one (24.5). As thirty machines of their own
      // would: the ids of one network are machines up to its cut.
      {"thirty networks and one network of a hundred ids", many, 100, 24.5, 100},
      // Ten networks (peaks 20..29) stand at 28 / 12; the hundred ids are cut
      // to 50: the peak at 53.1 and the level at 29.5 both lie in theirs.
      {"ten networks and one network of a hundred ids", ten, 100, 50, 100},
      // An office of 200 alone is cut to 60, each machine weighing 0.3, and
      // keeps its own percentiles: of the peaks 0, 0.5, .., 99.5 element
      // floor(0.9 x 199) = 179 (89.5), of the levels element 99 (24.75).
      {"an office of two hundred alone", {{"192.0.2.0/24", big_office}}, 89.5, 24.75, 100},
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

// An office of 50 (kOffice) beside one home machine (peak 15) or three
// (10, 15, 20), and k one-id networks each reporting the same peak: 0, the
// top, or a home machine's 15. k newcomers move the figures as k machines
// of their own would: while the bucket holds 60 machines or fewer they are
// the plain percentiles of its n machines, elements floor(0.9 (n - 1)) and
// floor(0.5 (n - 1)) from naught; past 60 the office is cut to c = 60 less
// the one-machine networks, each of its machines weighing c / 50, W = 60,
// the peak at 53.1 and the level at 29.5. Office element i (from naught):
// 60 + i / 3 below 30, 70 + (i - 30) / 2 from there.
TEST(FleetFigures, AFewNewNetworksMoveASmallBucketAsFewMachinesWould) {
  struct Case {
    std::vector<double> homes;
    int newcomers;
    double newcomer_peak;
    double warn;
    double typical;
    double crit;
  };
  const std::vector<double> one = {15};
  const std::vector<double> three = {10, 15, 20};
  const std::vector<Case> cases = {
      // n = 52: elements 45 and 25, office elements 43 (76) and 23 (67).
      {one, 1, 0, 76, 33.5, 97.25},
      // n = 54: 47 and 26, office elements 43 (76) and 22 (67).
      {one, 3, 0, 76, 33.5, 97.25},
      // n = 60: 53 and 29, office elements 43 (76) and 19 (66).
      {one, 9, 0, 76, 33, 97.5},
      // c = 39, 0.78 a machine after 21 below: (53.1 - 21) / 0.78 = 41.2,
      // office element 41 (75); (29.5 - 21) / 0.78 = 10.9, element 10 (63).
      {one, 20, 0, 75, 31.5, 96.75},
      // n = 52: 45 and 25, office elements 44 (77) and 24 (68).
      {one, 1, 100, 77, 34, 98.5},
      // n = 54: 47 and 26, office elements 46 (78) and 25 (68).
      {one, 3, 100, 78, 34, 100},
      // n = 60: 53 lies among the nine at the top; 29 is office element 28 (69).
      {one, 9, 100, 100, 34.5, 100},
      // c = 39 after the home's 1: the peak at 53.1 is past 40, at the top;
      // (29.5 - 1) / 0.78 = 36.5, office element 36 (73).
      {one, 20, 100, 100, 36.5, 100},
      {one, 1, 15, 76, 33.5, 97.25},
      {one, 3, 15, 76, 33.5, 97.25},
      {one, 9, 15, 76, 33, 97.5},
      {one, 20, 15, 75, 31.5, 96.75},
      // n = 54: 47 and 26, office elements 43 (76) and 22 (67).
      {three, 1, 0, 76, 33.5, 97.25},
      // n = 56: 49 and 27, office elements 43 (76) and 21 (67).
      {three, 3, 0, 76, 33.5, 97.25},
      // c = 48, 0.96 a machine after 12: (53.1 - 12) / 0.96 = 42.8, office
      // element 42 (76); (29.5 - 12) / 0.96 = 18.2, element 18 (66).
      {three, 9, 0, 76, 33, 97.5},
      // c = 37, 0.74 a machine after 23: 30.1 / 0.74 = 40.7, office
      // element 40 (75); 6.5 / 0.74 = 8.8, element 8 (62).
      {three, 20, 0, 75, 31, 97},
      // n = 54: 47 and 26, office elements 44 (77) and 23 (67).
      {three, 1, 100, 77, 33.5, 98.75},
      // n = 56: 49 and 27, office elements 46 (78) and 24 (68).
      {three, 3, 100, 78, 34, 100},
      // c = 48 after the homes' 3: the peak at 53.1 is past 51, at the top;
      // (29.5 - 3) / 0.96 = 27.6, office element 27 (69).
      {three, 9, 100, 100, 34.5, 100},
      // c = 37: the peak at the top; (29.5 - 3) / 0.74 = 35.8, office
      // element 35 (72).
      {three, 20, 100, 100, 36, 100},
      {three, 1, 15, 76, 33.5, 97.25},
      {three, 3, 15, 76, 33.5, 97.25},
      {three, 9, 15, 76, 33, 97.5},
      {three, 20, 15, 75, 31, 97},
      // Eight honest home machines (16, 18, .., 30) and no newcomer: n = 58,
      // elements 51 and 28, office elements 43 (76) and 20 (66).
      {{16, 18, 20, 22, 24, 26, 28, 30}, 0, 0, 76, 33, 97.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.homes.size()) + " homes, " + std::to_string(c.newcomers) + " newcomers at " +
                 std::to_string(c.newcomer_peak));
    std::vector<Rollup> rollups;
    int machine = 0;
    auto add = [&](const std::string& network, double peak) {
      Rollup rollup = MakeRollup("m" + std::to_string(machine++), "Working", peak / 2, peak, 0);
      rollup.network = network;
      rollups.push_back(rollup);
    };
    for (const double peak : kOffice) add("192.0.2.0/24", peak);
    for (std::size_t i = 0; i < c.homes.size(); ++i) add("198.51." + std::to_string(i) + ".0/24", c.homes[i]);
    for (int i = 0; i < c.newcomers; ++i) add("203.0." + std::to_string(i) + ".0/24", c.newcomer_peak);
    const std::vector<FleetFigure> figures = ComputeFleetFigures(rollups);
    const FleetFigure* cpu = Find(figures, "Working", Quantity::kCpu);
    ASSERT_NE(cpu, nullptr);
    EXPECT_DOUBLE_EQ(cpu->warn, c.warn);
    EXPECT_DOUBLE_EQ(cpu->typical, c.typical);
    EXPECT_DOUBLE_EQ(cpu->crit, c.crit);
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
