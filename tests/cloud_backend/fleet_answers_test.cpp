// The figures drawn from a bucket's rollups, without a server or a store.

#include "CloudBackend/fleet_answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace brenmoor::cloud {
namespace {

// The backend's clock in these cases. A machine whose standing began at
// naught (the default) is settled; a newcomer's began 26 hours before now,
// as that of an id reporting five rollups over its first day.
constexpr std::int64_t kNowMs = 1765584000000;
constexpr std::int64_t kNewcomerSinceMs = kNowMs - 26 * std::int64_t{3600000};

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
  const std::vector<FleetFigure> figures = ComputeFleetFigures(rollups, kNowMs);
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
// given and sit at half their peak; they are settled unless newcomers.
struct Group {
  std::string network;
  std::vector<double> peaks;
  bool newcomers = false;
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
// by nearest rank over weights: a settled machine weighs one, and a
// network's newcomers together at most what the settled machines of the
// other networks weigh, or 60 less that, sharing it; the percentile q is
// the value whose span of weight holds the position q x (W - 1), the
// heaviest machine weighing 1.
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
  std::vector<Group> many_settled = many;
  many.push_back({"10.9.9.0/24", std::vector<double>(100, 100.0), true});
  many_settled.push_back({"10.9.9.0/24", std::vector<double>(100, 100.0)});
  std::vector<Group> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"10." + std::to_string(i) + ".0.0/24", {20.0 + i}});
  ten.push_back({"10.9.9.0/24", std::vector<double>(100, 100.0), true});
  std::vector<double> big_office;
  for (int i = 0; i < 200; ++i) big_office.push_back(i * 0.5);
  // An office of 200 whose machines send over IPv4 but for the top ten,
  // whose newest rollups came over its IPv6 /48.
  std::vector<double> office_v4(big_office.begin(), big_office.end() - 10);
  std::vector<double> office_v6(big_office.end() - 10, big_office.end());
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
      // Thirty settled one-machine networks (peaks 20..49) stand at 46 / 17.
      // A network of 100 new ids weighs 30, as much as the rest: W = 60, the
      // peak at 53.1 lies in its 30 (100), the level at 29.5 in the
      // thirtieth honest one (24.5). As thirty machines of their own would.
      {"thirty networks and one network of a hundred new ids", many, 100, 24.5, 100},
      // Once settled the hundred are machines: 130 of them, element 116 of
      // the peaks and 64 of the levels lie among theirs.
      {"thirty networks and one network of a hundred settled ids", many_settled, 100, 50, 100},
      // Ten networks (peaks 20..29) stand at 28 / 12; the hundred new ids
      // weigh 60 - 10 = 50: the peak at 53.1 and the level at 29.5 both lie
      // in theirs.
      {"ten networks and one network of a hundred new ids", ten, 100, 50, 100},
      // Of the peaks 0, 0.5, .., 99.5 element floor(0.9 x 199) = 179 (89.5),
      // of the levels element 99 (24.75).
      {"an office of two hundred alone", {{"192.0.2.0/24", big_office}}, 89.5, 24.75, 100},
      // The same whatever network each machine's newest rollup came by.
      {"an office of two hundred over two address families",
       {{"192.0.2.0/24", office_v4}, {"2001:db8:7::/48", office_v6}}, 89.5, 24.75, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    std::vector<Rollup> rollups;
    int machine = 0;
    for (const Group& group : c.groups) {
      for (const double peak : group.peaks) {
        Rollup rollup = MakeRollup("m" + std::to_string(machine++), "Working", peak / 2, peak, 0);
        rollup.network = group.network;
        if (group.newcomers) rollup.standing_since_ms = kNewcomerSinceMs;
        rollups.push_back(rollup);
      }
    }
    const std::vector<FleetFigure> figures = ComputeFleetFigures(rollups, kNowMs);
    const FleetFigure* cpu = Find(figures, "Working", Quantity::kCpu);
    ASSERT_NE(cpu, nullptr);
    EXPECT_DOUBLE_EQ(cpu->warn, c.warn);
    EXPECT_DOUBLE_EQ(cpu->typical, c.typical);
    EXPECT_DOUBLE_EQ(cpu->crit, c.crit);
    EXPECT_EQ(cpu->machines, machine);
  }
}

// A settled office of 50 (kOffice) beside one settled home machine (peak 15)
// or three (10, 15, 20), and k new one-id networks each reporting the same
// peak: 0, the top, or a home machine's 15. k newcomers move the figures as
// k machines of their own would: the plain percentiles of the bucket's n
// machines, elements floor(0.9 (n - 1)) and floor(0.5 (n - 1)) from naught.
// Office element i (from naught): 60 + i / 3 below 30, 70 + (i - 30) / 2
// from there. (A rule that held a bucket past 60 machines to 60 machines'
// weight gave 75 / 31.5 / 96.75 for twenty at 0 beside one home.)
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
      // n = 71: 63 and 35, office elements 42 (76) and 14 (64).
      {one, 20, 0, 76, 32, 98},
      // n = 52: 45 and 25, office elements 44 (77) and 24 (68).
      {one, 1, 100, 77, 34, 98.5},
      // n = 54: 47 and 26, office elements 46 (78) and 25 (68).
      {one, 3, 100, 78, 34, 100},
      // n = 60: 53 lies among the nine at the top; 29 is office element 28 (69).
      {one, 9, 100, 100, 34.5, 100},
      // n = 71: 63 is past the home and the office, at the top; 35 is
      // office element 34 (72).
      {one, 20, 100, 100, 36, 100},
      {one, 1, 15, 76, 33.5, 97.25},
      {one, 3, 15, 76, 33.5, 97.25},
      {one, 9, 15, 76, 33, 97.5},
      {one, 20, 15, 76, 32, 98},
      // n = 54: 47 and 26, office elements 43 (76) and 22 (67).
      {three, 1, 0, 76, 33.5, 97.25},
      // n = 56: 49 and 27, office elements 43 (76) and 21 (67).
      {three, 3, 0, 76, 33.5, 97.25},
      // n = 62: 54 and 30, office elements 42 (76) and 18 (66).
      {three, 9, 0, 76, 33, 97.5},
      // n = 73: 64 and 36, office elements 41 (75) and 13 (64).
      {three, 20, 0, 75, 32, 96.5},
      // n = 54: 47 and 26, office elements 44 (77) and 23 (67).
      {three, 1, 100, 77, 33.5, 98.75},
      // n = 56: 49 and 27, office elements 46 (78) and 24 (68).
      {three, 3, 100, 78, 34, 100},
      // n = 62: 54 is past the homes and the office, at the top; 30 is
      // office element 27 (69).
      {three, 9, 100, 100, 34.5, 100},
      // n = 73: 64 at the top; 36 is office element 33 (71).
      {three, 20, 100, 100, 35.5, 100},
      {three, 1, 15, 76, 33.5, 97.25},
      {three, 3, 15, 76, 33.5, 97.25},
      {three, 9, 15, 76, 33, 97.5},
      {three, 20, 15, 75, 32, 96.5},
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
    for (int i = 0; i < c.newcomers; ++i) {
      add("203.0." + std::to_string(i) + ".0/24", c.newcomer_peak);
      rollups.back().standing_since_ms = kNewcomerSinceMs;
    }
    const std::vector<FleetFigure> figures = ComputeFleetFigures(rollups, kNowMs);
    const FleetFigure* cpu = Find(figures, "Working", Quantity::kCpu);
    ASSERT_NE(cpu, nullptr);
    EXPECT_DOUBLE_EQ(cpu->warn, c.warn);
    EXPECT_DOUBLE_EQ(cpu->typical, c.typical);
    EXPECT_DOUBLE_EQ(cpu->crit, c.crit);
  }
}

// The element floor((n - 1) q) from naught of the values sorted: a plain
// per-machine percentile, what k newcomers should move a bucket as.
double PlainPercentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(static_cast<double>(values.size() - 1) * q)];
}

// Settled offices of 60, 200 and 1000 machines behind one /24 (peaks 20 on
// in steps of 1, 0.25 and 0.0625, so up to 79, 69.75 and 82.4375), alone or
// beside one settled home machine (15) or three (5, 10, 15), and k new ids at
// 0, 100 or a home machine's 15, all from one /24 or each from its own. A
// network's newcomers weigh together at most what the others' settled
// machines weigh (the office and homes: 60 at the least), so up to that k
// newcomers are k machines: the bucket gets the plain percentiles of all its
// machines, as the machines themselves would work them out. Where 113 ids
// of one /24 stand beside 60 + h settled machines, they weigh 60 + h
// together (worked out below). A cut that held every bucket past 60 machines
// to 60 machines' weight let 7 ids at 100 of one /24 set the warn of the
// offices of 200 and 1000 to 100; the plain figure is the office's element
// floor(0.9 x 206) = 185 (66.25) and floor(0.9 x 1006) = 905 (76.5625).
TEST(FleetFigures, NewcomersMoveABucketOfAnySizeAsManyMachinesWouldWhateverTheirNetworks) {
  struct Office {
    int machines;
    double step;
  };
  struct Heavy {
    std::size_t homes;
    double newcomer_peak;
    double warn;
    double typical;
    double crit;
  };
  // The office of 60 (peaks 20..79) and h homes, W = 2 (60 + h), with the
  // 113 at 0 or 15 below all, at 100 above: h = 0, position 0.9 x 119 =
  // 107.1 and 0.5 x 119 = 59.5; h = 1, 108.9 and 60.5; h = 3, 112.5 and 62.5.
  const std::vector<Heavy> heavy = {
      // At the top: the peak past the 60 below, the level office element 59.
      {0, 100, 100, 39.5, 100},
      // Below: the peak office element 107.1 - 60 = 47 (67), the level theirs.
      {0, 0, 67, 0, 100},
      {0, 15, 67, 7.5, 96.75},
      // Home, office, ids: the level office element 60.5 - 1 = 59 (39.5).
      {1, 100, 100, 39.5, 100},
      // Ids, home, office: the peak office element 108.9 - 62 = 46 (66).
      {1, 0, 66, 0, 99},
      {1, 15, 66, 7.5, 95.25},
      // Homes, office, ids: office element 62.5 - 3 = 59 (39.5).
      {3, 100, 100, 39.5, 100},
      // Ids and homes (66 in all), office: element 112.5 - 66 = 46 (66).
      {3, 0, 66, 0, 99},
      // 5, 10, then the ids beside the home at 15: the level among them.
      {3, 15, 66, 7.5, 95.25},
  };
  const std::vector<std::vector<double>> home_sets = {{}, {15}, {5, 10, 15}};
  for (const Office office : {Office{60, 1}, Office{200, 0.25}, Office{1000, 0.0625}}) {
    for (const std::vector<double>& homes : home_sets) {
      for (const double newcomer_peak : {0.0, 100.0, 15.0}) {
        for (const int k : {1, 3, 7, 9, 20, 113}) {
          for (const bool one_network : {true, false}) {
            SCOPED_TRACE("office " + std::to_string(office.machines) + ", " + std::to_string(homes.size()) +
                         " homes, " + std::to_string(k) + " ids at " + std::to_string(newcomer_peak) +
                         (one_network ? " of one /24" : " of a /24 each"));
            std::vector<Rollup> rollups;
            std::vector<double> peaks;
            int machine = 0;
            auto add = [&](const std::string& network, double peak, std::int64_t since_ms) {
              Rollup rollup = MakeRollup("m" + std::to_string(machine++), "Working", peak / 2, peak, 0);
              rollup.network = network;
              rollup.standing_since_ms = since_ms;
              rollups.push_back(rollup);
              peaks.push_back(peak);
            };
            for (int i = 0; i < office.machines; ++i) add("192.0.2.0/24", 20 + i * office.step, 0);
            for (std::size_t i = 0; i < homes.size(); ++i) add("198.51." + std::to_string(i) + ".0/24", homes[i], 0);
            for (int i = 0; i < k; ++i) {
              add(one_network ? "203.0.113.0/24" : "203.0." + std::to_string(i) + ".0/24", newcomer_peak,
                  kNewcomerSinceMs);
            }
            double warn = std::min(PlainPercentile(peaks, 0.9), 100.0);
            double typical = PlainPercentile(peaks, 0.5) / 2;
            double crit = std::min(warn + (warn - typical) / 2, 100.0);
            if (office.machines == 60 && k == 113 && one_network) {
              for (const Heavy& h : heavy) {
                if (h.homes == homes.size() && h.newcomer_peak == newcomer_peak) {
                  warn = h.warn;
                  typical = h.typical;
                  crit = h.crit;
                }
              }
            }
            const std::vector<FleetFigure> figures = ComputeFleetFigures(rollups, kNowMs);
            const FleetFigure* cpu = Find(figures, "Working", Quantity::kCpu);
            ASSERT_NE(cpu, nullptr);
            EXPECT_DOUBLE_EQ(cpu->warn, warn);
            EXPECT_DOUBLE_EQ(cpu->typical, typical);
            EXPECT_DOUBLE_EQ(cpu->crit, crit);
            if (office.machines > 60 && k == 7 && one_network && newcomer_peak == 100 && homes.empty()) {
              EXPECT_DOUBLE_EQ(cpu->warn, office.machines == 200 ? 66.25 : 76.5625);
            }
          }
        }
      }
    }
  }
}

TEST(FleetFigures, PercentThresholdsStopAtOneHundredAndCriticalNeverFallsBelowWarning) {
  const std::vector<FleetFigure> figures = ComputeFleetFigures({MakeRollup("a", "Gaming", 20, 98, 0)}, kNowMs);
  const FleetFigure* cpu = Find(figures, "Gaming", Quantity::kCpu);
  ASSERT_NE(cpu, nullptr);
  EXPECT_DOUBLE_EQ(cpu->warn, 98);
  EXPECT_DOUBLE_EQ(cpu->crit, 100);
}

TEST(FleetFigures, MachinesWithoutATemperatureSensorAreLeftOutOfTheTemperatureFigures) {
  const std::vector<FleetFigure> none = ComputeFleetFigures({MakeRollup("a", "Idle", 5, 10, 0)}, kNowMs);
  EXPECT_EQ(Find(none, "Idle", Quantity::kCpuTemp), nullptr);
  EXPECT_NE(Find(none, "Idle", Quantity::kCpu), nullptr);

  const std::vector<FleetFigure> some =
      ComputeFleetFigures({MakeRollup("a", "Idle", 5, 10, 0), MakeRollup("b", "Idle", 5, 10, 64)}, kNowMs);
  const FleetFigure* temp = Find(some, "Idle", Quantity::kCpuTemp);
  ASSERT_NE(temp, nullptr);
  EXPECT_DOUBLE_EQ(temp->peak, 64);
  EXPECT_EQ(temp->machines, 1);
}

TEST(FleetFigures, StatesAreKeptApart) {
  const std::vector<FleetFigure> figures =
      ComputeFleetFigures({MakeRollup("a", "Idle", 2, 8, 0), MakeRollup("a", "Gaming", 60, 90, 0)}, kNowMs);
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
