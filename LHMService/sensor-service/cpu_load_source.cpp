/*
 * Turns the kernel's running processor time counters into load percentages by comparing two
 * samples of /proc/stat. The constructor takes the first sample; Collect reads another, has
 * UpdateLoads compare the two and then makes the newer one the baseline. The computed loads
 * outlive the round, so a call that comes too early reports them again and leaves the baseline
 * alone. The baseline, its time and the loads are changed without a lock, so calls to Collect must
 * not overlap.
 */
#include "LHMService/sensor-service/cpu_load_source.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::NextLine;
using platform::proc_text::ParseUnsigned;
using platform::proc_text::ReadFile;
using platform::proc_text::TakeFirstFields;
using platform::proc_text::UnderRoot;

// The later members read root_, not the parameter, which has already been moved from; root_ must
// therefore stay declared before them.
CpuLoadSource::CpuLoadSource(std::filesystem::path root, Clock clock)
    : root_(std::move(root)), clock_(std::move(clock)), cores_(ReadCpuCores(root_)), cpu_name_(ReadCpuName(root_)) {
  previous_ = ReadSample();
  previous_time_ = clock_();
}

CpuLoadSource::Sample CpuLoadSource::ReadSample() const {
  Sample sample;
  // Split in place: asked for every second, string streams cost more than
  // the kernel's own work.
  const std::string text = ReadFile(UnderRoot(root_, "/proc/stat")).value_or("");
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = NextLine(rest);
    if (!line.starts_with("cpu")) continue;
    // The name, then user nice system idle iowait irq softirq steal; guest
    // time is already part of user and nice.
    std::array<std::string_view, 9> fields;
    const std::size_t taken = TakeFirstFields(line, fields);
    unsigned long long value[8] = {};
    int count = 0;
    while (count < 8 && static_cast<std::size_t>(count) + 1 < taken) {
      const auto number = ParseUnsigned(fields[count + 1]);
      if (!number) break;
      value[count++] = *number;
    }
    if (count < 4) continue;
    Times times;
    for (int i = 0; i < count; ++i) times.total += value[i];
    // Idle and iowait both count as not busy. With only four counters value[4] is still 0. For 100
    // 0 50 800 50 the total is 1000, idle is 850 and busy is 150.
    const unsigned long long idle = value[3] + value[4];
    times.busy = times.total - idle;
    sample[std::string(fields[0])] = times;
  }
  return sample;
}

void CpuLoadSource::UpdateLoads(const Sample& current) {
  const auto delta = [&](const std::string& key, Times& sum) {
    const auto before = previous_.find(key);
    const auto after = current.find(key);
    if (before == previous_.end() || after == current.end()) return false;
    // A counter that went backwards would wrap around in the unsigned subtraction below, so that
    // processor is left out of the sum.
    if (after->second.total < before->second.total || after->second.busy < before->second.busy) return false;
    sum.busy += after->second.busy - before->second.busy;
    sum.total += after->second.total - before->second.total;
    return true;
  };
  const auto load = [](const Times& sum) {
    return std::clamp(100.0 * static_cast<double>(sum.busy) / static_cast<double>(sum.total), 0.0, 100.0);
  };
  Times total;
  if (delta("cpu", total) && total.total > 0) total_load_ = load(total);
  for (std::size_t i = 0; i < cores_.size(); ++i) {
    Times sum;
    bool any = false;
    // The call to delta stands left of the || so that it runs for every processor; the other way
    // round, the first success would skip the rest.
    for (const int cpu : cores_[i].cpus) any = delta("cpu" + std::to_string(cpu), sum) || any;
    // Without elapsed ticks the division would be by zero, so the core keeps its previous load.
    if (any && sum.total > 0) core_loads_[static_cast<int>(i)] = load(sum);
  }
}

void CpuLoadSource::Collect(SensorReport& report) {
  Sample current = ReadSample();
  if (current.empty()) return;
  const auto now = clock_();
  if (previous_.empty()) {
    previous_ = std::move(current);
    previous_time_ = now;
  } else if (now - previous_time_ >= kMinRateInterval) {
    UpdateLoads(current);
    previous_ = std::move(current);
    previous_time_ = now;
  }
  if (!total_load_ && core_loads_.empty()) {
    report.MarkInitializing(Section::Cpu);
    return;
  }
  for (const auto& [position, value] : core_loads_) {
    report.Add(Section::Cpu, Sensor{"Load", "CPU Core #" + std::to_string(position + 1), cpu_name_,
                                    "/cpu/0/load/" + std::to_string(position + 1), value});
  }
  if (total_load_) report.Add(Section::Cpu, Sensor{"Load", "CPU Total", cpu_name_, "/cpu/0/load/0", *total_load_});
}

}  // namespace brenmoor::sensor_service
