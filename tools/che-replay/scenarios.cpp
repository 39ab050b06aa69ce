#include "tools/che-replay/scenarios.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace brenmoor::tools::che_replay {

namespace {

constexpr double kTotalMemoryMb = 16384.0;
constexpr int kSmartEverySeconds = 300;
constexpr const char* kDrive = "sda";
constexpr const char* kAdapter = "enp3s0";
constexpr int kCores = 8;

// One program of the simulated machine: its usual CPU share and memory, how
// often it wakes up for a burst of work, and how hard it works then.
struct Program {
  std::string name;
  double pid = 0;
  double cpu_mean = 0;   // percent
  double memory_mb = 0;
  double burst_chance = 0;  // per second
  double burst_cpu = 0;     // percent on top, at most
  // Running state.
  double cpu = 0;
  int burst_left = 0;
  double burst_level = 0;
};

// A program a scenario starts, as the process list shows it.
struct Extra {
  std::string name;
  double pid = 0;
  double cpu = 0.0;        // percent of the whole machine
  double memory_mb = 0.0;
  double disk_io = 0.0;    // MB/s
  double net_io = 0.0;     // Mbit/s
};

// What a scenario does to the machine at one second.
struct Load {
  double extra_cpu = 0.0;                // percent of the whole CPU taken by a busy program
  std::string busy_program;              // its name; empty: none
  std::vector<Extra> programs;           // more programs at work
  double memory_percent = -1.0;          // the memory in use; below 0: the machine's own drift
  double disk_read = 0.0;                // MB/s on top of the machine's own
  double disk_write = 0.0;
  double download = 0.0;                 // Mbit/s on top of the machine's own
  double upload = 0.0;
  int reallocated_sectors = 0;
  double gpu = -1.0;                     // the graphics card's load; below 0: no card in use
  double cooling_loss = 0.0;             // degrees C the cooler no longer takes away
  double hottest = 95.0;                 // degrees C the CPU holds at most (it slows itself above)
};

class Machine {
 public:
  explicit Machine(std::uint64_t seed) : random_(seed) {
    programs_ = {
        {"gnome-shell", 2114, 1.6, 310, 1.0 / 90, 6},    {"firefox", 3391, 2.2, 940, 1.0 / 45, 14},
        {"Xorg", 1730, 0.9, 120, 1.0 / 120, 4},          {"code", 4410, 1.1, 640, 1.0 / 70, 9},
        {"pipewire", 1988, 0.5, 28, 1.0 / 600, 2},       {"brenmoor-service", 902, 0.8, 86, 1.0 / 300, 3},
        {"tracker-miner-fs", 2290, 0.2, 64, 1.0 / 900, 12}, {"systemd", 1, 0.1, 14, 1.0 / 1200, 2},
        {"sshd", 811, 0.05, 9, 1.0 / 2400, 1},           {"bash", 5120, 0.02, 6, 1.0 / 3000, 1},
    };
    for (Program& p : programs_) p.cpu = p.cpu_mean;
    std::fill(std::begin(shown_cpu_), std::end(shown_cpu_), 0.0);
    temperature_ = 40.0 + 0.5 * cpu_;
  }

  Batch Step(int second, const Load& load) {
    // Programs: each drifts around its usual share and now and then works a
    // few seconds harder (a page loads, an index is written).
    double programs_cpu = 0.0;
    for (Program& p : programs_) {
      if (p.burst_left == 0 && Chance(p.burst_chance)) {
        p.burst_left = static_cast<int>(Uniform(2, 12));
        p.burst_level = Uniform(0.3, 1.0) * p.burst_cpu;
      }
      const double burst = p.burst_left > 0 ? p.burst_level : 0.0;
      if (p.burst_left > 0) --p.burst_left;
      p.cpu = std::max(0.0, 0.8 * p.cpu + 0.2 * p.cpu_mean + Normal(0.0, 0.15 * p.cpu_mean + 0.02));
      programs_cpu += p.cpu + burst;
      p.memory_mb = std::max(1.0, p.memory_mb + Normal(0.0, 0.002 * p.memory_mb));
      shown_cpu_[&p - programs_.data()] = p.cpu + burst;
    }
    // The whole CPU: the programs, the kernel's own work and the busy
    // program; the temperature follows the load with a lag of about 90 s.
    kernel_ = std::clamp(0.9 * kernel_ + 0.1 * 1.5 + Normal(0.0, 0.3), 0.2, 6.0);
    double extras_cpu = load.extra_cpu;
    for (const Extra& e : load.programs) extras_cpu += e.cpu;
    cpu_ = std::clamp(programs_cpu + kernel_ + extras_cpu, 0.0, 100.0);
    const double settled = std::min(40.0 + 0.5 * cpu_ + load.cooling_loss, load.hottest);
    temperature_ += (settled - temperature_) / 90.0 + Normal(0.0, 0.05);
    if (load.memory_percent >= 0) {
      memory_ = load.memory_percent + Normal(0.0, 0.05);
    } else {
      memory_ = std::clamp(memory_ + 0.002 * (34.0 - memory_) + Normal(0.0, 0.04), 20.0, 60.0);
    }
    cached_mb_ = std::clamp(cached_mb_ + Normal(0.0, 4.0), 2500.0, 6000.0);
    // The drive: a trickle of writes, a flush now and then, reads in bursts.
    if (disk_burst_ == 0 && Chance(1.0 / 150)) disk_burst_ = static_cast<int>(Uniform(1, 6));
    double reads = disk_burst_ > 0 ? Uniform(4, 40) : std::max(0.0, Normal(0.05, 0.05));
    if (disk_burst_ > 0) --disk_burst_;
    double writes = (second % 30 == 7) ? Uniform(1, 8) : std::max(0.0, Normal(0.1, 0.08));
    // The network: background traffic of a desktop (a few Mbit/s: mail,
    // chat, a page now and then) and an occasional download.
    if (net_burst_ == 0 && Chance(1.0 / 400)) net_burst_ = static_cast<int>(Uniform(3, 20));
    double down = net_burst_ > 0 ? Uniform(15, 60) : std::exp(Normal(std::log(2.0), 0.6));
    if (net_burst_ > 0) --net_burst_;
    double up = std::exp(Normal(std::log(0.4), 0.7));
    reads += load.disk_read > 0 ? std::max(0.0, load.disk_read + Normal(0.0, 0.04 * load.disk_read)) : 0.0;
    writes += load.disk_write > 0 ? std::max(0.0, load.disk_write + Normal(0.0, 0.04 * load.disk_write)) : 0.0;
    down += load.download > 0 ? std::max(0.0, load.download + Normal(0.0, 0.05 * load.download)) : 0.0;
    up += load.upload > 0 ? std::max(0.0, load.upload + Normal(0.0, 0.05 * load.upload)) : 0.0;

    Batch batch;
    auto add = [&batch](const char* type, const std::string& id, const char* metric, double value) {
      batch.items.push_back({type, id, metric, value});
    };
    const double cpu_shown = std::clamp(cpu_ + Normal(0.0, 0.4), 0.0, 100.0);
    add("CPU", "Overall", "utilization_percent", cpu_shown);
    add("CPU", "Overall", "temperature", std::round((temperature_ + Normal(0.0, 0.3)) * 10) / 10);
    add("CPU", "Overall", "frequency", std::clamp(1.2 + 0.025 * cpu_ + Normal(0.0, 0.08), 0.8, 4.2));
    add("CPU", "Overall", "power", 6.0 + 0.55 * cpu_ + Normal(0.0, 0.6));
    for (int core = 0; core < kCores; ++core) {
      add("CPU", "Core" + std::to_string(core), "usage", std::clamp(cpu_shown + Normal(0.0, 4.0), 0.0, 100.0));
    }
    const double used_mb = kTotalMemoryMb * memory_ / 100.0;
    add("Memory", "RAM", "utilization_percent", memory_);
    add("Memory", "RAM", "available_mb", std::round(kTotalMemoryMb - used_mb));
    add("Memory", "RAM", "committed_mb", std::round(used_mb * 1.35));
    add("Memory", "RAM", "cached_mb", std::round(cached_mb_));
    add("Disk", kDrive, "usage_percent", 52.3);
    add("Disk", kDrive, "read_speed", reads);
    add("Disk", kDrive, "write_speed", writes);
    add("Disk", kDrive, "io_throughput", reads + writes);
    add("Disk", kDrive, "temperature", std::round(33.0 + 0.02 * cpu_ + Normal(0.0, 0.3)));
    add("Network", kAdapter, "throughput_mbps", down + up);
    add("Network", kAdapter, "upload_mbps", up);
    add("Network", kAdapter, "download_mbps", down);
    add("Network", kAdapter, "latency_ms", std::max(1.0, Normal(14.0, 3.0)));
    if (load.gpu >= 0) {
      add("GPU", "GPU0", "load_percent", std::clamp(load.gpu + Normal(0.0, 1.5), 0.0, 100.0));
      add("GPU", "GPU0", "temperature", std::round(45.0 + 0.35 * load.gpu + Normal(0.0, 0.3)));
    }

    // The ten busiest entries of the process list, busiest first, as the
    // feed lists them; the idle entry (process id 0) holds what the
    // programs leave of the whole CPU, and is usually the busiest.
    struct Shown {
      std::string name;
      double cpu, memory_mb, pid, disk_io, net_io;
    };
    std::vector<Shown> shown;
    double listed_cpu = 0.0;
    for (std::size_t i = 0; i < programs_.size(); ++i) {
      const double net = programs_[i].name == "firefox" ? down * 0.6 : 0.0;
      shown.push_back({programs_[i].name, shown_cpu_[i], programs_[i].memory_mb, programs_[i].pid, 0.0, net});
      listed_cpu += shown_cpu_[i];
    }
    if (!load.busy_program.empty()) {
      shown.push_back({load.busy_program, load.extra_cpu + Normal(0.0, 0.8), 180.0 + Normal(0.0, 1.0), 6066, 0.0, 0.0});
      listed_cpu += load.extra_cpu;
    }
    for (const Extra& e : load.programs) {
      shown.push_back({e.name, std::max(0.0, e.cpu + Normal(0.0, 0.03 * e.cpu + 0.1)), e.memory_mb, e.pid, e.disk_io,
                       e.net_io});
      listed_cpu += e.cpu;
    }
    shown.push_back({"System Idle Process", std::max(0.0, 100.0 - listed_cpu - kernel_), 0.0, 0, 0.0, 0.0});
    std::stable_sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.cpu > b.cpu; });
    if (shown.size() > 10) shown.resize(10);
    for (const Shown& p : shown) {
      const std::string id = p.name + "#" + std::to_string(static_cast<long long>(p.pid));
      add("Process", id, "cpu_percent", std::max(0.0, p.cpu));
      add("Process", id, "memory_mb", std::round(p.memory_mb));
      add("Process", id, "disk_io", p.disk_io);
      add("Process", id, "net_io", p.net_io);
    }

    if (second % kSmartEverySeconds == kSmartEverySeconds - 1) {
      add("SMART", kDrive, "reallocated_sectors", load.reallocated_sectors);
      add("SMART", kDrive, "pending_sectors", 0);
      add("SMART", kDrive, "uncorrectable_errors", 0);
      add("SMART", kDrive, "crc_errors", 0);
      add("SMART", kDrive, "power_on_hours", 12000 + second / 3600);
      add("SMART", kDrive, "power_cycles", 1480);
      add("SMART", kDrive, "temperature", std::round(33.0 + 0.02 * cpu_));
    }
    return batch;
  }

 private:
  bool Chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p; }
  double Uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }
  double Normal(double mean, double spread) { return std::normal_distribution<double>(mean, spread)(random_); }

  std::mt19937_64 random_;
  std::vector<Program> programs_;
  double shown_cpu_[16];
  double kernel_ = 1.5;
  double cpu_ = 8.0;
  double temperature_ = 44.0;
  double memory_ = 34.0;
  double cached_mb_ = 4200.0;
  int disk_burst_ = 0;
  int net_burst_ = 0;
};

// The machine simulated second by second, polled every `step`.
template <class LoadAt>
std::vector<Batch> Record(int seconds, std::uint64_t seed, std::chrono::nanoseconds step, LoadAt load_at) {
  Machine machine(seed);
  std::vector<Batch> batches;
  if (step <= std::chrono::nanoseconds::zero() || step == std::chrono::seconds(1)) {
    batches.reserve(static_cast<std::size_t>(std::max(seconds, 0)));
    for (int second = 0; second < seconds; ++second) batches.push_back(machine.Step(second, load_at(second)));
    return batches;
  }
  Pacer pacer(step);
  for (int second = 0; second < seconds; ++second) {
    pacer.Add(machine.Step(second, load_at(second)));
    for (Batch& batch : pacer.Take()) batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace

std::vector<Batch> QuietScenario(int seconds, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  return Record(seconds, seed, step, [](int) { return Load{}; });
}

std::vector<Batch> BusyProgramScenario(int quiet_seconds, int busy_seconds, const std::string& program,
                                       std::uint64_t seed,
    std::chrono::nanoseconds step) {
  return Record(quiet_seconds + busy_seconds, seed, step, [&](int second) {
    Load load;
    if (second >= quiet_seconds) {
      // Most of the machine: 88 % of the CPU on top of what was running.
      load.extra_cpu = 88.0;
      load.busy_program = program;
    }
    return load;
  });
}

std::vector<Batch> MemoryClimbScenario(int quiet_seconds, int climb_seconds, int hold_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  // Half an hour after the program holding the memory has ended, so the
  // recording shows the warning ending with it.
  const int released = quiet_seconds + climb_seconds + hold_seconds;
  return Record(released + 1800, seed, step, [&](int second) {
    Load load;
    if (second >= released) {
      load.memory_percent = 34.0;
    } else if (second >= quiet_seconds) {
      const double done = std::min(1.0, static_cast<double>(second - quiet_seconds) / std::max(climb_seconds, 1));
      load.memory_percent = 34.0 + (96.0 - 34.0) * done;
    }
    return load;
  });
}

std::vector<Batch> FailingDriveScenario(int quiet_seconds, int failing_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  return Record(quiet_seconds + failing_seconds, seed, step, [&](int second) {
    Load load;
    if (second >= quiet_seconds) {
      // A few new bad sectors at first, then more with every reading.
      const double hours = static_cast<double>(second - quiet_seconds) / 3600.0;
      load.reallocated_sectors = static_cast<int>(std::round(3.0 * std::exp(2.2 * hours)));
    }
    return load;
  });
}

std::vector<Batch> OrdinaryDayScenario(int quiet_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  const int tab = quiet_seconds + 600;        // a heavy page for a minute
  const int build = quiet_seconds + 2400;     // make -j8 for three minutes
  const int backup = quiet_seconds + 5400;    // the nightly backup, ten minutes
  const int end = backup + 600 + 1800;
  return Record(end, seed, step, [=](int second) {
    Load load;
    if (second >= tab && second < tab + 60) {
      // Two cores of eight busy with a page's scripts.
      load.programs.push_back({"Web Content", 4120, 24.0, 820.0, 0.0, 3.0});
    }
    if (second >= build && second < build + 180) {
      // Eight compilers, a core each, with make above them; each compiler
      // lives a few seconds, so their process ids change.
      const int wave = (second - build) / 7;
      load.programs.push_back({"make", 7010, 0.4, 12.0, 0.0, 0.0});
      for (int job = 0; job < 8; ++job) {
        load.programs.push_back({"cc1plus", 7100.0 + wave * 8 + job, 11.8, 310.0 + 20 * job, 1.5, 0.0});
      }
      load.disk_write = 12.0;
      load.memory_percent = 46.0;
    }
    if (second >= backup && second < backup + 600) {
      // Reading the home folder at 160 MB/s into an archive on the same
      // drive.
      load.programs.push_back({"restic", 7400, 9.0, 420.0, 205.0, 0.0});
      load.disk_read = 160.0;
      load.disk_write = 45.0;
    }
    return load;
  });
}

std::vector<Batch> NetworkFloodScenario(int quiet_seconds, int flood_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  return Record(quiet_seconds + flood_seconds + 1800, seed, step, [=](int second) {
    Load load;
    if (second >= quiet_seconds && second < quiet_seconds + flood_seconds) {
      // Twenty times the adapter's usual traffic of about 2.4 Mbit/s.
      load.download = 48.0;
      load.programs.push_back({"transmission-gtk", 5333, 3.5, 260.0, 4.0, 48.0});
    }
    return load;
  });
}

std::vector<Batch> DiskFloodScenario(int quiet_seconds, int flood_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  return Record(quiet_seconds + flood_seconds + 1800, seed, step, [=](int second) {
    Load load;
    if (second >= quiet_seconds && second < quiet_seconds + flood_seconds) {
      // A SATA drive written flat out.
      load.disk_write = 480.0;
      load.programs.push_back({"dd", 5601, 6.0, 4.0, 480.0, 0.0});
    }
    return load;
  });
}

std::vector<Batch> GameScenario(int quiet_seconds, int play_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  return Record(quiet_seconds + play_seconds + 1800, seed, step, [=](int second) {
    Load load;
    if (second >= quiet_seconds && second < quiet_seconds + play_seconds) {
      // The game keeps the CPU at about 80 %, and for 10 s of every 40 (a
      // fight, a new area loading) at about 95 %; the graphics card at 75 %.
      const bool peak = (second - quiet_seconds) % 40 >= 30;
      load.programs.push_back({"wine64-preload", 6200, peak ? 83.0 : 68.0, 3100.0, 2.0, 1.0});
      load.gpu = 75.0;
    }
    return load;
  });
}

std::vector<Batch> CompressorScenario(int quiet_seconds, int busy_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  return Record(quiet_seconds + busy_seconds + 1800, seed, step, [=](int second) {
    Load load;
    if (second >= quiet_seconds && second < quiet_seconds + busy_seconds) {
      // Compressing a folder on every core: 93 % of the CPU, reading 120 MB/s.
      load.programs.push_back({"xz", 6400, 85.0, 700.0, 120.0, 0.0});
      load.disk_read = 120.0;
    }
    return load;
  });
}

std::vector<Batch> RunawayAmongCompilesScenario(int quiet_seconds, int runaway_seconds, int compiles_after,
                                                std::uint64_t seed,
    std::chrono::nanoseconds step) {
  return Record(quiet_seconds + runaway_seconds + 1800, seed, step, [=](int second) {
    Load load;
    if (second >= quiet_seconds && second < quiet_seconds + runaway_seconds) {
      // Eight threads spinning: the whole CPU.
      load.extra_cpu = 92.0;
      load.busy_program = "spinner";
      if (second >= quiet_seconds + compiles_after) {
        // Another account's build, starved: its compilers show in the list
        // with a sliver of the CPU each.
        load.programs.push_back({"make", 8010, 0.2, 12.0, 0.0, 0.0});
        for (int job = 0; job < 4; ++job) load.programs.push_back({"cc1plus", 8100.0 + job, 1.5, 300.0, 0.2, 0.0});
      }
    }
    return load;
  });
}

std::vector<Batch> FailingCoolerScenario(int quiet_seconds, int failing_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  return Record(quiet_seconds + failing_seconds, seed, step, [=](int second) {
    Load load;
    if (second >= quiet_seconds) {
      // The cooler loses half a degree a minute, at the machine's usual load,
      // until the CPU sits at 95 C.
      load.cooling_loss = 0.5 * (second - quiet_seconds) / 60.0;
    }
    return load;
  });
}

namespace {

// Eight compilers, a core each, with make above them; each compiler lives a
// few seconds, so their process ids change.
void AddBuild(Load& load, int seconds_in) {
  const int wave = seconds_in / 7;
  load.programs.push_back({"make", 7010, 0.4, 12.0, 0.0, 0.0});
  for (int job = 0; job < 8; ++job) {
    load.programs.push_back({"cc1plus", 7100.0 + wave * 8 + job, 11.8, 310.0 + 20 * job, 1.5, 0.0});
  }
  load.disk_write = 12.0;
  load.memory_percent = 46.0;
}

}  // namespace

std::vector<Batch> OnOffScenario(int quiet_seconds, int on_seconds, int off_seconds, int times, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  const int round = on_seconds + off_seconds;
  const int busy_end = quiet_seconds + std::max(times, 0) * std::max(round, 0);
  return Record(busy_end + 1800, seed, step, [=](int second) {
    Load load;
    if (second >= quiet_seconds && second < busy_end && round > 0 && (second - quiet_seconds) % round < on_seconds) {
      // As the busy program: 88 % of the CPU on top of what was running.
      load.extra_cpu = 88.0;
      load.busy_program = "spinloop";
    }
    return load;
  });
}

namespace {

bool IsSmart(const Batch::Item& item) { return item.component_type == "SMART"; }

// The rows whose figure the collector measures over its whole cycle, from
// the counters' differences: the CPU's overall and per-core use and each
// process's share.
bool IsAveraged(const Batch::Item& item) {
  return (item.component_type == "CPU" && (item.metric_name == "utilization_percent" || item.metric_name == "usage")) ||
         (item.component_type == "Process" && item.metric_name == "cpu_percent");
}

std::string RowKey(const Batch::Item& item) { return item.component_type + "/" + item.component_id + "/" + item.metric_name; }

}  // namespace

Pacer::Pacer(std::chrono::nanoseconds step) : step_(step) {}

void Pacer::Add(const Batch& second) {
  const std::int64_t now = seconds_++;
  const auto second_of = [this](std::int64_t batch) {
    return std::chrono::duration_cast<std::chrono::seconds>(step_ * batch).count();
  };
  for (const auto& item : second.items) {
    if (IsAveraged(item)) sums_[RowKey(item)] += item.value;
  }
  ++summed_;
  if (second_of(next_) != now) {
    // A second no batch is taken in: its SMART rows wait for the next one.
    for (const auto& item : second.items) {
      if (IsSmart(item)) smart_left_.push_back(item);
    }
    return;
  }
  // The cycle's averages: over the seconds since the previous batch's, or,
  // when a cycle is shorter than a second, the second's own figure.
  const auto averaged = [this](const Batch::Item& item) {
    const auto found = sums_.find(RowKey(item));
    return found == sums_.end() ? 0.0 : found->second / static_cast<double>(summed_);
  };
  Batch made;
  made.timestamp = second.timestamp;
  std::vector<std::string> order;  // the processes, in the order listed
  std::map<std::string, std::vector<Batch::Item>> rows;
  std::map<std::string, double> share;
  for (Batch::Item item : second.items) {
    if (IsSmart(item)) continue;
    if (IsAveraged(item)) item.value = averaged(item);
    if (item.component_type != "Process") {
      made.items.push_back(std::move(item));
      continue;
    }
    auto& listed = rows[item.component_id];
    if (listed.empty()) order.push_back(item.component_id);
    if (item.metric_name == "cpu_percent") share[item.component_id] = item.value;
    listed.push_back(std::move(item));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&share](const std::string& a, const std::string& b) { return share[a] > share[b]; });
  for (const std::string& id : order) {
    for (auto& item : rows[id]) made.items.push_back(std::move(item));
  }
  for (const auto& item : second.items) {
    if (IsSmart(item)) made.items.push_back(item);
  }
  made.items.insert(made.items.end(), smart_left_.begin(), smart_left_.end());
  smart_left_.clear();
  sums_.clear();
  summed_ = 0;
  ready_.push_back(made);
  ++next_;
  // A cycle shorter than a second takes this second again, as it is, and
  // without its SMART rows, already given.
  for (; second_of(next_) == now; ++next_) {
    Batch again = made;
    std::erase_if(again.items, IsSmart);
    ready_.push_back(std::move(again));
  }
}

std::vector<Batch> Pacer::Take() { return std::exchange(ready_, {}); }

std::vector<Batch> Paced(const std::vector<Batch>& per_second, std::chrono::nanoseconds step) {
  if (step <= std::chrono::nanoseconds::zero() || step == std::chrono::seconds(1)) return per_second;
  Pacer pacer(step);
  std::vector<Batch> paced;
  for (const Batch& second : per_second) {
    pacer.Add(second);
    for (Batch& batch : pacer.Take()) paced.push_back(std::move(batch));
  }
  return paced;
}

std::vector<Batch> BuildThenSteadyLoadScenario(int quiet_seconds, int build_seconds, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  const int build = quiet_seconds;
  const int steady = build + build_seconds + 20 * 60;
  const int steady_end = steady + 10 * 60;
  return Record(steady_end + 30 * 60, seed, step, [=](int second) {
    Load load;
    if (second >= build && second < build + build_seconds) AddBuild(load, second - build);
    if (second >= steady && second < steady_end) {
      // A video encoded on every core: about 90 % of the CPU with what runs
      // beside it.
      load.programs.push_back({"ffmpeg", 7600, 81.0, 540.0, 6.0, 0.0});
    }
    return load;
  });
}

std::vector<Batch> FailingCoolerUnderLoadScenario(int quiet_seconds, int healthy_seconds, int failing_seconds,
                                                  const std::vector<double>& shares, std::uint64_t seed,
    std::chrono::nanoseconds step) {
  const int failing = quiet_seconds + healthy_seconds;
  const int end = failing + failing_seconds;
  // The program's share from second to second: a new one of `shares`, drawn
  // from a generator of its own, every two to three minutes.
  std::vector<double> share_at(static_cast<std::size_t>(std::max(end - quiet_seconds, 0)), 0.0);
  if (!shares.empty()) {
    std::mt19937_64 draws(seed ^ 0x9e3779b97f4a7c15ULL);
    std::size_t at = 0;
    std::size_t previous = shares.size();
    while (at < share_at.size()) {
      std::size_t pick = std::uniform_int_distribution<std::size_t>(0, shares.size() - 1)(draws);
      // A change of load changes it: the same share twice is one longer stay.
      if (shares.size() > 1 && pick == previous) pick = (pick + 1) % shares.size();
      previous = pick;
      const auto stay = static_cast<std::size_t>(std::uniform_int_distribution<int>(120, 180)(draws));
      for (std::size_t i = 0; i < stay && at < share_at.size(); ++i, ++at) share_at[at] = shares[pick];
    }
  }
  return Record(end, seed, step, [=](int second) {
    Load load;
    if (second >= quiet_seconds && !shares.empty()) {
      load.programs.push_back({"render-worker", 6800, share_at[static_cast<std::size_t>(second - quiet_seconds)],
                               900.0, 0.5, 0.0});
    }
    if (second >= failing) {
      // A degree a minute, until the CPU holds itself at 105 C.
      load.cooling_loss = (second - failing) / 60.0;
      load.hottest = 105.0;
    }
    return load;
  });
}

std::vector<Batch> CompileScenario(int quiet_seconds, int build_seconds, std::uint64_t seed,
                                   std::chrono::nanoseconds step) {
  return Record(quiet_seconds + build_seconds + 1800, seed, step, [=](int second) {
    Load load;
    if (second >= quiet_seconds && second < quiet_seconds + build_seconds) AddBuild(load, second - quiet_seconds);
    return load;
  });
}

std::vector<Batch> LoadShapesScenario(int quiet_seconds, std::uint64_t seed, std::chrono::nanoseconds step) {
  // Forty minutes apart: twenty polls of any setting from 250 ms to 60 s
  // that divides two minutes go into it whole, so every shape starts in the
  // same place against a cadence of twenty batches; and each decision on
  // one has ended before the next begins.
  constexpr int kSlot = 40 * 60;
  struct Shape {
    int on = 0;       // seconds of each round
    int off = 0;      // seconds between rounds
    int rounds = 1;
    bool build = false;
  };
  static constexpr Shape kShapes[] = {
      {600, 0, 1, false}, {40, 0, 1, false}, {20, 20, 2, false}, {70, 0, 1, true},
      {180, 0, 1, true},  {240, 0, 1, true}, {600, 0, 1, true},  {900, 0, 1, true},
  };
  constexpr int kCount = static_cast<int>(std::size(kShapes));
  return Record(quiet_seconds + kCount * kSlot, seed, step, [=](int second) {
    Load load;
    if (second < quiet_seconds) return load;
    const Shape& shape = kShapes[(second - quiet_seconds) / kSlot];
    const int in = (second - quiet_seconds) % kSlot;
    const int round = shape.on + shape.off;
    if (in >= shape.rounds * round || in % round >= shape.on) return load;
    if (shape.build) {
      AddBuild(load, in);
    } else {
      // As the busy program: 88 % of the CPU on top of what was running.
      load.extra_cpu = 88.0;
      load.busy_program = "spinloop";
    }
    return load;
  });
}

std::vector<Batch> MixScenario(int quiet_seconds, int busy_seconds, double share, int count, const std::string& build,
                               std::uint64_t seed, std::chrono::nanoseconds step) {
  return Record(quiet_seconds + busy_seconds + 1800, seed, step, [=](int second) {
    Load load;
    if (second < quiet_seconds || second >= quiet_seconds + busy_seconds) return load;
    for (int i = 0; i < count; ++i) load.programs.push_back({"worker", 6500.0 + i, share, 200.0, 0.0, 0.0});
    if (build == "full") {
      AddBuild(load, second - quiet_seconds);
    } else if (build == "starved") {
      load.programs.push_back({"make", 8010, 0.2, 12.0, 0.0, 0.0});
      for (int job = 0; job < 4; ++job) load.programs.push_back({"cc1plus", 8100.0 + job, 1.5, 300.0, 0.2, 0.0});
    } else if (build == "make") {
      load.programs.push_back({"make", 8010, 0.2, 12.0, 0.0, 0.0});
    }
    return load;
  });
}

}  // namespace brenmoor::tools::che_replay
