// GetHardwareInventory and the inventory store's gathering side.

#include "Bridge/browser/grpc-server/grpc_database_ops.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/service_log.h"
#include "Bridge/browser/grpc-server/snapshot_assembly.h"
#include "Core/shared-utils/src/text/text.h"
#include "Platform/wmi/wmi.h"

namespace brenmoor::service {

using Brenmoor::Logging::LogLevel;
using text::FixedSix;

namespace {

// Board texts pass through here so that a value the hardware did not report arrives as "Unknown"
// instead of a blank. Only the empty string is replaced; a text of blanks passes unchanged.
std::string OrUnknown(const std::string& text) { return text.empty() ? "Unknown" : text; }

// The property map holds text only, so booleans travel as the words "true" and "false".
std::string Flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Builds straight into the response, so components added before a failure stay in the message
// object and a caller holding it can still read them beside the error status. A failure of the
// sensor step alone does not end up here when it is a std::exception, since FillHardwareInventory
// handles that itself.
grpc::Status HardwareMonitorServiceImpl::GetHardwareInventory(grpc::ServerContext*,
                                                              const brenmoor::GetHardwareInventoryRequest*,
                                                              brenmoor::GetHardwareInventoryResponse* response) {
  try {
    FillHardwareInventory(response->mutable_current_inventory());
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    // A record getter failed; the desktop host gets what was built so far.
    LogServiceTimed(LogLevel::Error, std::string("[Inventory] Failed to build the hardware inventory: ") + e.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "Unknown error building the hardware inventory");
  }
}

// Appends the components in a fixed order: CPU, GPU if there is one, memory, one per drive,
// motherboard. The record getters are not guarded, so the first one that throws ends the build and
// the exception goes to the caller. cpu_component is used again near the end, after further
// components were added; that works because protobuf keeps the messages of a repeated field at
// stable addresses while it grows.
void HardwareMonitorServiceImpl::FillHardwareInventory(brenmoor::HardwareInventory* inventory) {
  SetTimestamp(inventory->mutable_timestamp(), runtime_->SystemNow());

  const hardware::CpuInfo cpu = hardware_monitor_->GetCpuInfo();
  auto* cpu_component = inventory->add_components();
  cpu_component->set_component_type("CPU");
  cpu_component->set_model(cpu.name);
  auto& cpu_properties = *cpu_component->mutable_properties();
  cpu_properties["cores"] = std::to_string(cpu.cores);
  cpu_properties["threads"] = std::to_string(cpu.threads);
  cpu_properties["base_frequency"] = FixedSix(cpu.frequency_mhz);
  cpu_properties["l1Cache"] = cpu.l1_cache;
  cpu_properties["l2Cache"] = cpu.l2_cache;
  cpu_properties["l3Cache"] = cpu.l3_cache;
  cpu_properties["socket_designation"] = cpu.socket_designation;
  cpu_properties["manufacturing_process"] = cpu.manufacturing_process;
  cpu_properties["stepping"] = cpu.stepping;
  // An unknown die size leaves the key out, while the texts above are stored even when empty.
  // Readers have to expect both forms.
  if (!cpu.die_size.empty()) cpu_properties["die_size"] = cpu.die_size;

  const hardware::GpuInfo gpu = hardware_monitor_->GetGpuInfo();
  // Without a GPU name no component is added at all, so the memory entry comes second instead of
  // third. Find components by their type, not by position.
  if (!gpu.name.empty()) {
    auto* component = inventory->add_components();
    component->set_component_type("GPU");
    component->set_model(gpu.name);
    auto& properties = *component->mutable_properties();
    properties["memory_mb"] = std::to_string(gpu.vram_total_mb);
    properties["vram_type"] = gpu.vram_type;
    properties["driver_version"] = gpu.driver_version;
    properties["pcie_generation"] = std::to_string(gpu.pcie_generation);
    properties["pcie_lanes"] = std::to_string(gpu.pcie_lanes);
    properties["bus_width"] = std::to_string(gpu.bus_width);
    properties["driver_installed"] = Flag(gpu.driver_installed);
    properties["data_source"] = DataSourceName(gpu.data_source);
    if (!gpu.driver_status_message.empty()) properties["driver_status"] = gpu.driver_status_message;
  }

  const hardware::MemoryInfo memory = hardware_monitor_->GetMemoryInfo();
  auto* memory_component = inventory->add_components();
  memory_component->set_component_type("Memory");
  (*memory_component->mutable_properties())["total_mb"] = std::to_string(memory.total_mb);

  for (const auto& drive : GetCachedDiskInfo()) {
    auto* component = inventory->add_components();
    component->set_component_type("Storage");
    // A drive that reports no model is listed under its device id, so a record with an empty model
    // and device id "sda" gets the model "sda". The same id is also stored as drive_letter below.
    component->set_model(drive.model.empty() ? drive.device_id : drive.model);
    component->set_manufacturer(drive.manufacturer);
    component->set_serial_number(drive.serial_number);
    auto& properties = *component->mutable_properties();
    properties["total_gb"] = std::to_string(drive.total_gb);
    properties["type"] = drive.device_type;
    properties["drive_letter"] = drive.device_id;
    properties["interface"] = drive.interface_type;
    properties["firmware"] = drive.firmware_version;
  }

  const hardware::MotherboardInfo board = hardware_monitor_->GetMotherboardInfo();
  auto* board_component = inventory->add_components();
  board_component->set_component_type("Motherboard");
  board_component->set_manufacturer(OrUnknown(board.manufacturer));
  board_component->set_model(OrUnknown(board.name));
  auto& board_properties = *board_component->mutable_properties();
  board_properties["bios_version"] = OrUnknown(board.bios_version);
  board_properties["bios_date"] = OrUnknown(board.bios_date);
  board_properties["socket"] = OrUnknown(board.socket);
  // A missing form factor becomes "ATX", not "Unknown" like its neighbours, so this value alone
  // does not show that the board reported one.
  board_properties["form_factor"] = board.form_factor.empty() ? "ATX" : board.form_factor;
  board_properties["superio_chip"] = OrUnknown(board.superio_chip);
  board_properties["motherboard_serial"] = OrUnknown(board.motherboard_serial);
  board_properties["motherboard_part_number"] = OrUnknown(board.motherboard_part_number);
  board_properties["motherboard_version"] = OrUnknown(board.motherboard_version);
  board_properties["smbios_version"] = OrUnknown(board.smbios_version);
  board_properties["smbios_major_version"] = OrUnknown(board.smbios_major_version);
  board_properties["smbios_minor_version"] = OrUnknown(board.smbios_minor_version);
  board_properties["rgb_supported"] = Flag(board.rgb_supported);
  // The modes become one comma-separated text: "static" and "wave" give "static,wave". With no
  // modes the key is absent, not empty.
  if (!board.rgb_available_modes.empty()) {
    std::string modes;
    for (std::size_t i = 0; i < board.rgb_available_modes.size(); ++i) {
      if (i > 0) modes += ",";
      modes += board.rgb_available_modes[i];
    }
    board_properties["rgb_available_modes"] = modes;
  }

  // The sensor details have their own try block, so a failure here costs only the properties not
  // yet set and the inventory still succeeds. If StartSensorCycle throws, none of the counts is
  // set; if GetLHMStatus throws, the counts are already in place. The CPU's sensor_count is
  // computed from the cores, not counted: 8 cores give 3 * 8 + 4 = 28.
  try {
    hardware_monitor_->StartSensorCycle();
    (*cpu_component->mutable_properties())["sensor_count"] = std::to_string(3 * cpu.cores + 4);
    // The three sizes come from the board record fetched before this sensor cycle was started; the
    // record is not read again.
    board_properties["voltage_sensor_count"] = std::to_string(board.voltage_sensors.size());
    board_properties["temperature_sensor_count"] = std::to_string(board.temperature_sensors.size());
    board_properties["fan_sensor_count"] = std::to_string(board.fan_sensors.size());
    // The sensors counted here are those of the last readings; while those
    // are old, the inventory says so as the snapshots do.
    const hardware::LHMStatus status = hardware_monitor_->GetLHMStatus();
    if (status.stale) board_properties["sensor_status"] = status.message;
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, std::string("[Inventory] Failed to get sensor metadata: ") + e.what());
  }
}

// Gathers the records afresh and hands them to the database in one call. True means that call
// succeeded; a database that is not ready, a failed store and an exception while gathering all
// give false.
bool HardwareMonitorServiceImpl::StoreInventoryToDatabase() {
  try {
    // Asked first, because the drive list below may take seconds to read and would be wasted
    // without a database.
    if (!GrpcDatabaseOps::IsDatabaseReady(*database_)) return false;
    const hardware::CpuInfo cpu = hardware_monitor_->GetCpuInfo();
    const hardware::GpuInfo gpu = hardware_monitor_->GetGpuInfo();
    const hardware::MemoryInfo memory = hardware_monitor_->GetMemoryInfo();
    std::vector<DriveRecord> drives;
    {
      // A disk task may be reading the drives at this moment; the drive
      // list is only ever read under this lock.
      std::lock_guard lock(disk_info_mutex_);
      // Copied into a local so the lock ends with this block and is not held during the OS query
      // and the database write. The read itself may take seconds, and others wanting the lock wait
      // that long.
      drives = hardware_monitor_->GetDiskInfo();
    }
    OsVersion os;
    // A reader supplied in the options replaces the WMI query entirely.
    if (options_.read_os_version) {
      os = options_.read_os_version();
    } else {
      // The temporary Wmi object lives until the end of this statement, long enough for
      // ReadOsVersion, which takes it by reference and returns its result by value.
      os = ReadOsVersion(*platform::MakeLinuxWmi());
    }
    // Nanoseconds on the steady clock, counted from that clock's own epoch: 1.5 seconds becomes
    // "1500000000". The number is no calendar time; the system time is passed separately.
    const auto monotonic_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(runtime_->SteadyNow().time_since_epoch()).count();
    if (!GrpcDatabaseOps::StoreInventoryToDatabase(*database_, cpu, gpu, memory, drives, os,
                                                   std::to_string(monotonic_ns), runtime_->SystemNow())) {
      return false;
    }
    LogServiceTimed(LogLevel::Info, "Hardware inventory stored to database (RAM: " + std::to_string(memory.total_mb) +
                                        "MB, GPU VRAM: " + std::to_string(gpu.vram_total_mb) +
                                        "MB, Disks: " + std::to_string(drives.size()) + ")");
    return true;
  } catch (const std::exception& e) {
    LogServiceTimed(LogLevel::Error, std::string("Warning: Failed to store hardware inventory: ") + e.what());
  } catch (...) {
    LogServiceTimed(LogLevel::Error, "Warning: Failed to store hardware inventory: unknown error");
  }
  return false;
}

}  // namespace brenmoor::service
