/*
 * Feeds hand-made sensor lists to BuildGpuInfoFromSensors and checks the GpuInfo record that comes
 * back. Most cases chain readings onto one Adapter and build from it, so the adapter's name and
 * the few readings given are the whole input. In the expected records -1 marks a value the adapter
 * cannot have or that could not be read, while 0 is the plain default. The last two tests leave
 * the sensors aside: one carries load peaks across several records, the other picks a driver text
 * out of display driver entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/hardware-monitoring/gpu/gpu_info_builder.h"

namespace brenmoor::hardware {
namespace {

using platform::DisplayDriverEntry;

// Sensors of one adapter named `hardware`.
struct Adapter {
  explicit Adapter(std::string name) : hardware(std::move(name)) {}

  std::string hardware;
  std::vector<LHMSensorData> sensors;

  // Stamps the adapter's name on the reading, so a whole chain belongs to one adapter. Returning
  // *this lets a test chain on a temporary, which lives until Build() at the end of the same
  // statement has returned its record.
  Adapter& Add(std::string type, std::string name, double value) {
    LHMSensorData sensor;
    sensor.hardware = hardware;
    sensor.type = std::move(type);
    sensor.name = std::move(name);
    sensor.value = value;
    sensors.push_back(sensor);
    return *this;
  }
  GpuInfo Build() const { return BuildGpuInfoFromSensors(sensors); }
};

TEST(GpuInfoTest, NoGraphicsReadingGivesTheNotDetectedRecord) {
  GpuInfo info = BuildGpuInfoFromSensors({});
  EXPECT_EQ(info.name, "GPU Not Detected");
  EXPECT_EQ(info.driver_status_message, "No GPU detected by LibreHardwareMonitor");
  EXPECT_FALSE(info.driver_installed);
  EXPECT_EQ(info.vendor_name, "");
  EXPECT_EQ(info.driver_version, "");
  EXPECT_EQ(info.data_source, DataSource::Unknown);
}

TEST(GpuInfoTest, DiscreteAdapterWithoutBusSensorsTakesNameTables) {
  GpuInfo info = Adapter{"NVIDIA GeForce RTX 4070"}
                     .Add("Load", "GPU Core", 40)
                     .Add("Temperature", "GPU Core", 55)
                     .Build();
  ASSERT_EQ(info.fans.size(), 2u);  // "GPU Fan 1" and "GPU Fan 2", no reading
  EXPECT_EQ(info.fans[0].rpm, 0);
  EXPECT_EQ(info.fan_rpm, 0);
  EXPECT_EQ(info.vram_type, "GDDR6X");
  EXPECT_EQ(info.bus_width, 256);
  EXPECT_EQ(info.pcie_generation, 4);
  EXPECT_EQ(info.pcie_lanes, 16);
  EXPECT_EQ(info.vendor_name, "NVIDIA");
  EXPECT_EQ(info.utilization_percent, 40);
  // No driver details are passed in: an adapter that delivers readings counts as having its
  // driver.
  EXPECT_TRUE(info.driver_installed);
  EXPECT_EQ(info.data_source, DataSource::LHM);
}

TEST(GpuInfoTest, FansAreListedInNameOrder) {
  // Fan 2 is added before fan 1, so a result in order of arrival would fail.
  GpuInfo info = Adapter{"NVIDIA GeForce RTX 3080"}
                     .Add("Fan", "GPU Fan 2", 1500.9)
                     .Add("Fan", "GPU Fan 1", 1200.2)
                     .Add("Control", "GPU Fan 1", 41.5)
                     .Build();
  ASSERT_EQ(info.fans.size(), 2u);
  // Speeds lose their fraction instead of being rounded: 1200.2 gives 1200, and 1500.9 below gives
  // 1500, not 1501.
  EXPECT_EQ(info.fans[0].rpm, 1200);
  EXPECT_EQ(info.fans[0].control_percent, 41.5);
  EXPECT_EQ(info.fans[1].rpm, 1500);
  // Fan 2 has no Control reading, which leaves 0.0. The single-value fan fields below repeat the
  // first fan of the list.
  EXPECT_EQ(info.fans[1].control_percent, 0.0);
  EXPECT_EQ(info.fan_rpm, 1200);
  EXPECT_EQ(info.fan_control_percent, 41.5);
}

TEST(GpuInfoTest, IntegratedAdapterMarksWhatItCannotHave) {
  GpuInfo info = Adapter{"Intel(R) UHD Graphics 770"}.Add("Load", "D3D 3D", 12.5).Build();
  EXPECT_EQ(info.vram_type, "System Memory");
  EXPECT_EQ(info.vram_total_mb, -1);
  EXPECT_EQ(info.vram_usage_mb, -1);
  EXPECT_EQ(info.vram_free_mb, -1);
  EXPECT_EQ(info.bus_width, -1);
  EXPECT_EQ(info.pcie_generation, -1);
  EXPECT_EQ(info.pcie_lanes, -1);
  for (double value : {info.temperature_celsius, info.hot_spot_temperature_celsius, info.core_clock_mhz,
                       info.memory_clock_mhz, info.shader_clock_mhz, info.voltage_volts,
                       info.memory_controller_load_percent, info.bus_interface_load_percent,
                       info.video_engine_load_percent}) {
    EXPECT_EQ(value, -1.0);
  }
  // The "D3D 3D" load stands in for the core load here. Power stays at 0.0, not -1, when nothing
  // reports it.
  EXPECT_EQ(info.utilization_percent, 12.5);
  EXPECT_EQ(info.power_watts, 0.0);
  EXPECT_TRUE(info.fans.empty());
  EXPECT_EQ(info.vendor_name, "Intel");
}

TEST(GpuInfoTest, UnreadableDiscreteSensorsAreMarkedUnlessOneReads) {
  // The only reading is a load, so none of the five temperatures and clocks has a value and all of
  // them are marked.
  GpuInfo none = Adapter{"AMD Radeon RX 6800"}.Add("Load", "GPU Core", 3).Build();
  for (double value : {none.temperature_celsius, none.hot_spot_temperature_celsius, none.core_clock_mhz,
                       none.memory_clock_mhz, none.shader_clock_mhz}) {
    EXPECT_EQ(value, -1.0);
  }
  // A single clock reading is enough to lift the marking: the others in the group then stay at
  // 0.0.
  GpuInfo one = Adapter{"AMD Radeon RX 6800"}.Add("Clock", "GPU Memory", 2000).Build();
  EXPECT_EQ(one.memory_clock_mhz, 2000);
  EXPECT_EQ(one.temperature_celsius, 0.0);
  EXPECT_EQ(one.shader_clock_mhz, 0.0);
  EXPECT_EQ(one.vendor_name, "AMD");
}

TEST(GpuInfoTest, MemoryLoadComesFromMemorySizesWhenKnown) {
  GpuInfo info = Adapter{"NVIDIA GeForce RTX 3060"}
                     .Add("Load", "GPU Memory", 60)
                     .Add("SmallData", "GPU Memory Total", 8192)
                     .Add("SmallData", "GPU Memory Used", 2048)
                     .Build();
  // 2048 of 8192 MB is 25 percent, which wins over the 60 that the load sensor reports.
  EXPECT_EQ(info.memory_load_percent, 25.0);
  EXPECT_EQ(info.vram_total_mb, 8192);
  EXPECT_EQ(info.bus_width, 128);
}

TEST(GpuInfoTest, UnknownAdapterIsOtherGpu) {
  GpuInfo info = Adapter{"Microsoft Basic Display Adapter"}.Add("Load", "GPU Core", 1).Build();
  EXPECT_EQ(info.vendor_name, "Other GPU");
  EXPECT_EQ(DriverVendorFor(info.vendor_name), "");
  EXPECT_EQ(info.vram_type, "Unknown");
  // An unrecognised name falls back to general figures, not to the -1 of an integrated adapter.
  EXPECT_EQ(info.bus_width, 256);
  EXPECT_EQ(info.pcie_generation, 3);
}

TEST(GpuInfoTest, PeakLoadsOnlyRise) {
  // The peaks live in these two variables, outside the record. Each step starts with a new
  // GpuInfo, so only they can carry 35 and 5 into the second step, where a bus load of 10 and an
  // unread video load of -1 must not lower them.
  double bus_max = 0.0;
  double video_max = 0.0;
  struct Step {
    double bus;
    double video;
    double bus_peak;
    double video_peak;
  };
  for (const auto& step : {Step{35, 5, 35, 5}, Step{10, -1, 35, 5}, Step{50, 7, 50, 7}}) {
    GpuInfo info;
    info.bus_interface_load_percent = step.bus;
    info.video_engine_load_percent = step.video;
    ApplyGpuLoadPeaks(info, bus_max, video_max);
    EXPECT_EQ(info.bus_interface_load_max_percent, step.bus_peak);
    EXPECT_EQ(info.video_engine_load_max_percent, step.video_peak);
  }
}

TEST(GpuInfoTest, DriverTextFromTheFirstFittingDisplayDriver) {
  struct Case {
    std::string what;
    std::string vendor;
    std::vector<DisplayDriverEntry> entries;
    std::string text;
  };
  // A matching entry gives provider and version, with a trailing "Corporation" dropped: "NVIDIA
  // Corporation" becomes "NVIDIA 31.0.15.3623". A matching entry without a readable version gives
  // the vendor's "version not detected" text, and another maker's version is not borrowed for it.
  const Case cases[] = {
      {"maker without Corporation", "NVIDIA", {{"NVIDIA Corporation", "31.0.15.3623"}}, "NVIDIA 31.0.15.3623"},
      {"other maker, then no version", "AMD", {{"NVIDIA Corporation", "1.0"}, {"Advanced Micro Devices, Inc.", std::nullopt}},
       "AMD Driver (version not detected)"},
      {"AMD by its long name", "AMD", {{"Advanced Micro Devices, Inc.", "6.1.0"}}, "Advanced Micro Devices, Inc. 6.1.0"},
      {"unknown vendor takes the first version", "", {{std::nullopt, std::nullopt}, {"Red Hat, Inc.", "6.1.0"}},
       "Red Hat, Inc. 6.1.0"},
      {"no provider: version alone", "Intel", {{std::nullopt, "6.1.0-18-amd64"}}, "6.1.0-18-amd64"},
      {"nothing for an unknown vendor", "", {}, "Unknown Driver"},
      {"a version too long to hold is unreadable", "NVIDIA", {{"NVIDIA Corporation", std::string(300, '9')}},
       "NVIDIA Driver (version not detected)"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetVendorDriverVersion(c.vendor, c.entries), c.text) << c.what;

  // Only the first ten entries exist for the look-up.
  std::vector<DisplayDriverEntry> eleven(10, DisplayDriverEntry{"Intel Corporation", std::nullopt});
  // This entry, at index 10, is the only one with a version, so a look-up that went one further
  // would answer with 1.2.3.
  eleven.push_back({"Intel Corporation", "1.2.3"});
  EXPECT_EQ(GetVendorDriverVersion("Intel", eleven), "Intel Driver (version not detected)");
}

}  // namespace
}  // namespace brenmoor::hardware
