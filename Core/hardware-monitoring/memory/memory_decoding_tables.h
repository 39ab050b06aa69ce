#pragma once

#include <cstdint>
#include <string>

// Display texts for the raw codes with which the system describes a memory
// module: the maker as JEDEC manufacturer-ID bytes in hexadecimal (a maker
// is its bank, given by the number of 0x7F continuation bytes before it,
// and its ID byte), the part number as the maker's own code, and memory
// type and form factor as numbers. Pure functions of their argument and
// fixed tables, built once on first use; safe from any thread.

namespace brenmoor::hardware {

// The maker named by an ID text such as "80CE000080CE" or "7F7F9E00CE":
// the first module maker found, with the chip maker in brackets when it is
// another ("Corsair (ICs: Samsung)"), or the chip maker alone. "Unknown"
// when no module or chip maker is found, and for a text that is not made of
// hexadecimal digits and separators (a plain name such as "Kingston").
std::string DecodeManufacturerId(const std::string& raw);

// The JEDEC table's name for an ID text, after trimming repeated or
// zero-padded forms ("80AD000080AD" -> "80AD", "00CE" -> "CE"); "Unknown"
// when the table has none.
std::string LookupJedecManufacturer(const std::string& id);

// The maker whose part-number prefix is the longest one that `part_number`
// begins with (case-sensitive); "Unknown" when none does.
std::string ManufacturerFromPartNumber(const std::string& part_number);

// Table texts of the memory type, SMBIOS memory type and form factor codes;
// a code outside the table gives "Unknown (" code ")".
std::string MemoryTypeToString(std::uint16_t code);
std::string SmbiosMemoryTypeToString(std::uint16_t code);
std::string FormFactorToString(std::uint16_t code);

// "3200 MHz"; 0 gives "Unknown".
std::string FormatSpeed(std::uint32_t mhz);

}  // namespace brenmoor::hardware
