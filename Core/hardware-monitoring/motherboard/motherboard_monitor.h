#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Core/hardware-monitoring/records/motherboard_info.h"
#include "LHMService/integration/sensor_data.h"
#include "Platform/machine_facts/machine_facts.h"
#include "Platform/wmi/wmi.h"

// Builds the motherboard record from everything the service can learn about
// the main board: the sensor service's board and battery readings, the
// board and BIOS management classes, the firmware's BIOS description, the
// Dell DCIM namespace and, when the sensor service gives no board readings
// at all, the ACPI thermal zones. The board's identity is learnt once and
// kept; live readings are rebuilt on every call. Log lines go to the
// component "sensors".

namespace brenmoor::hardware {

// The sensor service as one build sees it.
struct MotherboardSensorSource {
  // True when a sensor-service client exists; without one its readings are
  // not used.
  bool has_client = false;
  // A copy of the last sensor reply, taken at most once per build.
  std::function<AllSensorData()> copy_sensor_cache;
};

class MotherboardMonitor {
 public:
  MotherboardMonitor(std::shared_ptr<const platform::Wmi> wmi,
                     std::shared_ptr<const platform::MachineFacts> machine_facts);

  MotherboardMonitor(const MotherboardMonitor&) = delete;
  MotherboardMonitor& operator=(const MotherboardMonitor&) = delete;

  // One record. `dcm_sensors` is false while the build runs and then tells
  // whether the Dell namespace added fans or temperatures. Safe from several
  // threads at once.
  MotherboardInfo Build(const MotherboardSensorSource& sensors, std::atomic<bool>& dcm_sensors);

  // True when the board maker contains "dell" in any case.
  bool IsDellBaseBoard();

 private:
  // Learnt from the sensor service's motherboard hardware name.
  struct LhmBoardCache {
    bool filled = false;
    bool is_superio = false;
    std::string superio_chip;
    std::string board_vendor;
    std::string board_name;
  };
  // One text per identity property, read once.
  struct WmiBoardCache {
    bool filled = false;
    std::string manufacturer;
    std::string product;
    std::string bios_version;
    std::string release_date;
    std::string socket;
    std::string serial_number;
    std::string part_number;
    std::string version;
    std::string smbios_bios_version;
    std::string smbios_major_version;
    std::string smbios_minor_version;
  };

  void ParseLhmHardwareName(const AllSensorData& sensors);
  // The board's identity texts: the sensor chip learnt once, the management
  // classes read once, then the firmware's description for what stays
  // unknown. `sensor_copy` is asked only while the chip is not yet learnt.
  void FillIdentity(MotherboardInfo& info, bool has_client,
                    const std::function<const AllSensorData&()>& sensor_copy);

  std::shared_ptr<const platform::Wmi> wmi_;
  std::shared_ptr<const platform::MachineFacts> machine_facts_;

  // Guards both caches and the set of logged names: overlapping first
  // builds fill each cache once, and no reader sees a half-written text.
  // The first identity queries run under it.
  std::mutex cache_mutex_;
  LhmBoardCache lhm_cache_;
  WmiBoardCache wmi_cache_;
  std::set<std::string> logged_hardware_;
};

}  // namespace brenmoor::hardware
