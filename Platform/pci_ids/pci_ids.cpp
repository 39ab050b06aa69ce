/*
 * Looks up the names of PCI makers and devices in a pci.ids text database and turns them into
 * short product names. A PciIds look-up goes through a map guarded by a mutex; on a miss the first
 * database file with content is scanned line by line. VendorName falls back to the built-in table
 * when the database has no answer, while the free functions at the end work on that table and on
 * strings alone, without reading a file.
 */
#include "Platform/pci_ids/pci_ids.h"

#include <charconv>
#include <fstream>
#include <string_view>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform::pci_ids {

using proc_text::Trim;

namespace {

// Device 0xffff is never assigned: the cache key for the vendor alone.
constexpr std::uint16_t kNoDevice = 0xffff;

// The makers whose graphics adapters (real or virtual) are common: the
// database's name, used without a database, and the everyday name the
// readers of adapter names look for, where there is one.
struct KnownMaker {
  std::uint16_t vendor;
  const char* database_name;
  const char* common_name;
};
constexpr KnownMaker kKnownMakers[] = {
    {0x10de, "NVIDIA Corporation", "NVIDIA"},
    {0x1002, "Advanced Micro Devices, Inc. [AMD/ATI]", "AMD"},
    {0x1022, "Advanced Micro Devices, Inc. [AMD/ATI]", "AMD"},
    {0x8086, "Intel Corporation", "Intel"},
    {0x1af4, "Red Hat, Inc.", nullptr},
    {0x15ad, "VMware", nullptr},
    {0x1414, "Microsoft Corporation", nullptr},
    {0x1234, "QEMU", nullptr},
    {0x80ee, "InnoTek Systemberatung GmbH", nullptr},
};

const KnownMaker* FindKnownMaker(std::uint16_t vendor) {
  for (const auto& maker : kKnownMakers) {
    if (maker.vendor == vendor) return &maker;
  }
  return nullptr;
}

// "10de  NVIDIA Corporation" -> id 0x10de, name "NVIDIA Corporation".
bool ParseIdLine(std::string_view line, std::uint16_t& id, std::string& name) {
  // Six characters are the least that hold four digits, a blank and one character more; the check
  // also keeps line[4] and the four-digit range inside the text.
  if (line.size() < 6 || line[4] != ' ') return false;
  const auto [end, error] = std::from_chars(line.data(), line.data() + 4, id, 16);
  // from_chars stops at the first character that is no hex digit, so its end is compared too:
  // "10g0" would otherwise pass as 0x10.
  if (error != std::errc() || end != line.data() + 4) return false;
  name = Trim(line.substr(5));
  return true;
}

}  // namespace

PciNames FindPciNames(std::istream& database, std::uint16_t vendor, std::uint16_t device) {
  PciNames names;
  bool in_vendor = false;
  for (std::string line; std::getline(database, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      // The next unindented line ends the wanted maker's block, so the device is not listed there
      // and the rest need not be read.
      if (in_vendor) break;
      // The device classes follow the vendors, in the same layout.
      if (line.starts_with("C ")) break;
      std::uint16_t id = 0;
      std::string name;
      if (ParseIdLine(line, id, name) && id == vendor) {
        names.vendor = std::move(name);
        in_vendor = true;
      }
      continue;
    }
    if (!in_vendor || (line.size() > 1 && line[1] == '\t')) continue;  // sub-devices
    std::uint16_t id = 0;
    std::string name;
    // Without its leading tab a device line has the layout of a maker line: "2684  AD102" gives id
    // 0x2684 and name "AD102".
    if (ParseIdLine(std::string_view(line).substr(1), id, name) && id == device) {
      names.device = std::move(name);
      break;
    }
  }
  return names;
}

std::vector<std::filesystem::path> DatabasePaths(const std::filesystem::path& root) {
  return {root / "usr/share/misc/pci.ids", root / "usr/share/hwdata/pci.ids", root / "usr/share/pci.ids"};
}

PciIds::PciIds(std::vector<std::filesystem::path> candidates) : candidates_(std::move(candidates)) {}

PciNames PciIds::Scan(std::uint16_t vendor, std::uint16_t device) const {
  for (const auto& candidate : candidates_) {
    std::ifstream in(candidate);
    // An empty file (or a folder) is no database: the next place may hold one.
    if (!in || in.peek() == std::ifstream::traits_type::eof()) continue;
    // The first file with content decides: a maker it does not list is not looked for in the later
    // ones.
    return FindPciNames(in, vendor, device);
  }
  return {};
}

PciNames PciIds::Names(std::uint16_t vendor, std::uint16_t device) {
  std::lock_guard lock(mutex_);
  const auto key = std::make_pair(vendor, device);
  auto found = known_.find(key);
  // The scan runs under the lock, so threads asking for the same pair at once wait for one scan
  // instead of each starting their own.
  if (found == known_.end()) found = known_.emplace(key, Scan(vendor, device)).first;
  return found->second;
}

std::optional<std::string> PciIds::VendorName(std::uint16_t vendor) {
  if (auto name = Names(vendor, kNoDevice).vendor) return name;
  const KnownMaker* maker = FindKnownMaker(vendor);
  if (!maker) return std::nullopt;
  return maker->database_name;
}

std::optional<std::string> PciIds::DeviceName(std::uint16_t vendor, std::uint16_t device) {
  return Names(vendor, device).device;
}

std::optional<std::string> CommonMakerName(std::uint16_t vendor) {
  const KnownMaker* maker = FindKnownMaker(vendor);
  // Some makers in the table have no everyday name, and a null pointer must not reach the
  // std::string that is returned.
  if (!maker || !maker->common_name) return std::nullopt;
  return maker->common_name;
}

std::string ShortVendorName(std::uint16_t vendor, const std::string& database_name) {
  if (auto common = CommonMakerName(vendor)) return *common;
  // Without a comma find gives npos and substr keeps the whole name; "Red Hat, Inc." becomes "Red
  // Hat".
  std::string name = database_name.substr(0, database_name.find(','));
  for (std::string_view tail : {" Corporation", " Corp.", " Inc.", " Ltd."}) {
    if (name.ends_with(tail)) name.resize(name.size() - tail.size());
  }
  return Trim(name);
}

std::string ProductName(const std::string& short_vendor, const std::string& device_name) {
  std::string name = device_name;
  const auto open = device_name.rfind('[');
  const auto close = device_name.rfind(']');
  // For "AD102 [GeForce RTX 4090]" open is 6 and close is 23, so 16 characters are taken. Empty
  // brackets, or a last "]" that stands before the last "[", leave the full name.
  if (open != std::string::npos && close != std::string::npos && close > open + 1) {
    name = device_name.substr(open + 1, close - open - 1);
  }
  if (short_vendor.empty() || name.starts_with(short_vendor)) return name;
  return short_vendor + " " + name;
}

}  // namespace brenmoor::platform::pci_ids
