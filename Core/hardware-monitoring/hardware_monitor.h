#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/placeholder_monitors.h"
#include "Core/hardware-monitoring/records/cpu_info.h"
#include "Core/hardware-monitoring/records/gpu_info.h"
#include "Core/hardware-monitoring/records/memory_info.h"
#include "Core/hardware-monitoring/records/motherboard_info.h"

// The one object through which the service reaches hardware data. It owns
// every hardware source that lives for the whole run (processor counters,
// the sensor-service client and its connect thread, the memory counters,
// the process and network monitors) and hands each record getter to the
// builder of that record. All logging goes to the component "sensors".

namespace brenmoor::hardware {

struct HardwareMonitorSources;

// The sensor service's state as the capability report shows it.
struct LHMStatus {
  bool initializing = false;
  bool ready = false;
  std::string message;
};

// One network adapter as the monitor hands it out.
struct NetworkInfo {
  std::string adapter_name;
  std::string adapter_id;
  std::string ip_address;
  std::string manufacturer;
  std::string model;
  std::string connection_type;
  bool is_wireless = false;
  double download_mbps = 0.0;
  double upload_mbps = 0.0;
  double throughput_mbps = 0.0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint32_t packets_sent = 0;      // low 32 bits of the adapter's count
  std::uint32_t packets_received = 0;  // low 32 bits of the adapter's count
  double latency_ms = 0.0;
  std::string latency_host;
  std::string mac_address;
  std::string subnet_mask;
  std::string default_gateway;
  std::vector<std::string> dns_servers;
  std::string description;
  bool is_connected = false;
  std::uint64_t link_speed_mbps = 0;
  std::string duplex_mode;
  std::uint64_t errors_sent = 0;
  std::uint64_t errors_received = 0;
  bool dhcp_enabled = false;
  std::string physical_medium;
  std::string connection_state;
  std::string driver_version;
  std::string driver_date;
  std::uint32_t mtu_size = 0;
  std::uint64_t packets_discarded_in = 0;
  std::uint64_t packets_discarded_out = 0;
  std::uint64_t multicast_packets_in = 0;
  std::uint64_t multicast_packets_out = 0;
  std::uint64_t broadcast_packets_in = 0;
  std::uint64_t broadcast_packets_out = 0;
  double network_utilization_percent = 0.0;
};

class HardwareMonitor {
 public:
  class Impl;

  // Sets up every source of this machine; the sensor service connects on a
  // thread of its own meanwhile. Throws only when nothing could be set up.
  HardwareMonitor();
  // The same over the given sources (tests).
  explicit HardwareMonitor(HardwareMonitorSources sources);
  // Waits for the sensor-service connect to end, then stops the service.
  ~HardwareMonitor();

  HardwareMonitor(const HardwareMonitor&) = delete;
  HardwareMonitor& operator=(const HardwareMonitor&) = delete;
  HardwareMonitor(HardwareMonitor&&) = delete;
  HardwareMonitor& operator=(HardwareMonitor&&) = delete;

  // Freshly built records; safe from several threads at once.
  CpuInfo GetCpuInfo() const;
  GpuInfo GetGpuInfo() const;
  MemoryInfo GetMemoryInfo() const;
  MotherboardInfo GetMotherboardInfo() const;
  std::vector<DiskInfo> GetDiskInfo() const;
  std::vector<NetworkInfo> GetNetworkAdapters() const;

  // `kind` 0: CPU view, 1: GPU view, 2: memory view, anything else: CPU view.
  std::vector<ProcessInfo> GetTopProcesses(int kind, std::size_t limit) const;
  std::vector<ProcessInfo> GetTopDiskProcesses(std::size_t limit) const;
  std::vector<ProcessInfo> GetTopNetworkProcesses(std::size_t limit) const;

  LHMStatus GetLHMStatus() const;
  bool HasDcmSensors() const;
  // True when the processor counters could be opened.
  bool IsInitialized() const;

  // Fetches every sensor section once for the builders of this cycle; never
  // throws.
  void StartSensorCycle();
  // Refreshes the process views; throws when that fails or there is no
  // process monitor.
  void UpdateProcesses();

 private:
  std::unique_ptr<Impl> pImpl;
};

}  // namespace brenmoor::hardware
