#pragma once

#include <cstdint>
#include <string>

namespace brenmoor::hardware {

// The fixed ids of the two pseudo-processes of the process list: the idle
// entry ("System Idle Process") and the interrupt entry ("System
// interrupts"). Neither can be the id of a program on this machine (Linux
// gives no program id 0, and ids stay far below 2^32 - 1), whereas their
// names are names any program may take.
inline constexpr std::uint32_t kIdleProcessId = 0;
inline constexpr std::uint32_t kInterruptsProcessId = 4294967295u;

inline constexpr bool IsPseudoProcessId(std::uint32_t pid) {
  return pid == kIdleProcessId || pid == kInterruptsProcessId;
}

// One process as the process views hand it out; a plain value, copied freely.
struct ProcessInfo {
  std::uint32_t pid = 0;
  // Executable file name; "System Idle Process" for process id 0; for a
  // service host decorated with its services.
  std::string name;
  // Full image path; for a service host the list of its services; empty
  // for process id 0.
  std::string path;
  double cpu_percent = 0.0;  // of the whole machine, 0 to 100
  std::uint64_t working_set_mb = 0;
  std::uint64_t private_mb = 0;  // private bytes (commit charge)
  std::uint64_t private_working_set_mb = 0;
  double gpu_percent = 0.0;
  double gpu_memory_mb = 0.0;     // dedicated GPU memory committed
  double gpu_committed_mb = 0.0;  // dedicated plus shared
  std::string gpu_engine;         // busiest engine, maybe with its running time
  std::string gpu_data_source;
  double disk_bytes_per_sec = 0.0;  // not measured per process: always 0
  double net_recv_bytes_per_sec = 0.0;
  double net_send_bytes_per_sec = 0.0;
  double net_bytes_per_sec = 0.0;  // receive plus send
  std::uint64_t net_total_recv_bytes = 0;
  std::uint64_t net_total_send_bytes = 0;
  std::uint32_t connections = 0;     // IPv4 TCP and UDP endpoints
  std::uint32_t uptime_seconds = 0;  // not measured: always 0
  std::string security_status = "SAFE";  // "SAFE", "CHECKING" or "SUSPICIOUS"
  std::string security_reason;
  std::string parent_name;
  std::string state;  // a copy of security_status taken after the check
};

}  // namespace brenmoor::hardware
