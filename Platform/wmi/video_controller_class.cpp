/*
 * Builds one row per distinct graphics device from the card entries under the sysfs DRM folder.
 * The cards are collected and sorted first, then each one's device folder supplies a uevent map,
 * PCI ids and driver details. Names come from the PCI id database when there is a vendor id, else
 * from the driver, else from the card's folder name. Most values that can't be read leave their
 * property out, and a missing DRM folder gives no rows.
 */
#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>

#include "Platform/proc_text/proc_text.h"
#include "Platform/wmi/wmi_classes.h"

namespace brenmoor::platform::wmi_detail {

using proc_text::ReadNumberFile;
using proc_text::ReadTrimmedFile;

namespace {

// KEY=value lines of a sysfs uevent file.
std::map<std::string, std::string> ReadUevent(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  auto text = ReadTrimmedFile(path);
  if (!text) return values;
  size_t start = 0;
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    std::string line = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    // The last line has no line break after it, so the loop ends only once that line has been
    // stored.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

std::optional<std::uint16_t> Id(const std::filesystem::path& path) {
  auto value = ReadNumberFile(path);
  // A value wider than 16 bits is refused rather than cut down, which would look up a different
  // device.
  if (!value || *value > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::string Hex(unsigned value, int digits) {
  char text[16];
  // The width is a minimum that pads with zeros: 0x2a with 4 digits gives "002A".
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

std::vector<WmiRow> QueryVideoControllers(const ClassContext& context) {
  const auto drm = context.roots.sys / "class" / "drm";
  static const std::regex kCard("card([0-9]+)");
  std::vector<std::pair<int, std::filesystem::path>> cards;
  std::error_code ec;
  // With the error code overload, a folder that can't be opened yields an end iterator instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(drm, ec)) {
    std::smatch match;
    const std::string name = entry.path().filename().string();
    // The whole name has to match, so connector entries such as "card0-HDMI-A-1" are passed over.
    if (std::regex_match(name, match, kCard)) cards.emplace_back(std::stoi(match[1]), entry.path());
  }
  // Directory order is unspecified. Sorting by number puts card2 before card10 and keeps the
  // DeviceID numbering below repeatable.
  std::sort(cards.begin(), cards.end());

  // Read once before the loop, as the same release serves every card whose driver has no version
  // of its own.
  const std::string kernel_release =
      ReadTrimmedFile(context.roots.proc / "sys" / "kernel" / "osrelease").value_or("");
  std::vector<WmiRow> rows;
  std::set<std::string> seen_devices;
  for (const auto& [number, card] : cards) {
    const auto device = card / "device";
    if (!std::filesystem::exists(device, ec)) continue;
    auto uevent = ReadUevent(device / "uevent");
    // Two cards of one device (a second DRM node) are one adapter.
    std::string slot = uevent.count("PCI_SLOT_NAME") ? uevent["PCI_SLOT_NAME"]
                                                     : std::filesystem::weakly_canonical(device, ec).string();
    // The lowest-numbered card of a device wins, because the cards arrive sorted.
    if (!seen_devices.insert(slot).second) continue;

    WmiRow row;
    // Counted from the rows already built, not from the card number: card0 and card2 become
    // VideoController1 and VideoController2.
    row.Set("DeviceID", "VideoController" + std::to_string(rows.size() + 1));
    const std::string driver = uevent.count("DRIVER") ? uevent["DRIVER"] : "";
    auto vendor = Id(device / "vendor");
    auto device_id = Id(device / "device");
    std::string name;
    if (vendor) {
      const std::string maker = context.pci_ids.VendorName(*vendor).value_or("");
      if (!maker.empty()) row.Set("AdapterCompatibility", maker);
      // An uncommon maker keeps the database's full name ("Red Hat, Inc.").
      const std::string short_maker = pci_ids::CommonMakerName(*vendor).value_or(maker);
      std::optional<std::string> model;
      if (device_id) model = context.pci_ids.DeviceName(*vendor, *device_id);
      if (model) {
        name = pci_ids::ProductName(short_maker, *model);
      } else {
        // Without a model name the ids stand in for it, as in "PCI display adapter 1234:1111". A
        // missing device id shows as 0000.
        name = (short_maker.empty() ? std::string("PCI") : short_maker) + " display adapter " + Hex(*vendor, 4) +
               ":" + Hex(device_id.value_or(0), 4);
      }
      std::string pnp = "PCI\\VEN_" + Hex(*vendor, 4) + "&DEV_" + Hex(device_id.value_or(0), 4);
      auto sub_device = Id(device / "subsystem_device");
      auto sub_vendor = Id(device / "subsystem_vendor");
      // The subsystem device comes before its vendor: device 0x2212 and vendor 0x17AA give
      // "&SUBSYS_221217AA". With either one missing the whole part is left out.
      if (sub_device && sub_vendor) pnp += "&SUBSYS_" + Hex(*sub_device, 4) + Hex(*sub_vendor, 4);
      if (auto revision = ReadNumberFile(device / "revision")) pnp += "&REV_" + Hex(static_cast<unsigned>(*revision), 2);
      pnp += "\\" + slot;
      row.Set("PNPDeviceID", pnp);
    } else if (!driver.empty()) {
      name = driver + " display adapter";  // a platform device without PCI ids
    } else {
      name = "Display adapter " + card.filename().string();
    }
    row.Set("Name", name);
    row.Set("Description", name);
    row.Set("Caption", name);
    if (!driver.empty()) {
      row.Set("InstalledDisplayDrivers", driver);
      // Out-of-tree drivers carry their own version; in-tree ones are the
      // kernel's.
      auto version = ReadTrimmedFile(context.roots.sys / "module" / driver / "version");
      // An empty version file counts as no version, so the kernel release is used instead.
      if (version && !version->empty()) {
        row.Set("DriverVersion", *version);
      } else if (!kernel_release.empty()) {
        row.Set("DriverVersion", kernel_release);
      }
      row.Set("Status", std::string("OK"));
    } else {
      row.Set("Status", std::string("Degraded"));  // no driver bound
    }
    // Only some drivers provide this file; for the others AdapterRAM stays absent rather than
    // zero.
    if (auto vram = ReadNumberFile(device / "mem_info_vram_total")) row.Set("AdapterRAM", *vram);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace brenmoor::platform::wmi_detail
