/*
 * Builds the process list from the numeric folders under the proc root. SnapshotProcesses gathers
 * and sorts the pids, takes the uptime and tick rate once for the whole pass, then has ReadProcess
 * turn each folder into an entry. Executable paths carry over from one snapshot to the next
 * through the shared map in executables_, so its lock is held across the whole loop. A process
 * that vanishes between the listing and its read is left out.
 */
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "Platform/counters/proc_counters.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using proc_text::ParseUnsigned;
using proc_text::ReadFile;
using proc_text::ReadLine;
using proc_text::SplitFields;

std::optional<std::string> ReadExecutable(const fs::path& process) {
  std::error_code error;
  fs::path target = fs::read_symlink(process / "exe", error);
  if (error || target.empty()) return std::nullopt;
  std::string text = target.string();
  // The executable was replaced or removed since the process started.
  constexpr std::string_view kDeleted = " (deleted)";
  // "/usr/bin/app (deleted)" becomes "/usr/bin/app", so the entry keeps its usual name.
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

// One process from /proc/<pid>; empty when it has gone meanwhile.
std::optional<ProcessEntry> ReadProcess(const fs::path& process, std::uint32_t pid,
                                        std::optional<double> system_uptime, long ticks_per_second, bool sized_fd_folders,
                                        const std::unordered_map<std::uint32_t, ProcCounters::KnownExecutable>& known,
                                        std::unordered_map<std::uint32_t, ProcCounters::KnownExecutable>& seen,
                                        std::uint64_t& reads) {
  // Only this read decides whether the process is reported; a later file that can't be read just
  // leaves its values unset.
  auto stat = ReadFile(process / "stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ..."; comm may itself contain blanks and parentheses,
  // so it ends at the last ")".
  size_t open = stat->find('(');
  size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  std::string comm = stat->substr(open + 1, close - open - 1);
  // For "7 (a) b) S 1" comm is "a) b" and the fields start at "S", so blanks in the name can't
  // shift the indices.
  auto fields = SplitFields(std::string_view(*stat).substr(close + 1));
  // fields[0] is field 3 (state): num_threads is field 20, starttime 22.
  if (fields.size() > 17) {
    if (auto threads = ParseUnsigned(fields[17])) entry.thread_count = static_cast<std::uint32_t>(*threads);
  }
  std::optional<std::uint64_t> start_time;
  if (fields.size() > 19) start_time = ParseUnsigned(fields[19]);
  if (system_uptime && ticks_per_second > 0) {
    if (auto start = start_time) {
      // starttime counts clock ticks since boot: at 100 ticks a second, start 50000 and uptime
      // 1000.5 give an age of 500.5, stored as 500.
      double age = *system_uptime - static_cast<double>(*start) / static_cast<double>(ticks_per_second);
      // The uptime was read before the loop, so a process started since then can come out
      // negative, which must not reach the unsigned cast.
      if (age > 0) entry.uptime_seconds = static_cast<std::uint64_t>(age);
    }
  }

  std::optional<std::string> executable;
  const auto before = known.find(pid);
  // The start time catches a reused pid, and comm catches a new program in the same process. A
  // remembered path may be empty, so an unreadable link is not tried again while both match.
  if (start_time && before != known.end() && before->second.start_time == *start_time && before->second.comm == comm) {
    executable = before->second.path;
  } else {
    executable = ReadExecutable(process);
    ++reads;
  }
  // Without a start time a later pid reuse could not be told apart, so nothing is remembered and
  // the next snapshot reads the link again.
  if (start_time) seen[pid] = ProcCounters::KnownExecutable{*start_time, comm, executable};
  if (auto exe = executable) {
    entry.image_path = *exe;
    entry.name = fs::path(*exe).filename().string();
  }
  // Kernel threads have no executable, and another user's process hides it
  // from an unprivileged reader: the kernel's short name stands in.
  if (entry.name.empty()) entry.name = comm;

  if (auto status = ReadFile(process / "status")) {
    constexpr std::string_view kKeys[] = {"VmRSS", "RssAnon", "VmSwap"};
    auto values = proc_text::ParseKeyNumbers(*status, kKeys);
    auto kb = [&](const char* key) -> std::uint64_t {
      auto it = values.find(key);
      // The kernel gives these values in kB, so 2048 becomes 2097152 bytes; an absent key counts
      // as 0.
      return it == values.end() ? 0 : it->second * 1024;
    };
    entry.working_set_bytes = kb("VmRSS");
    // Memory that belongs to this process alone, in RAM or swapped out.
    entry.private_bytes = kb("RssAnon") + kb("VmSwap");
  }
  if (auto open_files = proc_text::CountOpenDescriptors(process / "fd", sized_fd_folders)) entry.handle_count = *open_files;
  return entry;
}

}  // namespace

std::uint64_t ProcCounters::ExecutablesRead() const {
  // SnapshotProcesses holds this lock while it reads processes, so a call made meanwhile waits for
  // it.
  std::lock_guard lock(executables_->lock);
  return executables_->reads;
}

std::optional<std::vector<ProcessEntry>> ProcCounters::SnapshotProcesses() {
  std::error_code error;
  fs::directory_iterator it(options_.proc_root, error);
  if (error) return std::nullopt;
  std::vector<std::uint32_t> pids;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    // Names such as "self" or "meminfo" don't parse as a number, which leaves just the process
    // folders.
    auto pid = ParseUnsigned(it->path().filename().string());
    if (pid && *pid <= UINT32_MAX) pids.push_back(static_cast<std::uint32_t>(*pid));
  }
  std::sort(pids.begin(), pids.end());

  std::optional<double> uptime;
  if (auto line = ReadLine(options_.proc_root / "uptime")) {
    try {
      // stod stops after the first number, so "350.47 1200.10" gives 350.47. Text that is no
      // number throws, and the entries then go without an uptime.
      uptime = std::stod(*line);
    } catch (const std::exception&) {
    }
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const bool sized_fd_folders = proc_text::ProcfsCountsDescriptors(options_.proc_root);

  std::vector<ProcessEntry> processes;
  processes.reserve(pids.size());
  std::lock_guard lock(executables_->lock);
  // Only the pids of this snapshot are kept: a pid that is gone is forgotten.
  std::unordered_map<std::uint32_t, KnownExecutable> seen;
  seen.reserve(pids.size());
  for (std::uint32_t pid : pids) {
    if (auto entry = ReadProcess(options_.proc_root / std::to_string(pid), pid, uptime, ticks_per_second, sized_fd_folders,
                                 executables_->known, seen, executables_->reads)) {
      processes.push_back(std::move(*entry));
    }
  }
  // The next snapshot looks up its paths in what this one saw; the old map goes away with the
  // local variable.
  executables_->known.swap(seen);
  return processes;
}

}  // namespace brenmoor::platform
