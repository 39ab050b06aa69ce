/*
 * Answers questions about display drivers and the BIOS from management-class queries. Each call
 * queries again and keeps no result, so the only state is the shared Wmi object. ReadBiosValue
 * looks a name up in two tables, texts and numbers, then treats the release date apart because it
 * needs reformatting; an unknown name and a missing row or property all come back as nullopt.
 */
#include "Platform/machine_facts/machine_facts.h"

namespace brenmoor::platform {
namespace {

// "yyyymmdd000000.000000+000" -> "mm/dd/yyyy", the firmware's own form.
std::optional<std::string> FirmwareDate(const std::string& management_date) {
  // Only the first 8 characters are checked, and only for being digits: 20230415000000.000000+000
  // gives 04/15/2023, while a month of 13 would pass.
  if (management_date.size() < 8) return std::nullopt;
  for (size_t i = 0; i < 8; ++i) {
    if (management_date[i] < '0' || management_date[i] > '9') return std::nullopt;
  }
  return management_date.substr(4, 2) + "/" + management_date.substr(6, 2) + "/" + management_date.substr(0, 4);
}

class WmiMachineFacts final : public MachineFacts {
 public:
  explicit WmiMachineFacts(std::shared_ptr<const Wmi> wmi) : wmi_(std::move(wmi)) {}

  std::vector<DisplayDriverEntry> DisplayAdapterDrivers() const override {
    std::vector<DisplayDriverEntry> entries;
    for (const auto& row : wmi_->QueryClass(kWmiCimv2Namespace, "Win32_VideoController")) {
      // A property the row lacks stays empty instead of dropping the entry, so positions still
      // match the adapters.
      entries.push_back({row.GetString("AdapterCompatibility"), row.GetString("DriverVersion")});
    }
    return entries;
  }

  // The BIOS description and the board and BIOS classes are two views of
  // the same firmware tables.
  std::optional<BiosDescriptionValue> ReadBiosValue(std::string_view name) const override {
    struct Source {
      std::string_view value_name;
      std::string_view class_name;
      std::string_view property;
    };
    // Texts and numbers have separate tables because their rows are read with different getters; a
    // further plain value needs only a row in the right one.
    static constexpr Source kTexts[] = {
        {"BaseBoardManufacturer", "Win32_BaseBoard", "Manufacturer"},
        {"BaseBoardProduct", "Win32_BaseBoard", "Product"},
        {"BaseBoardVersion", "Win32_BaseBoard", "Version"},
        {"BIOSVendor", "Win32_BIOS", "Manufacturer"},
        {"BIOSVersion", "Win32_BIOS", "SMBIOSBIOSVersion"},
    };
    static constexpr Source kNumbers[] = {
        {"BiosMajorRelease", "Win32_BIOS", "SystemBiosMajorVersion"},
        {"BiosMinorRelease", "Win32_BIOS", "SystemBiosMinorVersion"},
    };
    // Only the first row counts, even if the class has several. The row can be moved out because
    // `rows` is local.
    auto first_row = [&](std::string_view class_name) -> std::optional<WmiRow> {
      auto rows = wmi_->QueryClass(kWmiCimv2Namespace, class_name);
      if (rows.empty()) return std::nullopt;
      return std::move(rows.front());
    };
    for (const auto& source : kTexts) {
      if (source.value_name != name) continue;
      auto row = first_row(source.class_name);
      if (!row) return std::nullopt;
      auto text = row->GetString(source.property);
      if (!text) return std::nullopt;
      return BiosDescriptionValue(*text);
    }
    for (const auto& source : kNumbers) {
      if (source.value_name != name) continue;
      auto row = first_row(source.class_name);
      if (!row) return std::nullopt;
      auto number = row->GetUnsigned(source.property);
      // The value read can be wider than the 32 bits returned: 4294967295 still passes, while
      // 4294967296 reads as absent rather than being cut to 0.
      if (!number || *number > 0xFFFFFFFFu) return std::nullopt;
      return BiosDescriptionValue(static_cast<std::uint32_t>(*number));
    }
    if (name == "BIOSReleaseDate") {
      auto row = first_row("Win32_BIOS");
      if (!row) return std::nullopt;
      auto date = row->GetString("ReleaseDate");
      if (!date) return std::nullopt;
      auto text = FirmwareDate(*date);
      if (!text) return std::nullopt;
      return BiosDescriptionValue(*text);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<const Wmi> wmi_;
};

}  // namespace

std::shared_ptr<MachineFacts> MakeMachineFacts(std::shared_ptr<const Wmi> wmi) {
  return std::make_shared<WmiMachineFacts>(std::move(wmi));
}

std::shared_ptr<MachineFacts> MachineFactsOfThisMachine() {
  // Built at the first call; the language runs this initialisation once even with concurrent
  // callers, and all of them share the object.
  static const std::shared_ptr<MachineFacts> facts = MakeMachineFacts(MakeLinuxWmi());
  return facts;
}

}  // namespace brenmoor::platform
