#include <algorithm>

#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::hardware {
namespace {

constexpr std::size_t kGpuViewLimit = 10;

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
    CheckProcessSecurity(info, security_verifier_.get());
    info.state = info.security_status;
    // The check opens the file by its path as the system gave it; what is
    // shown may hold UTF-8 only. (Names are made so where they are read.)
    brenmoor::text::MakeValidUtf8(info.path);
    records.push_back(std::move(info));
  }
  return records;
}

void ProcessMonitor::MergeViews() {
  std::vector<ProcessInfo> records = BuildProcessList();
  std::lock_guard lock(views_mutex_);

  // The GPU, disk and network views hold the few processes with something
  // to show: they are picked from the list rather than copied whole and cut.
  const auto pick = [&records](auto&& keep) {
    std::vector<ProcessInfo> view;
    for (const ProcessInfo& p : records) {
      if (keep(p)) view.push_back(p);
    }
    return view;
  };

  gpu_view_ = pick([](const ProcessInfo& p) { return p.gpu_percent > 0 || p.gpu_memory_mb > 0; });
  std::sort(gpu_view_.begin(), gpu_view_.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
    if (a.gpu_memory_mb != b.gpu_memory_mb) return a.gpu_memory_mb > b.gpu_memory_mb;
    return a.gpu_percent > b.gpu_percent;
  });
  if (gpu_view_.size() > kGpuViewLimit) gpu_view_.resize(kGpuViewLimit);

  disk_view_ = pick([](const ProcessInfo& p) { return p.disk_bytes_per_sec > 0; });
  std::sort(disk_view_.begin(), disk_view_.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.disk_bytes_per_sec > b.disk_bytes_per_sec; });

  network_view_ = pick([](const ProcessInfo& p) {
    return p.net_bytes_per_sec > 0 || p.net_total_recv_bytes != 0 || p.net_total_send_bytes != 0 ||
           p.connections != 0;
  });
  std::sort(network_view_.begin(), network_view_.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
    if (a.net_bytes_per_sec != b.net_bytes_per_sec) return a.net_bytes_per_sec > b.net_bytes_per_sec;
    const std::uint64_t total_a = a.net_total_recv_bytes + a.net_total_send_bytes;
    const std::uint64_t total_b = b.net_total_recv_bytes + b.net_total_send_bytes;
    if (total_a != total_b) return total_a > total_b;
    return a.connections > b.connections;
  });

  cpu_view_ = records;
  std::sort(cpu_view_.begin(), cpu_view_.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.cpu_percent > b.cpu_percent; });

  memory_view_ = std::move(records);
  std::erase_if(memory_view_, [](const ProcessInfo& p) { return p.pid == 0; });
  std::sort(memory_view_.begin(), memory_view_.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.working_set_mb > b.working_set_mb; });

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
