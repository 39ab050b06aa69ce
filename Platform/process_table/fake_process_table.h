/*
 * Keeps an in-memory set of processes for tests, keyed by pid. The test fills it through Add, Edit
 * and Remove; the process lookups answer from the same map under mutex_. Per-process figures go
 * through Read, which compares the whole identity, so a caller holding an outdated one gets
 * nothing, as with a reused pid. The bare-pid lookups answer for whichever process holds the pid
 * now.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/process_table/process_table.h"

namespace brenmoor::platform {

// Processes whose every figure the test sets; the idle task (pid 0) is
// always there. Safe to use from the process
// monitor's parallel measuring tasks while the test only reads.
class FakeProcessTable final : public ProcessTable {
 public:
  // An empty optional makes the matching read return nothing, which lets a test play a figure that
  // cannot be read.
  struct Process {
    ProcessListing listing;
    std::optional<std::string> image_path;
    std::optional<ProcessCpuTimes> cpu_times;
    std::optional<ProcessMemoryCounters> memory;
    std::optional<std::uint64_t> private_working_set;
    std::optional<std::uint32_t> open_handles;
  };

  // Adds or replaces the process of `process.listing.identity.pid`.
  Process& Add(std::uint32_t pid, std::string name, std::uint32_t parent_pid = 1, std::uint64_t start_time = 100) {
    std::lock_guard lock(mutex_);
    Process& process = processes_[pid];
    // Clears what an earlier process of this pid had, as operator[] returns the existing entry.
    // Afterwards only the CPU times hold a value; image path, memory, private working set and
    // handles stay empty until the test sets them.
    process = Process{};
    process.listing.identity = ProcessIdentity{static_cast<pid_t>(pid), start_time};
    process.listing.name = std::move(name);
    process.listing.parent_pid = parent_pid;
    process.cpu_times = ProcessCpuTimes{};
    return process;
  }
  // Changes a process in place; hold no reference across calls of the monitor.
  template <class Change>
  void Edit(std::uint32_t pid, Change change) {
    // The change runs with the lock held, so it must not call back into this table: std::mutex is
    // not recursive. An unknown pid makes at() throw std::out_of_range.
    std::lock_guard lock(mutex_);
    change(processes_.at(pid));
  }
  void Remove(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
  }
  void FailSnapshots(bool fail) {
    std::lock_guard lock(mutex_);
    fail_snapshots_ = fail;
  }
  void SetProcessorCount(std::uint32_t count) { processors_ = count; }
  // The boot clock's time, in the ticks of the start times; unknown until set.
  void SetBootClockTicks(std::optional<std::uint64_t> ticks) {
    std::lock_guard lock(mutex_);
    boot_clock_ticks_ = ticks;
  }
  void SetCurrentProcessId(std::uint32_t pid) { self_ = pid; }

  std::optional<std::vector<ProcessListing>> SnapshotProcesses() override {
    std::lock_guard lock(mutex_);
    if (fail_snapshots_) return std::nullopt;
    // The idle task leads every snapshot, as on a real machine.
    std::vector<ProcessListing> listings(1);
    // This entry exists only in the snapshot; DescribeProcess(0) finds nothing unless a test adds
    // pid 0. The others follow in ascending pid order, as the map keeps them.
    listings[0].name = "swapper";
    for (const auto& [pid, process] : processes_) listings.push_back(process.listing);
    return listings;
  }
  std::optional<ProcessListing> DescribeProcess(std::uint32_t pid) override {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.listing;
  }
  std::optional<std::string> ReadImagePath(const ProcessIdentity& identity) override {
    return Read(identity, &Process::image_path);
  }
  std::optional<ProcessCpuTimes> ReadCpuTimes(const ProcessIdentity& identity) override {
    return Read(identity, &Process::cpu_times);
  }
  std::optional<ProcessMemoryCounters> ReadMemoryCounters(const ProcessIdentity& identity) override {
    return Read(identity, &Process::memory);
  }
  std::optional<std::uint64_t> ReadPrivateWorkingSet(const ProcessIdentity& identity) override {
    return Read(identity, &Process::private_working_set);
  }
  std::optional<std::uint32_t> CountOpenHandles(std::uint32_t pid) override {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.open_handles;
  }
  std::uint32_t CurrentProcessId() const override { return self_; }
  std::uint32_t LogicalProcessorCount() override { return processors_; }
  std::optional<std::uint64_t> BootClockTicks() override {
    std::lock_guard lock(mutex_);
    return boot_clock_ticks_;
  }

 private:
  template <class Value>
  std::optional<Value> Read(const ProcessIdentity& identity, std::optional<Value> Process::*field) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(static_cast<std::uint32_t>(identity.pid));
    // After Add for pid 42 with start time 100 and again with 200, a read for pid 42 and start
    // time 100 ends here.
    if (it == processes_.end() || it->second.listing.identity != identity) return std::nullopt;
    return it->second.*field;
  }

  std::mutex mutex_;
  std::map<std::uint32_t, Process> processes_;
  bool fail_snapshots_ = false;
  std::optional<std::uint64_t> boot_clock_ticks_;
  std::uint32_t processors_ = 4;
  std::uint32_t self_ = 999999;
};

}  // namespace brenmoor::platform
