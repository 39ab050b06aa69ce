#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/gpu_clients/gpu_clients.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::hardware {

// One process's GPU figures.
struct ProcessGpuUsage {
  std::uint32_t pid = 0;
  std::string name;  // executable base name
  std::uint64_t dedicated_bytes = 0;
  std::uint64_t shared_bytes = 0;
  double gpu_percent = 0.0;  // busiest engine's share of the time since the last call, 0 to 100
  std::string engine_name;   // the busiest engine
  std::uint64_t running_time = 0;  // the busiest engine's busy time, 100-ns units
};

// Per-process GPU memory and busiest engine, from the graphics drivers'
// per-client accounting. Not thread-safe: its one owner calls it from one
// thread at a time.
class D3DKMTGpuMonitor {
 public:
  struct Options {
    std::shared_ptr<platform::GpuClients> clients;  // null: this machine's
    std::shared_ptr<platform::Runtime> runtime;     // null: the system runtime
  };

  D3DKMTGpuMonitor();
  explicit D3DKMTGpuMonitor(Options options);
  ~D3DKMTGpuMonitor();

  D3DKMTGpuMonitor(const D3DKMTGpuMonitor&) = delete;
  D3DKMTGpuMonitor& operator=(const D3DKMTGpuMonitor&) = delete;

  // Finds the adapters; false when there is none that renders.
  bool Initialize();
  // Every process that holds GPU memory or has used an engine, largest
  // memory first; empty when not initialised. A process's share needs two
  // calls: the first only records its sample.
  std::vector<ProcessGpuUsage> GetProcessGpuUsage();
  // Forgets the adapters; the samples stay. Initialize may run again.
  void Shutdown();

  // The engine name shown for a driver's engine ("render" is "3D").
  static std::string EngineName(const std::string& driver_engine);

 private:
  struct AdapterInfo {
    std::string card;
    std::string pci_address;
  };
  struct UsageSample {
    std::uint64_t running_time = 0;  // 100-ns units
    platform::SteadyTime sample_time;
  };

  void CollectProcessUsage(std::map<std::uint32_t, ProcessGpuUsage>& usage);
  bool OnAdapter(const std::string& pci_address) const;

  std::shared_ptr<platform::GpuClients> clients_;
  std::shared_ptr<platform::Runtime> runtime_;
  std::vector<AdapterInfo> adapters_;
  bool initialized_ = false;
  std::map<std::uint32_t, UsageSample> samples_;
};

}  // namespace brenmoor::hardware
