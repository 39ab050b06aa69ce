#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/process/process_identity.h"
#include "Platform/process/unique_fd.h"
#include "Platform/runtime/runtime.h"

// The running processes for the process monitor and the executable checks.
// A process is named by its identity (pid and start time): Linux hands a
// freed pid to the next process at once, so every read below answers only
// while the process it was asked about still runs.

namespace brenmoor::platform {

// Processor time a process has used, in 100-ns units.
struct ProcessCpuTimes {
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// One process of a snapshot.
struct ProcessListing {
  ProcessIdentity identity;
  std::uint32_t parent_pid = 0;
  // The executable's file name; the kernel's short name where the
  // executable cannot be read (kernel threads, another user's process).
  std::string name;
  // The processor times the listing was made from, where a table reads them
  // with the rest, and the steady-clock moment they were read: a pass of the
  // same refresh measures from them rather than read them again.
  std::optional<ProcessCpuTimes> cpu_times;
  SteadyTime cpu_times_read_at{};
};

struct ProcessMemoryCounters {
  std::uint64_t working_set_bytes = 0;  // resident memory
  std::uint64_t private_bytes = 0;      // memory of this process alone, in RAM or swapped out
};

// The memory figures of one process, read in one visit.
struct ProcessMemoryReading {
  ProcessMemoryCounters counters;
  // As ReadPrivateWorkingSet gives it.
  std::optional<std::uint64_t> private_working_set;
  // A kernel thread, or a process that has let go of its memory on its way
  // out: it has no memory of its own, and every figure is 0.
  bool without_memory = false;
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
  // Both of the above at once; empty when the counters cannot be read.
  virtual std::optional<ProcessMemoryReading> ReadMemory(const ProcessIdentity& process) {
    auto counters = ReadMemoryCounters(process);
    if (!counters) return std::nullopt;
    return ProcessMemoryReading{*counters, ReadPrivateWorkingSet(process)};
  }
  // Open file descriptors of the process.
  virtual std::optional<std::uint32_t> CountOpenHandles(std::uint32_t pid) = 0;

  virtual std::uint32_t CurrentProcessId() const = 0;
  // Logical processors online; 0 when unknown.
  virtual std::uint32_t LogicalProcessorCount() = 0;

  // The time now on the clock that start times are counted on, in the same
  // clock ticks after boot (rounded down); empty when it cannot be read.
  virtual std::optional<std::uint64_t> BootClockTicks() = 0;
};

// A process's stat line as the table reads it (defined with the table).
struct ProcStatLine;

// The processes of this machine, or of a procfs tree in tests.
//
// A process's figures are read through its folder, opened once per read:
// procfs ties an open /proc/<pid> to the process it was opened for, so what
// is read through it comes from that process or, once it has ended, from
// nothing, never from a later process under the same pid. One look at the
// start time through the folder so vouches for every file read after it.
//
// On a real procfs the files read every cycle (stat, and statm or status)
// are kept open from a process's first listing until it is gone, and read
// anew from their start: an open file is bound to its process as its
// folder is, fails once the process has been reaped, and spares the path
// walk, the open and the close of every read. What is kept open is bounded
// by a share of the descriptors this process may open; beyond it, and on
// a tree of plain files (tests), every read opens its files as above.
class ProcProcessTable final : public ProcessTable {
 public:
  // `runtime` (null: the system's) times the reuse of private working sets.
  explicit ProcProcessTable(std::filesystem::path proc_root = "/proc", std::shared_ptr<Runtime> runtime = nullptr);

  std::optional<std::vector<ProcessListing>> SnapshotProcesses() override;
  std::optional<ProcessListing> DescribeProcess(std::uint32_t pid) override;
  std::optional<std::string> ReadImagePath(const ProcessIdentity& process) override;
  std::optional<ProcessCpuTimes> ReadCpuTimes(const ProcessIdentity& process) override;
  std::optional<ProcessMemoryCounters> ReadMemoryCounters(const ProcessIdentity& process) override;
  std::optional<std::uint64_t> ReadPrivateWorkingSet(const ProcessIdentity& process) override;
  // A kernel thread that a snapshot or an earlier read has shown as one
  // answers without a read: it has no memory of its own, whether it still
  // runs or not.
  std::optional<ProcessMemoryReading> ReadMemory(const ProcessIdentity& process) override;
  std::optional<std::uint32_t> CountOpenHandles(std::uint32_t pid) override;
  std::uint32_t CurrentProcessId() const override;
  std::uint32_t LogicalProcessorCount() override;
  // From the uptime file, which the kernel keeps on the boot clock of the
  // start times.
  std::optional<std::uint64_t> BootClockTicks() override;

  // Process names read from the tree rather than taken again, for tests.
  std::uint64_t NamesRead();
  // Rollups (smaps_rollup) read, for tests.
  std::uint64_t RollupsRead();
  // Processes whose files are kept open, for tests.
  std::size_t ProcessesHeld();
  // Times a snapshot listed the process folders, for tests.
  std::uint64_t FolderListings();
  // The pids whose stat text was read since the last snapshot began, by it
  // or by a later read of processor times, for tests.
  std::vector<std::uint32_t> StatsReadLastSnapshot();

  // How far the resident or shared memory of a process may move, and how
  // long its last private working set may serve, before the rollup is read
  // again.
  static constexpr std::uint64_t kPrivateSetMoveBytes = 1 << 20;
  static constexpr std::chrono::seconds kPrivateSetServes{60};
  // How long the machine's having no swap, read from meminfo, is taken for
  // granted: a memory pass asks once.
  static constexpr std::chrono::seconds kSwapLookServes{1};

 private:
  // The resident memory of a process and the part of it that is shared
  // (file-backed and shared memory), in bytes.
  struct Residence {
    std::uint64_t resident = 0;
    std::uint64_t shared = 0;
  };

  // A listed process's files, kept open; see the class comment. `memory`
  // is closed for kernel threads, which have no memory.
  struct HeldProcess {
    std::uint64_t start_time = 0;
    UniqueFd stat;
    UniqueFd memory;
    bool memory_is_statm = false;  // statm, else status
    // A kernel thread's schedstat, whose first figure is all the processor
    // time the thread has had, and its stat line as last read, with that
    // figure read just before. A kernel thread is one thread that keeps its
    // parent; while the figure stays, it has not run, so nothing the line
    // shows can have changed, and the dearer stat text is not made again.
    UniqueFd schedstat;
    mutable std::mutex last_mutex;
    mutable std::uint64_t last_runtime = 0;                  // under last_mutex; 0: none
    mutable std::shared_ptr<const ProcStatLine> last_line;  // under last_mutex
    std::size_t Descriptors() const { return stat.valid() + memory.valid() + schedstat.valid(); }
  };

  bool StillRuns(const ProcessIdentity& process) const;
  // The held files of `process`; null when none are held for it.
  std::shared_ptr<const HeldProcess> HeldFor(const ProcessIdentity& process);
  void Release(std::uint32_t pid, const std::shared_ptr<const HeldProcess>& held);
  // The stat line of pid `pid`, through its held files or its folder,
  // keeping the files of a process seen for the first time.
  std::optional<ProcStatLine> ReadListedStat(std::uint32_t pid);
  // The stat line through `held`, the files held for pid `pid`; empty, and
  // the files let go, once they fail (the process was reaped).
  std::optional<ProcStatLine> RereadHeldStat(std::uint32_t pid, const std::shared_ptr<const HeldProcess>& held);
  // The processor time of a schedstat text in nanoseconds; 0 when it tells none.
  static std::uint64_t RuntimeOf(const std::optional<std::string>& schedstat);
  // Keeps `line` as the held kernel thread's last, read after `runtime`.
  static void KeepLine(const HeldProcess& held, std::uint64_t runtime, const ProcStatLine& line);
  void NoteStatRead(std::uint32_t pid);
  // From statm below the open process folder `folder`.
  static std::optional<Residence> ReadResidence(int folder);
  static std::optional<Residence> ParseResidence(std::string_view statm);
  // The memory figures of `process` from its statm (`statm`) or status
  // text, with its open folder for the rollup (-1: opened when needed);
  // `still_runs` tells a process without memory from one that has ended.
  std::optional<ProcessMemoryReading> MemoryOf(const ProcessIdentity& process, int folder, std::string_view text,
                                               bool statm, const std::function<bool()>& still_runs);
  // `folder` -1: the process's folder is opened if the rollup is read.
  std::optional<std::uint64_t> PrivateSetOf(int folder, const ProcessIdentity& process,
                                            const std::optional<Residence>& residence);
  // True when the machine has no swap, so that no process has swapped
  // memory: statm (resident and shared pages) then tells all that the far
  // longer status is read for. False when meminfo cannot tell.
  bool WithoutSwap();
  bool KnownKernelThread(const ProcessIdentity& process);
  void RememberKernelThread(const ProcessIdentity& process);
  // The pid last handed to a process or thread in this process's pid
  // namespace (the last field of loadavg); empty when unknown or when the
  // process folders are not those of that namespace.
  std::optional<std::uint64_t> LastPidGiven();
  // The pids of the process folders now: those of the last listing when no
  // pid has been handed out since it (`again` is then set), else listed.
  std::optional<std::vector<std::uint32_t>> CurrentPids(bool& again);

  std::filesystem::path proc_root_;
  std::shared_ptr<Runtime> runtime_;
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
  // The start time of each kernel thread by pid, as snapshots and reads have
  // shown them; snapshots drop the pids that are gone. Under names_mutex_.
  std::unordered_map<std::uint32_t, std::uint64_t> kernel_threads_;

  // The last private working set of each process, with its resident and
  // shared memory when it was read. smaps_rollup makes the kernel walk every
  // page table of the process, by far the dearest read of the monitor; the
  // figure is shown in whole MiB, so it is taken again while neither moved
  // by kPrivateSetMoveBytes, for at most kPrivateSetServes. A rollup without
  // the figure is kept as such. Snapshots drop the pids that are gone.
  static constexpr std::size_t kMostPrivateSetsKept = 8192;
  struct PrivateSet {
    std::uint64_t start_time = 0;
    Residence residence;
    std::optional<std::uint64_t> bytes;
    SteadyTime read_at;
  };
  std::mutex swap_mutex_;
  std::optional<SteadyTime> swap_looked_at_;  // under swap_mutex_
  bool without_swap_ = false;                  // under swap_mutex_
  std::mutex private_sets_mutex_;
  std::unordered_map<std::uint32_t, PrivateSet> private_sets_;

  // Held files by pid; snapshots drop the pids that are gone. Readers take
  // a reference and read without the lock.
  bool holds_files_ = false;
  std::mutex held_mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<const HeldProcess>> held_;
  std::size_t held_descriptors_ = 0;      // under held_mutex_
  std::size_t most_held_descriptors_ = 0;  // under held_mutex_; set by snapshots
  std::uint64_t rollups_read_ = 0;  // under private_sets_mutex_
  std::vector<std::uint32_t> stats_read_;  // under held_mutex_; since the last snapshot began

  // Listing every process folder is the dearest part of a snapshot on a
  // quiet machine. No process can have come since a listing while no pid
  // has been handed out since the moment before it, and the ones that ended
  // fail their reads, so the pids of that listing serve until one is.
  UniqueFd loadavg_;  // open only when the folders are this namespace's
  std::mutex listing_mutex_;
  std::optional<std::uint64_t> listed_after_pid_;  // under listing_mutex_
  std::vector<std::uint32_t> listed_pids_;         // under listing_mutex_
  std::uint64_t folder_listings_ = 0;              // under listing_mutex_
};

// The processes of this machine, shared by all callers.
std::shared_ptr<ProcessTable> MachineProcessTable();

}  // namespace brenmoor::platform
