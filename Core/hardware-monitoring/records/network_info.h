/*
 * Holds no baselines: the prev_ fields that serve to work out rates stay in NetworkAdapterInfo,
 * and this record carries just the finished figures. A default-made one has empty texts, an empty
 * DNS list, false flags and zero numbers, so a zero here can mean "not filled in" as well as
 * "nothing counted".
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenmoor::hardware {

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
  // Narrower than the 64-bit count in NetworkAdapterInfo: 4294967301 packets appear here as 5. A
  // value below an earlier one can therefore be a wrap and not a reset.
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

}  // namespace brenmoor::hardware
