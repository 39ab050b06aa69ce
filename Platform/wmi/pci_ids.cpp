/*
 * Names PCI makers and devices by scanning a text id database, and remembers each answer in a map
 * guarded by one mutex. VendorName and DeviceName build a key and return what the map holds; only
 * on a miss do they call Scan, which reads the database line by line. The lock stays held during
 * that scan, so two threads asking for the same new id cause one file read, not two.
 */
#include "Platform/wmi/pci_ids.h"

#include <fstream>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform::wmi_detail {

using proc_text::ParseUnsigned;
using proc_text::Trim;

namespace {

std::optional<std::string> BuiltInVendor(std::uint16_t vendor) {
  switch (vendor) {
    case 0x10de:
      return "NVIDIA Corporation";
    case 0x1002:
    case 0x1022:
      return "Advanced Micro Devices, Inc. [AMD/ATI]";
    case 0x8086:
      return "Intel Corporation";
    case 0x1af4:
      return "Red Hat, Inc.";
    case 0x15ad:
      return "VMware";
    case 0x1414:
      return "Microsoft Corporation";
    case 0x1234:
      return "QEMU";
    case 0x80ee:
      return "InnoTek Systemberatung GmbH";
    default:
      return std::nullopt;
  }
}

// "10de  NVIDIA Corporation" -> id 0x10de, name "NVIDIA Corporation".
bool ParseIdLine(std::string_view line, std::uint16_t& id, std::string& name) {
  // Four hex digits, a separator and at least one more character; this length check also keeps
  // `line[4]` and `substr(5)` in range.
  if (line.size() < 6) return false;
  auto number = ParseUnsigned(line.substr(0, 4), 16);
  if (!number || line[4] != ' ') return false;
  id = static_cast<std::uint16_t>(*number);
  name = Trim(line.substr(5));
  return true;
}

}  // namespace

PciIds::PciIds(std::vector<std::filesystem::path> candidates) : candidates_(std::move(candidates)) {}

PciIds::Entry PciIds::Scan(std::uint16_t vendor, std::uint16_t device) const {
  Entry entry;
  for (const auto& candidate : candidates_) {
    std::ifstream in(candidate);
    if (!in) continue;
    std::string line;
    bool in_vendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // The device classes at the end of the file use the same layout.
      if (line[0] == 'C' && line.size() > 1 && line[1] == ' ') break;
      // A line without a leading tab starts a new block. Once the wanted maker was found, the next
      // such line ends its block, so the device is not listed.
      if (line[0] != '\t') {
        if (in_vendor) break;
        std::uint16_t id = 0;
        std::string name;
        if (ParseIdLine(line, id, name) && id == vendor) {
          entry.vendor = name;
          in_vendor = true;
        }
        continue;
      }
      // One tab marks a device of the maker above it. Device ids repeat between makers, so lines
      // outside the wanted block must not be compared.
      if (!in_vendor || (line.size() > 1 && line[1] == '\t')) continue;  // sub-devices
      std::uint16_t id = 0;
      std::string name;
      if (ParseIdLine(std::string_view(line).substr(1), id, name) && id == device) {
        entry.device = name;
        break;
      }
    }
    break;  // only the first database that exists is read
  }
  // Reached with no database and also when the database lacks this maker. There is no such
  // fallback for the device name.
  if (!entry.vendor) entry.vendor = BuiltInVendor(vendor);
  return entry;
}

std::optional<std::string> PciIds::VendorName(std::uint16_t vendor) {
  // Device 0xffff is never assigned: the key stands for the vendor alone.
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(vendor, std::uint16_t{0xffff});
  auto found = known_.find(key);
  if (found == known_.end()) found = known_.emplace(key, Scan(vendor, 0xffff)).first;
  return found->second.vendor;
}

std::optional<std::string> PciIds::DeviceName(std::uint16_t vendor, std::uint16_t device) {
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(vendor, device);
  auto found = known_.find(key);
  // An entry without names is stored too, so an unlisted device does not cost another scan.
  if (found == known_.end()) found = known_.emplace(key, Scan(vendor, device)).first;
  return found->second.device;
}

std::string ShortVendorName(std::uint16_t vendor, const std::string& database_name) {
  switch (vendor) {
    case 0x10de:
      return "NVIDIA";
    case 0x1002:
    case 0x1022:
      return "AMD";
    case 0x8086:
      return "Intel";
    default:
      return database_name;
  }
}

}  // namespace brenmoor::platform::wmi_detail
