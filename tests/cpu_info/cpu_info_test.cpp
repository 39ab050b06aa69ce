/*
 * Feeds hand-made counter samples and sensor lists to the CPU record builder and compares the
 * resulting records with expected values. Most record tests run in two steps, in this order: a
 * counter sample is applied to an empty record, then sensor readings are laid over it, so a case
 * shows which source wins for loads, clocks and temperatures. Core count, brand text and the core
 * number in a sensor name are checked by direct calls. Nothing here reads the hardware, so the
 * results are the same on any machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/cpu/cpu_info_builder.h"

namespace brenmoor::hardware {
namespace {

// Sets just the three fields these tests depend on; anything else in the record keeps its default.
LHMSensorData Sensor(std::string type, std::string name, double value) {
  LHMSensorData sensor;
  sensor.type = std::move(type);
  sensor.name = std::move(name);
  sensor.value = value;
  return sensor;
}

// A record as the counters left it, before the sensor pass.
CpuInfo Sampled(std::int32_t cores, std::vector<double> usages, std::vector<double> clocks) {
  // The core count must be set before the sample is applied, as a record would have it; the sample
  // itself carries only loads and clocks, and either list may be empty.
  CpuInfo info;
  info.cores = cores;
  CpuCounterSample sample;
  sample.core_usages = std::move(usages);
  sample.core_frequencies = std::move(clocks);
  ApplyCounterSample(info, sample);
  return info;
}

// Takes the record by value and returns the changed copy, so a call can be nested around Sampled.
// Only the CPU list is filled, so readings that belong to the motherboard can't be passed through
// here.
CpuInfo WithCpuSensors(CpuInfo info, std::vector<LHMSensorData> cpu_sensors) {
  AllSensorData sensors;
  sensors.cpu_sensors = std::move(cpu_sensors);
  ApplyCpuSensors(info, sensors);
  return info;
}

TEST(CpuInfoTest, CoreCountFallsBackToHalfTheThreads) {
  struct Case {
    std::uint32_t logical;
    int counted;
    std::int32_t cores;
  };
  // A counted value above zero wins, even when it isn't half the threads (24 threads, 16 cores).
  // With nothing counted, 16 threads give 8; one thread would halve to 0 and no threads give 0, so
  // both are raised to 1.
  for (const auto& c : {Case{16, 0, 8}, Case{1, 0, 1}, Case{0, 0, 1}, Case{8, 4, 4}, Case{24, 16, 16}}) {
    EXPECT_EQ(CountCpuCores(c.logical, c.counted), c.cores) << c.logical << " " << c.counted;
  }
}

TEST(CpuInfoTest, BrandTextIsTrimmedOrDropped) {
  struct Case {
    std::optional<std::string> brand;
    std::string name;
  };
  // The last two rows pin the limit from both sides: 255 characters are kept whole, while 256 drop
  // the text altogether instead of cutting it.
  const Case cases[] = {
      {"  Intel(R) Core(TM) i9-13900K\t", "Intel(R) Core(TM) i9-13900K"},
      {" \t  ", ""},
      {std::nullopt, ""},
      {std::string(256, 'x'), ""},  // more than the system's value can hold
      {std::string(255, 'x'), std::string(255, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(BrandTextForRecord(c.brand), c.name);
}

TEST(CpuInfoTest, CounterSampleGivesHighestClock) {
  CpuInfo info = Sampled(3, {5, 6, 7}, {2100, 3900, 800});
  EXPECT_EQ(info.frequency_mhz, 3900);
  EXPECT_EQ(Sampled(2, {1, 2}, {0, 0}).frequency_mhz, 0.0);
}

TEST(CpuInfoTest, CoreLoadsTakeSensorValuesThatDifferFromEarlierCores) {
  CpuInfo info = WithCpuSensors(Sampled(4, {10, 30, 50, 70}, {}),
                                {Sensor("Load", "CPU Core #1", 12.0), Sensor("Load", "CPU Core #2", 12.0),
                                 Sensor("Load", "CPU Core #3", 12.0), Sensor("Load", "CPU Core #4", 12.0)});
  // Core 2 reads the same 12 as the only core before it, so its counter value 30 stays. Cores 3
  // and 4 also read 12, but the 30 now among the earlier cores differs from it, so they take the
  // sensor value. Comparing with just the previous core would leave 70 on core 4.
  EXPECT_EQ(info.core_usages, (std::vector<double>{12, 30, 12, 12}));

  // 0 and 100 are not loads the sensor can mean; the counters stay.
  info = WithCpuSensors(Sampled(2, {10, 30}, {}),
                        {Sensor("Load", "CPU Core #1", 100.0), Sensor("Load", "CPU Core #2", 0.0)});
  EXPECT_EQ(info.core_usages, (std::vector<double>{10, 30}));
}

TEST(CpuInfoTest, CoreClocksFromPerCoreAndPackageSensors) {
  struct Case {
    std::string what;
    std::vector<double> counter_clocks;
    std::vector<LHMSensorData> sensors;
    std::vector<double> clocks;
  };
  // A package clock applies to every core when the counters are all equal or when it lies far
  // above them. At 3420 against a highest counter of 3400 it is too close, so the uneven per-core
  // values are kept.
  const Case cases[] = {
      {"per-core sensors", {3000, 3000}, {Sensor("Clock", "Core #1", 3600), Sensor("Clock", "Core #2", 4200)}, {3600, 4200}},
      {"package clock over uniform counters", {3000, 3000, 3000}, {Sensor("Clock", "CPU Package", 4700)}, {4700, 4700, 4700}},
      {"package clock far above uneven counters", {3000, 3400}, {Sensor("Clock", "CPU Package", 4700)}, {4700, 4700}},
      {"package clock close to uneven counters", {3000, 3400}, {Sensor("Clock", "CPU Package", 3420)}, {3000, 3400}},
      {"core number beyond the cores", {3000, 3000}, {Sensor("Clock", "Core #3", 5000)}, {3000, 3000}},
      {"core number too large for an int", {3000, 3000}, {Sensor("Clock", "Core #99999999999", 5000)}, {3000, 3000}},
  };
  for (const auto& c : cases) {
    // The number of cores follows from the clock list, so a new row needs one counter clock per
    // core; the load of 1.0 is mere filler.
    const size_t cores = c.counter_clocks.size();
    CpuInfo info = WithCpuSensors(Sampled(static_cast<std::int32_t>(cores), std::vector<double>(cores, 1.0), c.counter_clocks), c.sensors);
    EXPECT_EQ(info.core_frequencies, c.clocks) << c.what;
    // The current clock stays the counters' highest.
    EXPECT_EQ(info.frequency_mhz, *std::max_element(c.counter_clocks.begin(), c.counter_clocks.end())) << c.what;
  }
}

TEST(CpuInfoTest, LaterPackageTemperatureWins) {
  // Both names count as a processor temperature, so the second reading, 65, replaces 60. Neither
  // holds a core number, which is why the per-core list stays empty.
  CpuInfo info = WithCpuSensors(Sampled(2, {}, {}), {Sensor("Temperature", "CPU Package", 60),
                                                     Sensor("Temperature", "Core (Tctl/Tdie)", 65)});
  EXPECT_EQ(info.temperature_celsius, 65);
  EXPECT_TRUE(info.core_temperatures.empty());
}

// "Core #1" is a prefix of "Core #10".."Core #19": on a processor with ten
// or more cores the tenth core must not overwrite the first.
TEST(CpuInfoTest, CoreTemperaturesMatchTheWholeCoreNumber) {
  CpuInfo info = WithCpuSensors(Sampled(12, {}, {}), {Sensor("Temperature", "CPU Core #1", 50),
                                                      Sensor("Temperature", "CPU Core #2", 51),
                                                      Sensor("Temperature", "CPU Core #10", 70),
                                                      Sensor("Temperature", "CPU Core #12", 72)});
  // The list gets one entry for each of the 12 cores, not one per sensor; a core without a
  // reading, such as the third, holds 0.0.
  ASSERT_EQ(info.core_temperatures.size(), 12u);
  EXPECT_EQ(info.core_temperatures[0], 50);
  EXPECT_EQ(info.core_temperatures[1], 51);
  EXPECT_EQ(info.core_temperatures[9], 70);
  EXPECT_EQ(info.core_temperatures[11], 72);
  EXPECT_EQ(info.core_temperatures[2], 0.0);
  EXPECT_EQ(info.temperature_celsius, 72);  // "CPU" in the name: the last one

  struct Case {
    std::string name;
    std::optional<int> number;
  };
  // Digits must follow the "#" directly and may have text after them. Too many digits for an int
  // give no number rather than a wrapped one.
  for (const auto& c : {Case{"CPU Core #1", 1}, Case{"CPU Core #19", 19}, Case{"Core #3 Distance to TjMax", 3},
                        Case{"CPU Package", std::nullopt}, Case{"Core #", std::nullopt},
                        Case{"Core #12345678901", std::nullopt}}) {
    EXPECT_EQ(CoreNumberInName(c.name), c.number) << c.name;
  }
}

TEST(CpuInfoTest, VoltageAndPowerByName) {
  // The unrelated reading comes second in each pair, so taking the last value of a type would give
  // 1.1 and 4 instead.
  CpuInfo info = WithCpuSensors(Sampled(1, {}, {}), {Sensor("Voltage", "CPU Core", 1.25), Sensor("Voltage", "VDDIO", 1.1),
                                                     Sensor("Power", "CPU Package", 88.5), Sensor("Power", "DRAM", 4)});
  EXPECT_EQ(info.voltage_volts, 1.25);
  EXPECT_EQ(info.power_watts, 88.5);
}

TEST(CpuInfoTest, ProcessorFanIsTheCpuFanElseTheFastest) {
  struct Case {
    std::vector<LHMSensorData> fans;
    std::int32_t rpm;
  };
  // Speeds lose their fraction instead of being rounded: 1200.7 becomes 1200. The last row has the
  // right name but the wrong type, so it leaves the speed at 0.
  const Case cases[] = {
      {{Sensor("Fan", "System Fan", 900), Sensor("Fan", "CPU Fan", 1200.7)}, 1200},
      {{Sensor("Fan", "Fan #1", 800.9), Sensor("Fan", "Fan #2", 1100.2)}, 1100},
      {{Sensor("Fan", "CPU Fan", 0), Sensor("Fan", "Fan #2", 700)}, 700},  // a stopped CPU fan does not count
      {{Sensor("Control", "CPU Fan", 40)}, 0},
  };
  for (const auto& c : cases) {
    // Fans are reported in the motherboard list, so this test fills the sensor data itself instead
    // of using WithCpuSensors.
    CpuInfo info = Sampled(1, {}, {});
    AllSensorData sensors;
    sensors.motherboard_sensors = c.fans;
    ApplyCpuSensors(info, sensors);
    EXPECT_EQ(info.fan_rpm, c.rpm);
  }
}

}  // namespace
}  // namespace brenmoor::hardware
