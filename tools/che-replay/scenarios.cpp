#include "tools/che-replay/scenarios.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace brenmoor::tools::che_replay {

namespace {

constexpr double kTotalMemoryMb = 16384.0;
constexpr int kSmartEverySeconds = 300;
constexpr const char* kDrive = "sda";
constexpr const char* kAdapter = "enp3s0";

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

// What a scenario does to the machine at one second.
struct Load {
  double extra_cpu = 0.0;                // percent of the whole CPU taken by a busy program
  std::string busy_program;              // its name; empty: none
  double memory_percent = -1.0;          // the memory in use; below 0: the machine's own drift
  int reallocated_sectors = 0;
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
    cpu_ = std::clamp(programs_cpu + kernel_ + load.extra_cpu, 0.0, 100.0);
    temperature_ += (40.0 + 0.5 * cpu_ - temperature_) / 90.0 + Normal(0.0, 0.05);
    if (load.memory_percent >= 0) {
      memory_ = load.memory_percent + Normal(0.0, 0.05);
    } else {
      memory_ = std::clamp(memory_ + 0.002 * (34.0 - memory_) + Normal(0.0, 0.04), 20.0, 60.0);
    }
    cached_mb_ = std::clamp(cached_mb_ + Normal(0.0, 4.0), 2500.0, 6000.0);
    // The drive: a trickle of writes, a flush now and then, reads in bursts.
    if (disk_burst_ == 0 && Chance(1.0 / 150)) disk_burst_ = static_cast<int>(Uniform(1, 6));
    const double reads = disk_burst_ > 0 ? Uniform(4, 40) : std::max(0.0, Normal(0.05, 0.05));
    if (disk_burst_ > 0) --disk_burst_;
    const double writes = (second % 30 == 7) ? Uniform(1, 8) : std::max(0.0, Normal(0.1, 0.08));
    // The network: a little background chatter and an occasional download.
    if (net_burst_ == 0 && Chance(1.0 / 400)) net_burst_ = static_cast<int>(Uniform(3, 20));
    const double down = net_burst_ > 0 ? Uniform(5, 40) : std::exp(Normal(std::log(0.08), 0.8));
    if (net_burst_ > 0) --net_burst_;
    const double up = std::exp(Normal(std::log(0.03), 0.7));

    Batch batch;
    auto add = [&batch](const char* type, const std::string& id, const char* metric, double value) {
      batch.items.push_back({type, id, metric, value});
    };
    const double cpu_shown = std::clamp(cpu_ + Normal(0.0, 0.4), 0.0, 100.0);
    add("CPU", "Overall", "utilization_percent", cpu_shown);
    add("CPU", "Overall", "temperature", std::round((temperature_ + Normal(0.0, 0.3)) * 10) / 10);
    add("CPU", "Overall", "frequency", std::clamp(1.2 + 0.025 * cpu_ + Normal(0.0, 0.08), 0.8, 4.2));
    add("CPU", "Overall", "power", 6.0 + 0.55 * cpu_ + Normal(0.0, 0.6));
    for (int core = 0; core < 4; ++core) {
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

    // The ten busiest programs, busiest first, as the feed lists them.
    struct Shown {
      std::string name;
      double cpu, memory_mb, pid;
    };
    std::vector<Shown> shown;
    for (std::size_t i = 0; i < programs_.size(); ++i) {
      shown.push_back({programs_[i].name, shown_cpu_[i], programs_[i].memory_mb, programs_[i].pid});
    }
    if (!load.busy_program.empty()) {
      shown.push_back({load.busy_program, load.extra_cpu + Normal(0.0, 0.8), 180.0 + Normal(0.0, 1.0), 6066});
    }
    std::stable_sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.cpu > b.cpu; });
    if (shown.size() > 10) shown.resize(10);
    for (const Shown& p : shown) {
      add("Process", p.name, "cpu_percent", std::max(0.0, p.cpu));
      add("Process", p.name, "memory_mb", std::round(p.memory_mb));
      add("Process", p.name, "pid", p.pid);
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
  double shown_cpu_[16] = {};
  double kernel_ = 1.5;
  double cpu_ = 8.0;
  double temperature_ = 44.0;
  double memory_ = 34.0;
  double cached_mb_ = 4200.0;
  int disk_burst_ = 0;
  int net_burst_ = 0;
};

template <class LoadAt>
std::vector<Batch> Record(int seconds, std::uint64_t seed, LoadAt load_at) {
  Machine machine(seed);
  std::vector<Batch> batches;
  batches.reserve(static_cast<std::size_t>(std::max(seconds, 0)));
  for (int second = 0; second < seconds; ++second) batches.push_back(machine.Step(second, load_at(second)));
  return batches;
}

}  // namespace

std::vector<Batch> QuietScenario(int seconds, std::uint64_t seed) {
  return Record(seconds, seed, [](int) { return Load{}; });
}

std::vector<Batch> BusyProgramScenario(int quiet_seconds, int busy_seconds, const std::string& program,
                                       std::uint64_t seed) {
  return Record(quiet_seconds + busy_seconds, seed, [&](int second) {
    Load load;
    if (second >= quiet_seconds) {
      // Most of the machine: 88 % of the CPU on top of what was running.
      load.extra_cpu = 88.0;
      load.busy_program = program;
    }
    return load;
  });
}

std::vector<Batch> MemoryClimbScenario(int quiet_seconds, int climb_seconds, int hold_seconds, std::uint64_t seed) {
  return Record(quiet_seconds + climb_seconds + hold_seconds, seed, [&](int second) {
    Load load;
    if (second >= quiet_seconds) {
      const double done = std::min(1.0, static_cast<double>(second - quiet_seconds) / std::max(climb_seconds, 1));
      load.memory_percent = 34.0 + (94.0 - 34.0) * done;
    }
    return load;
  });
}

std::vector<Batch> FailingDriveScenario(int quiet_seconds, int failing_seconds, std::uint64_t seed) {
  return Record(quiet_seconds + failing_seconds, seed, [&](int second) {
    Load load;
    if (second >= quiet_seconds) {
      // A few new bad sectors at first, then more with every reading.
      const double hours = static_cast<double>(second - quiet_seconds) / 3600.0;
      load.reallocated_sectors = static_cast<int>(std::round(3.0 * std::exp(2.2 * hours)));
    }
    return load;
  });
}

}  // namespace brenmoor::tools::che_replay
