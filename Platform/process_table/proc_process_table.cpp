#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "Core/shared-utils/src/text/text.h"
#include "Platform/proc_text/proc_text.h"
#include "Platform/process/unique_fd.h"
#include "Platform/process_table/process_table.h"

namespace brenmoor::platform {

struct ProcStatLine {
  std::string comm;
  char state = '?';
  std::uint32_t parent_pid = 0;
  bool kernel_thread = false;
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint64_t start_time = 0;
};

namespace {

namespace fs = std::filesystem;
using proc_text::ParseUnsigned;
using proc_text::ReadFile;
using proc_text::ReadFileAt;
using proc_text::SplitFields;
using proc_text::TakeFirstFields;

// Fields of /proc/<pid>/stat after the command name, numbered as in proc(5).
constexpr std::size_t kParentPid = 4 - 3;
constexpr std::size_t kFlags = 9 - 3;
constexpr std::size_t kUserTime = 14 - 3;
constexpr std::size_t kSystemTime = 15 - 3;
constexpr std::size_t kStartTime = 22 - 3;
// The kernel's mark of a kernel thread among a task's flags (PF_KTHREAD).
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;

using Stat = ProcStatLine;

// "pid (comm) state ppid ..."; comm may hold blanks and parentheses, so it
// ends at the last ")".
std::optional<Stat> ParseStat(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::size_t open = text->find('(');
  const std::size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::array<std::string_view, kStartTime + 1> fields;
  if (TakeFirstFields(std::string_view(*text).substr(close + 1), fields) < fields.size()) return std::nullopt;
  auto parent = ParseUnsigned(fields[kParentPid]);
  auto flags = ParseUnsigned(fields[kFlags]);
  auto user = ParseUnsigned(fields[kUserTime]);
  auto system = ParseUnsigned(fields[kSystemTime]);
  auto start = ParseUnsigned(fields[kStartTime]);
  if (!parent || !user || !system || !start) return std::nullopt;
  Stat stat;
  stat.comm = text->substr(open + 1, close - open - 1);
  stat.state = fields[0][0];
  stat.parent_pid = static_cast<std::uint32_t>(*parent);
  stat.kernel_thread = flags && (*flags & kKernelThreadFlag) != 0;
  stat.user_ticks = *user;
  stat.system_ticks = *system;
  stat.start_time = *start;
  return stat;
}

std::optional<Stat> ReadStat(int folder, const char* name) { return ParseStat(ReadFileAt(folder, name)); }

std::optional<Stat> ReadStat(const fs::path& process) { return ReadStat(AT_FDCWD, (process / "stat").c_str()); }

// A stat line's processor times in 100 ns units; `ticks_per_second` > 0.
ProcessCpuTimes CpuTimesOf(const Stat& stat, long ticks_per_second) {
  const std::uint64_t per_tick = 10'000'000 / static_cast<std::uint64_t>(ticks_per_second);
  return ProcessCpuTimes{stat.system_ticks * per_tick, stat.user_ticks * per_tick};
}

bool Ended(const Stat& stat) { return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x'; }

bool Is(const Stat& stat, const ProcessIdentity& process) {
  return stat.start_time == process.start_time && !Ended(stat);
}

// The folder of a process, opened and found through it to hold `process`,
// still running; see ProcProcessTable.
struct OpenedProcess {
  UniqueFd folder;
  Stat stat;
};

std::optional<OpenedProcess> OpenProcess(const fs::path& proc_root, const ProcessIdentity& process) {
  if (process.pid <= 0) return std::nullopt;
  const fs::path path = proc_root / std::to_string(process.pid);
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::nullopt;
  auto stat = ReadStat(folder.get(), "stat");
  if (!stat || !Is(*stat, process)) return std::nullopt;
  return OpenedProcess{std::move(folder), std::move(*stat)};
}

bool StillRunsThrough(const OpenedProcess& opened, const ProcessIdentity& process) {
  auto stat = ReadStat(opened.folder.get(), "stat");
  return stat && Is(*stat, process);
}

// The number of a "Key:  123 kB" line, for the few keys wanted of a longer
// text; as ParseKeyNumbers reads it, without building a map of every key.
std::optional<std::uint64_t> NumberOfKey(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    std::array<std::string_view, 1> number;
    if (TakeFirstFields(line.substr(key.size() + 1), number) == 0) return std::nullopt;
    return ParseUnsigned(number[0]);
  }
  return std::nullopt;
}

std::uint64_t KilobytesOfKey(std::string_view text, std::string_view key) {
  return NumberOfKey(text, key).value_or(0) * 1024;
}

// Private_Clean + Private_Dirty of a rollup; empty when it has neither (a
// process without memory of its own).
std::optional<std::uint64_t> PrivateBytesOfRollup(std::string_view rollup) {
  const auto clean = NumberOfKey(rollup, "Private_Clean");
  const auto dirty = NumberOfKey(rollup, "Private_Dirty");
  if (!clean && !dirty) return std::nullopt;
  return (clean.value_or(0) + dirty.value_or(0)) * 1024;
}

std::optional<std::string> ReadExecutable(const fs::path& process) {
  std::error_code error;
  fs::path target = fs::read_symlink(process / "exe", error);
  if (error || target.empty()) return std::nullopt;
  std::string text = target.string();
  // The executable was replaced or removed since the process started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

std::string BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The kernel keeps only 15 bytes of a command name; the program name the
// process was started with gives the rest when it begins the same way.
std::string NameOf(const fs::path& process, const Stat& stat) {
  if (auto exe = ReadExecutable(process)) return BaseName(*exe);
  if (auto cmdline = ReadFile(process / "cmdline"); cmdline && !cmdline->empty()) {
    std::string first = BaseName(std::string_view(cmdline->c_str()));
    if (!first.empty() && first.starts_with(stat.comm)) return first;
  }
  return stat.comm;
}

std::optional<std::uint32_t> PidOf(const ProcessIdentity& process) {
  if (process.pid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(process.pid);
}

}  // namespace

ProcProcessTable::ProcProcessTable(fs::path proc_root, std::shared_ptr<Runtime> runtime)
    : proc_root_(std::move(proc_root)),
      runtime_(runtime ? std::move(runtime) : SystemRuntime()),
      ticks_per_second_(sysconf(_SC_CLK_TCK)),
      sized_fd_folders_(proc_text::ProcfsCountsDescriptors(proc_root_)),
      holds_files_(proc_text::IsProcfs(proc_root_)) {
  // loadavg counts the pids of the reader's namespace: it speaks for the
  // folders only when "self" there is this process.
  std::error_code error;
  const fs::path self = fs::read_symlink(proc_root_ / "self", error);
  if (holds_files_ && !error && self.string() == std::to_string(::getpid())) {
    loadavg_ = UniqueFd(::open((proc_root_ / "loadavg").c_str(), O_RDONLY | O_CLOEXEC));
    // Within the share of descriptors the held files keep to.
    held_descriptors_ = loadavg_.valid();
  }
}

std::uint64_t ProcProcessTable::FolderListings() {
  std::lock_guard lock(listing_mutex_);
  return folder_listings_;
}

std::optional<std::uint64_t> ProcProcessTable::LastPidGiven() {
  if (!loadavg_) return std::nullopt;
  // "0.20 0.54 2.40 1/206 3586"
  const auto text = proc_text::RereadOpenFile(loadavg_.get());
  if (!text) return std::nullopt;
  const auto fields = SplitFields(*text);
  if (fields.size() != 5) return std::nullopt;
  return ParseUnsigned(fields[4]);
}

std::optional<std::vector<std::uint32_t>> ProcProcessTable::CurrentPids(bool& again) {
  // Read before the folders: a pid handed out after this moment shows next time.
  const auto last_pid = LastPidGiven();
  again = false;
  {
    std::lock_guard lock(listing_mutex_);
    if (last_pid && listed_after_pid_ == last_pid) {
      again = true;
      return listed_pids_;
    }
  }
  const auto names = proc_text::FolderEntries(proc_root_);
  if (!names) return std::nullopt;
  std::vector<std::uint32_t> pids;
  for (const std::string& name : *names) {
    auto pid = ParseUnsigned(name);
    if (pid && *pid > 0 && *pid <= UINT32_MAX) pids.push_back(static_cast<std::uint32_t>(*pid));
  }
  std::sort(pids.begin(), pids.end());
  std::lock_guard lock(listing_mutex_);
  ++folder_listings_;
  listed_after_pid_ = last_pid;
  listed_pids_ = pids;
  return pids;
}

std::size_t ProcProcessTable::ProcessesHeld() {
  std::lock_guard lock(held_mutex_);
  return held_.size();
}

std::shared_ptr<const ProcProcessTable::HeldProcess> ProcProcessTable::HeldFor(const ProcessIdentity& process) {
  if (process.pid <= 0) return nullptr;
  std::lock_guard lock(held_mutex_);
  const auto found = held_.find(static_cast<std::uint32_t>(process.pid));
  if (found == held_.end() || found->second->start_time != process.start_time) return nullptr;
  return found->second;
}

void ProcProcessTable::Release(std::uint32_t pid, const std::shared_ptr<const HeldProcess>& held) {
  std::lock_guard lock(held_mutex_);
  const auto found = held_.find(pid);
  if (found == held_.end() || found->second != held) return;
  held_descriptors_ -= held->Descriptors();
  held_.erase(found);
}

std::optional<ProcStatLine> ProcProcessTable::RereadHeldStat(std::uint32_t pid,
                                                             const std::shared_ptr<const HeldProcess>& held) {
  std::uint64_t runtime = 0;
  if (held->schedstat) {
    runtime = RuntimeOf(proc_text::RereadOpenFile(held->schedstat.get()));
    std::lock_guard lock(held->last_mutex);
    if (runtime != 0 && runtime == held->last_runtime && held->last_line) return *held->last_line;
  }
  auto stat = ParseStat(proc_text::RereadOpenFile(held->stat.get()));
  NoteStatRead(pid);
  if (!stat) {
    Release(pid, held);
    return stat;
  }
  if (held->schedstat) KeepLine(*held, runtime, *stat);
  return stat;
}

std::uint64_t ProcProcessTable::RuntimeOf(const std::optional<std::string>& schedstat) {
  // "runtime wait-time timeslices"; a kernel that keeps no scheduler
  // statistics prints "0 0 0", and 0 never vouches for a line.
  if (!schedstat) return 0;
  std::array<std::string_view, 1> runtime;
  return TakeFirstFields(*schedstat, runtime) == 0 ? 0 : ParseUnsigned(runtime[0]).value_or(0);
}

void ProcProcessTable::KeepLine(const HeldProcess& held, std::uint64_t runtime, const ProcStatLine& line) {
  std::lock_guard lock(held.last_mutex);
  held.last_runtime = line.kernel_thread ? runtime : 0;
  held.last_line = std::make_shared<const ProcStatLine>(line);
}

void ProcProcessTable::NoteStatRead(std::uint32_t pid) {
  std::lock_guard lock(held_mutex_);
  stats_read_.push_back(pid);
}

std::vector<std::uint32_t> ProcProcessTable::StatsReadLastSnapshot() {
  std::lock_guard lock(held_mutex_);
  return stats_read_;
}

std::optional<ProcStatLine> ProcProcessTable::ReadListedStat(std::uint32_t pid) {
  std::shared_ptr<const HeldProcess> held;
  {
    std::lock_guard lock(held_mutex_);
    if (const auto found = held_.find(pid); found != held_.end()) held = found->second;
  }
  // Reaped since it was listed, the pid may name a newer process now.
  if (held) {
    if (auto stat = RereadHeldStat(pid, held)) return stat;
  }
  const fs::path process = proc_root_ / std::to_string(pid);
  bool room = holds_files_;
  if (room) {
    std::lock_guard lock(held_mutex_);
    room = held_descriptors_ + 2 <= most_held_descriptors_;
  }
  if (!room) {
    NoteStatRead(pid);
    return ReadStat(process);
  }
  UniqueFd folder(::open(process.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::nullopt;
  UniqueFd stat_file(::openat(folder.get(), "stat", O_RDONLY | O_CLOEXEC));
  if (!stat_file) return std::nullopt;
  auto stat = ParseStat(proc_text::RereadOpenFile(stat_file.get()));
  NoteStatRead(pid);
  if (!stat || Ended(*stat)) return stat;
  auto kept = std::make_shared<HeldProcess>();
  kept->start_time = stat->start_time;
  kept->stat = std::move(stat_file);
  if (stat->kernel_thread) {
    // The line kept is one read after the time it goes with: a time seen
    // again later then vouches for it.
    kept->schedstat = UniqueFd(::openat(folder.get(), "schedstat", O_RDONLY | O_CLOEXEC));
    if (kept->schedstat) {
      const std::uint64_t runtime = RuntimeOf(proc_text::RereadOpenFile(kept->schedstat.get()));
      auto again = ParseStat(proc_text::RereadOpenFile(kept->stat.get()));
      if (!again || Ended(*again)) return again;
      stat = std::move(again);
      KeepLine(*kept, runtime, *stat);
    }
  } else {
    kept->memory_is_statm = WithoutSwap();
    kept->memory = UniqueFd(::openat(folder.get(), kept->memory_is_statm ? "statm" : "status", O_RDONLY | O_CLOEXEC));
  }
  std::lock_guard lock(held_mutex_);
  const std::size_t descriptors = kept->Descriptors();
  if (held_descriptors_ + descriptors <= most_held_descriptors_ && !held_.contains(pid)) {
    held_descriptors_ += descriptors;
    held_.emplace(pid, std::move(kept));
  }
  return stat;
}

std::uint64_t ProcProcessTable::NamesRead() {
  std::lock_guard lock(names_mutex_);
  return names_read_;
}

std::uint64_t ProcProcessTable::RollupsRead() {
  std::lock_guard lock(private_sets_mutex_);
  return rollups_read_;
}

bool ProcProcessTable::StillRuns(const ProcessIdentity& process) const {
  if (process.pid <= 0) return false;
  auto stat = ReadStat(proc_root_ / std::to_string(process.pid));
  return stat && Is(*stat, process);
}

bool ProcProcessTable::KnownKernelThread(const ProcessIdentity& process) {
  std::lock_guard lock(names_mutex_);
  const auto known = kernel_threads_.find(static_cast<std::uint32_t>(process.pid));
  return known != kernel_threads_.end() && known->second == process.start_time;
}

void ProcProcessTable::RememberKernelThread(const ProcessIdentity& process) {
  std::lock_guard lock(names_mutex_);
  const auto pid = static_cast<std::uint32_t>(process.pid);
  if (kernel_threads_.size() >= kMostPrivateSetsKept && !kernel_threads_.contains(pid)) kernel_threads_.clear();
  kernel_threads_[pid] = process.start_time;
}

std::optional<std::vector<ProcessListing>> ProcProcessTable::SnapshotProcesses() {
  // A quarter of what this process may open, so that held files never
  // crowd out its connections.
  std::size_t most = 0;
  rlimit files{};
  if (holds_files_ && ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    most = files.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(files.rlim_cur / 4);
  }
  {
    std::lock_guard lock(held_mutex_);
    if (holds_files_) most_held_descriptors_ = most;
    stats_read_.clear();
  }
  bool again = false;
  auto current = CurrentPids(again);
  if (!current) return std::nullopt;
  std::vector<std::uint32_t>& pids = *current;
  std::vector<ProcessListing> listings;
  listings.reserve(pids.size() + 1);
  ProcessListing idle;
  idle.name = "swapper";
  listings.push_back(std::move(idle));
  std::vector<std::uint32_t> ended;
  for (std::uint32_t pid : pids) {
    // Some hardening schemes hide parts of procfs: a process that cannot be
    // read, or that ended meanwhile, is left out and the walk goes on.
    if (auto listing = DescribeProcess(pid)) {
      listings.push_back(std::move(*listing));
    } else if (again) {
      ended.push_back(pid);
    }
  }
  if (!ended.empty()) {
    // Pids are not handed out again meanwhile: these ones stay gone.
    const auto ended_now = [&](std::uint32_t pid) { return std::binary_search(ended.begin(), ended.end(), pid); };
    std::erase_if(pids, ended_now);
    std::lock_guard lock(listing_mutex_);
    std::erase_if(listed_pids_, ended_now);
  }
  const auto gone = [&](const auto& known) { return !std::binary_search(pids.begin(), pids.end(), known.first); };
  {
    std::lock_guard lock(names_mutex_);
    std::erase_if(names_, gone);
    std::erase_if(kernel_threads_, gone);
  }
  {
    std::lock_guard lock(held_mutex_);
    std::erase_if(held_, [&](const auto& known) {
      if (!gone(known)) return false;
      held_descriptors_ -= known.second->Descriptors();
      return true;
    });
  }
  std::lock_guard lock(private_sets_mutex_);
  std::erase_if(private_sets_, gone);
  return listings;
}

std::optional<ProcessListing> ProcProcessTable::DescribeProcess(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto stat = ReadListedStat(pid);
  if (!stat || Ended(*stat)) return std::nullopt;
  ProcessListing listing;
  listing.identity = ProcessIdentity{static_cast<pid_t>(pid), stat->start_time};
  listing.parent_pid = stat->parent_pid;
  if (ticks_per_second_ > 0) {
    // The same line holds the processor times, read at this moment as a
    // CPU pass would read them.
    listing.cpu_times = CpuTimesOf(*stat, ticks_per_second_);
    listing.cpu_times_read_at = runtime_->SteadyNow();
  }
  if (stat->kernel_thread) {
    RememberKernelThread(listing.identity);
    // A kernel thread has no program and no command line: its kernel name is
    // its name. A worker's changes with the queue it serves, and reading the
    // program for every change would fail as often.
    listing.name = brenmoor::text::ValidUtf8(stat->comm);
    return listing;
  }
  {
    std::lock_guard lock(names_mutex_);
    const auto known = names_.find(pid);
    if (known != names_.end() && known->second.start_time == stat->start_time && known->second.comm == stat->comm) {
      listing.name = known->second.name;
      return listing;
    }
  }
  // A program may be named with any bytes; the name goes into messages,
  // rows and JSON, which take only UTF-8.
  listing.name = brenmoor::text::ValidUtf8(NameOf(proc_root_ / std::to_string(pid), *stat));
  std::lock_guard lock(names_mutex_);
  ++names_read_;
  // A caller that only describes pids, and never snapshots, is held to a
  // bound here.
  if (names_.size() >= kMostPrivateSetsKept) names_.clear();
  names_[pid] = KnownName{stat->start_time, stat->comm, listing.name};
  return listing;
}

std::optional<std::string> ProcProcessTable::ReadImagePath(const ProcessIdentity& process) {
  auto pid = PidOf(process);
  if (!pid || KnownKernelThread(process)) return std::nullopt;
  auto path = ReadExecutable(proc_root_ / std::to_string(*pid));
  // Read first, checked after: a pid taken over meanwhile shows up here.
  if (!path || !StillRuns(process)) return std::nullopt;
  return path;
}

std::optional<ProcessCpuTimes> ProcProcessTable::ReadCpuTimes(const ProcessIdentity& process) {
  auto pid = PidOf(process);
  if (!pid || ticks_per_second_ <= 0) return std::nullopt;
  if (auto held = HeldFor(process)) {
    const auto stat = RereadHeldStat(*pid, held);
    if (!stat || !Is(*stat, process)) return std::nullopt;
    return CpuTimesOf(*stat, ticks_per_second_);
  }
  // One read: the times and the start time that vouches for them come
  // together.
  auto stat = ReadStat(proc_root_ / std::to_string(*pid));
  if (!stat || !Is(*stat, process)) return std::nullopt;
  return CpuTimesOf(*stat, ticks_per_second_);
}

std::optional<ProcessMemoryReading> ProcProcessTable::ReadMemory(const ProcessIdentity& process) {
  ProcessMemoryReading without_memory;
  without_memory.without_memory = true;
  if (KnownKernelThread(process)) return without_memory;
  // Without swap, statm (resident and shared pages) tells all that the far
  // longer status is read for.
  const bool statm = WithoutSwap();
  if (auto held = HeldFor(process); held && held->memory && held->memory_is_statm == statm) {
    const auto text = proc_text::RereadOpenFile(held->memory.get());
    if (!text) {
      Release(static_cast<std::uint32_t>(process.pid), held);
      return std::nullopt;
    }
    // The folder is opened only for the rare reads that need it.
    return MemoryOf(process, -1, *text, statm, [&] {
      const auto stat = ParseStat(proc_text::RereadOpenFile(held->stat.get()));
      return stat && Is(*stat, process);
    });
  }
  auto opened = OpenProcess(proc_root_, process);
  if (!opened) return std::nullopt;
  if (opened->stat.kernel_thread) {
    RememberKernelThread(process);
    return without_memory;
  }
  const int folder = opened->folder.get();
  const auto text = ReadFileAt(folder, statm ? "statm" : "status");
  if (!text) return std::nullopt;
  return MemoryOf(process, folder, *text, statm, [&] { return StillRunsThrough(*opened, process); });
}

std::optional<ProcessMemoryReading> ProcProcessTable::MemoryOf(const ProcessIdentity& process, int folder,
                                                               std::string_view text, bool statm,
                                                               const std::function<bool()>& still_runs) {
  ProcessMemoryReading without_memory;
  without_memory.without_memory = true;
  if (statm) {
    // "size resident shared ..." in pages: resident = anonymous + file +
    // shared memory, shared = file + shared memory, the counters behind the
    // status's VmRSS, RssAnon, RssFile and RssShmem.
    const auto residence = ParseResidence(text);
    if (!residence) return std::nullopt;
    if (residence->resident == 0 && residence->shared == 0) {
      // No memory at all: as a status without VmRSS.
      if (!still_runs()) return std::nullopt;
      return without_memory;
    }
    ProcessMemoryReading reading;
    reading.counters.working_set_bytes = residence->resident;
    reading.counters.private_bytes = residence->resident - std::min(residence->shared, residence->resident);
    reading.private_working_set = PrivateSetOf(folder, process, residence);
    return reading;
  }
  const auto resident = NumberOfKey(text, "VmRSS");
  if (!resident) {
    // The memory is gone before the process: it ends, or has ended since
    // the look at its start time.
    if (!still_runs()) return std::nullopt;
    return without_memory;
  }
  ProcessMemoryReading reading;
  reading.counters.working_set_bytes = *resident * 1024;
  reading.counters.private_bytes = KilobytesOfKey(text, "RssAnon") + KilobytesOfKey(text, "VmSwap");
  // The status shows what statm would, in kB; a kernel too old to split the
  // resident memory there has statm.
  std::optional<Residence> residence;
  const auto file = NumberOfKey(text, "RssFile");
  const auto shmem = NumberOfKey(text, "RssShmem");
  if (file && shmem) {
    residence = Residence{reading.counters.working_set_bytes, (*file + *shmem) * 1024};
  } else {
    std::optional<OpenedProcess> opened;
    if (folder < 0 && (opened = OpenProcess(proc_root_, process))) folder = opened->folder.get();
    if (folder >= 0) residence = ReadResidence(folder);
  }
  reading.private_working_set = PrivateSetOf(folder, process, residence);
  return reading;
}

std::optional<ProcessMemoryCounters> ProcProcessTable::ReadMemoryCounters(const ProcessIdentity& process) {
  auto opened = OpenProcess(proc_root_, process);
  if (!opened) return std::nullopt;
  // Kernel threads have no memory of their own and no VmRSS line.
  if (opened->stat.kernel_thread) return ProcessMemoryCounters{};
  auto status = ReadFileAt(opened->folder.get(), "status");
  if (!status) return std::nullopt;
  const auto resident = NumberOfKey(*status, "VmRSS");
  if (!resident) {
    if (!StillRunsThrough(*opened, process)) return std::nullopt;
    return ProcessMemoryCounters{};
  }
  return ProcessMemoryCounters{*resident * 1024,
                               KilobytesOfKey(*status, "RssAnon") + KilobytesOfKey(*status, "VmSwap")};
}

std::optional<std::uint64_t> ProcProcessTable::ReadPrivateWorkingSet(const ProcessIdentity& process) {
  auto opened = OpenProcess(proc_root_, process);
  if (!opened) return std::nullopt;
  // Its rollup would have no figure.
  if (opened->stat.kernel_thread) return std::nullopt;
  const int folder = opened->folder.get();
  return PrivateSetOf(folder, process, ReadResidence(folder));
}

bool ProcProcessTable::WithoutSwap() {
  const SteadyTime now = runtime_->SteadyNow();
  std::lock_guard lock(swap_mutex_);
  if (swap_looked_at_ && now - *swap_looked_at_ < kSwapLookServes) return without_swap_;
  const auto meminfo = ReadFile(proc_root_ / "meminfo");
  const auto total = meminfo ? NumberOfKey(*meminfo, "SwapTotal") : std::nullopt;
  without_swap_ = total && *total == 0;
  swap_looked_at_ = now;
  return without_swap_;
}

std::optional<ProcProcessTable::Residence> ProcProcessTable::ReadResidence(int folder) {
  auto statm = ReadFileAt(folder, "statm");
  if (!statm) return std::nullopt;
  return ParseResidence(*statm);
}

std::optional<ProcProcessTable::Residence> ProcProcessTable::ParseResidence(std::string_view statm) {
  // "size resident shared text lib data dt", in pages.
  std::array<std::string_view, 3> fields;
  if (TakeFirstFields(statm, fields) < fields.size()) return std::nullopt;
  const auto resident = ParseUnsigned(fields[1]);
  const auto shared = ParseUnsigned(fields[2]);
  const long page = sysconf(_SC_PAGESIZE);
  if (!resident || !shared || page <= 0) return std::nullopt;
  const auto page_bytes = static_cast<std::uint64_t>(page);
  return Residence{*resident * page_bytes, *shared * page_bytes};
}

std::optional<std::uint64_t> ProcProcessTable::PrivateSetOf(int folder, const ProcessIdentity& process,
                                                            const std::optional<Residence>& residence) {
  const auto pid = static_cast<std::uint32_t>(process.pid);
  const SteadyTime now = runtime_->SteadyNow();
  const auto near = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) < kPrivateSetMoveBytes; };
  // Without the resident memory to compare (a tree that lacks it) every
  // call reads the rollup.
  if (residence) {
    std::lock_guard lock(private_sets_mutex_);
    const auto known = private_sets_.find(pid);
    if (known != private_sets_.end() && known->second.start_time == process.start_time &&
        near(known->second.residence.resident, residence->resident) &&
        near(known->second.residence.shared, residence->shared) && now - known->second.read_at < kPrivateSetServes) {
      return known->second.bytes;
    }
  }
  // Read through the process's folder, the rollup is of that process or
  // fails. A rollup that cannot be read (a process that lets no one look at
  // its mappings) is kept like one without the figure.
  std::optional<OpenedProcess> opened;
  if (folder < 0 && (opened = OpenProcess(proc_root_, process))) folder = opened->folder.get();
  const auto rollup = folder >= 0 ? ReadFileAt(folder, "smaps_rollup") : std::nullopt;
  const std::optional<std::uint64_t> bytes = rollup ? PrivateBytesOfRollup(*rollup) : std::nullopt;
  std::lock_guard lock(private_sets_mutex_);
  ++rollups_read_;
  if (residence) {
    // A caller that never snapshots is held to a bound here.
    if (private_sets_.size() >= kMostPrivateSetsKept && !private_sets_.contains(pid)) private_sets_.clear();
    private_sets_[pid] = PrivateSet{process.start_time, *residence, bytes, now};
  }
  return bytes;
}

std::optional<std::uint32_t> ProcProcessTable::CountOpenHandles(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return proc_text::CountOpenDescriptors(proc_root_ / std::to_string(pid) / "fd", sized_fd_folders_);
}

std::uint32_t ProcProcessTable::CurrentProcessId() const { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t ProcProcessTable::LogicalProcessorCount() {
  auto stat = ReadFile(proc_root_ / "stat");
  if (!stat) return 0;
  std::uint32_t count = 0;
  std::string_view rest(*stat);
  while (!rest.empty()) {
    const std::string_view line = proc_text::NextLine(rest);
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++count;
  }
  return count;
}

std::optional<std::uint64_t> ProcProcessTable::BootClockTicks() {
  if (ticks_per_second_ <= 0) return std::nullopt;
  // "350735.47 2743204.12": the seconds since boot, to the hundredth, then
  // the processors' idle time.
  const auto text = ReadFile(proc_root_ / "uptime");
  if (!text) return std::nullopt;
  std::array<std::string_view, 1> first;
  if (TakeFirstFields(*text, first) == 0) return std::nullopt;
  const std::string_view seconds = first[0];
  const std::size_t dot = seconds.find('.');
  const auto whole = ParseUnsigned(seconds.substr(0, dot));
  if (!whole) return std::nullopt;
  std::uint64_t fraction = 0;
  std::uint64_t scale = 1;
  if (dot != std::string_view::npos) {
    const std::string_view digits = seconds.substr(dot + 1);
    // Nine digits at most: nanoseconds, and no overflow of the scale below.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    const auto parsed = ParseUnsigned(digits);
    if (!parsed) return std::nullopt;
    fraction = *parsed;
    for (std::size_t i = 0; i < digits.size(); ++i) scale *= 10;
  }
  const auto per_second = static_cast<std::uint64_t>(ticks_per_second_);
  // Rounded down, as the kernel rounds a start time down to its tick.
  return *whole * per_second + fraction * per_second / scale;
}

std::shared_ptr<ProcessTable> MachineProcessTable() {
  static const std::shared_ptr<ProcessTable> table = std::make_shared<ProcProcessTable>();
  return table;
}

}  // namespace brenmoor::platform
