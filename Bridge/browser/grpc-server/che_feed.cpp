#include "Bridge/browser/grpc-server/che_feed.h"

#include <limits>

#include "Core/hardware-monitoring/records/process_info.h"

namespace brenmoor::service {

using Brenmoor::CHE::CHEEngine;

namespace {

// The hardware records mark "not available" with -1, which reaches the
// snapshot's unsigned field sign-extended (about 1.8e19); the engine would
// learn that as a memory figure, so it gets 0 instead.
double GpuMemoryMegabytes(std::uint64_t widened) {
  if (widened > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0.0;
  return static_cast<double>(widened);
}

// A process's memory on the wire, MiB times 1024, back in MiB.
double ProcessMegabytes(std::uint64_t wire) { return static_cast<double>(wire) * (1.0 / 1024.0); }

// The idle and interrupt entries of the process list are no program: their
// figures are what the programs leave and the kernel's own work, and nothing
// is their fault. They are told apart by their fixed ids, never by their
// names, which a program may take.
bool IsProgram(const brenmoor::ProcessMetrics& process) { return !hardware::IsPseudoProcessId(process.pid()); }

}  // namespace

Brenmoor::CHE::CHEEngine::TelemetryBatch BuildTelemetryBatch(const brenmoor::TelemetrySnapshot& snapshot,
                                                             std::int64_t timestamp) {
  CHEEngine::TelemetryBatch batch;
  batch.timestamp = timestamp;
  const auto add = [&batch](const char* type, const std::string& id, const char* metric, double value) {
    batch.items.push_back(CHEEngine::TelemetryItem{type, id, metric, value});
  };
  if (snapshot.has_cpu()) {
    const auto& cpu = snapshot.cpu();
    add("CPU", "Overall", "utilization_percent", cpu.utilization_percent());
    add("CPU", "Overall", "temperature", cpu.temperature_celsius());
    add("CPU", "Overall", "frequency", cpu.frequency_ghz());
    add("CPU", "Overall", "power", cpu.power_watts());
    for (int i = 0; i < cpu.core_usages_size(); ++i) add("CPU", "Core" + std::to_string(i), "usage", cpu.core_usages(i));
  }
  // The engine knows one GPU, under "GPU0".
  for (const auto& gpu : snapshot.gpus()) {
    add("GPU", "GPU0", "load_percent", gpu.utilization_percent());
    add("GPU", "GPU0", "temperature", gpu.temperature_celsius());
    add("GPU", "GPU0", "memory_used", GpuMemoryMegabytes(gpu.vram_usage_mb()));
    add("GPU", "GPU0", "clock_speed", gpu.core_clock_mhz());
    add("GPU", "GPU0", "power", gpu.power_watts());
  }
  if (snapshot.has_ram()) {
    const auto& ram = snapshot.ram();
    add("Memory", "RAM", "utilization_percent", ram.utilization_percent());
    add("Memory", "RAM", "available_mb", static_cast<double>(ram.available_mb()));
    add("Memory", "RAM", "committed_mb", static_cast<double>(ram.committed_mb()));
    add("Memory", "RAM", "cached_mb", static_cast<double>(ram.cached_mb()));
  }
  for (const auto& device : snapshot.storage_devices()) {
    const std::string id = device.device_id().empty() ? "DISK0" : device.device_id();
    add("Disk", id, "usage_percent", device.usage_percent());
    add("Disk", id, "read_speed", device.read_speed_mbps());
    add("Disk", id, "write_speed", device.write_speed_mbps());
    add("Disk", id, "io_throughput", device.io_throughput_mbps());
    add("Disk", id, "temperature", device.temperature_celsius());
  }
  for (const auto& adapter : snapshot.network_adapters()) {
    add("Network", adapter.adapter_name(), "throughput_mbps", adapter.throughput_mbps());
    add("Network", adapter.adapter_name(), "upload_mbps", adapter.upload_mbps());
    add("Network", adapter.adapter_name(), "download_mbps", adapter.download_mbps());
    add("Network", adapter.adapter_name(), "latency_ms", adapter.latency_ms());
  }
  for (const auto& process : snapshot.top_processes()) {
    if (!IsProgram(process)) continue;
    add("Process", process.name(), "cpu_percent", process.cpu_percent());
    // The wire's figure is MiB times 1024 (KiB in steps of 1024); the engine
    // reads "memory_mb" as megabytes, as the per-process check does.
    add("Process", process.name(), "memory_mb", ProcessMegabytes(process.memory_mb()));
    add("Process", process.name(), "pid", static_cast<double>(process.pid()));
  }
  return batch;
}

bool ShouldLogBatchNumber(std::int32_t count) {
  if (count <= 10) return true;
  if (count <= 100) return count % 10 == 0;
  return count % 50 == 0;
}

void HandSnapshotToEngine(CHEEngine& engine, const brenmoor::TelemetrySnapshot& snapshot, std::int64_t timestamp) {
  for (const auto& process : snapshot.top_processes()) {
    if (!IsProgram(process)) continue;
    engine.ProcessProcessData(process.name(), "", process.cpu_percent(), ProcessMegabytes(process.memory_mb()),
                              process.disk_io_mbps(), process.network_io_mbps(), process.gpu_percent());
  }
  engine.ProcessTelemetryBatch(BuildTelemetryBatch(snapshot, timestamp));
}

}  // namespace brenmoor::service
