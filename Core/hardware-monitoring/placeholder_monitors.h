#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Stand-ins for the process monitor, the network-adapter monitor and the
// disk record, which have no Linux implementation yet. They have the
// interfaces the hardware monitor calls and always answer empty views, so
// that the monitor and its callers run unchanged meanwhile: nothing is
// null, nothing logs an error each cycle. The real monitors replace this
// header.

namespace brenmoor::hardware {

// One process of a process view.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name;
  std::string executable_path;
  double cpu_percent = 0.0;
  std::uint64_t working_set_bytes = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t private_working_set_bytes = 0;
  double gpu_percent = 0.0;
  double gpu_memory = 0.0;
  double gpu_committed_memory = 0.0;
  std::string gpu_engine;
  std::string gpu_data_source;
  double disk_read_rate = 0.0;   // bytes per second
  double disk_write_rate = 0.0;  // bytes per second
  double disk_io_rate = 0.0;     // bytes per second
  double network_receive_rate = 0.0;  // bytes per second
  double network_send_rate = 0.0;     // bytes per second
  double network_total_rate = 0.0;    // bytes per second
  std::uint64_t total_received_bytes = 0;
  std::uint64_t total_sent_bytes = 0;
  std::uint32_t connection_count = 0;
  std::uint32_t uptime_seconds = 0;
  std::string parent_name;
  std::string state;
};

class ProcessMonitor {
 public:
  bool Initialize() { return true; }
  void Update() {}
  void Shutdown() {}

  std::vector<ProcessInfo> GetTopCpuProcesses(std::size_t limit) const { return {}; }
  std::vector<ProcessInfo> GetTopGpuProcesses(std::size_t limit) const { return {}; }
  std::vector<ProcessInfo> GetTopMemoryProcesses(std::size_t limit) const { return {}; }
  std::vector<ProcessInfo> GetTopDiskProcesses(std::size_t limit) const { return {}; }
  std::vector<ProcessInfo> GetTopNetworkProcesses(std::size_t limit) const { return {}; }
};

// One network adapter as the network monitor reports it.
struct NetworkAdapterInfo {
  std::string adapter_name;
  std::string adapter_id;
  std::string description;
  std::string ip_address;
  std::string mac_address;
  std::string subnet_mask;
  std::string default_gateway;
  std::vector<std::string> dns_servers;
  bool dhcp_enabled = false;
  bool is_connected = false;
  bool is_wireless = false;
  std::string connection_type;
  std::string physical_medium;
  std::string connection_state;
  std::uint64_t link_speed_mbps = 0;
  std::string duplex_mode;
  std::string manufacturer;
  std::string model;
  std::string driver_version;
  std::string driver_date;
  double download_mbps = 0.0;
  double upload_mbps = 0.0;
  double throughput_mbps = 0.0;
  double latency_ms = 0.0;
  std::string latency_host;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t errors_sent = 0;
  std::uint64_t errors_received = 0;
  std::uint32_t mtu_size = 0;
  std::uint64_t packets_discarded_in = 0;
  std::uint64_t packets_discarded_out = 0;
  std::uint64_t multicast_packets_in = 0;
  std::uint64_t multicast_packets_out = 0;
  std::uint64_t broadcast_packets_in = 0;
  std::uint64_t broadcast_packets_out = 0;
  double network_utilization_percent = 0.0;
};

class NetworkMonitor {
 public:
  bool Initialize() { return true; }
  void UpdateStatistics() {}
  std::vector<NetworkAdapterInfo> GetNetworkAdapters() const { return {}; }
};

// One drive of the disk inventory.
struct DiskInfo {
  std::string drive_name;  // letter and colon
};

}  // namespace brenmoor::hardware
