#include <array>
#include <cctype>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>

#include "Core/shared-utils/src/text/text.h"
#include "Platform/proc_text/proc_text.h"
#include "Platform/pci_ids/pci_ids.h"
#include "Platform/proc_text/missing_paths.h"
#include "Platform/wmi/wmi.h"
#include "Platform/wmi/wmi_classes.h"

namespace brenmoor::platform {
namespace {

using wmi_detail::ClassContext;

// The host name can be changed while the system runs; a minute-old name is
// good enough for the operating-system row.
constexpr std::chrono::seconds kHostNameLifetime{60};
// As long as the process's shared memo leaves a missing path alone.
constexpr std::chrono::seconds kMissingPathRetry{30};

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
  LinuxWmi(WmiRoots roots, std::shared_ptr<Runtime> runtime)
      : roots_(std::move(roots)),
        runtime_(runtime ? std::move(runtime) : SystemRuntime()),
        pci_ids_(roots_.pci_ids),
        missing_paths_(runtime_ == SystemRuntime()
                           ? std::shared_ptr<proc_text::MissingPaths>(&proc_text::SharedMissingPaths(), [](auto*) {})
                           : std::make_shared<proc_text::MissingPaths>(runtime_, kMissingPathRetry)) {}

  std::vector<WmiRow> QueryClass(std::string_view wmi_namespace, std::string_view class_name) const override {
    for (std::size_t i = 0; i < std::size(kClasses); ++i) {
      const ClassSource& source = kClasses[i];
      if (!text::EqualsIgnoreCase(source.class_name, class_name) ||
          !SameWmiNamespace(source.wmi_namespace, wmi_namespace)) {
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
      return source.query(ClassContext{roots_, pci_ids_, ProcessorFacts(), OperatingSystem(),
                                       [this] { return HostName(); }, missing_paths_.get()});
    } catch (const std::exception&) {
      return {};
    }
  }

  const wmi_detail::ProcessorFacts* ProcessorFacts() const {
    std::lock_guard lock(facts_mutex_);
    if (!processor_facts_) processor_facts_ = wmi_detail::ReadProcessorFacts(roots_);
    return processor_facts_.get();
  }

  const wmi_detail::OperatingSystemFacts* OperatingSystem() const {
    std::lock_guard lock(facts_mutex_);
    if (!operating_system_) operating_system_ = wmi_detail::ReadOperatingSystemFacts(roots_);
    return &*operating_system_;
  }

  std::optional<std::string> HostName() const {
    std::lock_guard lock(host_mutex_);
    const SteadyTime now = runtime_->SteadyNow();
    if (!host_read_at_ || now - *host_read_at_ >= kHostNameLifetime) {
      host_name_ = proc_text::ReadTrimmedFile(roots_.proc / "sys" / "kernel" / "hostname");
      host_read_at_ = now;
    }
    return host_name_;
  }

  WmiRoots roots_;
  std::shared_ptr<Runtime> runtime_;
  mutable pci_ids::PciIds pci_ids_;
  // Files and folders found missing; the process's memo on the system clock.
  std::shared_ptr<proc_text::MissingPaths> missing_paths_;
  mutable std::mutex fixed_mutex_;
  mutable std::array<std::optional<std::vector<WmiRow>>, std::size(kClasses)> fixed_rows_;
  mutable std::mutex facts_mutex_;
  mutable std::shared_ptr<const wmi_detail::ProcessorFacts> processor_facts_;
  mutable std::optional<wmi_detail::OperatingSystemFacts> operating_system_;  // under `facts_mutex_`
  mutable std::mutex host_mutex_;
  mutable std::optional<std::string> host_name_;     // under `host_mutex_`
  mutable std::optional<SteadyTime> host_read_at_;  // under `host_mutex_`
};

}  // namespace

std::shared_ptr<Wmi> MakeLinuxWmi(WmiRoots roots, std::shared_ptr<Runtime> runtime) {
  return std::make_shared<LinuxWmi>(std::move(roots), std::move(runtime));
}

}  // namespace brenmoor::platform
