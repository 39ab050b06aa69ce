#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenmoor::hardware {

// One network adapter as the network monitor keeps it: identity, addresses,
// link and driver details, counters and rates. A new record is all empty,
// false and zero.
struct NetworkAdapterInfo {
  std::string adapter_name;
  std::string adapter_id;  // interface index in decimal
  std::string description;
  std::string mac_address;
  std::string ip_address;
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
  std::uint64_t prev_bytes_sent = 0;
  std::uint64_t prev_bytes_received = 0;
  std::int64_t prev_sample_time = 0;  // steady-clock nanoseconds; 0 = none
};

}  // namespace brenmoor::hardware
