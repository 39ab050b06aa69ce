#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/wmi/wmi.h"

// The firmware's SMBIOS table as the kernel exposes it below
// /sys/firmware/dmi/tables: the entry point (which carries the SMBIOS
// version) and the structure table. Both files are readable by root only;
// without them the table is empty and the classes built on it leave their
// properties out.

namespace brenmoor::platform::wmi_detail {

// One structure: its formatted area (header included) and its strings.
struct SmbiosStructure {
  std::uint8_t type = 0;
  std::uint16_t handle = 0;
  std::string formatted;             // bytes 0 .. length-1 of the structure
  std::vector<std::string> strings;  // string 1 is strings[0]

  // Little-endian fields at `offset` of the formatted area; empty when the
  // structure is too short to hold the field (an older SMBIOS version).
  std::optional<std::uint8_t> Byte(std::size_t offset) const;
  std::optional<std::uint16_t> Word(std::size_t offset) const;
  std::optional<std::uint32_t> Dword(std::size_t offset) const;
  // The string whose number is the byte at `offset`; empty for string
  // number 0 ("none") or a number past the string set.
  std::optional<std::string> String(std::size_t offset) const;
};

struct SmbiosTable {
  std::optional<int> major_version;
  std::optional<int> minor_version;
  std::vector<SmbiosStructure> structures;

  std::vector<const SmbiosStructure*> OfType(std::uint8_t type) const;
};

// Parses an entry point and a structure table. A damaged table yields the
// structures before the damage; nothing here throws on bad bytes.
SmbiosTable ParseSmbiosTable(std::string_view entry_point, std::string_view table);

// The table of this machine below `roots.sys`.
SmbiosTable ReadSmbiosTable(const WmiRoots& roots);

}  // namespace brenmoor::platform::wmi_detail
