#pragma once

#include <vector>

#include "Platform/wmi/pci_ids.h"
#include "Platform/wmi/wmi.h"

// The management classes computed from Linux sources, one function per
// class. A new class is one more function here and one more line in the
// class table of linux_wmi.cpp.

namespace brenmoor::platform::wmi_detail {

struct ClassContext {
  const WmiRoots& roots;
  PciIds& pci_ids;
};

// Win32_Processor: one row per physical package.
std::vector<WmiRow> QueryProcessors(const ClassContext& context);
// Win32_VideoController: one row per DRM card.
std::vector<WmiRow> QueryVideoControllers(const ClassContext& context);
// Win32_OperatingSystem: one row.
std::vector<WmiRow> QueryOperatingSystem(const ClassContext& context);
// Win32_ComputerSystem: one row.
std::vector<WmiRow> QueryComputerSystem(const ClassContext& context);

}  // namespace brenmoor::platform::wmi_detail
