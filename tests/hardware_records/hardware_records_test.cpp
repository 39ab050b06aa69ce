/*
 * Pins down the values a freshly declared hardware record holds, and how a memory record behaves
 * when copied and moved. Four tests declare records without arguments and read the fields back, so
 * a changed initializer shows up as a failed expectation. The placeholder text varies by field:
 * empty, "N/A" or "Unknown", and each expectation holds one exact spelling. The copy and move test
 * fills a record first, because default records could not show whether their contents are shared.
 * The tests have no state in common and need no order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "Core/hardware-monitoring/records/cpu_info.h"
#include "Core/hardware-monitoring/records/gpu_info.h"
#include "Core/hardware-monitoring/records/memory_info.h"
#include "Core/hardware-monitoring/records/motherboard_info.h"

namespace brenmoor::hardware {
namespace {

// A default record tells "no source had it" apart from a real zero only
// through these texts, which the browser shows as they are.
TEST(HardwareRecordsTest, DefaultCpuInfoSaysNothingIsKnown) {
  // Declared without braces, so a plain number gets a value only from the record's own
  // initializer. Dropping one there would leave that field indeterminate.
  CpuInfo cpu;
  EXPECT_EQ(cpu.name, "");
  EXPECT_EQ(cpu.l1_cache, "N/A");
  EXPECT_EQ(cpu.l2_cache, "N/A");
  EXPECT_EQ(cpu.l3_cache, "N/A");
  EXPECT_EQ(cpu.die_size, "");
  for (const std::string* text : {&cpu.socket_designation, &cpu.manufacturing_process, &cpu.stepping, &cpu.c_states,
                                  &cpu.p_states, &cpu.turbo_boost_status}) {
    EXPECT_EQ(*text, "Unknown");
  }
  EXPECT_EQ(cpu.cores, 0);
  EXPECT_EQ(cpu.threads, 0u);
  EXPECT_EQ(cpu.frequency_mhz, 0.0);
  EXPECT_FALSE(cpu.turbo_boost_enabled);
  EXPECT_TRUE(cpu.core_usages.empty() && cpu.core_temperatures.empty() && cpu.core_frequencies.empty());
  EXPECT_EQ(cpu.data_source, DataSource::Unknown);
}

TEST(HardwareRecordsTest, DefaultGpuInfoHasNoTextAtAll) {
  GpuInfo gpu;
  for (const std::string* text : {&gpu.name, &gpu.driver_version, &gpu.windows_driver_version,
                                  &gpu.vendor_driver_version, &gpu.vendor_name, &gpu.vram_type,
                                  &gpu.driver_status_message}) {
    EXPECT_EQ(*text, "");
  }
  // These zeros have no text beside them to mark them as unknown; the empty name and the Unknown
  // data source have to carry that.
  EXPECT_EQ(gpu.vram_total_mb, 0);
  EXPECT_EQ(gpu.memory_controller_load_percent, 0.0);
  EXPECT_TRUE(gpu.fans.empty());
  EXPECT_FALSE(gpu.driver_installed);
  EXPECT_EQ(gpu.data_source, DataSource::Unknown);
}

TEST(HardwareRecordsTest, DefaultMemoryRecordsAreUnknown) {
  MemoryInfo memory;
  EXPECT_EQ(memory.memory_type, "Unknown");
  EXPECT_EQ(memory.memory_speed, "Unknown");
  EXPECT_EQ(memory.memory_manufacturer, "Unknown");
  EXPECT_EQ(memory.memory_form_factor, "Unknown");
  EXPECT_EQ(memory.total_mb, 0);
  EXPECT_EQ(memory.utilization_percent, 0.0);
  EXPECT_EQ(memory.module_count, 0);
  EXPECT_EQ(memory.data_source, DataSource::Unknown);

  // Capacity and voltage exist both as text and as a number. In a default module the text reads
  // "Unknown" while the number is zero.
  MemoryModuleInfo module;
  for (const std::string* text : {&module.manufacturer, &module.part_number, &module.memory_type, &module.rated_speed,
                                  &module.configured_speed, &module.capacity, &module.serial_number,
                                  &module.form_factor, &module.bank_label, &module.voltage}) {
    EXPECT_EQ(*text, "Unknown");
  }
  EXPECT_EQ(module.capacity_bytes, 0u);
  EXPECT_EQ(module.voltage_volts, 0.0);
}

TEST(HardwareRecordsTest, MemoryInfoCopiesIndependentlyAndMovesOut) {
  MemoryInfo original;
  for (int i = 1; i <= 3; ++i) {
    MemoryModuleInfo module;
    module.module_number = i;
    module.part_number = "PART-" + std::to_string(i);
    // The ull suffix makes the shift 64 bits wide: 8 * 2^30 is 8589934592, which does not fit a
    // 32-bit int.
    module.capacity_bytes = 8ull << 30;
    original.modules.push_back(module);
  }
  original.memory_type = "DDR5";

  MemoryInfo copy = original;
  copy.modules[0].part_number = "changed";
  copy.memory_type = "DDR4";
  // A fatal check, since modules[2] is read below and would be out of bounds in a shorter list.
  ASSERT_EQ(copy.modules.size(), 3u);
  EXPECT_EQ(original.modules[0].part_number, "PART-1");
  EXPECT_EQ(original.memory_type, "DDR5");
  EXPECT_EQ(copy.modules[2].part_number, original.modules[2].part_number);

  MemoryInfo moved = std::move(original);
  EXPECT_EQ(moved.modules.size(), 3u);
  EXPECT_EQ(moved.memory_type, "DDR5");
  // A moved-from std::vector is empty, so this can be relied on. The moved-from memory_type is not
  // checked, because a moved-from std::string has an unspecified value.
  EXPECT_TRUE(original.modules.empty());  // NOLINT(bugprone-use-after-move): the record's contract
}

TEST(HardwareRecordsTest, DefaultMotherboardInfoHasUnknownIdentity) {
  MotherboardInfo board;
  EXPECT_EQ(board.name, "");
  for (const std::string* text :
       {&board.manufacturer, &board.model, &board.bios_version, &board.bios_date, &board.socket, &board.form_factor,
        &board.superio_chip, &board.motherboard_serial, &board.motherboard_part_number, &board.motherboard_version,
        &board.smbios_version, &board.smbios_major_version, &board.smbios_minor_version, &board.rgb_mode,
        &board.rgb_color}) {
    EXPECT_EQ(*text, "Unknown");
  }
  EXPECT_EQ(board.chipset_temperature_celsius, 0.0);
  EXPECT_TRUE(board.fan_sensors.empty() && board.batteries.empty());
  EXPECT_EQ(board.data_source, DataSource::Unknown);

  FanSensorInfo fan;
  // Not every default is zero: a fan starts with a 3000 rpm maximum, so code that scales by it has
  // a nonzero divisor.
  EXPECT_EQ(fan.max_rpm, 3000);
  EXPECT_EQ(fan.fan_type, "Unknown");
  EXPECT_EQ(fan.control_mode, "Auto");
  BatteryStatusInfo battery;
  EXPECT_EQ(battery.status, "Unknown");
  EXPECT_EQ(battery.health, "Unknown");
  // -1 marks an unknown time, since 0 could be read as a battery with no minutes left.
  EXPECT_EQ(battery.time_remaining_minutes, -1);
}

}  // namespace
}  // namespace brenmoor::hardware
