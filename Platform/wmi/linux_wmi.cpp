#include <cctype>

#include "Core/shared-utils/src/text/text.h"
#include "Platform/pci_ids/pci_ids.h"
#include "Platform/wmi/wmi.h"
#include "Platform/wmi/wmi_classes.h"

namespace brenmoor::platform {
namespace {

using wmi_detail::ClassContext;

struct ClassSource {
  std::string_view wmi_namespace;
  std::string_view class_name;
  std::vector<WmiRow> (*query)(const ClassContext&);
};

// Every class that has a Linux source. A namespace or class missing here
// answers no rows (the vendor DCIM namespace has no Linux counterpart).
constexpr ClassSource kClasses[] = {
    {kWmiCimv2Namespace, "Win32_Processor", wmi_detail::QueryProcessors},
    {kWmiCimv2Namespace, "Win32_VideoController", wmi_detail::QueryVideoControllers},
    {kWmiCimv2Namespace, "Win32_OperatingSystem", wmi_detail::QueryOperatingSystem},
    {kWmiCimv2Namespace, "Win32_ComputerSystem", wmi_detail::QueryComputerSystem},
    {kWmiCimv2Namespace, "Win32_BaseBoard", wmi_detail::QueryBaseBoard},
    {kWmiCimv2Namespace, "Win32_BIOS", wmi_detail::QueryBios},
    {kWmiCimv2Namespace, "Win32_PhysicalMemory", wmi_detail::QueryPhysicalMemory},
    {kWmiWmiNamespace, "MSAcpi_ThermalZoneTemperature", wmi_detail::QueryThermalZones},
};

class LinuxWmi final : public Wmi {
 public:
  explicit LinuxWmi(WmiRoots roots) : roots_(std::move(roots)), pci_ids_(roots_.pci_ids) {}

  std::vector<WmiRow> QueryClass(std::string_view wmi_namespace, std::string_view class_name) const override {
    for (const auto& source : kClasses) {
      if (SameWmiNamespace(source.wmi_namespace, wmi_namespace) && text::EqualsIgnoreCase(source.class_name, class_name)) {
        // The sources are files; a failure to read one is an absent
        // property, and nothing of the file system may escape to callers.
        try {
          return source.query(ClassContext{roots_, pci_ids_});
        } catch (const std::exception&) {
          return {};
        }
      }
    }
    return {};
  }

 private:
  WmiRoots roots_;
  mutable pci_ids::PciIds pci_ids_;
};

}  // namespace

std::shared_ptr<Wmi> MakeLinuxWmi(WmiRoots roots) { return std::make_shared<LinuxWmi>(std::move(roots)); }

}  // namespace brenmoor::platform
