/*
 * Turns the raw SMBIOS bytes into a list of structures and reads fields out of them with bounds
 * checks. ReadSmbiosTable loads the two kernel files and hands them to ParseSmbiosTable, which
 * walks the table from one structure to the next. Callers then pick structures with OfType and
 * read them by offset with Byte, Word, Dword and String.
 */
#include "Platform/wmi/smbios_table.h"

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform::wmi_detail {

using proc_text::ReadFile;

namespace {

// Structure type 127 ends the table.
constexpr std::uint8_t kEndOfTable = 127;

// Goes through an unsigned type because `char` may be signed: 0x90 would otherwise turn negative
// and fill the upper bits when fields are combined. The caller checks the range.
std::uint8_t At(std::string_view bytes, std::size_t offset) { return static_cast<std::uint8_t>(bytes[offset]); }

}  // namespace

std::optional<std::uint8_t> SmbiosStructure::Byte(std::size_t offset) const {
  if (offset + 1 > formatted.size()) return std::nullopt;
  return At(formatted, offset);
}

std::optional<std::uint16_t> SmbiosStructure::Word(std::size_t offset) const {
  if (offset + 2 > formatted.size()) return std::nullopt;
  // The low byte comes first: 0x34 0x12 reads as 0x1234.
  return static_cast<std::uint16_t>(At(formatted, offset) | At(formatted, offset + 1) << 8);
}

std::optional<std::uint32_t> SmbiosStructure::Dword(std::size_t offset) const {
  if (offset + 4 > formatted.size()) return std::nullopt;
  std::uint32_t value = 0;
  // Widened before the shift, as a top byte of 0x80 or more would not fit a signed int when
  // shifted by 24.
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(At(formatted, offset + i)) << (8 * i);
  return value;
}

std::optional<std::string> SmbiosStructure::String(std::size_t offset) const {
  auto number = Byte(offset);
  if (!number || *number == 0 || *number > strings.size()) return std::nullopt;
  return strings[*number - 1];
}

// The pointers lead into `structures`, so they hold only while this table lives and its list is
// unchanged.
std::vector<const SmbiosStructure*> SmbiosTable::OfType(std::uint8_t type) const {
  std::vector<const SmbiosStructure*> found;
  for (const auto& structure : structures) {
    if (structure.type == type) found.push_back(&structure);
  }
  return found;
}

SmbiosTable ParseSmbiosTable(std::string_view entry_point, std::string_view table) {
  SmbiosTable parsed;
  // The 64-bit entry point ("_SM3_") keeps the version at bytes 7 and 8, the
  // 32-bit one ("_SM_") at bytes 6 and 7.
  if (entry_point.size() >= 9 && entry_point.substr(0, 5) == "_SM3_") {
    parsed.major_version = At(entry_point, 7);
    parsed.minor_version = At(entry_point, 8);
  } else if (entry_point.size() >= 8 && entry_point.substr(0, 4) == "_SM_") {
    parsed.major_version = At(entry_point, 6);
    parsed.minor_version = At(entry_point, 7);
  }

  std::size_t offset = 0;
  // The four header bytes are type, length and a two-byte handle.
  while (offset + 4 <= table.size()) {
    SmbiosStructure structure;
    structure.type = At(table, offset);
    const std::uint8_t length = At(table, offset + 1);
    structure.handle = static_cast<std::uint16_t>(At(table, offset + 2) | At(table, offset + 3) << 8);
    // A length below the header's own or past the end is damage: stop here.
    if (length < 4 || offset + length > table.size()) break;
    structure.formatted = std::string(table.substr(offset, length));

    // The string set: NUL-terminated strings, ended by one more NUL; a
    // structure without strings is followed by two NULs.
    std::size_t position = offset + length;
    bool terminated = false;
    if (position + 1 < table.size() && table[position] == '\0' && table[position + 1] == '\0') {
      position += 2;
      terminated = true;
    } else {
      while (position < table.size()) {
        // The bytes "AB", NUL, "CD", NUL, NUL give the strings AB and CD; the NUL right after CD's
        // own ends the set, and `position` then stands on the next structure.
        const std::size_t end = table.find('\0', position);
        if (end == std::string_view::npos) break;
        structure.strings.emplace_back(table.substr(position, end - position));
        position = end + 1;
        if (position < table.size() && table[position] == '\0') {
          ++position;
          terminated = true;
          break;
        }
      }
    }
    // A string set cut off by the end of the table drops its structure too, since its strings may
    // be incomplete.
    if (!terminated) break;
    const bool end_of_table = structure.type == kEndOfTable;
    parsed.structures.push_back(std::move(structure));
    // The end marker itself stays in the list; bytes after it are ignored.
    if (end_of_table) break;
    offset = position;
  }
  return parsed;
}

SmbiosTable ReadSmbiosTable(const WmiRoots& roots) {
  const auto folder = roots.sys / "firmware" / "dmi" / "tables";
  auto table = ReadFile(folder / "DMI");
  if (!table) return {};
  auto entry_point = ReadFile(folder / "smbios_entry_point");
  // Without an entry point the structures are still parsed and only the version stays unset.
  return ParseSmbiosTable(entry_point.value_or(""), *table);
}

}  // namespace brenmoor::platform::wmi_detail
