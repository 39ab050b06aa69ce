/*
 * Turns raw memory-module codes into display texts by searching constant tables held in
 * function-local statics; nothing changes after a table is built. A maker ID takes the longest
 * path: DecodeManufacturerId splits the text into bytes, offers several spellings of each to
 * LookupJedecManufacturer, and sorts the names found with ModuleMakers and ChipMakers. Part
 * numbers go through a longest-prefix search, and numeric codes through CodeText with the table of
 * their own numbering. A miss is reported as text starting with "Unknown", not as an error.
 */
#include "Core/hardware-monitoring/memory/memory_decoding_tables.h"

#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::hardware {
namespace {

// Also the miss marker between functions: DecodeManufacturerId compares lookup results with it,
// and the maker functions return it unchanged when it is passed in. CodeText spells its own
// "Unknown (" literal, so a change of wording has to be made there too.
const std::string kUnknown = "Unknown";

// JEDEC JEP106 makers by ID text: the ID byte, the byte after "80", the
// byte after one "7F" per continuation code of its bank, and a few forms
// that module makers put into the maker field instead.
const std::map<std::string, std::string, std::less<>>& JedecTable() {
  // Keys must be upper case, because the lookup raises the ID and not the key. Of two entries with
  // the same key just one would be kept, without a warning.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"CE", "Samsung"}, {"80CE", "Samsung"},
      {"AD", "SK hynix"}, {"80AD", "SK hynix"},
      {"2C", "Micron Technology"}, {"802C", "Micron Technology"},
      {"0B", "Nanya Technology"}, {"830B", "Nanya Technology"},
      {"DA", "Winbond"},
      {"FE", "Elpida"}, {"7F7FFE", "Elpida"},
      {"40", "Rambus"},
      {"C1", "Infineon"},
      {"01", "AMD"},
      {"02", "AMI"},
      {"83", "Fairchild"},
      {"04", "Fujitsu"},
      {"86", "Harris"},
      {"07", "Hitachi"},
      {"89", "Intel"},
      {"0D", "Mostek"},
      {"0E", "Motorola/Freescale"},
      {"8F", "National Semiconductor"},
      {"10", "NEC"},
      {"97", "Texas Instruments"},
      {"98", "Toshiba"},
      {"A9", "Xilinx"},
      {"B0", "Zilog"},
      {"1C", "Mitsubishi"},
      {"20", "STMicroelectronics"},
      {"BF", "SST"},
      {"B7", "VLSI Technology"},
      {"1F", "Atmel"},
      {"C2", "Lattice Semiconductor"},
      {"23", "NCR"},
      {"94", "Wafer Scale Integration"},
      {"A4", "IBM"},
      {"25", "Tristar"},
      {"26", "Visic"},
      {"A7", "Intl. CMOS Technology"},
      {"A8", "SSSI"},
      {"29", "Microchip Technology"},
      {"2A", "Ricoh"},
      {"AB", "VLSI"},
      {"7F98", "Kingston"}, {"80F2", "Kingston"},
      {"7F4F", "Transcend"}, {"4F", "Transcend"},
      {"7F94", "Smart Modular"},
      {"7F97", "Qlogic"},
      {"7F1C", "Eon Silicon"},
      {"7F9E", "ISD"},
      {"7F10", "LSI Logic"},
      {"7F7F9E", "Corsair"}, {"9E", "Corsair"}, {"B404", "Corsair"},
      {"7F7F40", "Viking"},
      {"7F7F45", "Apacer"}, {"45", "Apacer"}, {"B604", "Apacer"},
      {"7F7F11", "Marvell"},
      {"7F7FB3", "Super Talent"},
      {"7F7FB2", "Mushkin"}, {"B2", "Mushkin"}, {"B904", "Mushkin"},
      {"7F7F7F0B", "Nanya"},
      {"7F7F7F65", "ASint"},
      {"7F7F7FB1", "Datarath"},
      {"7F7F7F3F", "GeIL"}, {"3F", "GeIL"}, {"B504", "GeIL"},
      {"7F7F7F40", "PNY"}, {"B805", "PNY"},
      {"7F7F7F7F04", "ADATA"}, {"98B5", "ADATA"},
      {"7F7F7F7F7F", "PQI"},
      {"7F7F7F7FEF", "Team Group"}, {"EF", "Team Group"},
      {"7F7F7F7FB0", "Zeppelin"},
      {"7F7F7F7F7F02", "Patriot Memory"}, {"9B85", "Patriot Memory"},
      {"7F7F7F7F7F9B", "Crucial Technology"},
      {"9B", "Crucial"},
      {"7F7F7F7F7F34", "OCZ"}, {"34", "OCZ"},
      {"7F7F7F7F7F10", "Gigaram"},
      {"B02A", "G.Skill"},
      {"7F7F7F7F7F7F43", "Ramaxel"}, {"43", "Ramaxel"},
      {"7F7F7F7F7F7F6C", "V-Color"}, {"6C", "V-Color"},
      {"7F7F7F7F7F7F64", "KingMax"}, {"64", "KingMax"},
      {"C104", "Lexar"},
      {"C204", "GoodRAM"},
      {"C304", "OLOy"},
      {"C404", "Silicon Power"},
      {"C504", "KLEVV"},
      {"C604", "Avexir"},
      {"AD00", "Qimonda (Infineon)"},
      {"A699", "Dell (OEM)"}, {"A79", "Dell (OEM)"}, {"A80", "Dell (OEM)"}, {"A81", "Dell (OEM)"},
      {"SNP", "Dell (OEM)"},
      {"HMT", "HP (OEM)"}, {"P", "HP (OEM)"}, {"7", "HP (OEM)"},
  };
  return table;
}

// Makers that sell modules, and makers of the memory chips on them: the
// decoder names a module by the first, with the second in brackets.
const std::set<std::string, std::less<>>& ModuleMakers() {
  // Names are compared exactly with the texts of JedecTable. A maker renamed there must be renamed
  // here as well, or DecodeManufacturerId passes over it.
  static const std::set<std::string, std::less<>> makers = {
      "Kingston", "Corsair", "G.Skill", "Crucial", "ADATA", "Adata", "Team Group", "Patriot Memory",
      "Patriot", "PNY", "Ramaxel", "V-Color", "GeIL", "Mushkin", "Smart Modular", "Transcend",
      "Apacer", "Silicon Power", "KLEVV", "GoodRAM", "OLOy", "Lexar", "HyperX", "Kingston Fury",
  };
  return makers;
}

// A name in neither set does not count for DecodeManufacturerId: "97" has an entry in JedecTable,
// yet decoding it gives "Unknown".
const std::set<std::string, std::less<>>& ChipMakers() {
  static const std::set<std::string, std::less<>> makers = {
      "Samsung", "SK hynix", "Micron Technology", "Nanya Technology", "Winbond", "Elpida",
  };
  return makers;
}

// Prefixes may overlap and their order here does not matter, since ManufacturerFromPartNumber
// takes the longest match. The names are plain display texts and are not compared with the maker
// sets above.
const std::map<std::string, std::string, std::less<>>& PartNumberPrefixes() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"F4-", "G.Skill"}, {"F5-", "G.Skill"},
      {"KVR", "Kingston"}, {"KSM", "Kingston"}, {"KCP", "Kingston"}, {"KHX", "Kingston"},
      {"HX", "HyperX"},
      {"KF", "Kingston Fury"},
      {"CT", "Crucial"}, {"BLS", "Crucial"},
      {"BL", "Crucial Ballistix"},
      {"MTA", "Micron"},
      {"HMA", "SK hynix"}, {"HMAA", "SK hynix"}, {"HMC", "SK hynix"},
      {"HM", "Hynix"},
      {"M378", "Samsung"}, {"M471", "Samsung"}, {"M47", "Samsung"},
      {"CM", "Corsair"}, {"CMK", "Corsair"}, {"CMW", "Corsair"}, {"CMT", "Corsair"},
      {"TH", "TeamGroup"}, {"TED", "TeamGroup"}, {"TF", "TeamGroup"},
      {"TL", "Team"},
      {"AD", "ADATA"},
      {"AX", "ADATA XPG"}, {"AX4", "ADATA XPG"},
      {"P", "Patriot"},
      {"PV", "Patriot Viper"},
      {"GL", "GeIL"}, {"G", "GeIL"},
      {"GR", "GoodRAM"},
      {"EK", "Apacer"}, {"AH", "Apacer"},
      {"TS", "Transcend"}, {"JM", "Transcend"},
      {"NT", "Nanya"},
      {"MD", "PNY"}, {"8G", "PNY"},
      {"MES", "Mushkin"}, {"M", "Mushkin"},
      {"MD4", "OLOy"}, {"ND4", "OLOy"},
      {"LD", "Lexar"},
      {"SP", "Silicon Power"},
      {"KLE", "Klevv"},
      {"AV", "Avexir"},
      {"EL", "Elixir (Nanya)"},
      {"V7", "V7"},
      {"Q", "Qimonda"},
      {"V", "VisionTek"},
      {"TM", "Thermaltake"},
      {"A699", "Dell (OEM)"}, {"SNP", "Dell (OEM)"},
      {"HMT", "HP (OEM)"},
  };
  return table;
}

// Not interchangeable with SmbiosMemoryTypes: 20 is "DDR" here and "DDR2 FB-DIMM" there, and plain
// "Unknown" is 0 here and 2 there. The two agree from 24 to 35.
const std::map<std::uint16_t, std::string>& MemoryTypes() {
  static const std::map<std::uint16_t, std::string> table = {
      {0, "Unknown"}, {1, "Other"}, {2, "DRAM"}, {3, "Synchronous DRAM"}, {4, "Cache DRAM"},
      {5, "EDO"}, {6, "EDRAM"}, {7, "VRAM"}, {8, "SRAM"}, {9, "RAM"}, {10, "ROM"}, {11, "Flash"},
      {12, "EEPROM"}, {13, "FEPROM"}, {14, "EPROM"}, {15, "CDRAM"}, {16, "3DRAM"}, {17, "SDRAM"},
      {18, "SGRAM"}, {19, "RDRAM"}, {20, "DDR"}, {21, "DDR2"}, {22, "DDR2 FB-DIMM"}, {24, "DDR3"},
      {25, "FBD2"}, {26, "DDR4"}, {27, "LPDDR"}, {28, "LPDDR2"}, {29, "LPDDR3"}, {30, "LPDDR4"},
      {31, "Logical non-volatile device"}, {32, "HBM"}, {33, "HBM2"}, {34, "DDR5"}, {35, "LPDDR5"},
  };
  return table;
}

// 36 is listed in this table alone. 0 and 21 to 23 have no entry, so 21 comes out as "Unknown
// (21)".
const std::map<std::uint16_t, std::string>& SmbiosMemoryTypes() {
  static const std::map<std::uint16_t, std::string> table = {
      {1, "Other"}, {2, "Unknown"}, {3, "DRAM"}, {4, "EDRAM"}, {5, "VRAM"}, {6, "SRAM"}, {7, "RAM"},
      {8, "ROM"}, {9, "Flash"}, {10, "EEPROM"}, {11, "FEPROM"}, {12, "EPROM"}, {13, "CDRAM"},
      {14, "3DRAM"}, {15, "SDRAM"}, {16, "SGRAM"}, {17, "RDRAM"}, {18, "DDR"}, {19, "DDR2"},
      {20, "DDR2 FB-DIMM"}, {24, "DDR3"}, {25, "FBD2"}, {26, "DDR4"}, {27, "LPDDR"}, {28, "LPDDR2"},
      {29, "LPDDR3"}, {30, "LPDDR4"}, {31, "Logical non-volatile device"}, {32, "HBM"}, {33, "HBM2"},
      {34, "DDR5"}, {35, "LPDDR5"}, {36, "HBM3"},
  };
  return table;
}

const std::map<std::uint16_t, std::string>& FormFactors() {
  static const std::map<std::uint16_t, std::string> table = {
      {0, "Unknown"}, {1, "Other"}, {2, "SIP"}, {3, "DIP"}, {4, "ZIP"}, {5, "SOJ"},
      {6, "Proprietary"}, {7, "SIMM"}, {8, "DIMM"}, {9, "TSOP"}, {10, "PGA"}, {11, "RIMM"},
      {12, "SODIMM"}, {13, "SRIMM"}, {14, "SMD"}, {15, "SSMP"}, {16, "QFP"}, {17, "TQFP"},
      {18, "SOIC"}, {19, "LCC"}, {20, "PLCC"}, {21, "BGA"}, {22, "FPBGA"}, {23, "LGA"},
  };
  return table;
}

// Keeps the number of an unlisted code so that it can still be identified. Such a result is not
// equal to the plain "Unknown", which matters to a caller that compares texts.
std::string CodeText(const std::map<std::uint16_t, std::string>& table, std::uint16_t code) {
  auto found = table.find(code);
  if (found != table.end()) return found->second;
  return "Unknown (" + std::to_string(code) + ")";
}

// An empty result means no entry; this works as long as no table entry has an empty name.
std::string Lookup(const std::string& key) {
  const auto& table = JedecTable();
  auto found = table.find(key);
  return found != table.end() ? found->second : std::string();
}

// The cast is needed because isxdigit is undefined for negative values, which a plain char above
// 0x7F can have.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// What may stand between the bytes of an ID text ("80 CE", "80-CE").
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '-' || c == ':' || c == ','; }

}  // namespace

// Trims a working copy, then tries spellings from the closest to the loosest and stops at the
// first hit: as trimmed, in upper case, with "80" in front, and last the ID as it was given.
std::string LookupJedecManufacturer(const std::string& id) {
  if (id.empty() || id == kUnknown) return kUnknown;

  std::string s = id;
  // From eight characters on, the first and last four cannot overlap, so equal ends are a real
  // repetition.
  if (s.size() >= 8 && s.compare(0, 4, s, s.size() - 4, 4) == 0) {
    // The ID repeated around padding: "80AD000080AD".
    s.resize(4);
  } else if (s.size() >= 8) {
    // Cuts at the first run of four zeros when more text follows that run: "7F7F9E00000000" has it
    // at position 6 of 14 and becomes "7F7F9E". A run at the very start is left alone, as cutting
    // there would leave nothing.
    const size_t n = s.find("0000");
    if (n != std::string::npos && n > 0 && n < s.size() - 4) s.resize(n);
  }
  // Runs after the cuts above so that it also serves their results: "00CE000000CE" is first cut to
  // "00CE" and then to "CE".
  if (s.size() == 4 && s.compare(0, 2, "00") == 0) s.erase(0, 2);

  if (auto name = Lookup(s); !name.empty()) return name;
  const std::string upper = text::ToUpper(s);
  if (auto name = Lookup(upper); !name.empty()) return name;
  // Some makers are listed just with the leading "80": "F2" has no entry of its own and is found
  // as "80F2".
  if (s.size() == 2) {
    if (auto name = Lookup("80" + upper); !name.empty()) return name;
  }
  // Trimming can damage a valid key. "7F7F7F7F7F" begins and ends with "7F7F" and is cut to that,
  // which has no entry; the untouched ID does.
  if (auto name = Lookup(id); !name.empty()) return name;
  return kUnknown;
}

// Gathers at most one module maker and one chip maker over all bytes of the text, then joins them.
// The bytes are looked up one by one, with the continuation codes before them, so several makers
// may stand in one text.
std::string DecodeManufacturerId(const std::string& raw) {
  if (raw.empty() || raw == kUnknown) return kUnknown;

  // Only an ID text is decoded: the letters a to f of a plain maker name
  // ("Micron Technology" holds c, e, h, n, ...) would otherwise read as the
  // ID of some other maker.
  std::string digits;
  for (char c : raw) {
    if (IsHexDigit(c)) {
      digits += text::ToUpper(c);
    } else if (!IsSeparator(c)) {
      // One foreign character rejects the whole text, even after valid digits.
      return kUnknown;
    }
  }
  if (digits.size() < 2) return kUnknown;

  std::vector<std::string> pairs;
  // Pairs are counted from the first digit with separators already removed; an odd last digit is
  // dropped, so "80CE1" gives "80" and "CE".
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    std::string pair = digits.substr(i, 2);
    // Zero bytes are padding between IDs. A text of nothing else leaves no pairs and ends as
    // "Unknown".
    if (pair != "00") pairs.push_back(std::move(pair));
  }
  if (pairs.empty()) return kUnknown;

  std::string prefix;  // one "7F" per continuation code seen so far
  std::string module_maker;
  std::string chip_maker;
  for (const auto& pair : pairs) {
    if (pair == "7F") {
      // The prefix is not reset after an ID byte, so later bytes are tried with the continuation
      // codes counted so far.
      prefix += "7F";
      continue;
    }
    // The bare byte comes before the forms with a prefix. For "7F98" the bare "98" names a maker
    // in neither set and is ignored, and "7F98" then supplies the module maker.
    std::vector<std::string> candidates = {pair, "80" + pair};
    if (!prefix.empty()) {
      candidates.push_back(prefix + pair);
      candidates.push_back(prefix + "80" + pair);
    }
    for (const auto& candidate : candidates) {
      const std::string name = LookupJedecManufacturer(candidate);
      if (name == kUnknown) continue;
      // The first module maker stays, while a later chip maker replaces an earlier one: "CE2C"
      // ends with the maker of "2C". Changing the order of candidates or pairs can therefore
      // change the result.
      if (ModuleMakers().count(name) != 0 && module_maker.empty()) module_maker = name;
      if (ChipMakers().count(name) != 0) chip_maker = name;
    }
  }

  if (!module_maker.empty()) {
    // The two sets share no name, so the equality test takes effect only if a maker is entered in
    // both; it then keeps the name from appearing twice.
    if (chip_maker.empty() || chip_maker == module_maker) return module_maker;
    return module_maker + " (ICs: " + chip_maker + ")";
  }
  if (!chip_maker.empty()) return chip_maker;
  return kUnknown;
}

std::string ManufacturerFromPartNumber(const std::string& part_number) {
  // A single character is refused although the table has one-letter prefixes such as "P".
  if (part_number.empty() || part_number == kUnknown || part_number.size() < 2) return kUnknown;
  // Both point into the static table, which is not changed after it is built, so they stay valid
  // through the loop and the return.
  const std::string* best_key = nullptr;
  const std::string* best_name = nullptr;
  for (const auto& [prefix, name] : PartNumberPrefixes()) {
    // compare stops at the end of the part number, so a prefix longer than it cannot match.
    if (part_number.compare(0, prefix.size(), prefix) != 0) continue;
    // "PV416" matches "P" and then the longer "PV", which replaces it. Ties cannot arise: two
    // matching prefixes of the same length would be the same key.
    if (best_key == nullptr || prefix.size() > best_key->size()) {
      best_key = &prefix;
      best_name = &name;
    }
  }
  return best_name != nullptr ? *best_name : kUnknown;
}

std::string MemoryTypeToString(std::uint16_t code) { return CodeText(MemoryTypes(), code); }

std::string SmbiosMemoryTypeToString(std::uint16_t code) { return CodeText(SmbiosMemoryTypes(), code); }

std::string FormFactorToString(std::uint16_t code) { return CodeText(FormFactors(), code); }

// Prints the figure as given, without rounding or converting between clock and transfer rate.
std::string FormatSpeed(std::uint32_t mhz) {
  if (mhz == 0) return kUnknown;
  return std::to_string(mhz) + " MHz";
}

}  // namespace brenmoor::hardware
