#include <array>
#include <cctype>

#include "Platform/proc_text/proc_text.h"
#include "Platform/wmi/smbios_table.h"
#include "Platform/wmi/wmi_classes.h"

// The classes that describe the firmware's view of the machine: the board
// and the BIOS from the kernel's DMI identity files (/sys/class/dmi/id,
// readable by everyone but the serial numbers), the memory modules from the
// SMBIOS memory device structures (root only).

namespace brenmoor::platform::wmi_detail {

using proc_text::ParseUnsigned;
using proc_text::ReadTrimmedFile;

namespace {

// SMBIOS structure types.
constexpr std::uint8_t kSmbiosBios = 0;
constexpr std::uint8_t kSmbiosProcessor = 4;
constexpr std::uint8_t kSmbiosMemoryDevice = 17;

std::optional<std::string> DmiText(const WmiRoots& roots, const char* file) {
  auto text = ReadTrimmedFile(roots.sys / "class" / "dmi" / "id" / file);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The firmware's release date "MM/DD/YYYY" (older tables: "MM/DD/YY", which
// means 19YY) in the management date form "yyyymmdd000000.000000+000".
std::optional<std::string> ManagementDate(std::string_view date) {
  const size_t first = date.find('/');
  const size_t second = first == std::string_view::npos ? first : date.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view month = date.substr(0, first);
  std::string_view day = date.substr(first + 1, second - first - 1);
  std::string year(date.substr(second + 1));
  if (month.size() != 2 || day.size() != 2 || !AllDigits(month) || !AllDigits(day) || !AllDigits(year)) {
    return std::nullopt;
  }
  if (year.size() == 2) year = "19" + year;
  if (year.size() != 4) return std::nullopt;
  return year + std::string(month) + std::string(day) + "000000.000000+000";
}

// The memory type code of the management class for an SMBIOS memory device
// type. From DDR3 (24) on the two numberings agree; below they differ, and
// a type the class has no code for is 0 ("Unknown").
std::uint64_t ManagementMemoryType(std::uint8_t smbios_type) {
  static constexpr std::array<std::uint8_t, 21> kBelowDdr3 = {
      0,                                  // 0: not a type
      1,  0,  2,  6,  7,  8,  9,  10,     // Other, Unknown, DRAM, EDRAM, VRAM, SRAM, RAM, ROM
      11, 12, 13, 14, 15, 16, 17, 18,     // Flash, EEPROM, FEPROM, EPROM, CDRAM, 3DRAM, SDRAM, SGRAM
      19, 20, 21, 22,                     // RDRAM, DDR, DDR2, DDR2 FB-DIMM
  };
  if (smbios_type < kBelowDdr3.size()) return kBelowDdr3[smbios_type];
  if (smbios_type >= 24 && smbios_type <= 35) return smbios_type;
  return 0;
}

// The form factor code of the management class for an SMBIOS form factor.
// Chip, row of chips and die have no code of their own there ("Other");
// a fully buffered DIMM is a DIMM.
std::uint64_t ManagementFormFactor(std::uint8_t smbios_form_factor) {
  static constexpr std::array<std::uint8_t, 17> kCodes = {
      0,                   // 0: not a form factor
      1,  0, 7, 2, 1, 3,   // Other, Unknown, SIMM, SIP, Chip, DIP
      4,  6, 8, 9, 1, 11,  // ZIP, Proprietary Card, DIMM, TSOP, Row of chips, RIMM
      12, 13, 8, 1,        // SODIMM, SRIMM, FB-DIMM, Die
  };
  return smbios_form_factor < kCodes.size() ? kCodes[smbios_form_factor] : 0;
}

// Installed size in bytes of a memory device; empty when the firmware does
// not know it. A size of 0 (no module in the slot) is returned as 0.
std::optional<std::uint64_t> ModuleBytes(const SmbiosStructure& device) {
  auto size = device.Word(0x0C);
  if (!size || *size == 0xFFFF) return std::nullopt;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (*size == 0x7FFF) {
    // Sizes of 32 GiB and more are in the extended size field, in MB.
    auto extended = device.Dword(0x1C);
    if (!extended) return std::nullopt;
    return static_cast<std::uint64_t>(*extended & 0x7FFFFFFF) * kMiB;
  }
  // Bit 15 set: the size is in KB, else in MB.
  const std::uint64_t amount = *size & 0x7FFF;
  return (*size & 0x8000) != 0 ? amount * 1024 : amount * kMiB;
}

// A speed field in MT/s; 0xFFFF sends the reader to the 32-bit field of
// newer tables, 0 is "unknown".
std::optional<std::uint64_t> Speed(const SmbiosStructure& device, std::size_t offset, std::size_t extended_offset) {
  auto speed = device.Word(offset);
  if (!speed || *speed == 0) return std::nullopt;
  if (*speed == 0xFFFF) {
    auto extended = device.Dword(extended_offset);
    if (!extended || (*extended & 0x7FFFFFFF) == 0) return std::nullopt;
    return *extended & 0x7FFFFFFF;
  }
  return *speed;
}

void SetString(WmiRow& row, const char* name, const std::optional<std::string>& value) {
  if (value) row.Set(name, *value);
}

void SetNonZero(WmiRow& row, const char* name, std::optional<std::uint16_t> value) {
  if (value && *value != 0) row.Set(name, std::uint64_t{*value});
}

}  // namespace

std::vector<WmiRow> QueryBaseBoard(const ClassContext& context) {
  WmiRow row;
  SetString(row, "Manufacturer", DmiText(context.roots, "board_vendor"));
  SetString(row, "Product", DmiText(context.roots, "board_name"));
  SetString(row, "Version", DmiText(context.roots, "board_version"));
  SetString(row, "SerialNumber", DmiText(context.roots, "board_serial"));
  if (row.properties().empty()) return {};
  return {std::move(row)};
}

std::vector<WmiRow> QueryBios(const ClassContext& context) {
  WmiRow row;
  SetString(row, "Manufacturer", DmiText(context.roots, "bios_vendor"));
  SetString(row, "SMBIOSBIOSVersion", DmiText(context.roots, "bios_version"));
  if (auto date = DmiText(context.roots, "bios_date")) SetString(row, "ReleaseDate", ManagementDate(*date));

  // The BIOS's own release number, "major.minor" (kernels since 5.11), else
  // from the table; 0xFF there means the firmware does not say.
  std::optional<std::uint64_t> bios_major;
  std::optional<std::uint64_t> bios_minor;
  if (auto release = DmiText(context.roots, "bios_release")) {
    const size_t dot = release->find('.');
    if (dot != std::string::npos) {
      bios_major = ParseUnsigned(std::string_view(*release).substr(0, dot));
      bios_minor = ParseUnsigned(std::string_view(*release).substr(dot + 1));
    }
  }
  const SmbiosTable table = ReadSmbiosTable(context.roots);
  if (!bios_major || !bios_minor) {
    if (auto bios = table.OfType(kSmbiosBios); !bios.empty()) {
      auto major = bios.front()->Byte(0x14);
      auto minor = bios.front()->Byte(0x15);
      if (major && minor && *major != 0xFF && *minor != 0xFF) {
        bios_major = *major;
        bios_minor = *minor;
      }
    }
  }
  if (bios_major && bios_minor) {
    row.Set("SystemBiosMajorVersion", *bios_major);
    row.Set("SystemBiosMinorVersion", *bios_minor);
  }
  if (table.major_version && table.minor_version) {
    row.Set("SMBIOSMajorVersion", static_cast<std::uint64_t>(*table.major_version));
    row.Set("SMBIOSMinorVersion", static_cast<std::uint64_t>(*table.minor_version));
  }
  if (row.properties().empty()) return {};
  return {std::move(row)};
}

std::vector<WmiRow> QueryPhysicalMemory(const ClassContext& context) {
  const SmbiosTable table = ReadSmbiosTable(context.roots);
  std::vector<WmiRow> rows;
  for (const SmbiosStructure* device : table.OfType(kSmbiosMemoryDevice)) {
    auto bytes = ModuleBytes(*device);
    // An empty slot is a memory device of size 0; the class lists modules.
    if (bytes && *bytes == 0) continue;
    WmiRow row;
    row.Set("Tag", "Physical Memory " + std::to_string(rows.size()));
    SetString(row, "DeviceLocator", device->String(0x10));
    SetString(row, "BankLabel", device->String(0x11));
    if (bytes) row.Set("Capacity", *bytes);
    if (auto form_factor = device->Byte(0x0E)) row.Set("FormFactor", ManagementFormFactor(*form_factor));
    if (auto type = device->Byte(0x12)) {
      row.Set("MemoryType", ManagementMemoryType(*type));
      row.Set("SMBIOSMemoryType", std::uint64_t{*type});
    }
    if (auto speed = Speed(*device, 0x15, 0x54)) row.Set("Speed", *speed);
    if (auto speed = Speed(*device, 0x20, 0x58)) row.Set("ConfiguredClockSpeed", *speed);
    SetString(row, "Manufacturer", device->String(0x17));
    SetString(row, "SerialNumber", device->String(0x18));
    SetString(row, "PartNumber", device->String(0x1A));
    // Voltages in millivolts; 0 is "unknown".
    SetNonZero(row, "MinVoltage", device->Word(0x22));
    SetNonZero(row, "MaxVoltage", device->Word(0x24));
    SetNonZero(row, "ConfiguredVoltage", device->Word(0x26));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> ReadSocketDesignations(const WmiRoots& roots) {
  std::vector<std::string> sockets;
  const SmbiosTable table = ReadSmbiosTable(roots);
  for (const SmbiosStructure* processor : table.OfType(kSmbiosProcessor)) {
    // Status bit 6: a processor sits in the socket.
    auto status = processor->Byte(0x18);
    if (!status || (*status & 0x40) == 0) continue;
    sockets.push_back(processor->String(0x04).value_or(""));
  }
  return sockets;
}

}  // namespace brenmoor::platform::wmi_detail
