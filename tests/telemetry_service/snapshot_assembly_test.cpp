/*
 * Checks the functions that turn hardware records into the sections of a telemetry snapshot. Each
 * test fills a plain record, passes it with an empty snapshot to one of the Fill functions or a
 * similar helper, and compares the protobuf fields. Besides its own section, a Fill function may
 * write to the snapshot's shared data_sources map, which holds the name of the source for most
 * kinds of hardware and a set of ready-made summary texts for storage. No service, thread or fake
 * is involved, so the cases are mostly about fallbacks, units and missing readings.
 */
#include "Bridge/browser/grpc-server/snapshot_assembly.h"

#include <gtest/gtest.h>

#include <limits>

namespace brenmoor::service {
namespace {

using hardware::CpuInfo;
using hardware::DataSource;
using hardware::GpuFanInfo;
using hardware::GpuInfo;
using hardware::ProcessInfo;

// Leaves usage_percent alone, so a test that expects a percentage after using this helper alone
// gets one worked out from used and total.
DriveRecord Drive(const std::string& name, int total, int used, double temperature) {
  DriveRecord drive;
  drive.device_id = name;
  drive.total_gb = total;
  drive.used_gb = used;
  drive.free_gb = total - used;
  drive.temperature_celsius = temperature;
  return drive;
}

// A total of 0 counts as no reading: (10 + 20 + 60) / 3 = 30. The limit of 100 applies to the
// total and to the mean alike, and with no cores there is nothing to divide, so the result is 0.
TEST(SnapshotAssemblyTest, CpuUtilisationFallsBackToCoresAndClamps) {
  struct Case {
    double total;
    std::vector<double> cores;
    double expected;
  };
  const Case cases[] = {
      {0.0, {10, 20, 60}, 30.0},  // no total: the mean of the cores
      {140.0, {10}, 100.0},       // clamped
      {0.0, {}, 0.0},
      {55.5, {90, 90}, 55.5},     // a total wins over the cores
      {0.0, {150, 150}, 100.0},
  };
  for (const auto& c : cases) {
    CpuInfo cpu;
    cpu.utilization_percent = c.total;
    cpu.core_usages = c.cores;
    brenmoor::TelemetrySnapshot snapshot;
    FillCpuTelemetry(cpu, &snapshot);
    EXPECT_DOUBLE_EQ(snapshot.cpu().utilization_percent(), c.expected) << c.total;
  }
}

TEST(SnapshotAssemblyTest, CpuFrequencyIsTheFastestCoreInGigahertz) {
  struct Case {
    std::vector<double> cores;
    double record_mhz;
    double expected_ghz;
  };
  // Three zeros mean that no core gave a reading, so the record's 3600 MHz becomes 3.6 GHz. With
  // real readings the fastest core wins, 4200 MHz, and the record's 1000 is ignored.
  const Case cases[] = {{{0, 0, 0}, 3600, 3.6}, {{3000, 4200, 3900}, 1000, 4.2}, {{}, 2500, 2.5}};
  for (const auto& c : cases) {
    CpuInfo cpu;
    cpu.core_frequencies = c.cores;
    cpu.frequency_mhz = c.record_mhz;
    cpu.data_source = DataSource::LHM;
    brenmoor::TelemetrySnapshot snapshot;
    FillCpuTelemetry(cpu, &snapshot);
    EXPECT_DOUBLE_EQ(snapshot.cpu().frequency_ghz(), c.expected_ghz);
    // The list of cores is passed on whole, even when it is all zeros and the fallback was used.
    EXPECT_EQ(snapshot.cpu().core_frequencies_size(), static_cast<int>(c.cores.size()));
    EXPECT_EQ(snapshot.data_sources().at("CPU"), "LHM");
  }
}

TEST(SnapshotAssemblyTest, DataSourceNamesCoverEveryKnownSourceAndUnknown) {
  // Pins the numbers of the enum as well as the names, so reordering its values fails here. A
  // number outside the known range gives Unknown.
  const std::pair<int, const char*> cases[] = {{0, "Unknown"}, {1, "LHM"},      {2, "PDH"}, {3, "D3DKMT"},
                                               {4, "Direct"},  {5, "Smartctl"}, {9, "Unknown"}};
  for (const auto& [number, name] : cases) EXPECT_EQ(DataSourceName(static_cast<DataSource>(number)), name);
}

// A list of fans takes precedence: with two entries and a fan_rpm of 1100 there are two fans, not
// three. Without a list a speed above zero gives one fan with no index, and a speed of zero gives
// none.
TEST(SnapshotAssemblyTest, GpuFansAreListedByIndexOrAsOneFan) {
  struct Case {
    std::vector<GpuFanInfo> fans;
    int fan_rpm;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{{1100, 40.0}, {1300, 45.0}}, 1100, {"GPU_FAN_0", "GPU_FAN_1"}},
      {{}, 1200, {"GPU_FAN"}},
      {{}, 0, {}},
  };
  for (const auto& c : cases) {
    GpuInfo gpu;
    gpu.fans = c.fans;
    gpu.fan_rpm = c.fan_rpm;
    gpu.fan_control_percent = 35.0;
    brenmoor::TelemetrySnapshot snapshot;
    FillGpuTelemetry(gpu, &snapshot);
    ASSERT_EQ(snapshot.gpus_size(), 1);
    const auto& fans = snapshot.gpus(0).fan_speeds();
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(fans.size(), static_cast<int>(c.ids.size()));
    for (int i = 0; i < fans.size(); ++i) EXPECT_EQ(fans[i].fan_id(), c.ids[i]);
  }
  GpuInfo one;
  one.fan_rpm = 1200;
  one.fan_control_percent = 35.0;
  brenmoor::TelemetrySnapshot snapshot;
  FillGpuTelemetry(one, &snapshot);
  EXPECT_EQ(snapshot.gpus(0).fan_speeds(0).rpm(), 1200u);
  // The single fan has no entry of its own to read, so its duty cycle comes from the adapter's
  // fan_control_percent.
  EXPECT_DOUBLE_EQ(snapshot.gpus(0).fan_speeds(0).duty_cycle_percent(), 35.0);
}

TEST(SnapshotAssemblyTest, GpuWithoutNameIsGpu0AndMissingMemoryStaysMarked) {
  GpuInfo gpu;
  gpu.vram_total_mb = -1;  // an integrated adapter has no memory of its own
  gpu.vram_usage_mb = 512;
  gpu.memory_controller_load_percent = -1;
  gpu.data_source = DataSource::D3DKMT;
  brenmoor::TelemetrySnapshot snapshot;
  FillGpuTelemetry(gpu, &snapshot);
  EXPECT_EQ(snapshot.gpus(0).device_id(), "GPU0");
  // The field is unsigned, so -1 wraps to 2^64 - 1. Readers have to take that maximum as "no
  // figure", not as a size.
  EXPECT_EQ(snapshot.gpus(0).vram_total_mb(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(snapshot.gpus(0).vram_usage_mb(), 512u);
  // This field is a floating-point number and keeps its -1 as it is.
  EXPECT_DOUBLE_EQ(snapshot.gpus(0).memory_controller_load_percent(), -1.0);
  EXPECT_EQ(snapshot.data_sources().at("GPU"), "D3DKMT");
}

TEST(SnapshotAssemblyTest, MemoryCommitFiguresFillTheVirtualFields) {
  hardware::MemoryInfo memory;
  memory.total_mb = 16384;
  memory.used_mb = 8000;
  memory.available_mb = 8384;
  // Differs from the physical total of 16384 on purpose: a mix-up of the two groups of figures
  // would show in the checks below.
  memory.page_file_total_mb = 20000;
  memory.page_file_used_mb = 9000;
  memory.page_file_available_mb = 11000;
  memory.cached_mb = 3000;
  memory.modules.resize(2);
  memory.modules[1].speed_mhz = 3200;
  memory.data_source = DataSource::PDH;
  brenmoor::TelemetrySnapshot snapshot;
  FillMemoryTelemetry(memory, &snapshot);
  const auto& ram = snapshot.ram();
  EXPECT_EQ(ram.total_mb(), 16384u);
  EXPECT_EQ(ram.page_file_total_mb(), 20000u);
  EXPECT_EQ(ram.virtual_total_mb(), 20000u);
  EXPECT_EQ(ram.page_file_usage_mb(), 9000u);
  EXPECT_EQ(ram.virtual_used_mb(), 9000u);
  EXPECT_EQ(ram.virtual_available_mb(), 11000u);
  EXPECT_EQ(ram.cached_mb(), 3000);
  ASSERT_EQ(ram.modules_size(), 2);
  EXPECT_EQ(ram.modules(1).speed_mhz(), 3200u);
  // Nothing was set on this module; it is still listed, and its maker reads Unknown.
  EXPECT_EQ(ram.modules(0).manufacturer(), "Unknown");
  EXPECT_EQ(snapshot.data_sources().at("Memory"), "PDH");
}

TEST(SnapshotAssemblyTest, StorageSummaryKeysForTwoDrives) {
  const std::vector<DriveRecord> drives = {Drive("C:", 500, 250, 40), Drive("D:", 1000, 100, 0)};
  brenmoor::TelemetrySnapshot snapshot;
  FillDiskTelemetry(drives, &snapshot);
  const auto& sources = snapshot.data_sources();
  // The overall percentage is taken from the sums, 350 / 1500 = 23.33, not as the mean of 50 and
  // 10, which would be 30. Counting the second drive's 0 as a temperature would give an average of
  // 20 instead of 40.
  const std::map<std::string, std::string> expected = {
      {"storage_total_gb", "1500.000000"},
      {"storage_used_gb", "350.000000"},
      {"storage_free_gb", "1150.000000"},
      {"storage_usage_percent", "23.333333"},
      {"storage_avg_temp", "40"},  // the drive without a reading is left out
      {"storage_disk_count", "2"},
      {"storage_temperatures", "40C / 0C"},
      {"storage_used_individual", "250 GB / 100 GB"},
      {"storage_free_individual", "250 GB / 900 GB"},
      {"storage_capacity_individual", "500 GB / 1000 GB"},
      {"storage_usage_percents", "50 / 10"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(sources.at(key), value) << key;
  // With the loop above this proves that there are no other keys: storage adds its summaries but
  // no source name.
  EXPECT_EQ(sources.size(), expected.size());
  ASSERT_EQ(snapshot.storage_devices_size(), 2);
  EXPECT_EQ(snapshot.storage_devices(0).device_id(), "C:");
  EXPECT_EQ(snapshot.storage_devices(1).total_gb(), 1000u);
}

TEST(SnapshotAssemblyTest, StorageEdgeCases) {
  brenmoor::TelemetrySnapshot empty;
  FillDiskTelemetry({}, &empty);
  EXPECT_EQ(empty.storage_devices_size(), 0);
  // Without drives the summary keys are absent altogether, not present with zeros, so a reader
  // must not expect them.
  EXPECT_TRUE(empty.data_sources().empty());

  // A capacity of 0 would mean a division by zero; the percentage must come out as 0.
  DriveRecord tiny = Drive("E:", 0, 0, 0);
  DriveRecord fast = Drive("F:", 100, 50, 30);
  fast.read_speed_mbps = 12.5;
  fast.write_speed_mbps = 7.5;
  fast.usage_percent = 50.0;
  brenmoor::TelemetrySnapshot snapshot;
  FillDiskTelemetry({tiny, fast}, &snapshot);
  EXPECT_EQ(snapshot.data_sources().at("storage_usage_percents"), "0 / 50");
  // Throughput is reading plus writing: 12.5 + 7.5 = 20.
  EXPECT_DOUBLE_EQ(snapshot.storage_devices(1).io_throughput_mbps(), 20.0);
  // The record has a single usage figure, and it fills both percentage fields.
  EXPECT_DOUBLE_EQ(snapshot.storage_devices(1).utilization_percent(), 50.0);
  EXPECT_DOUBLE_EQ(snapshot.storage_devices(1).usage_percent(), 50.0);
}

TEST(SnapshotAssemblyTest, MotherboardKeepsPresentBatteriesAndNamesEmptyRgbTexts) {
  hardware::MotherboardInfo board;
  board.batteries.resize(2);
  board.batteries[0].name = "BAT0";
  board.batteries[0].is_present = true;
  board.batteries[1].name = "BAT1";  // not present
  board.rgb_mode = "";
  board.rgb_color = "";
  board.rgb_available_modes = {"Static", "Breathing"};
  board.fan_sensors.resize(2);
  board.fan_sensors[0].current_curve.temperature_points = {30, 60};
  board.fan_sensors[0].current_curve.speed_points = {20, 80};
  board.clock_sensors.push_back({"Bus", "Clock", 100.0, 100.0, true, DataSource::LHM});
  brenmoor::TelemetrySnapshot snapshot;
  FillMotherboardTelemetry(board, &snapshot);
  const auto& out = snapshot.motherboard();
  // The absent battery is dropped rather than listed with a mark, so positions in the snapshot
  // need not match those in the record.
  ASSERT_EQ(out.batteries_size(), 1);
  EXPECT_EQ(out.batteries(0).name(), "BAT0");
  EXPECT_EQ(out.rgb_status().mode(), "Unknown");
  EXPECT_EQ(out.rgb_status().color(), "Unknown");
  EXPECT_EQ(out.rgb_status().available_modes_size(), 2);
  ASSERT_EQ(out.enhanced_fans_size(), 2);
  EXPECT_TRUE(out.enhanced_fans(0).has_current_curve());
  // A fan without curve points leaves the message unset, which lets a reader tell "no curve" from
  // an empty one.
  EXPECT_FALSE(out.enhanced_fans(1).has_current_curve());
  EXPECT_EQ(out.clock_sensors(0).data_source(), "LHM");
  // The board's own source was not set, and it is not inferred from the clock sensor, which does
  // name one.
  EXPECT_EQ(snapshot.data_sources().at("Motherboard"), "Unknown");
}

TEST(SnapshotAssemblyTest, NetworkSkipsNamelessAdaptersAndNamesTheSourceOnlyWhenOneIsListed) {
  hardware::NetworkInfo named;
  named.adapter_name = "eth0";
  named.download_mbps = 3.0;
  named.upload_mbps = 1.5;
  named.dns_servers = {"1.1.1.1", "9.9.9.9"};
  hardware::NetworkInfo nameless;
  brenmoor::TelemetrySnapshot snapshot;
  // The nameless adapter stands first, so finding eth0's figures at index 0 shows that it was
  // skipped. The return value counts adapters listed, not adapters given.
  EXPECT_EQ(FillNetworkTelemetry({nameless, named}, &snapshot), 1);
  ASSERT_EQ(snapshot.network_adapters_size(), 1);
  // Download and upload are added: 3.0 + 1.5 = 4.5.
  EXPECT_DOUBLE_EQ(snapshot.network_adapters(0).throughput_mbps(), 4.5);
  EXPECT_EQ(snapshot.network_adapters(0).dns_servers(1), "9.9.9.9");
  EXPECT_EQ(snapshot.data_sources().at("Network"), "Windows Network APIs");

  brenmoor::TelemetrySnapshot none;
  EXPECT_EQ(FillNetworkTelemetry({nameless}, &none), 0);
  EXPECT_EQ(none.data_sources().count("Network"), 0u);
}

// Memory figures go out as 1024 times the record's MB, so 3 becomes 3072 although the fields are
// named mb; a reader that wants MB has to divide again. Rates are divided by 1024 * 1024: 524288
// bytes per second become 0.5. Byte totals, connections and uptime pass unchanged.
TEST(SnapshotAssemblyTest, ProcessFiguresAreScaled) {
  ProcessInfo process;
  process.pid = 42;
  process.name = "worker";
  process.path = "/usr/bin/worker";
  process.working_set_mb = 3;
  process.private_mb = 2;
  process.private_working_set_mb = 1;
  process.gpu_memory_mb = 1.5;
  process.gpu_committed_mb = 2.0;
  process.disk_bytes_per_sec = 1048576.0;
  process.net_recv_bytes_per_sec = 524288.0;
  process.net_send_bytes_per_sec = 1572864.0;
  process.net_bytes_per_sec = 2097152.0;
  process.net_total_recv_bytes = 5000;
  process.net_total_send_bytes = 6000;
  process.connections = 4;
  process.uptime_seconds = 77;
  brenmoor::ProcessMetrics metrics;
  ConvertProcessInfoToMetrics(process, &metrics);
  EXPECT_EQ(metrics.executable_path(), "/usr/bin/worker");
  EXPECT_EQ(metrics.memory_mb(), 3072u);
  EXPECT_EQ(metrics.private_memory_mb(), 2048u);
  EXPECT_EQ(metrics.private_working_set_mb(), 1024u);
  EXPECT_DOUBLE_EQ(metrics.gpu_memory_mb(), 1536.0);
  EXPECT_DOUBLE_EQ(metrics.gpu_memory_committed(), 2048.0);
  EXPECT_DOUBLE_EQ(metrics.disk_io_mbps(), 1.0);
  EXPECT_DOUBLE_EQ(metrics.network_recv_mbps(), 0.5);
  EXPECT_DOUBLE_EQ(metrics.network_send_mbps(), 1.5);
  EXPECT_DOUBLE_EQ(metrics.network_io_mbps(), 2.0);
  EXPECT_EQ(metrics.network_total_recv_bytes(), 5000u);
  EXPECT_EQ(metrics.network_total_send_bytes(), 6000u);
  EXPECT_EQ(metrics.connections_count(), 4u);
  EXPECT_EQ(metrics.uptime_seconds(), 77u);
  EXPECT_EQ(metrics.pid(), 42u);
}

TEST(SnapshotAssemblyTest, MergedProcessListKeepsEachProcessOnceAtItsCpuPlace) {
  std::vector<ProcessInfo> by_cpu(15);
  std::vector<ProcessInfo> by_memory(15);
  for (int i = 0; i < 15; ++i) {
    by_cpu[i].pid = 100 + i;
    by_memory[i].pid = 200 + i;
  }
  // Takes the place of pid 203, which therefore appears in neither list.
  by_memory[3].pid = 105;  // also in the CPU list
  brenmoor::TelemetrySnapshot snapshot;
  AppendMergedProcesses(by_cpu, by_memory, &snapshot);
  // 15 + 15 entries less the one shared pid make 29. The CPU list comes first and untouched, so
  // pid 105 stays at index 5. Memory entries start at index 15 with 200, 201 and 202; the repeated
  // 105 is skipped, and index 18 holds 204.
  EXPECT_EQ(snapshot.top_processes_size(), 29);
  EXPECT_EQ(snapshot.top_processes(5).pid(), 105u);
  EXPECT_EQ(snapshot.top_processes(15).pid(), 200u);
  EXPECT_EQ(snapshot.top_processes(18).pid(), 204u);
}

TEST(SnapshotAssemblyTest, TimestampsKeepHundredNanosecondSteps) {
  // The cast is needed because the clock's own step differs between standard libraries and may be
  // coarser than a nanosecond.
  const auto time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(1'700'000'000'123'456'789LL)));
  google::protobuf::Timestamp stamp;
  SetTimestamp(&stamp, time);
  EXPECT_EQ(stamp.seconds(), 1'700'000'000);
  // The last two digits, 89, are cut off; rounding would give 123,456,800.
  EXPECT_EQ(stamp.nanos(), 123'456'700);
}

TEST(SnapshotAssemblyTest, BracketedTimeHasDayMonthYearAndMilliseconds) {
  // Uses the current time, so only the length and the separators can be checked, not the digits.
  // The 25 characters are two brackets, ten for the date, a space, eight for the time of day, a
  // point and three for the milliseconds.
  const std::string text = FormatBracketedTime(std::chrono::system_clock::now());
  ASSERT_EQ(text.size(), 25u) << text;
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(text[3], '/');
  EXPECT_EQ(text[6], '/');
  EXPECT_EQ(text[11], ' ');
  EXPECT_EQ(text[20], '.');
}

}  // namespace
}  // namespace brenmoor::service
