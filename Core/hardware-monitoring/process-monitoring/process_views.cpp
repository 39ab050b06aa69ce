#include <algorithm>
#include <cstdint>

#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::hardware {
namespace {

constexpr std::size_t kGpuViewLimit = 10;
// Kernel threads are many on Linux, and a worker's name changes with the
// queue it serves: the verdicts kept are bounded.
constexpr std::size_t kMostNameVerdicts = 1024;

}  // namespace

std::vector<ProcessInfo> ProcessMonitor::BuildProcessList() {
  std::vector<ProcessInfo> records;
  records.reserve(processes_.size());
  for (const auto& [pid, entry] : processes_) {
    ProcessInfo info;
    info.pid = pid;
    if (pid == 0) {
      info.name = "System Idle Process";
    } else {
      info.name = entry->name;
      info.path = entry->path;
    }
    info.cpu_percent = entry->cpu_percent;
    info.working_set_mb = entry->working_set_mb;
    info.private_mb = entry->private_mb;
    info.private_working_set_mb = entry->private_working_set_mb;
    info.gpu_percent = entry->gpu_percent;
    info.gpu_memory_mb = entry->gpu_memory_mb;
    info.gpu_committed_mb = entry->gpu_committed_mb;
    info.gpu_engine = entry->gpu_engine;
    info.parent_name = entry->parent_name;
    info.gpu_data_source = "PDH";
    if (network_monitor_) {
      const ProcessNetworkFigures network = network_monitor_->GetProcessStats(pid);
      info.net_recv_bytes_per_sec = network.recv_bytes_per_sec;
      info.net_send_bytes_per_sec = network.send_bytes_per_sec;
      info.net_bytes_per_sec = network.recv_bytes_per_sec + network.send_bytes_per_sec;
      info.net_total_recv_bytes = network.total_recv_bytes;
      info.net_total_send_bytes = network.total_send_bytes;
      info.connections = network.connections;
    }
    JudgeRecord(info);
    info.state = info.security_status;
    // The check opens the file by its path as the system gave it; what is
    // shown may hold UTF-8 only. (Names are made so where they are read.)
    brenmoor::text::MakeValidUtf8(info.path);
    records.push_back(std::move(info));
  }
  return records;
}

void ProcessMonitor::JudgeRecord(ProcessInfo& info) {
  if (!info.path.empty()) {
    CheckProcessSecurity(info, security_verifier_.get());
    return;
  }
  // With no file to look at, the check reads the name alone and asks the
  // verifier nothing: the same name always gets the same verdict, kernel
  // threads at every listing.
  if (const auto known = name_verdicts_.find(info.name); known != name_verdicts_.end()) {
    info.security_status = known->second.status;
    info.security_reason = known->second.reason;
    return;
  }
  CheckProcessSecurity(info, security_verifier_.get());
  if (name_verdicts_.size() >= kMostNameVerdicts) name_verdicts_.clear();
  name_verdicts_.emplace(info.name, NameVerdict{info.security_status, info.security_reason});
}

void ProcessMonitor::MergeViews() {
  std::vector<ProcessInfo> records = BuildProcessList();

  // Each view is ordered by sorting positions in the list and then filled
  // in that order: a record holds several strings, and sorting the records
  // themselves moved each of them many times. The sort makes the same
  // comparisons either way, so the order, ties included, is the same.
  const auto order = [&records](auto&& keep, auto&& before) {
    std::vector<std::uint32_t> positions;
    for (std::uint32_t i = 0; i < records.size(); ++i) {
      if (keep(records[i])) positions.push_back(i);
    }
    std::sort(positions.begin(), positions.end(),
              [&](std::uint32_t a, std::uint32_t b) { return before(records[a], records[b]); });
    return positions;
  };
  const auto copied = [&records](const std::vector<std::uint32_t>& positions, std::size_t limit) {
    std::vector<ProcessInfo> view;
    view.reserve(std::min(limit, positions.size()));
    for (std::size_t i = 0; i < positions.size() && i < limit; ++i) view.push_back(records[positions[i]]);
    return view;
  };
  const auto all = [](const ProcessInfo&) { return true; };

  // The GPU, disk and network views hold the few processes with something
  // to show.
  std::vector<ProcessInfo> gpu = copied(
      order([](const ProcessInfo& p) { return p.gpu_percent > 0 || p.gpu_memory_mb > 0; },
            [](const ProcessInfo& a, const ProcessInfo& b) {
              if (a.gpu_memory_mb != b.gpu_memory_mb) return a.gpu_memory_mb > b.gpu_memory_mb;
              return a.gpu_percent > b.gpu_percent;
            }),
      kGpuViewLimit);
  std::vector<ProcessInfo> disk = copied(
      order([](const ProcessInfo& p) { return p.disk_bytes_per_sec > 0; },
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.disk_bytes_per_sec > b.disk_bytes_per_sec; }),
      records.size());
  std::vector<ProcessInfo> network = copied(
      order(
          [](const ProcessInfo& p) {
            return p.net_bytes_per_sec > 0 || p.net_total_recv_bytes != 0 || p.net_total_send_bytes != 0 ||
                   p.connections != 0;
          },
          [](const ProcessInfo& a, const ProcessInfo& b) {
            if (a.net_bytes_per_sec != b.net_bytes_per_sec) return a.net_bytes_per_sec > b.net_bytes_per_sec;
            const std::uint64_t total_a = a.net_total_recv_bytes + a.net_total_send_bytes;
            const std::uint64_t total_b = b.net_total_recv_bytes + b.net_total_send_bytes;
            if (total_a != total_b) return total_a > total_b;
            return a.connections > b.connections;
          }),
      records.size());
  std::vector<ProcessInfo> cpu = copied(
      order(all, [](const ProcessInfo& a, const ProcessInfo& b) { return a.cpu_percent > b.cpu_percent; }),
      records.size());
  // The memory view is the last: it takes the records themselves.
  const std::vector<std::uint32_t> by_memory =
      order([](const ProcessInfo& p) { return p.pid != 0; },
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.working_set_mb > b.working_set_mb; });
  std::vector<ProcessInfo> memory;
  memory.reserve(by_memory.size());
  for (const std::uint32_t position : by_memory) memory.push_back(std::move(records[position]));

  std::lock_guard lock(views_mutex_);
  gpu_view_ = std::move(gpu);
  disk_view_ = std::move(disk);
  network_view_ = std::move(network);
  cpu_view_ = std::move(cpu);
  memory_view_ = std::move(memory);
  views_ready_ = true;
}

std::vector<ProcessInfo> ProcessMonitor::CopyView(const std::vector<ProcessInfo>& view, std::size_t limit) const {
  std::lock_guard lock(views_mutex_);
  if (!views_ready_) return {};
  const std::size_t count = std::min(limit, view.size());
  return std::vector<ProcessInfo>(view.begin(), view.begin() + static_cast<std::ptrdiff_t>(count));
}

std::vector<ProcessInfo> ProcessMonitor::GetTopCpuProcesses(std::size_t limit) const { return CopyView(cpu_view_, limit); }
std::vector<ProcessInfo> ProcessMonitor::GetTopMemoryProcesses(std::size_t limit) const {
  return CopyView(memory_view_, limit);
}
std::vector<ProcessInfo> ProcessMonitor::GetTopGpuProcesses(std::size_t limit) const { return CopyView(gpu_view_, limit); }
std::vector<ProcessInfo> ProcessMonitor::GetTopDiskProcesses(std::size_t limit) const {
  return CopyView(disk_view_, limit);
}
std::vector<ProcessInfo> ProcessMonitor::GetTopNetworkProcesses(std::size_t limit) const {
  return CopyView(network_view_, limit);
}

}  // namespace brenmoor::hardware
