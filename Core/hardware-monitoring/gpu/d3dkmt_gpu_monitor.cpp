/*
 * Measures each process's GPU memory and load from the drivers' per-client counters. Initialize
 * lists the adapters and must succeed before GetProcessGpuUsage returns anything; clients on other
 * adapters are left out. For each process the client figures are added up, the engine with the
 * most busy time is chosen, and the growth since the sample stored in samples_ is divided by the
 * time passed. Those samples carry over from call to call and outlive Shutdown.
 */
#include "Core/hardware-monitoring/gpu/d3dkmt_gpu_monitor.h"

#include <algorithm>

namespace brenmoor::hardware {
namespace {

// Ten 365-day years in 100-ns units: a busy time beyond is a driver's
// garbage, not a measurement.
constexpr std::uint64_t kMaxRunningTime = 3'153'600'000'000'000ull;
constexpr std::chrono::seconds kSampleLifetime(6);
// Own engine names are kept to what fits 32 bytes with a terminator.
constexpr std::size_t kMaxOwnNameBytes = 31;

std::string CutUtf8(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte to go. With a three-byte character at bytes 30 to 32 and a limit
  // of 31, end steps back to 30 and the whole character is dropped.
  std::size_t end = bytes;
  // Never cut inside a character: back up over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

D3DKMTGpuMonitor::D3DKMTGpuMonitor() : D3DKMTGpuMonitor(Options{}) {}

D3DKMTGpuMonitor::D3DKMTGpuMonitor(Options options)
    : clients_(options.clients ? std::move(options.clients) : std::make_shared<platform::DrmGpuClients>()),
      runtime_(options.runtime ? std::move(options.runtime) : platform::SystemRuntime()) {}

D3DKMTGpuMonitor::~D3DKMTGpuMonitor() { Shutdown(); }

std::string D3DKMTGpuMonitor::EngineName(const std::string& engine) {
  if (engine == "render" || engine == "gfx" || engine == "rcs") return "3D";
  if (engine == "copy" || engine == "sdma" || engine == "dma" || engine == "bcs") return "Copy";
  if (engine == "video" || engine == "dec" || engine == "vcs") return "Video Decode";
  if (engine == "enc") return "Video Encode";
  if (engine == "video-enhance" || engine == "vecs" || engine == "vpe") return "Video Processing";
  return CutUtf8(engine, kMaxOwnNameBytes);
}

bool D3DKMTGpuMonitor::Initialize() {
  // A second call must not append the same adapters again; a new listing takes Shutdown first.
  if (initialized_) return true;
  for (const platform::GpuAdapterListing& adapter : clients_->ListAdapters()) {
    adapters_.push_back(AdapterInfo{adapter.card, adapter.pci_address});
  }
  if (adapters_.empty()) {
    Shutdown();
    return false;
  }
  initialized_ = true;
  return true;
}

void D3DKMTGpuMonitor::Shutdown() {
  adapters_.clear();
  initialized_ = false;
}

bool D3DKMTGpuMonitor::OnAdapter(const std::string& pci_address) const {
  // A driver that names no device: with one adapter there is no doubt.
  if (pci_address.empty()) return adapters_.size() == 1;
  return std::any_of(adapters_.begin(), adapters_.end(),
                     [&](const AdapterInfo& adapter) { return adapter.pci_address == pci_address; });
}

std::vector<ProcessGpuUsage> D3DKMTGpuMonitor::GetProcessGpuUsage() {
  std::vector<ProcessGpuUsage> result;
  if (!initialized_) return result;
  std::map<std::uint32_t, ProcessGpuUsage> usage;
  CollectProcessUsage(usage);
  result.reserve(usage.size());
  for (auto& [pid, record] : usage) result.push_back(std::move(record));
  std::sort(result.begin(), result.end(), [](const ProcessGpuUsage& a, const ProcessGpuUsage& b) {
    return a.dedicated_bytes + a.shared_bytes > b.dedicated_bytes + b.shared_bytes;
  });
  return result;
}

void D3DKMTGpuMonitor::CollectProcessUsage(std::map<std::uint32_t, ProcessGpuUsage>& usage) {
  const std::vector<std::uint32_t> pids = clients_->ListProcessIds();
  if (pids.empty()) return;
  for (std::uint32_t pid : pids) {
    if (pid == 0) continue;
    auto process = clients_->ReadProcessClients(pid);
    if (!process) continue;
    std::uint64_t dedicated = 0;
    std::uint64_t shared = 0;
    // Busy time per engine of each adapter, summed over the process's clients.
    std::map<std::pair<std::string, std::string>, std::uint64_t> busy_ns;
    for (const platform::GpuClientUsage& client : process->clients) {
      if (!OnAdapter(client.pci_address)) continue;
      dedicated += client.dedicated_bytes;
      shared += client.shared_bytes;
      // Keyed by adapter and engine, so 3 s and 2 s on the render engines of two adapters compare
      // as 3 and 2, not as 5.
      for (const auto& [engine, ns] : client.engine_busy_ns) busy_ns[{client.pci_address, engine}] += ns;
    }
    std::uint64_t best = 0;
    std::string engine_name;
    for (const auto& [key, ns] : busy_ns) {
      const std::uint64_t running = ns / 100;
      if (running < kMaxRunningTime && running > best) {
        best = running;
        engine_name = EngineName(key.second);
      }
    }
    // A process without memory or busy time gets no record, and its earlier sample is left to age
    // out.
    if (dedicated == 0 && shared == 0 && best == 0) continue;

    const platform::SteadyTime now = runtime_->SteadyNow();
    double percent = 0.0;
    if (auto it = samples_.find(pid); it != samples_.end()) {
      const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - it->second.sample_time).count();
      // Microseconds times ten give 100-ns units, the unit of running_time.
      const std::int64_t elapsed = elapsed_us * 10;
      if (elapsed != 0) {
        // Signed, because the figure can shrink, for example when a client goes away; clamp turns
        // that into 0. A growth of 2,500,000 units over 10,000,000, a quarter of a second in one,
        // gives 25 percent.
        const auto used = static_cast<std::int64_t>(best) - static_cast<std::int64_t>(it->second.running_time);
        percent = std::clamp(100.0 * static_cast<double>(used) / static_cast<double>(elapsed), 0.0, 100.0);
      }
    }
    // Stored after the comparison, which still needs the old sample.
    samples_[pid] = UsageSample{best, now};

    ProcessGpuUsage record;
    record.pid = pid;
    record.name = process->name;
    record.dedicated_bytes = dedicated;
    record.shared_bytes = shared;
    record.gpu_percent = percent;
    record.engine_name = engine_name;
    record.running_time = best;
    usage[pid] = std::move(record);
  }
  const platform::SteadyTime now = runtime_->SteadyNow();
  // Processes recorded in this pass have just had their samples renewed; the others are dropped
  // once their last sample is six seconds old, which keeps the map from growing with ended
  // processes.
  std::erase_if(samples_, [&](const auto& entry) { return now - entry.second.sample_time >= kSampleLifetime; });
}

}  // namespace brenmoor::hardware
