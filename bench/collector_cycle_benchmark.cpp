// One collector cycle of the telemetry service: sensor cycle, snapshot
// assembly, disk task, publication, inventory check and health-engine feed.
// Process CPU time is measured, so the cycle's disk task and background
// refreshes count too. The fake variant shows the service's own cost; the
// machine variant adds the hardware monitor, the /proc and /sys reads and the
// round trips to the sensor service (whose own CPU time is not included).

#include <benchmark/benchmark.h>

#include "bench/benchmark_arguments.h"
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Bridge/browser/grpc-server/fake_hardware_source.h"
#include "Bridge/browser/grpc-server/fake_inventory_database.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/machine_hardware_source.h"
#include "Core/che/che_engine.h"
#include "proto/direct_json.h"
#include "proto/message_json.h"

namespace {

using brenmoor::service::DriveRecord;
using brenmoor::service::FakeHardwareSource;
using brenmoor::service::HardwareMonitorServiceImpl;
using brenmoor::service::HardwareSource;
using brenmoor::service::TelemetryServiceOptions;

// A machine of ordinary size: 16 logical processors, one adapter, two drives,
// a board with a dozen sensors and 40 processes per view.
std::unique_ptr<FakeHardwareSource> TypicalMachine() {
  auto source = std::make_unique<FakeHardwareSource>();
  brenmoor::hardware::CpuInfo cpu;
  cpu.name = "Benchmark CPU";
  cpu.cores = 8;
  cpu.threads = 16;
  for (int i = 0; i < 16; ++i) {
    cpu.core_usages.push_back(5.0 + i);
    cpu.core_frequencies.push_back(3000.0 + 10 * i);
    cpu.core_temperatures.push_back(45.0 + i);
  }
  source->SetCpu(cpu);
  brenmoor::hardware::GpuInfo gpu;
  gpu.name = "Benchmark GPU";
  gpu.fans.resize(2);
  source->SetGpu(gpu);
  brenmoor::hardware::MemoryInfo memory;
  memory.total_mb = 32768;
  memory.modules.resize(2);
  source->SetMemory(memory);
  brenmoor::hardware::MotherboardInfo board;
  board.voltage_sensors.resize(6);
  board.fan_sensors.resize(4);
  board.temperature_sensors.resize(4);
  source->SetMotherboard(board);
  std::vector<DriveRecord> drives(2);
  drives[0].device_id = "C:";
  drives[0].total_gb = 512;
  drives[1].device_id = "D:";
  drives[1].total_gb = 2000;
  source->SetDrives(drives);
  brenmoor::hardware::NetworkInfo adapter;
  adapter.adapter_name = "eth0";
  source->SetAdapters({adapter});
  std::vector<brenmoor::hardware::ProcessInfo> processes(40);
  for (int i = 0; i < 40; ++i) {
    processes[i].pid = 1000 + i;
    processes[i].name = "process" + std::to_string(i);
  }
  for (int view = 0; view < 5; ++view) source->SetProcesses(view, processes);
  return source;
}

TelemetryServiceOptions BenchmarkOptions() {
  TelemetryServiceOptions options;
  options.database = std::make_shared<brenmoor::service::FakeInventoryDatabase>();
  options.read_config = [] { return Brenmoor::ConfigSnapshot{}; };
  // As the service host runs it: the cycles feed the health engine.
  options.health_engine = &Brenmoor::CHE::CHEEngine::GetInstance();
  return options;
}

void RunCycles(benchmark::State& state, HardwareMonitorServiceImpl& service) {
  auto collector = service.StartCollectorState();
  service.RunCollectorCycle(collector);  // the first cycle warms every source up
  for (auto _ : state) {
    benchmark::DoNotOptimize(service.RunCollectorCycle(collector));
  }
  collector.pending_disk.Wait();
  service.WaitForBackgroundUpdates();
}

void BM_CollectorCycleFakeMachine(benchmark::State& state) {
  HardwareMonitorServiceImpl service([] { return std::unique_ptr<HardwareSource>(TypicalMachine()); },
                                     BenchmarkOptions());
  RunCycles(state, service);
}
BENCHMARK(BM_CollectorCycleFakeMachine)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The text of /api/telemetry from one snapshot of the fake machine, by the
// library's generic printer and by the direct writer that the route uses.
brenmoor::TelemetrySnapshot FakeMachineSnapshot() {
  HardwareMonitorServiceImpl service([] { return std::unique_ptr<HardwareSource>(TypicalMachine()); },
                                     BenchmarkOptions());
  return service.GetCurrentTelemetry();
}

void BM_TelemetryJsonLibraryPrinter(benchmark::State& state) {
  const brenmoor::TelemetrySnapshot snapshot = FakeMachineSnapshot();
  for (auto _ : state) benchmark::DoNotOptimize(brenmoor::MessageToJson(snapshot));
}
BENCHMARK(BM_TelemetryJsonLibraryPrinter)->Unit(benchmark::kMicrosecond);

void BM_TelemetryJsonDirectWriter(benchmark::State& state) {
  const brenmoor::TelemetrySnapshot snapshot = FakeMachineSnapshot();
  if (brenmoor::DirectMessageToJson(snapshot) != brenmoor::MessageToJson(snapshot)) {
    state.SkipWithError("the direct writer's text differs from the library's");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(brenmoor::DirectMessageToJson(snapshot));
}
BENCHMARK(BM_TelemetryJsonDirectWriter)->Unit(benchmark::kMicrosecond);

// Waits up to 15 s for the sensor service, so that a benchmark measures with
// it connected, as the running service does; false when it did not come.
bool SensorServiceReady(HardwareMonitorServiceImpl& service, benchmark::State& state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!service.hardware_source()->GetLHMStatus().ready && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (service.hardware_source()->GetLHMStatus().ready) return true;
  state.SkipWithError("the sensor service did not become ready");
  return false;
}

void BM_CollectorCycleThisMachine(benchmark::State& state) {
  HardwareMonitorServiceImpl service([] { return std::make_unique<brenmoor::service::MachineHardwareSource>(); },
                                     BenchmarkOptions());
  if (!SensorServiceReady(service, state)) return;
  RunCycles(state, service);
}
BENCHMARK(BM_CollectorCycleThisMachine)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The fresh collection behind one /api/telemetry request on this machine,
// without its JSON text (the writer benchmarks above).
void BM_FreshCollectionThisMachine(benchmark::State& state) {
  HardwareMonitorServiceImpl service([] { return std::make_unique<brenmoor::service::MachineHardwareSource>(); },
                                     BenchmarkOptions());
  if (!SensorServiceReady(service, state)) return;
  service.CollectCurrentTelemetry();  // warms every source up
  for (auto _ : state) benchmark::DoNotOptimize(service.CollectCurrentTelemetry());
  service.WaitForBackgroundUpdates();
}
BENCHMARK(BM_FreshCollectionThisMachine)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

constexpr brenmoor::command_line::Program kProgram{"collector_cycle_benchmark", BRENMOOR_BENCHMARK_USAGE("collector_cycle_benchmark")
    "The CPU time of one telemetry collector cycle, over a fake hardware source and\n"
    "over this machine's hardware monitor with its sensor service.\n"};

}  // namespace

int main(int argc, char** argv) {
  if (const auto ended = brenmoor::bench::TakeBenchmarkArguments(kProgram, argc, argv)) return *ended;
  // The sensor service and the logs go to a scratch folder unless the caller
  // chose one; set before any thread starts.
  const auto scratch = std::filesystem::temp_directory_path() / ("brenmoor-bench-" + std::to_string(::getpid()));
  setenv("ProgramData", (scratch / "programdata").c_str(), 0);
  setenv("BRENMOOR_RUN_DIR", (scratch / "run").c_str(), 0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return 0;
}
