#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The machine's performance counters: system-wide processor, memory, kernel
// and disk activity, addressed by counter paths such as
// "\Processor(_Total)\% Processor Time" or "\Memory\Available MBytes", the
// processor layout (which logical processors share a physical core) and a
// snapshot of the running processes.
//
// Rate counters ("/sec" counters and the "% ... Time" processor counters)
// keep the previous raw sample and report the rate over the interval between
// the last two collections, so they need two collections to give a value.

namespace brenmoor::platform {

// A counter added to a query. The default value is the empty slot: reading
// it gives nothing, and callers treat that as 0.
struct CounterHandle {
  std::uint32_t slot = 0;

  explicit operator bool() const { return slot != 0; }
  bool operator==(const CounterHandle&) const = default;
};

// A set of counters sampled together: one collection reads every counter at
// the same moment. Not thread-safe; its owner serialises the calls.
class CounterQuery {
 public:
  virtual ~CounterQuery() = default;

  // Adds the counter named by `path` (letter case does not matter). Known
  // paths:
  //   \Processor(_Total|N)\% Processor Time, % User Time, % Privileged Time,
  //     % Interrupt Time, % DPC Time, % Idle Time      (N = logical processor)
  //   \Processor Information(0,N)\Processor Frequency  (MHz)
  //   \Memory\Page Faults/sec, Page Reads/sec, Page Writes/sec,
  //     Available MBytes, Available Bytes, Committed Bytes, Commit Limit,
  //     Standby Cache Core Bytes, Modified Page List Bytes,
  //     Pool Paged Bytes, Pool Nonpaged Bytes
  //   \Process(_Total)\Handle Count, Thread Count
  //   \System\Context Switches/sec, Processes, Threads, System Up Time
  //   \PhysicalDisk(_Total)\Disk Read Bytes/sec, Disk Write Bytes/sec,
  //     Disk Reads/sec, Disk Writes/sec
  // Returns the empty handle for any other path and for a counter this
  // machine cannot supply (no such processor, no frequency source).
  virtual CounterHandle AddCounter(std::string_view path) = 0;

  // Samples every counter of the query. False when the sources could not be
  // read; the values of the last successful collection then stay.
  virtual bool Collect() = 0;

  // The counter's value as of the last collection; percentages are capped at
  // 100. Empty for the empty handle, for a counter whose source could not be
  // read and for a rate counter that has fewer than two samples.
  virtual std::optional<double> ReadValue(CounterHandle counter) const = 0;
};

// Which logical processors the machine has and how they sit on cores.
struct ProcessorLayout {
  // Number of logical processors that are online; 0 when it cannot be read.
  int logical_processors = 0;
  // The lowest-numbered logical processor of every physical core, in
  // ascending order, as the shared topology reader counts cores (every
  // processor a core of its own when the cores cannot be told apart); empty
  // when no processor is known. Linux numbers the SMT siblings of a core
  // apart (core 0 may be processors 0 and 4), so this list, not a stride,
  // picks one processor per core.
  std::vector<int> core_first_processors;

  int physical_cores() const { return static_cast<int>(core_first_processors.size()); }
};

// One running process as a process snapshot lists it. Whatever cannot be
// read stays 0 or empty.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;        // executable file name
  std::string image_path;  // full path of the executable; empty when it cannot be read
  std::uint32_t thread_count = 0;
  std::uint64_t working_set_bytes = 0;  // resident memory
  std::uint64_t private_bytes = 0;      // private memory charged to the process (RAM + swap)
  std::uint32_t handle_count = 0;       // open file descriptors
  std::uint64_t uptime_seconds = 0;     // since the process started
};

// Entry point to the counters of one machine.
class PerformanceCounters {
 public:
  virtual ~PerformanceCounters() = default;

  // A new, empty query; null when the counters cannot be reached at all.
  virtual std::unique_ptr<CounterQuery> OpenQuery() = 0;

  // The processor layout as it is now.
  virtual ProcessorLayout ReadProcessorLayout() = 0;

  // Every running process, in pid order; empty when the process list cannot
  // be read at all.
  virtual std::optional<std::vector<ProcessEntry>> SnapshotProcesses() = 0;

  // Waits between two collections that must lie some time apart (priming a
  // query). Tests make it advance their clock instead of sleeping.
  virtual void Pause(std::chrono::milliseconds duration) = 0;
};

// The counters of this machine (/proc and /sys), shared by all callers.
std::shared_ptr<PerformanceCounters> MachineCounters();

}  // namespace brenmoor::platform
