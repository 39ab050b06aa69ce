#pragma once

#include <filesystem>
#include <string>

#include "LHMService/sensor-service/sensor_reading.h"
#include "Platform/pci_ids/pci_ids.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

// /sys/class/drm: each graphics card into the GPU section, on the hardware
// named from the PCI id database ("AMD Radeon RX 6800 XT", "Intel UHD
// Graphics 770"): busy percents of amdgpu ("GPU Core", "GPU Memory
// Controller" loads), its video memory ("GPU Memory Total/Used/Free",
// SmallData in MB), the card's hwmon chip (temperatures, clocks, voltages,
// power, fans and their controls), the i915 clock, and the PCI Express link
// ("GPU PCIe Link Width", "GPU PCIe Link Generation"). A card without any
// such reading (a virtual adapter, a driver that exposes nothing) does not
// count. Only the first card with readings is reported: the readers build
// one graphics record named after the first reading's card and let every
// later reading overwrite, so a second card's readings would be shown as
// the first card's. Integrated Intel adapters are tried after the others.
class DrmSource final : public SensorSource {
 public:
  explicit DrmSource(std::filesystem::path root = "/");

  void Collect(SensorReport& report) override;

 private:
  std::string AdapterName(long long vendor, long long device);

  std::filesystem::path root_;
  platform::proc_text::HeldClassFolder card_folder_;
  platform::pci_ids::PciIds pci_ids_;  // looked up once per id
};

// The display name of a PCI graphics device from the text of a pci.ids
// database; a made-up name with the ids when the database lacks it.
std::string GraphicsAdapterName(const std::string& pci_ids, long long vendor, long long device);

}  // namespace brenmoor::sensor_service
