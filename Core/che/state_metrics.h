#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {

// One system-wide snapshot of the machine, assembled by the engine and read
// by the state detector, the analyses and the learning models.
struct StateMetrics {
  double cpu_usage = 0.0;           // percent
  double cpu_temperature = 0.0;     // degrees Celsius
  double gpu_usage = 0.0;           // percent
  double gpu_temperature = 0.0;     // degrees Celsius
  double memory_usage = 0.0;        // percent
  double ram_usage = 0.0;           // percent, the same quantity again
  double disk_io = 0.0;             // MB/s
  double disk_read_speed = 0.0;     // MB/s
  double disk_write_speed = 0.0;    // MB/s
  double network_download = 0.0;    // Mbit/s
  double network_upload = 0.0;      // Mbit/s
  double network_throughput = 0.0;  // Mbit/s
  std::int32_t process_count = 0;
  std::int32_t thread_count = 0;
  std::int32_t handle_count = 0;
  double context_switch_rate = 0.0;  // per second
  double system_call_rate = 0.0;     // per second
  double motherboard_power = 0.0;    // watts
  double fan_speed = 0.0;            // revolutions per minute
  std::vector<std::string> process_names;
  std::vector<std::string> other_process_names;
  // 100-ns ticks since 1970-01-01 UTC.
  std::int64_t timestamp = NowTicks();

  static std::int64_t NowTicks() {
    return TicksOf(brenmoor::platform::SystemRuntime()->SystemNow());
  }
  static std::int64_t TicksOf(brenmoor::platform::SystemTime time) {
    return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
               time.time_since_epoch())
        .count();
  }
};

}  // namespace Brenmoor::CHE
