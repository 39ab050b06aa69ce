#include "Platform/counters/proc_counters.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "Core/shared-utils/src/text/text.h"
#include "Platform/proc_text/collection_files.h"
#include "Platform/proc_text/cpu_topology.h"
#include "Platform/proc_text/missing_paths.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using proc_text::ParseKeyNumbers;
using proc_text::ParseUnsigned;
using proc_text::ReadCollected;
using proc_text::ReadFile;
using proc_text::ReadLine;
using proc_text::SplitFields;

// Processor time of one line of /proc/stat, in clock ticks. guest and
// guest_nice are already part of user and nice, so they are left out.
struct CpuTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                steal = 0;

  std::uint64_t Total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
};

struct DiskTotals {
  std::uint64_t reads = 0, writes = 0, read_bytes = 0, write_bytes = 0;
};

// Everything one collection read. Sources a query does not need stay empty.
struct Sample {
  std::map<int, CpuTimes> cpus;  // key -1: all processors
  std::optional<std::uint64_t> context_switches;
  std::map<std::string, std::uint64_t> meminfo;  // kB
  std::map<std::string, std::uint64_t> vmstat;
  std::optional<DiskTotals> disks;
  std::optional<std::uint64_t> threads;
  std::optional<double> uptime_seconds;
  std::optional<std::uint64_t> file_handles;
  std::optional<std::uint64_t> processes;
  std::map<int, double> frequency_mhz;
};

enum Need : unsigned {
  kMeminfo = 1u << 0,
  kVmstat = 1u << 1,
  kDiskstats = 1u << 2,
  kLoadavg = 1u << 3,
  kUptime = 1u << 4,
  kFileNr = 1u << 5,
  kProcessCount = 1u << 6,
};

std::optional<int> ParseCpuIndex(std::string_view text) {
  auto number = ParseUnsigned(text);
  if (!number || *number > 65535) return std::nullopt;
  return static_cast<int>(*number);
}

// How long a clock file found missing is left alone; the process's shared
// memo waits as long.
constexpr std::chrono::seconds kMissingClockRetry{30};

// Without `each_cpu`, the lines of single processors are passed over: a
// query whose counters are all machine-wide needs the total line alone.
bool ParseStat(std::string_view text, Sample& sample, bool each_cpu = true) {
  while (!text.empty()) {
    const std::string_view line = proc_text::NextLine(text);
    // Only the cpu and ctxt lines are read: "intr" alone has a field for every
    // interrupt number of the machine, hundreds of them, and the text is
    // parsed for every collection.
    if (!line.starts_with("cpu") && !line.starts_with("ctxt")) continue;
    if (!each_cpu && line.size() > 3 && line[3] >= '0' && line[3] <= '9') continue;
    // The name and the eight times read; the guest columns after them are not.
    std::array<std::string_view, 9> fields;
    const std::size_t count = proc_text::TakeFirstFields(line, fields);
    if (count == 0) continue;
    if (fields[0].starts_with("cpu")) {
      int cpu = -1;
      if (fields[0] != "cpu") {
        auto index = ParseCpuIndex(fields[0].substr(3));
        if (!index) continue;
        cpu = *index;
      }
      // Kernels before 2.6 print only the first four columns.
      if (count < 5) continue;
      std::uint64_t values[8] = {};
      bool ok = true;
      for (size_t i = 0; i < 8 && i + 1 < count; ++i) {
        auto value = ParseUnsigned(fields[i + 1]);
        if (!value) ok = false;
        else values[i] = *value;
      }
      if (!ok) continue;
      sample.cpus[cpu] = CpuTimes{values[0], values[1], values[2], values[3],
                                  values[4], values[5], values[6], values[7]};
    } else if (fields[0] == "ctxt" && count >= 2) {
      sample.context_switches = ParseUnsigned(fields[1]);
    }
  }
  return sample.cpus.count(-1) > 0;
}

// "processor : N" blocks of /proc/cpuinfo to their "cpu MHz".
std::map<int, double> ParseCpuinfoMhz(std::string_view text) {
  std::map<int, double> mhz;
  static constexpr std::string_view kKeys[] = {"processor", "cpu MHz"};
  for (const auto& block : proc_text::ParseCpuinfoBlocks(text, proc_text::CpuinfoValues::kTrimmed, kKeys)) {
    auto processor = block.find("processor");
    auto clock = block.find("cpu MHz");
    if (processor == block.end() || clock == block.end()) continue;
    auto cpu = ParseCpuIndex(processor->second);
    if (!cpu) continue;
    try {
      double number = std::stod(clock->second);
      if (number >= 0) mhz[*cpu] = number;
    } catch (const std::exception&) {
    }
  }
  return mhz;
}

bool IsWholePhysicalDisk(const fs::path& sys_root, std::string name) {
  // sysfs writes a "/" in a device name as "!" (cciss/c0d0).
  std::replace(name.begin(), name.end(), '/', '!');
  // Partitions are not in /sys/block, and loop, ram, zram and
  // device-mapper devices have no "device" link: only real disks count.
  std::error_code error;
  return fs::exists(sys_root / "block" / name / "device", error);
}

std::optional<DiskTotals> ReadDisks(const fs::path& proc_root, const fs::path& sys_root) {
  auto text = ReadFile(proc_root / "diskstats");
  if (!text) return std::nullopt;
  DiskTotals totals;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto fields = SplitFields(proc_text::NextLine(rest));
    if (fields.size() < 10 || !IsWholePhysicalDisk(sys_root, std::string(fields[2]))) continue;
    auto reads = ParseUnsigned(fields[3]);
    auto sectors_read = ParseUnsigned(fields[5]);
    auto writes = ParseUnsigned(fields[7]);
    auto sectors_written = ParseUnsigned(fields[9]);
    if (!reads || !sectors_read || !writes || !sectors_written) continue;
    // diskstats counts 512-byte sectors whatever the disk's own sector size.
    totals.reads += *reads;
    totals.writes += *writes;
    totals.read_bytes += *sectors_read * 512;
    totals.write_bytes += *sectors_written * 512;
  }
  return totals;
}

std::optional<std::uint64_t> CountProcesses(const fs::path& proc_root) {
  std::error_code error;
  fs::directory_iterator it(proc_root, error);
  if (error) return std::nullopt;
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (ParseUnsigned(it->path().filename().string())) ++count;
  }
  return count;
}

// The clock file of each processor, its path made once: the clocks are read
// every second.
class CpufreqPaths {
 public:
  const fs::path& Of(const fs::path& sys_root, int cpu) {
    auto known = paths_.find(cpu);
    if (known == paths_.end()) {
      known = paths_
                  .emplace(cpu, sys_root / "devices/system/cpu" / ("cpu" + std::to_string(cpu)) /
                                    "cpufreq/scaling_cur_freq")
                  .first;
    }
    return known->second;
  }

 private:
  std::map<int, fs::path> paths_;
};

std::optional<double> ReadFrequencyFromCpufreq(const fs::path& path, proc_text::MissingPaths& missing) {
  if (missing.Skip(path)) return std::nullopt;
  auto line = ReadLine(path);
  missing.Record(path, line.has_value());
  if (!line) return std::nullopt;
  auto khz = ParseUnsigned(*line);
  if (!khz) return std::nullopt;
  return static_cast<double>(*khz) / 1000.0;
}

// The "cpu MHz" figures of /proc/cpuinfo, where no cpufreq driver gives a
// processor's clock (virtual machines, some ARM boards): there it is the
// clock the kernel measured at boot, or a figure that seldom moves. The
// kernel asks every processor to format that file, which costs more than all
// the other files of a collection together, so one copy serves for a while.
class CpuinfoClocks {
 public:
  static constexpr std::chrono::seconds kAge{10};

  const std::map<int, double>& Read(const fs::path& proc_root, Clock::time_point now) {
    if (!mhz_ || now - read_at_ >= kAge) {
      mhz_ = ParseCpuinfoMhz(ReadCollected(proc_root / "cpuinfo").value_or(""));
      read_at_ = now;
    }
    return *mhz_;
  }

 private:
  std::optional<std::map<int, double>> mhz_;
  Clock::time_point read_at_{};
};

std::map<int, double> ReadFrequencies(const fs::path& proc_root, const fs::path& sys_root,
                                      const std::set<int>& cpus, proc_text::MissingPaths& missing,
                                      CpuinfoClocks& cpuinfo, CpufreqPaths& paths, Clock::time_point now) {
  std::map<int, double> mhz;
  for (int cpu : cpus) {
    if (auto value = ReadFrequencyFromCpufreq(paths.Of(sys_root, cpu), missing)) {
      mhz[cpu] = *value;
      continue;
    }
    const auto& clocks = cpuinfo.Read(proc_root, now);
    if (auto it = clocks.find(cpu); it != clocks.end()) mhz[cpu] = it->second;
  }
  return mhz;
}

std::optional<double> MeminfoBytes(const Sample& s, const char* key) {
  auto it = s.meminfo.find(key);
  if (it == s.meminfo.end()) return std::nullopt;
  return static_cast<double>(it->second) * 1024.0;
}

std::uint64_t MeminfoOr0(const Sample& s, const char* key) {
  auto it = s.meminfo.find(key);
  return it == s.meminfo.end() ? 0 : it->second;
}

std::optional<double> VmstatValue(const Sample& s, const char* key) {
  auto it = s.vmstat.find(key);
  if (it == s.vmstat.end()) return std::nullopt;
  return static_cast<double>(it->second);
}

template <typename T>
std::optional<double> AsDouble(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// How a counter turns samples into its value.
enum class Kind {
  CpuShare,  // share of processor time between two samples, percent
  Rate,      // increase of a raw count per second between two samples
  Instant,   // the raw value of the latest sample
};

using CpuShareFn = std::uint64_t (*)(const CpuTimes&);
using ReadFn = std::optional<double> (*)(const Sample&);

struct Counter {
  Kind kind = Kind::Instant;
  int cpu = -1;
  CpuShareFn share = nullptr;
  ReadFn read = nullptr;
  int frequency_cpu = -1;

  std::optional<double> value;
  std::optional<CpuTimes> last_times;
  std::optional<double> last_raw;
  Clock::time_point last_time{};
};

struct ParsedPath {
  std::string object;
  std::optional<std::string> instance;
  std::string counter;
};

// "\Object(Instance)\Counter" or "\Object\Counter", lower-cased.
std::optional<ParsedPath> ParsePath(std::string_view path) {
  if (path.size() < 4 || path[0] != '\\') return std::nullopt;
  std::string lower = text::ToLower(path.substr(1));
  ParsedPath parsed;
  size_t open = lower.find('(');
  size_t slash = lower.find('\\');
  if (slash == std::string::npos) return std::nullopt;
  if (open != std::string::npos && open < slash) {
    size_t close = lower.find(")\\", open);
    if (close == std::string::npos) return std::nullopt;
    parsed.object = lower.substr(0, open);
    parsed.instance = lower.substr(open + 1, close - open - 1);
    parsed.counter = lower.substr(close + 2);
  } else {
    parsed.object = lower.substr(0, slash);
    parsed.counter = lower.substr(slash + 1);
  }
  if (parsed.object.empty() || parsed.counter.empty()) return std::nullopt;
  return parsed;
}

std::optional<CpuShareFn> ProcessorShare(const std::string& counter) {
  if (counter == "% processor time")
    return [](const CpuTimes& t) { return t.Total() - t.idle - t.iowait; };
  if (counter == "% user time") return [](const CpuTimes& t) { return t.user + t.nice; };
  // Time in the kernel includes servicing interrupts and deferred work, as
  // privileged time does.
  if (counter == "% privileged time")
    return [](const CpuTimes& t) { return t.system + t.irq + t.softirq; };
  if (counter == "% interrupt time") return [](const CpuTimes& t) { return t.irq; };
  // Deferred procedure calls are what Linux runs as softirqs.
  if (counter == "% dpc time") return [](const CpuTimes& t) { return t.softirq; };
  if (counter == "% idle time") return [](const CpuTimes& t) { return t.idle + t.iowait; };
  return std::nullopt;
}

struct CounterRecipe {
  const char* object;
  const char* instance;  // nullptr: the path has no instance
  const char* counter;
  Kind kind;
  unsigned needs;
  ReadFn read;
};

const CounterRecipe kRecipes[] = {
    {"memory", nullptr, "page faults/sec", Kind::Rate, kVmstat,
     [](const Sample& s) { return VmstatValue(s, "pgfault"); }},
    // Reads from disk to resolve hard faults.
    {"memory", nullptr, "page reads/sec", Kind::Rate, kVmstat,
     [](const Sample& s) { return VmstatValue(s, "pgmajfault"); }},
    // Pages written out to make room: swap-outs.
    {"memory", nullptr, "page writes/sec", Kind::Rate, kVmstat,
     [](const Sample& s) { return VmstatValue(s, "pswpout"); }},
    {"memory", nullptr, "available mbytes", Kind::Instant, kMeminfo,
     [](const Sample& s) -> std::optional<double> {
       auto it = s.meminfo.find("MemAvailable");
       if (it == s.meminfo.end()) return std::nullopt;
       return static_cast<double>(it->second / 1024);  // whole MB, like the counter
     }},
    {"memory", nullptr, "available bytes", Kind::Instant, kMeminfo,
     [](const Sample& s) { return MeminfoBytes(s, "MemAvailable"); }},
    {"memory", nullptr, "committed bytes", Kind::Instant, kMeminfo,
     [](const Sample& s) { return MeminfoBytes(s, "Committed_AS"); }},
    // The kernel's own CommitLimit binds only in strict overcommit mode; the
    // limit that means something here is memory plus swap.
    {"memory", nullptr, "commit limit", Kind::Instant, kMeminfo,
     [](const Sample& s) -> std::optional<double> {
       auto total = MeminfoBytes(s, "MemTotal");
       if (!total) return std::nullopt;
       return *total + static_cast<double>(MeminfoOr0(s, "SwapTotal")) * 1024.0;
     }},
    // Clean page cache that can be dropped at once: the cache without the
    // pages waiting to be written and without tmpfs pages, which cannot be
    // dropped.
    {"memory", nullptr, "standby cache core bytes", Kind::Instant, kMeminfo,
     [](const Sample& s) -> std::optional<double> {
       auto cached = s.meminfo.find("Cached");
       if (cached == s.meminfo.end()) return std::nullopt;
       std::uint64_t clean = cached->second + MeminfoOr0(s, "Buffers");
       std::uint64_t other = MeminfoOr0(s, "Shmem") + MeminfoOr0(s, "Dirty") + MeminfoOr0(s, "Writeback");
       return static_cast<double>(clean > other ? clean - other : 0) * 1024.0;
     }},
    {"memory", nullptr, "modified page list bytes", Kind::Instant, kMeminfo,
     [](const Sample& s) -> std::optional<double> {
       auto dirty = s.meminfo.find("Dirty");
       if (dirty == s.meminfo.end()) return std::nullopt;
       return static_cast<double>(dirty->second + MeminfoOr0(s, "Writeback")) * 1024.0;
     }},
    // Kernel memory that can be given back under pressure, and the part that
    // cannot.
    {"memory", nullptr, "pool paged bytes", Kind::Instant, kMeminfo,
     [](const Sample& s) { return MeminfoBytes(s, "SReclaimable"); }},
    {"memory", nullptr, "pool nonpaged bytes", Kind::Instant, kMeminfo,
     [](const Sample& s) { return MeminfoBytes(s, "SUnreclaim"); }},
    // Open file handles of the whole system.
    {"process", "_total", "handle count", Kind::Instant, kFileNr,
     [](const Sample& s) { return AsDouble(s.file_handles); }},
    {"process", "_total", "thread count", Kind::Instant, kLoadavg,
     [](const Sample& s) { return AsDouble(s.threads); }},
    {"system", nullptr, "threads", Kind::Instant, kLoadavg,
     [](const Sample& s) { return AsDouble(s.threads); }},
    {"system", nullptr, "processes", Kind::Instant, kProcessCount,
     [](const Sample& s) { return AsDouble(s.processes); }},
    {"system", nullptr, "system up time", Kind::Instant, kUptime,
     [](const Sample& s) { return s.uptime_seconds; }},
    {"system", nullptr, "context switches/sec", Kind::Rate, 0,
     [](const Sample& s) { return AsDouble(s.context_switches); }},
    {"physicaldisk", "_total", "disk reads/sec", Kind::Rate, kDiskstats,
     [](const Sample& s) -> std::optional<double> {
       if (!s.disks) return std::nullopt;
       return static_cast<double>(s.disks->reads);
     }},
    {"physicaldisk", "_total", "disk writes/sec", Kind::Rate, kDiskstats,
     [](const Sample& s) -> std::optional<double> {
       if (!s.disks) return std::nullopt;
       return static_cast<double>(s.disks->writes);
     }},
    {"physicaldisk", "_total", "disk read bytes/sec", Kind::Rate, kDiskstats,
     [](const Sample& s) -> std::optional<double> {
       if (!s.disks) return std::nullopt;
       return static_cast<double>(s.disks->read_bytes);
     }},
    {"physicaldisk", "_total", "disk write bytes/sec", Kind::Rate, kDiskstats,
     [](const Sample& s) -> std::optional<double> {
       if (!s.disks) return std::nullopt;
       return static_cast<double>(s.disks->write_bytes);
     }},
};

// Every meminfo and vmstat line the recipes above look up: a collection
// keeps these alone.
constexpr std::string_view kMeminfoKeys[] = {"MemAvailable", "Committed_AS", "MemTotal", "SwapTotal",
                                             "Cached",       "Buffers",      "Shmem",    "Dirty",
                                             "Writeback",    "SReclaimable", "SUnreclaim"};
constexpr std::string_view kVmstatKeys[] = {"pgfault", "pgmajfault", "pswpout"};

class ProcQuery final : public CounterQuery {
 public:
  ProcQuery(const ProcCounters::Options& options, std::shared_ptr<proc_text::MissingPaths> missing)
      : options_(options), missing_(std::move(missing)) {}

  CounterHandle AddCounter(std::string_view path) override {
    auto parsed = ParsePath(path);
    if (!parsed) return {};
    auto counter = MakeCounter(*parsed);
    if (!counter) return {};
    counters_.push_back(*counter);
    return CounterHandle{static_cast<std::uint32_t>(counters_.size())};
  }

  bool Collect() override {
    // A second record of one collection would sample the same texts again,
    // and a rate over the same sample says nothing: the first stands.
    const std::uint64_t collection = proc_text::CurrentCollection();
    if (collection != 0) {
      if (collection == last_collection_) return last_result_;
      last_collection_ = collection;
    }
    last_result_ = CollectSample(collection != 0);
    return last_result_;
  }

  std::optional<double> ReadValue(CounterHandle counter) const override {
    if (!counter || counter.slot > counters_.size()) return std::nullopt;
    return counters_[counter.slot - 1].value;
  }

 private:
  bool CollectSample(bool shared) {
    auto stat = ReadCollected(options_.proc_root / "stat");
    Sample sample;
    if (!stat || !ParseStat(*stat, sample, each_cpu_)) return false;
    // A collection's texts were read when it began; a request served on
    // another thread since may have had this query read newer ones. The
    // older sample would read as counts that went back: the newer values
    // stand.
    const std::uint64_t ticks = sample.cpus.at(-1).Total();
    if (shared && last_ticks_ && ticks < *last_ticks_) return true;
    last_ticks_ = ticks;
    ReadOtherSources(sample);
    const Clock::time_point now = options_.runtime->SteadyNow();
    for (Counter& counter : counters_) Update(counter, sample, now);
    return true;
  }

  std::optional<Counter> MakeCounter(const ParsedPath& path) {
    if (path.object == "processor" && path.instance) {
      auto share = ProcessorShare(path.counter);
      if (!share) return std::nullopt;
      Counter counter;
      counter.kind = Kind::CpuShare;
      counter.share = *share;
      if (*path.instance != "_total") {
        auto cpu = ParseCpuIndex(*path.instance);
        if (!cpu || !ProcessorExists(*cpu)) return std::nullopt;
        counter.cpu = *cpu;
        each_cpu_ = true;
      }
      return counter;
    }
    if (path.object == "processor information" && path.instance &&
        path.counter == "processor frequency") {
      // Instances are "group,processor"; Linux has one group.
      const std::string& instance = *path.instance;
      if (!instance.starts_with("0,")) return std::nullopt;
      auto cpu = ParseCpuIndex(std::string_view(instance).substr(2));
      if (!cpu) return std::nullopt;
      if (ReadFrequencies(options_.proc_root, options_.sys_root, {*cpu}, *missing_, cpuinfo_clocks_, cpufreq_paths_,
                          options_.runtime->SteadyNow())
              .empty()) {
        return std::nullopt;
      }
      Counter counter;
      counter.kind = Kind::Instant;
      counter.frequency_cpu = *cpu;
      frequency_cpus_.insert(*cpu);
      return counter;
    }
    for (const CounterRecipe& recipe : kRecipes) {
      if (path.object != recipe.object || path.counter != recipe.counter) continue;
      if (recipe.instance ? path.instance != recipe.instance : path.instance.has_value()) continue;
      Counter counter;
      counter.kind = recipe.kind;
      counter.read = recipe.read;
      needs_ |= recipe.needs;
      return counter;
    }
    return std::nullopt;
  }

  bool ProcessorExists(int cpu) const {
    auto stat = ReadFile(options_.proc_root / "stat");
    Sample sample;
    return stat && ParseStat(*stat, sample) && sample.cpus.count(cpu) > 0;
  }

  void ReadOtherSources(Sample& sample) {
    const fs::path& proc = options_.proc_root;
    if (needs_ & kMeminfo) sample.meminfo = ParseKeyNumbers(ReadCollected(proc / "meminfo").value_or(""), kMeminfoKeys);
    if (needs_ & kVmstat) sample.vmstat = ParseKeyNumbers(ReadCollected(proc / "vmstat").value_or(""), kVmstatKeys);
    if (needs_ & kDiskstats) sample.disks = ReadDisks(proc, options_.sys_root);
    if (needs_ & kLoadavg) {
      // "0.20 0.18 0.12 1/80 11206": the fourth field is running/total
      // scheduling entities, i.e. threads.
      if (auto line = ReadLine(proc / "loadavg")) {
        auto fields = SplitFields(*line);
        if (fields.size() >= 4) {
          size_t slash = fields[3].find('/');
          if (slash != std::string_view::npos) sample.threads = ParseUnsigned(fields[3].substr(slash + 1));
        }
      }
    }
    if (needs_ & kUptime) {
      if (auto line = ReadLine(proc / "uptime")) {
        try {
          sample.uptime_seconds = std::stod(*line);
        } catch (const std::exception&) {
        }
      }
    }
    if (needs_ & kFileNr) {
      // "allocated  unused  maximum"
      if (auto line = ReadLine(proc / "sys/fs/file-nr")) {
        auto fields = SplitFields(*line);
        if (!fields.empty()) sample.file_handles = ParseUnsigned(fields[0]);
      }
    }
    if (needs_ & kProcessCount) sample.processes = CountProcesses(proc);
    if (!frequency_cpus_.empty()) {
      sample.frequency_mhz = ReadFrequencies(proc, options_.sys_root, frequency_cpus_, *missing_, cpuinfo_clocks_,
                                             cpufreq_paths_, options_.runtime->SteadyNow());
    }
  }

  static void Update(Counter& counter, const Sample& sample, Clock::time_point now) {
    switch (counter.kind) {
      case Kind::Instant: {
        if (counter.frequency_cpu >= 0) {
          auto it = sample.frequency_mhz.find(counter.frequency_cpu);
          counter.value = it == sample.frequency_mhz.end() ? std::nullopt : std::optional(it->second);
        } else {
          counter.value = counter.read(sample);
        }
        return;
      }
      case Kind::Rate: {
        auto raw = counter.read(sample);
        if (!raw) {
          counter.value.reset();
          counter.last_raw.reset();
          return;
        }
        if (counter.last_raw) {
          double seconds = std::chrono::duration<double>(now - counter.last_time).count();
          // Two collections at the same instant say nothing about a rate:
          // keep the last one and measure the next from the older sample.
          if (seconds <= 0) return;
          if (*raw < *counter.last_raw) {
            counter.value.reset();  // the count restarted
          } else {
            counter.value = (*raw - *counter.last_raw) / seconds;
          }
        }
        counter.last_raw = raw;
        counter.last_time = now;
        return;
      }
      case Kind::CpuShare: {
        auto it = sample.cpus.find(counter.cpu);
        if (it == sample.cpus.end()) {  // the processor went offline
          counter.value.reset();
          counter.last_times.reset();
          return;
        }
        const CpuTimes& times = it->second;
        if (counter.last_times) {
          std::uint64_t total = times.Total();
          std::uint64_t last_total = counter.last_times->Total();
          // The kernel counts in ticks (usually 10 ms); two collections
          // within one tick would read as 0 % usage. Keep the last value.
          if (total == last_total) return;
          if (total < last_total) {
            counter.value.reset();  // the processor came back online
          } else {
            // idle and iowait can step back slightly on tickless kernels,
            // so the share is computed signed and clamped.
            double share = static_cast<double>(static_cast<std::int64_t>(counter.share(times) -
                                                                          counter.share(*counter.last_times)));
            double percent = 100.0 * share / static_cast<double>(total - last_total);
            counter.value = std::clamp(percent, 0.0, 100.0);
          }
        }
        counter.last_times = times;
        return;
      }
    }
  }

  ProcCounters::Options options_;
  std::shared_ptr<proc_text::MissingPaths> missing_;
  std::vector<Counter> counters_;
  unsigned needs_ = 0;
  bool each_cpu_ = false;  // a counter of a single processor was added
  std::set<int> frequency_cpus_;
  CpuinfoClocks cpuinfo_clocks_;
  CpufreqPaths cpufreq_paths_;
  std::uint64_t last_collection_ = 0;  // the last collection sampled; 0: none
  bool last_result_ = false;
  std::optional<std::uint64_t> last_ticks_;  // all processors' time in the last sample
};

}  // namespace

ProcCounters::ProcCounters() : ProcCounters(Options{}) {}

ProcCounters::ProcCounters(Options options) : options_(std::move(options)) {
  if (!options_.runtime) options_.runtime = SystemRuntime();
  if (options_.runtime == SystemRuntime()) {
    // Not owned: the process's memo outlives every counters object.
    missing_ = std::shared_ptr<proc_text::MissingPaths>(&proc_text::SharedMissingPaths(), [](auto*) {});
  } else {
    missing_ = std::make_shared<proc_text::MissingPaths>(options_.runtime, kMissingClockRetry);
  }
}

std::unique_ptr<CounterQuery> ProcCounters::OpenQuery() {
  // Without a readable /proc/stat there is nothing a query could sample.
  auto stat = ReadFile(options_.proc_root / "stat");
  Sample sample;
  if (!stat || !ParseStat(*stat, sample)) return nullptr;
  return std::make_unique<ProcQuery>(options_, missing_);
}

ProcessorLayout ProcCounters::ReadProcessorLayout() {
  const auto topology = proc_text::StaticCpuTopology(options_.sys_root, options_.proc_root);
  ProcessorLayout layout;
  layout.logical_processors = static_cast<int>(topology->processors.size());
  for (const auto& core : topology->Cores()) layout.core_first_processors.push_back(core.cpus.front());
  std::sort(layout.core_first_processors.begin(), layout.core_first_processors.end());
  return layout;
}

void ProcCounters::Pause(std::chrono::milliseconds duration) { options_.runtime->Sleep(duration); }

std::shared_ptr<PerformanceCounters> MachineCounters() {
  static const std::shared_ptr<PerformanceCounters> counters = std::make_shared<ProcCounters>();
  return counters;
}

}  // namespace brenmoor::platform
