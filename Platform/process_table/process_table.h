#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "Platform/process/process_identity.h"

// The running processes for the process monitor and the executable checks.
// A process is named by its identity (pid and start time): Linux hands a
// freed pid to the next process at once, so every read below answers only
// while the process it was asked about still runs.

namespace brenmoor::platform {

// One process of a snapshot.
struct ProcessListing {
  ProcessIdentity identity;
  std::uint32_t parent_pid = 0;
  // The executable's file name; the kernel's short name where the
  // executable cannot be read (kernel threads, another user's process).
  std::string name;
};

// Processor time a process has used, in 100-ns units.
struct ProcessCpuTimes {
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

struct ProcessMemoryCounters {
  std::uint64_t working_set_bytes = 0;  // resident memory
  std::uint64_t private_bytes = 0;      // memory of this process alone, in RAM or swapped out
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every running process in pid order, led by the kernel's idle task
  // (pid 0, which procfs does not list); empty when the process list cannot
  // be read at all.
  virtual std::optional<std::vector<ProcessListing>> SnapshotProcesses() = 0;

  // One process as a snapshot would list it; empty when it does not run.
  virtual std::optional<ProcessListing> DescribeProcess(std::uint32_t pid) = 0;

  // Full path of the executable; empty when the process has ended or its
  // executable is hidden from this service.
  virtual std::optional<std::string> ReadImagePath(const ProcessIdentity& process) = 0;

  virtual std::optional<ProcessCpuTimes> ReadCpuTimes(const ProcessIdentity& process) = 0;
  virtual std::optional<ProcessMemoryCounters> ReadMemoryCounters(const ProcessIdentity& process) = 0;
  // Resident memory that no other process shares, in bytes.
  virtual std::optional<std::uint64_t> ReadPrivateWorkingSet(const ProcessIdentity& process) = 0;
  // Open file descriptors of the process.
  virtual std::optional<std::uint32_t> CountOpenHandles(std::uint32_t pid) = 0;

  virtual std::uint32_t CurrentProcessId() const = 0;
  // Logical processors online; 0 when unknown.
  virtual std::uint32_t LogicalProcessorCount() = 0;
};

// The processes of this machine, or of a procfs tree in tests.
class ProcProcessTable final : public ProcessTable {
 public:
  explicit ProcProcessTable(std::filesystem::path proc_root = "/proc");

  std::optional<std::vector<ProcessListing>> SnapshotProcesses() override;
  std::optional<ProcessListing> DescribeProcess(std::uint32_t pid) override;
  std::optional<std::string> ReadImagePath(const ProcessIdentity& process) override;
  std::optional<ProcessCpuTimes> ReadCpuTimes(const ProcessIdentity& process) override;
  std::optional<ProcessMemoryCounters> ReadMemoryCounters(const ProcessIdentity& process) override;
  std::optional<std::uint64_t> ReadPrivateWorkingSet(const ProcessIdentity& process) override;
  std::optional<std::uint32_t> CountOpenHandles(std::uint32_t pid) override;
  std::uint32_t CurrentProcessId() const override;
  std::uint32_t LogicalProcessorCount() override;

  // Process names read from the tree rather than taken again, for tests.
  std::uint64_t NamesRead();

 private:
  bool StillRuns(const ProcessIdentity& process) const;

  std::filesystem::path proc_root_;
  long ticks_per_second_;
  bool sized_fd_folders_;

  // The name of each listed process, by pid, with the start time and the
  // kernel's short name it was found under. Naming a process takes a link
  // read and often its command line; a pid that shows the same start time
  // and short name is the same program (a new program renames it), so its
  // name is taken again. Snapshots drop the pids that are gone.
  struct KnownName {
    std::uint64_t start_time = 0;
    std::string comm;
    std::string name;
  };
  std::mutex names_mutex_;
  std::unordered_map<std::uint32_t, KnownName> names_;
  std::uint64_t names_read_ = 0;  // under names_mutex_

  // The last private working set of each process, with the page counts of
  // its statm when it was read. smaps_rollup makes the kernel walk every
  // page table of the process, by far the dearest read of a process-list
  // refresh; while statm stays the same the figure is taken again, and
  // read anew at least every kPrivateSetRereadEvery'th time all the same.
  // A rollup without the figure (a kernel thread's) is kept as such.
  static constexpr int kPrivateSetRereadEvery = 15;
  static constexpr std::size_t kMostPrivateSetsKept = 8192;
  struct PrivateSet {
    std::uint64_t start_time = 0;
    std::string statm;
    std::optional<std::uint64_t> bytes;
    int reused = 0;
  };
  std::mutex private_sets_mutex_;
  std::unordered_map<std::uint32_t, PrivateSet> private_sets_;
};

// The processes of this machine, shared by all callers.
std::shared_ptr<ProcessTable> MachineProcessTable();

}  // namespace brenmoor::platform
