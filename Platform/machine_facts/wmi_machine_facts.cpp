#include "Platform/machine_facts/machine_facts.h"

namespace brenmoor::platform {
namespace {

class WmiMachineFacts final : public MachineFacts {
 public:
  explicit WmiMachineFacts(std::shared_ptr<const Wmi> wmi) : wmi_(std::move(wmi)) {}

  std::vector<DisplayDriverEntry> DisplayAdapterDrivers() const override {
    std::vector<DisplayDriverEntry> entries;
    for (const auto& row : wmi_->QueryClass(kWmiCimv2Namespace, "Win32_VideoController")) {
      entries.push_back({row.GetString("AdapterCompatibility"), row.GetString("DriverVersion")});
    }
    return entries;
  }

 private:
  std::shared_ptr<const Wmi> wmi_;
};

}  // namespace

std::shared_ptr<MachineFacts> MakeMachineFacts(std::shared_ptr<const Wmi> wmi) {
  return std::make_shared<WmiMachineFacts>(std::move(wmi));
}

std::shared_ptr<MachineFacts> MachineFactsOfThisMachine() {
  static const std::shared_ptr<MachineFacts> facts = MakeMachineFacts(MakeLinuxWmi());
  return facts;
}

}  // namespace brenmoor::platform
