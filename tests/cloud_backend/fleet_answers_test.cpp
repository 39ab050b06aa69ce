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
