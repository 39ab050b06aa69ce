#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace brenmoor::hardware
