#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "Platform/proc_text/proc_text.h"
#include "Platform/process_table/process_table.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using proc_text::ParseUnsigned;
using proc_text::ReadFile;
using proc_text::SplitFields;

// Fields of /proc/<pid>/stat after the command name, numbered as in proc(5).
constexpr std::size_t kParentPid = 4 - 3;
constexpr std::size_t kUserTime = 14 - 3;
constexpr std::size_t kSystemTime = 15 - 3;
constexpr std::size_t kStartTime = 22 - 3;

struct Stat {
  std::string comm;
  char state = '?';
  std::uint32_t parent_pid = 0;
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint64_t start_time = 0;
};

// "pid (comm) state ppid ..."; comm may hold blanks and parentheses, so it
// ends at the last ")".
std::optional<Stat> ReadStat(const fs::path& process) {
  auto text = ReadFile(process / "stat");
  if (!text) return std::nullopt;
  const std::size_t open = text->find('(');
  const std::size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto fields = SplitFields(std::string_view(*text).substr(close + 1));
  if (fields.size() <= kStartTime || fields[0].empty()) return std::nullopt;
  auto parent = ParseUnsigned(fields[kParentPid]);
  auto user = ParseUnsigned(fields[kUserTime]);
  auto system = ParseUnsigned(fields[kSystemTime]);
  auto start = ParseUnsigned(fields[kStartTime]);
  if (!parent || !user || !system || !start) return std::nullopt;
  Stat stat;
  stat.comm = text->substr(open + 1, close - open - 1);
  stat.state = fields[0][0];
  stat.parent_pid = static_cast<std::uint32_t>(*parent);
  stat.user_ticks = *user;
  stat.system_ticks = *system;
  stat.start_time = *start;
  return stat;
}

bool Ended(const Stat& stat) { return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x'; }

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

ProcProcessTable::ProcProcessTable(fs::path proc_root)
    : proc_root_(std::move(proc_root)),
      ticks_per_second_(sysconf(_SC_CLK_TCK)),
      sized_fd_folders_(proc_text::ProcfsCountsDescriptors(proc_root_)) {}

std::uint64_t ProcProcessTable::NamesRead() {
  std::lock_guard lock(names_mutex_);
  return names_read_;
}

bool ProcProcessTable::StillRuns(const ProcessIdentity& process) const {
  if (process.pid <= 0) return false;
  auto stat = ReadStat(proc_root_ / std::to_string(process.pid));
  return stat && stat->start_time == process.start_time && !Ended(*stat);
}

std::optional<std::vector<ProcessListing>> ProcProcessTable::SnapshotProcesses() {
  std::error_code error;
  fs::directory_iterator it(proc_root_, error);
  if (error) return std::nullopt;
  std::vector<std::uint32_t> pids;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    auto pid = ParseUnsigned(it->path().filename().string());
    if (pid && *pid > 0 && *pid <= UINT32_MAX) pids.push_back(static_cast<std::uint32_t>(*pid));
  }
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessListing> listings;
  listings.reserve(pids.size() + 1);
  ProcessListing idle;
  idle.name = "swapper";
  listings.push_back(std::move(idle));
  for (std::uint32_t pid : pids) {
    // Some hardening schemes hide parts of procfs: a process that cannot be
    // read, or that ended meanwhile, is left out and the walk goes on.
    if (auto listing = DescribeProcess(pid)) listings.push_back(std::move(*listing));
  }
  std::lock_guard lock(names_mutex_);
  std::erase_if(names_, [&](const auto& known) { return !std::binary_search(pids.begin(), pids.end(), known.first); });
  return listings;
}

std::optional<ProcessListing> ProcProcessTable::DescribeProcess(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const fs::path process = proc_root_ / std::to_string(pid);
  auto stat = ReadStat(process);
  if (!stat || Ended(*stat)) return std::nullopt;
  ProcessListing listing;
  listing.identity = ProcessIdentity{static_cast<pid_t>(pid), stat->start_time};
  listing.parent_pid = stat->parent_pid;
  {
    std::lock_guard lock(names_mutex_);
    const auto known = names_.find(pid);
    if (known != names_.end() && known->second.start_time == stat->start_time && known->second.comm == stat->comm) {
      listing.name = known->second.name;
      return listing;
    }
  }
  listing.name = NameOf(process, *stat);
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
  if (!pid) return std::nullopt;
  auto path = ReadExecutable(proc_root_ / std::to_string(*pid));
  // Read first, checked after: a pid taken over meanwhile shows up here.
  if (!path || !StillRuns(process)) return std::nullopt;
  return path;
}

std::optional<ProcessCpuTimes> ProcProcessTable::ReadCpuTimes(const ProcessIdentity& process) {
  auto pid = PidOf(process);
  if (!pid || ticks_per_second_ <= 0) return std::nullopt;
  auto stat = ReadStat(proc_root_ / std::to_string(*pid));
  if (!stat || stat->start_time != process.start_time || Ended(*stat)) return std::nullopt;
  const std::uint64_t per_tick = 10'000'000 / static_cast<std::uint64_t>(ticks_per_second_);
  return ProcessCpuTimes{stat->system_ticks * per_tick, stat->user_ticks * per_tick};
}

std::optional<ProcessMemoryCounters> ProcProcessTable::ReadMemoryCounters(const ProcessIdentity& process) {
  auto pid = PidOf(process);
  if (!pid) return std::nullopt;
  auto status = ReadFile(proc_root_ / std::to_string(*pid) / "status");
  if (!status || !StillRuns(process)) return std::nullopt;
  auto values = proc_text::ParseKeyNumbers(*status);
  auto bytes = [&](const char* key) -> std::uint64_t {
    auto it = values.find(key);
    return it == values.end() ? 0 : it->second * 1024;
  };
  // Kernel threads have no memory of their own and no VmRSS line.
  if (!values.contains("VmRSS")) return ProcessMemoryCounters{};
  return ProcessMemoryCounters{bytes("VmRSS"), bytes("RssAnon") + bytes("VmSwap")};
}

std::optional<std::uint64_t> ProcProcessTable::ReadPrivateWorkingSet(const ProcessIdentity& process) {
  auto pid = PidOf(process);
  if (!pid) return std::nullopt;
  const fs::path folder = proc_root_ / std::to_string(*pid);
  // Without statm (a tree that lacks it) every call reads the rollup.
  const std::optional<std::string> statm = ReadFile(folder / "statm");
  if (statm) {
    std::lock_guard lock(private_sets_mutex_);
    const auto known = private_sets_.find(*pid);
    if (known != private_sets_.end() && known->second.start_time == process.start_time &&
        known->second.statm == *statm && known->second.reused < kPrivateSetRereadEvery) {
      ++known->second.reused;
      if (!StillRuns(process)) return std::nullopt;
      return known->second.bytes;
    }
  }
  auto rollup = ReadFile(folder / "smaps_rollup");
  if (!rollup || !StillRuns(process)) return std::nullopt;
  auto values = proc_text::ParseKeyNumbers(*rollup);
  auto clean = values.find("Private_Clean");
  auto dirty = values.find("Private_Dirty");
  std::optional<std::uint64_t> bytes;
  if (clean != values.end() || dirty != values.end()) {
    bytes = ((clean == values.end() ? 0 : clean->second) + (dirty == values.end() ? 0 : dirty->second)) * 1024;
  }
  if (statm) {
    std::lock_guard lock(private_sets_mutex_);
    // Ended processes are forgotten wholesale now and then rather than
    // looked for one by one.
    if (private_sets_.size() >= kMostPrivateSetsKept) private_sets_.clear();
    private_sets_[*pid] = PrivateSet{process.start_time, *statm, bytes, 0};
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
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++count;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return count;
}

std::shared_ptr<ProcessTable> MachineProcessTable() {
  static const std::shared_ptr<ProcessTable> table = std::make_shared<ProcProcessTable>();
  return table;
}

}  // namespace brenmoor::platform
