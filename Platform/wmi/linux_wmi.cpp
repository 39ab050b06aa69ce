#include <array>
#include <cctype>
#include <iterator>
#include <mutex>
#include <optional>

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
  // Firmware facts and the machine's identity: the rows are read once and
  // kept for the life of the process, also when they are empty.
  bool fixed = false;
};

// Every class that has a Linux source. A namespace or class missing here
// answers no rows (the vendor DCIM namespace has no Linux counterpart).
constexpr ClassSource kClasses[] = {
    {kWmiCimv2Namespace, "Win32_Processor", wmi_detail::QueryProcessors},
    {kWmiCimv2Namespace, "Win32_VideoController", wmi_detail::QueryVideoControllers},
    {kWmiCimv2Namespace, "Win32_OperatingSystem", wmi_detail::QueryOperatingSystem},
    {kWmiCimv2Namespace, "Win32_ComputerSystem", wmi_detail::QueryComputerSystem, true},
    {kWmiCimv2Namespace, "Win32_BaseBoard", wmi_detail::QueryBaseBoard, true},
    {kWmiCimv2Namespace, "Win32_BIOS", wmi_detail::QueryBios, true},
    {kWmiCimv2Namespace, "Win32_PhysicalMemory", wmi_detail::QueryPhysicalMemory, true},
    {kWmiWmiNamespace, "MSAcpi_ThermalZoneTemperature", wmi_detail::QueryThermalZones},
};

class LinuxWmi final : public Wmi {
 public:
  explicit LinuxWmi(WmiRoots roots) : roots_(std::move(roots)), pci_ids_(roots_.pci_ids) {}

  std::vector<WmiRow> QueryClass(std::string_view wmi_namespace, std::string_view class_name) const override {
    for (std::size_t i = 0; i < std::size(kClasses); ++i) {
      const ClassSource& source = kClasses[i];
      if (!SameWmiNamespace(source.wmi_namespace, wmi_namespace) ||
          !text::EqualsIgnoreCase(source.class_name, class_name)) {
        continue;
      }
      if (!source.fixed) return Query(source);
      std::lock_guard lock(fixed_mutex_);
      if (!fixed_rows_[i]) fixed_rows_[i] = Query(source);
      return *fixed_rows_[i];
    }
    return {};
  }

 private:
  std::vector<WmiRow> Query(const ClassSource& source) const {
    // The sources are files; a failure to read one is an absent
    // property, and nothing of the file system may escape to callers.
    try {
      return source.query(ClassContext{roots_, pci_ids_, ProcessorFacts()});
    } catch (const std::exception&) {
      return {};
    }
  }

  const wmi_detail::ProcessorFacts* ProcessorFacts() const {
    std::lock_guard lock(facts_mutex_);
    if (!processor_facts_) processor_facts_ = wmi_detail::ReadProcessorFacts(roots_);
    return processor_facts_.get();
  }

  WmiRoots roots_;
  mutable pci_ids::PciIds pci_ids_;
  mutable std::mutex fixed_mutex_;
  mutable std::array<std::optional<std::vector<WmiRow>>, std::size(kClasses)> fixed_rows_;
  mutable std::mutex facts_mutex_;
  mutable std::shared_ptr<const wmi_detail::ProcessorFacts> processor_facts_;
};

}  // namespace

std::shared_ptr<Wmi> MakeLinuxWmi(WmiRoots roots) { return std::make_shared<LinuxWmi>(std::move(roots)); }

}  // namespace brenmoor::platform
