#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/kernel_trace/kernel_trace.h"
#include "Platform/net_tables/net_tables.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::hardware {

// One process's network figures as handed out.
struct ProcessNetworkStats {
  std::uint32_t pid = 0;
  std::string name;
  double recv_bytes_per_sec = 0.0;
  double send_bytes_per_sec = 0.0;
  std::uint64_t total_recv_bytes = 0;  // as counted at the last rate computation
  std::uint64_t total_send_bytes = 0;
  std::uint32_t connections = 0;   // IPv4 TCP rows plus IPv4 UDP endpoints at the last scan
  std::int64_t last_update = 0;    // steady-clock nanoseconds of the last rate computation; 0 = never
};

// What the monitor keeps per process.
struct ProcessNetworkEntry {
  ProcessNetworkStats stats;
  std::uint64_t bytes_sent = 0;      // summed from trace events since the entry was made
  std::uint64_t bytes_received = 0;
  std::int64_t window_start = 0;     // steady-clock nanoseconds: start of the current rate window
  // The process's start time when the entry was made; empty when it could
  // not be read then.
  std::optional<std::uint64_t> start_time;
};

struct NetworkProcessMonitorOptions {
  std::shared_ptr<platform::Runtime> runtime = platform::SystemRuntime();
  // The machine's tables when null.
  std::shared_ptr<platform::NetTables> tables;
  // The configuration's ENABLE_NETWORK_ETW and PROCESS_POLL_MS when empty.
  std::optional<bool> enable_trace;
  std::optional<std::chrono::milliseconds> poll_interval;
  // Makes the trace session of the given name; the machine's collectors
  // when empty.
  std::function<std::unique_ptr<krabs::kernel_session>(const std::string& name)> make_session;
  // The start time of the running process `pid`; empty when none runs (a
  // zombie counts as ended). This machine's processes when empty.
  std::function<std::optional<std::uint64_t>(std::uint32_t pid)> process_start_time;
};

// Per process id: bytes sent and received over TCP/IP (from the kernel
// trace, when it is on), send and receive rates, and the number of IPv4 TCP
// and UDP endpoints (from the socket owner tables, polled every
// PROCESS_POLL_MS).
class NetworkProcessMonitor {
 public:
  explicit NetworkProcessMonitor(NetworkProcessMonitorOptions options = {});
  ~NetworkProcessMonitor();
  NetworkProcessMonitor(const NetworkProcessMonitor&) = delete;
  NetworkProcessMonitor& operator=(const NetworkProcessMonitor&) = delete;

  // Starts the owner-table poll and, with the switch on, the trace (the
  // eBPF trace as root, socket byte counters otherwise). Once only; always true.
  bool Initialize();
  // Ends the trace and the poll and waits for both threads; also done by
  // the destructor.
  void Shutdown();

  // A copy of the process's figures; the empty record for an unknown pid.
  ProcessNetworkStats GetProcessStats(std::uint32_t pid) const;
  // The process's short name, "Unknown" when it cannot be read.
  std::string GetProcessName(std::uint32_t pid);

  // One scan of the owner tables; entries of processes that have ended, or
  // whose pid now names another process, are dropped first.
  void UpdateConnectionTables();
  // The rate pass of one poll: every entry whose window has reached one
  // second gets its rates and starts a new window.
  void UpdateRates();
  // Handles one record of the TCP/IP event class.
  void OnTraceEvent(const krabs::event_record& record, krabs::trace_context& context);

 private:
  void KrabsETWThread();
  void PollConnectionTables();
  void DropEndedProcesses();
  std::int64_t Now() const;
  ProcessNetworkEntry& EntryFor(std::uint32_t pid, std::int64_t now);  // under entries_mutex_

  NetworkProcessMonitorOptions options_;
  std::mutex session_mutex_;  // guards session_ against Shutdown
  std::unique_ptr<krabs::kernel_session> session_;
  krabs::kernel_event_source trace_source_;
  platform::RuntimeThread etw_thread_;
  platform::RuntimeThread poll_thread_;
  std::mutex lifecycle_mutex_;  // one Initialize, one Shutdown at a time
  std::atomic<bool> initialized_{false};
  std::atomic<bool> stop_requested_{false};
  platform::StopSignal stop_;
  std::map<std::uint32_t, ProcessNetworkEntry> entries_;
  mutable std::mutex entries_mutex_;  // guards entries_ and every entry in it
};

}  // namespace brenmoor::hardware
