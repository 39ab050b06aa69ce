#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/wmi/wmi.h"

// Read-only facts about this machine that the hardware readers look up in
// the system's device-class keys: the provider and version of each
// display-adapter driver, and the firmware's description of the BIOS and
// the board. They describe the real machine, so they are computed from the
// kernel's files on every call, never stored. (The processor's brand text
// and identifier come from Platform/cpuid.)

namespace brenmoor::platform {

// One display adapter's driver entry, in the adapters' order. A value the
// system does not have is empty.
struct DisplayDriverEntry {
  std::optional<std::string> provider_name;   // e.g. "NVIDIA Corporation"
  std::optional<std::string> driver_version;  // e.g. "535.104.05"
};

// One value of the BIOS description: a text or a 32-bit number.
using BiosDescriptionValue = std::variant<std::string, std::uint32_t>;

class MachineFacts {
 public:
  virtual ~MachineFacts() = default;

  // The display adapters' driver entries, first adapter first.
  virtual std::vector<DisplayDriverEntry> DisplayAdapterDrivers() const = 0;

  // One value of the firmware's BIOS description by its name: texts
  // "BaseBoardManufacturer", "BaseBoardProduct", "BaseBoardVersion",
  // "BIOSVendor", "BIOSVersion", "BIOSReleaseDate" (month/day/year) and
  // numbers "BiosMajorRelease", "BiosMinorRelease". Empty when the firmware
  // does not give the value or the name is none of these.
  virtual std::optional<BiosDescriptionValue> ReadBiosValue(std::string_view name) const = 0;
};

// Facts answered from the video controller, board and BIOS classes of `wmi`.
std::shared_ptr<MachineFacts> MakeMachineFacts(std::shared_ptr<const Wmi> wmi);

// The facts of this machine, from its Linux sources; one object per process.
std::shared_ptr<MachineFacts> MachineFactsOfThisMachine();

}  // namespace brenmoor::platform
