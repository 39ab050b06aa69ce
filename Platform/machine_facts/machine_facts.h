#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/wmi/wmi.h"

// Read-only facts about this machine that the hardware readers look up in
// the system's device-class keys: the provider and version of each
// display-adapter driver. They describe the real machine, so they are
// computed from the kernel's files on every call, never stored. (The
// processor's brand text and identifier come from Platform/cpuid.)

namespace brenmoor::platform {

// One display adapter's driver entry, in the adapters' order. A value the
// system does not have is empty.
struct DisplayDriverEntry {
  std::optional<std::string> provider_name;   // e.g. "NVIDIA Corporation"
  std::optional<std::string> driver_version;  // e.g. "535.104.05"
};

class MachineFacts {
 public:
  virtual ~MachineFacts() = default;

  // The display adapters' driver entries, first adapter first.
  virtual std::vector<DisplayDriverEntry> DisplayAdapterDrivers() const = 0;
};

// Facts answered from the video controller class of `wmi`.
std::shared_ptr<MachineFacts> MakeMachineFacts(std::shared_ptr<const Wmi> wmi);

// The facts of this machine, from its Linux sources; one object per process.
std::shared_ptr<MachineFacts> MachineFactsOfThisMachine();

}  // namespace brenmoor::platform
