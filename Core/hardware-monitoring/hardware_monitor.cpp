/*
 * Fronts the sources that Impl owns and the drive list: a record getter hands them to that
 * record's builder and returns the result. The processor, graphics, memory, motherboard and
 * network getters first open a scope over kernel files, so that records built on the thread that
 * called StartSensorCycle share one set. Process lists take two steps: UpdateProcesses scans, then
 * the top-list getters read what it left. A failed set-up of Impl leaves the constructor as an
 * exception, whereas a process or network monitor that is absent gives empty lists.
 */
#include "Core/hardware-monitoring/hardware_monitor.h"

#include <mutex>
#include <stdexcept>

#include "Core/hardware-monitoring/cpu/cpu_info_from_monitor.h"
#include "Core/hardware-monitoring/gpu/gpu_info_from_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/memory/memory_info_from_monitor.h"
#include "Core/hardware-monitoring/motherboard/motherboard_info_from_monitor.h"
#include "Core/hardware-monitoring/storage/disk_info_from_monitor.h"
#include "Core/hardware-monitoring/storage/disk_inventory.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace brenmoor::hardware {
namespace {

// Serialises every process-view refresh of the process, whichever monitor
// asks.
std::mutex process_update_mutex;

// The records of one telemetry cycle share its kernel files; on another
// thread, the records of a collection its caller runs (a request's fresh
// snapshot) share that collection's.
platform::proc_text::CollectionScope CycleScope(const std::unique_ptr<HardwareMonitor::Impl>& impl) {
  // CycleFiles gives null unless the calling thread is the one that last ran StartSensorCycle. The
  // cycle's set wins over a collection already open on this thread; with neither, the scope is
  // made with a null set.
  auto files = impl ? impl->CycleFiles() : nullptr;
  if (!files) files = platform::proc_text::CurrentCollectionFiles();
  return platform::proc_text::CollectionScope(std::move(files));
}

// Copies field by field, so a field added to both structs reaches callers only once it is added
// here too.
NetworkInfo ToNetworkInfo(const NetworkAdapterInfo& adapter) {
  NetworkInfo info;
  info.adapter_name = adapter.adapter_name;
  info.adapter_id = adapter.adapter_id;
  info.ip_address = adapter.ip_address;
  info.manufacturer = adapter.manufacturer;
  info.model = adapter.model;
  info.connection_type = adapter.connection_type;
  info.is_wireless = adapter.is_wireless;
  info.download_mbps = adapter.download_mbps;
  info.upload_mbps = adapter.upload_mbps;
  info.throughput_mbps = adapter.throughput_mbps;
  info.bytes_sent = adapter.bytes_sent;
  info.bytes_received = adapter.bytes_received;
  // The cast keeps a packet count modulo 2^32: 4294967301 becomes 5.
  info.packets_sent = static_cast<std::uint32_t>(adapter.packets_sent);
  info.packets_received = static_cast<std::uint32_t>(adapter.packets_received);
  info.latency_ms = adapter.latency_ms;
  info.latency_host = adapter.latency_host;
  info.mac_address = adapter.mac_address;
  info.subnet_mask = adapter.subnet_mask;
  info.default_gateway = adapter.default_gateway;
  info.dns_servers = adapter.dns_servers;
  info.description = adapter.description;
  info.is_connected = adapter.is_connected;
  info.link_speed_mbps = adapter.link_speed_mbps;
  info.duplex_mode = adapter.duplex_mode;
  info.errors_sent = adapter.errors_sent;
  info.errors_received = adapter.errors_received;
  info.dhcp_enabled = adapter.dhcp_enabled;
  info.physical_medium = adapter.physical_medium;
  info.connection_state = adapter.connection_state;
  info.driver_version = adapter.driver_version;
  info.driver_date = adapter.driver_date;
  info.mtu_size = adapter.mtu_size;
  info.packets_discarded_in = adapter.packets_discarded_in;
  info.packets_discarded_out = adapter.packets_discarded_out;
  info.multicast_packets_in = adapter.multicast_packets_in;
  info.multicast_packets_out = adapter.multicast_packets_out;
  info.broadcast_packets_in = adapter.broadcast_packets_in;
  info.broadcast_packets_out = adapter.broadcast_packets_out;
  info.network_utilization_percent = adapter.network_utilization_percent;
  return info;
}

}  // namespace

HardwareMonitor::HardwareMonitor() : HardwareMonitor(HardwareMonitorSources{}) {}

HardwareMonitor::HardwareMonitor(HardwareMonitorSources sources) {
  BRENMOOR_LOG(Sensors, Debug, "[DEBUG] HardwareMonitor constructor called");
  // Has to come before std::move(sources) below, which may leave the member empty.
  disks_ = sources.disk_inventory ? sources.disk_inventory : ProcessDiskInventory();
  try {
    pImpl = std::make_unique<Impl>(ResolveMachineSources(std::move(sources)));
    BRENMOOR_LOG(Sensors, Debug, "[DEBUG] HardwareMonitor::Impl created successfully");
  } catch (const std::exception& e) {
    // Impl's constructor absorbs standard exceptions from its own set-up steps, so one caught here
    // points to work before them, such as resolving the sources or building Impl's members.
    BRENMOOR_LOG(Sensors, Error, std::string("[FATAL] Failed to create HardwareMonitor::Impl: ") + e.what());
    throw;
  } catch (...) {
    BRENMOOR_LOG(Sensors, Error, "[FATAL] Failed to create HardwareMonitor::Impl: Unknown error");
    throw;
  }
}

// Once the body has run, disks_ is released first, being declared last. Then pImpl goes, and its
// destructor shuts down the process monitor, closes the counters and joins the sensor thread.
HardwareMonitor::~HardwareMonitor() {
  // A smartctl run of the drive list must not outlive the monitor whose
  // stop the service waits for.
  if (disks_) disks_->StopSmartRefresh();
}

CpuInfo HardwareMonitor::GetCpuInfo() const {
  // Must be a named local: it then lives until the record is built, while a temporary would end
  // before the builder runs.
  const auto scope = CycleScope(pImpl);
  return GetCpuInfoFromMonitor(pImpl.get());
}

GpuInfo HardwareMonitor::GetGpuInfo() const {
  const auto scope = CycleScope(pImpl);
  return GetGpuInfoFromMonitor(pImpl.get());
}

MemoryInfo HardwareMonitor::GetMemoryInfo() const {
  const auto scope = CycleScope(pImpl);
  return GetMemoryInfoFromMonitor(pImpl.get());
}

MotherboardInfo HardwareMonitor::GetMotherboardInfo() const {
  const auto scope = CycleScope(pImpl);
  return GetMotherboardInfoFromMonitor(pImpl.get());
}

std::vector<DiskInfo> HardwareMonitor::GetDiskInfo() const {
  if (!disks_) return {};
  return GetDiskInfoFromMonitor(pImpl.get(), *disks_);
}

void HardwareMonitor::ResetDiskCache() {
  // The inventory is shared, so the reset reaches every holder of the same one.
  if (disks_) disks_->ResetIoBaselines();
}

std::vector<NetworkInfo> HardwareMonitor::GetNetworkAdapters() const {
  std::vector<NetworkInfo> adapters;
  if (!pImpl || !pImpl->network_monitor) return adapters;
  const auto scope = CycleScope(pImpl);
  // Comes before the read, so the adapters copied below are those left by this update.
  pImpl->network_monitor->UpdateStatistics();
  for (const auto& adapter : pImpl->network_monitor->GetNetworkAdapters()) adapters.push_back(ToNetworkInfo(adapter));
  return adapters;
}

// Starts no scan itself. A missing process monitor gives an empty list here, while UpdateProcesses
// throws for it.
std::vector<ProcessInfo> HardwareMonitor::GetTopProcesses(int kind, std::size_t limit) const {
  if (!pImpl || !pImpl->process_monitor) return {};
  switch (kind) {
    case 1:
      return pImpl->process_monitor->GetTopGpuProcesses(limit);
    case 2:
      return pImpl->process_monitor->GetTopMemoryProcesses(limit);
    default:
      return pImpl->process_monitor->GetTopCpuProcesses(limit);
  }
}

std::vector<ProcessInfo> HardwareMonitor::GetTopDiskProcesses(std::size_t limit) const {
  if (!pImpl || !pImpl->process_monitor) return {};
  return pImpl->process_monitor->GetTopDiskProcesses(limit);
}

std::vector<ProcessInfo> HardwareMonitor::GetTopNetworkProcesses(std::size_t limit) const {
  if (!pImpl || !pImpl->process_monitor) return {};
  return pImpl->process_monitor->GetTopNetworkProcesses(limit);
}

LHMStatus HardwareMonitor::GetLHMStatus() const {
  // The member stale is not listed and keeps its default false, as there are no readings that
  // could be old.
  if (!pImpl) return LHMStatus{false, false, "Not initialized", std::nullopt};
  return pImpl->GetLHMStatus();
}

bool HardwareMonitor::HasDcmSensors() const { return pImpl && pImpl->dcm_sensors.load(); }

bool HardwareMonitor::IsInitialized() const { return pImpl && pImpl->IsInitialized(); }

void HardwareMonitor::StartSensorCycle() {
  // Remembers the calling thread and replaces the file set with a new one, so it must run on the
  // thread that then builds the records, once per cycle. Without a new call, that thread's getters
  // keep sharing the previous set.
  if (pImpl) pImpl->StartSensorCycle();
}

void HardwareMonitor::SetProcessUpdatesStopped(bool stopped) {
  // Not under process_update_mutex: the update to be cut short holds it.
  // The process monitor is made by Initialize, before any update, and
  // released by Shutdown, after the last.
  if (pImpl && pImpl->process_monitor) pImpl->process_monitor->SetStopRequested(stopped);
}

void HardwareMonitor::UpdateProcesses() {
  // A refresh asked while another runs does not queue behind it (a scan of a
  // few thousand processes takes seconds): its caller reads the views as
  // they stand, those of the last scan.
  std::unique_lock lock(process_update_mutex, std::try_to_lock);
  // The mutex belongs to the process, so a scan by one monitor also turns away a refresh asked of
  // another. This test precedes the null check: a monitor without a process monitor throws only
  // when it gets the lock.
  if (!lock.owns_lock()) {
    BRENMOOR_LOG(Sensors, Debug, "[HardwareMonitor] Process scan already under way; using its views");
    return;
  }
  if (!pImpl || !pImpl->process_monitor) {
    BRENMOOR_LOG(Sensors, Debug, "[HardwareMonitor] pImpl or process_monitor is null!");
    throw std::runtime_error("Hardware monitor or process monitor is null");
  }
  try {
    // Runs with the lock held. If it throws, unwinding releases the lock, so a later call can scan
    // again.
    pImpl->process_monitor->Update();
  } catch (const std::exception& e) {
    BRENMOOR_LOG(Sensors, Error, std::string("[HardwareMonitor] ERROR in process_monitor->Update(): ") + e.what());
    throw;
  } catch (...) {
    BRENMOOR_LOG(Sensors, Error, "[HardwareMonitor] ERROR: Unknown exception in process_monitor->Update()");
    throw;
  }
}

}  // namespace brenmoor::hardware
