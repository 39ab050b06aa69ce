#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/pci_ids/pci_ids.h"
#include "Platform/proc_text/missing_paths.h"
#include "Platform/wmi/wmi.h"

// The management classes computed from Linux sources, one function per
// class. A new class is one more function here and one more line in the
// class table of linux_wmi.cpp.

namespace brenmoor::platform::wmi_detail {

// What the processor rows take from sources that cannot change while the
// service runs: the cpuinfo blocks, the topology and the socket names.
struct ProcessorFacts;

// The operating system's identity, which cannot change while it runs.
struct OperatingSystemFacts {
  std::optional<std::string> caption;       // os-release's PRETTY_NAME, else its NAME
  std::optional<std::string> version;       // the kernel release
  std::optional<std::string> architecture;  // "64-bit" or "32-bit"
};

struct ClassContext {
  const WmiRoots& roots;
  pci_ids::PciIds& pci_ids;
  // Read on first use and kept by the caller; null: read on every query.
  const ProcessorFacts* processor_facts = nullptr;
  const OperatingSystemFacts* operating_system = nullptr;
  // The host name as the caller keeps it; unset: read on every query.
  std::function<std::optional<std::string>()> host_name;
  // Where missing sources are remembered; null: the process's shared memo.
  proc_text::MissingPaths* missing_paths = nullptr;

  proc_text::MissingPaths& Missing() const {
    return missing_paths != nullptr ? *missing_paths : proc_text::SharedMissingPaths();
  }
};

// Reads the operating system's identity below `roots`.
OperatingSystemFacts ReadOperatingSystemFacts(const WmiRoots& roots);

// Reads the processor facts below `roots`.
std::shared_ptr<const ProcessorFacts> ReadProcessorFacts(const WmiRoots& roots);

// Win32_Processor: one row per physical package.
std::vector<WmiRow> QueryProcessors(const ClassContext& context);
// Win32_VideoController: one row per DRM card.
std::vector<WmiRow> QueryVideoControllers(const ClassContext& context);
// Win32_OperatingSystem: one row.
std::vector<WmiRow> QueryOperatingSystem(const ClassContext& context);
// Win32_ComputerSystem: one row.
std::vector<WmiRow> QueryComputerSystem(const ClassContext& context);
// Win32_BaseBoard: one row, from the kernel's DMI identity files.
std::vector<WmiRow> QueryBaseBoard(const ClassContext& context);
// Win32_BIOS: one row, from the DMI identity files and the SMBIOS entry point.
std::vector<WmiRow> QueryBios(const ClassContext& context);
// Win32_PhysicalMemory: one row per installed module (SMBIOS type 17).
std::vector<WmiRow> QueryPhysicalMemory(const ClassContext& context);
// MSAcpi_ThermalZoneTemperature (ROOT\WMI): one row per readable thermal
// zone, in tenths of a kelvin.
std::vector<WmiRow> QueryThermalZones(const ClassContext& context);

// The socket designations of the populated processor sockets (SMBIOS type
// 4), in table order; empty without the table.
std::vector<std::string> ReadSocketDesignations(const WmiRoots& roots);

}  // namespace brenmoor::platform::wmi_detail
