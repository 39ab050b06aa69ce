/*
 * Checks how memory modules are decoded, from single ID texts up to the record a hardware monitor
 * hands out. The first tests feed the lookup functions and BuildModule directly; the detector
 * tests put rows into a fake WMI source and read the summary that FillMemoryInfo makes of them.
 * The firmware tests go one layer deeper: they encode SMBIOS structures byte by byte, write them
 * under a temporary folder and let the Linux WMI source turn them into rows of the same class. The
 * folder has to exist while that source reads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_sources.h"
#include "Core/hardware-monitoring/memory/memory_decoding_tables.h"
#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"
#include "Platform/counters/fake_counters.h"
#include "Platform/cpuid/fake_cpuid.h"
#include "Platform/machine_facts/fake_machine_facts.h"
#include "Platform/wmi/fake_wmi.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::hardware {
namespace {

using platform::WmiRow;
using platform::WmiValue;
constexpr auto Row = platform::MakeWmiRow;


constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// --- decoding ------------------------------------------------------------

TEST(MemoryDecodingTest, JedecLookupTrimsRepeatedAndPaddedIds) {
  struct Case {
    std::string id;
    std::string expected;
  };
  // The cut at the first "0000" turns "80AD000080AD" into "80AD" and "802C000012" into "802C".
  // "F2" is not found as it stands and is looked up again as "80F2".
  const Case cases[] = {
      {"80AD000080AD", "SK hynix"},  // the ID repeated around padding
      {"802C000012", "Micron Technology"},  // the part before the first "0000"
      {"00CE", "Samsung"},           // a zero-padded byte
      {"ce", "Samsung"},             // retried in upper case
      {"F2", "Kingston"},            // retried after "80"
      {"98", "Toshiba"},
      {"Kingston", "Unknown"},       // names are not keys
      {"", "Unknown"},
      {"Unknown", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupJedecManufacturer(c.id), c.expected) << c.id;
}

TEST(MemoryDecodingTest, DecoderNamesModuleMakerWithChipMaker) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  // Unlike the lookup above, this decoder walks the bytes and may find two makers. In 7F 7F 9E 00
  // CE, 9E gives the module maker Corsair and CE the chip maker Samsung, so both are shown. A chip
  // maker alone stands as the whole name, and a single digit such as "8" makes no byte.
  const Case cases[] = {
      {"80CE000080CE", "Samsung"},
      {"80 CE", "Samsung"},  // separators between the bytes are skipped
      {"80-ce", "Samsung"},
      {"859B", "Crucial"},
      {"029E", "Corsair"},  // "02" names a maker that is neither a module nor a chip maker
      {"7F7F9E00CE", "Corsair (ICs: Samsung)"},
      {"80AD80CE", "Samsung"},  // the later chip maker wins
      {"0198", "Unknown"},
      {"7F", "Unknown"},
      {"8", "Unknown"},
      // Plain maker names are no IDs: their letters a to f would otherwise
      // decode to another maker ("Micron Technology" -> "CE" -> Samsung).
      {"Micron Technology", "Unknown"},
      {"ADATA", "Unknown"},
      {"Kingston", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeManufacturerId(c.raw), c.expected) << c.raw;
}

TEST(MemoryDecodingTest, PartNumberTakesLongestMatchingPrefix) {
  struct Case {
    std::string part_number;
    std::string expected;
  };
  // The two parts starting with "BL" lead to different names, so at least one of them has to match
  // on more than those two letters; the length of the prefix decides.
  const Case cases[] = {
      {"M378A1K43CB2-CTD", "Samsung"},  // "M378" beats "M"
      {"MES4U240HF8G", "Mushkin"},      // "MES" beats "M"
      {"HMT351U6CFR8C-PB", "HP (OEM)"}, // "HMT" beats "HM"
      {"HMX", "Hynix"},
      {"BLS8G4D26BFSE", "Crucial"},
      {"BL8G32C16U4B", "Crucial Ballistix"},
      {"PVS416G320C6K", "Patriot Viper"},
      {"GR2666S464L19S/8G", "GoodRAM"},
      {"m378a1k43cb2", "Unknown"},  // prefixes are case-sensitive
      {"X", "Unknown"},
      {"Unknown", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ManufacturerFromPartNumber(c.part_number), c.expected) << c.part_number;
}

TEST(MemoryDecodingTest, CodesOutsideTheTablesShowTheirNumber) {
  EXPECT_EQ(MemoryTypeToString(24), "DDR3");
  EXPECT_EQ(MemoryTypeToString(23), "Unknown (23)");
  EXPECT_EQ(MemoryTypeToString(40), "Unknown (40)");
  // SMBIOS code 2 is itself defined as "Unknown", so no number follows; 0 is not in the table and
  // shows its number.
  EXPECT_EQ(SmbiosMemoryTypeToString(2), "Unknown");
  EXPECT_EQ(SmbiosMemoryTypeToString(0), "Unknown (0)");
  EXPECT_EQ(SmbiosMemoryTypeToString(36), "HBM3");
  EXPECT_EQ(FormFactorToString(12), "SODIMM");
  EXPECT_EQ(FormFactorToString(24), "Unknown (24)");
  EXPECT_EQ(FormatSpeed(0), "Unknown");
  EXPECT_EQ(FormatSpeed(4800), "4800 MHz");
}

// --- one module ----------------------------------------------------------

TEST(MemoryModuleTest, MakerFromIdTableOrPartNumberElseRawText) {
  struct Case {
    std::string maker;
    std::string part_number;
    std::string expected;
  };
  // The ID, the part number and at last the raw text are tried. "Micron Technology" becomes
  // "Micron" through the MTA part number and stays as it is beside "ZZ-PART", which matches
  // nothing. "None" and "ZZ" are not shown as raw text, while the undecoded "0198" is.
  const Case cases[] = {
      {"80CE000080CE", "ANY-PART", "Samsung"},
      {"Kingston", "KHX2666C16/8G", "Kingston"},
      {"0198", "ZZ-PART", "0198"},
      {"None", "ZZ-PART", "Unknown"},
      {"ZZ", "ZZ-PART", "Unknown"},
      {"AB", "ZZ-PART", "VLSI"},  // not decoded, but listed
      {"Micron Technology", "MTA8ATF1G64AZ-2G6E1", "Micron"},
      {"Micron Technology", "ZZ-PART", "Micron Technology"},
  };
  for (const auto& c : cases) {
    auto module = WMIMemoryDetector::BuildModule(Row({{"Manufacturer", c.maker}, {"PartNumber", c.part_number}}), 1);
    EXPECT_EQ(module.manufacturer, c.expected) << c.maker << " / " << c.part_number;
  }
}

TEST(MemoryModuleTest, CapacityFromNumberOrDecimalTextAndNothingElse) {
  struct Case {
    std::string what;
    std::optional<WmiValue> capacity;
    std::uint64_t bytes;
    std::string text;
  };
  // 8589934592 is 8 * 2^30 and 17179869184 is 16 * 2^30. "-5" has a row because the C library's
  // unsigned conversions accept a minus sign and wrap, which would yield a size close to 2^64.
  const Case cases[] = {
      {"decimal text", WmiValue(std::string("8589934592")), 8 * kGiB, "8 GB"},
      {"text with blanks", WmiValue(std::string(" 17179869184 ")), 16 * kGiB, "16 GB"},
      {"number", WmiValue(std::uint64_t{32 * kGiB}), 32 * kGiB, "32 GB"},
      {"missing", std::nullopt, 0, "Unknown"},
      // A size that is no decimal number, or beyond 64 bits, is no size;
      // it must not throw out of the detection.
      {"letters", WmiValue(std::string("abc")), 0, "Unknown"},
      {"beyond 64 bits", WmiValue(std::string("99999999999999999999999")), 0, "Unknown"},
      {"negative", WmiValue(std::string("-5")), 0, "Unknown"},
      {"empty", WmiValue(std::string("")), 0, "Unknown"},
  };
  for (const auto& c : cases) {
    WmiRow row;
    if (c.capacity) row.Set("Capacity", *c.capacity);
    MemoryModuleInfo module;
    ASSERT_NO_THROW(module = WMIMemoryDetector::BuildModule(row, 1)) << c.what;
    EXPECT_EQ(module.capacity_bytes, c.bytes) << c.what;
    EXPECT_EQ(module.capacity, c.text) << c.what;
  }
}

TEST(MemoryModuleTest, MemoryTypeFallsBackToSmbiosCodeThenPartNumber) {
  struct Case {
    std::uint64_t memory_type;
    std::uint64_t smbios_type;
    std::string part_number;
    std::string expected;
  };
  // MemoryType 0 passes the choice to SMBIOSMemoryType, and 0 there passes it on to the part
  // number, with "Unknown" as the last result. In the final row 24 already reads DDR3, so the
  // SMBIOS code 34 does not change it.
  const Case cases[] = {
      {0, 26, "ZZ", "DDR4"},
      {0, 0, "F5-6000J3038F16G", "DDR5"},
      {0, 0, "CMK16GX4M2B3200C16 DDR4", "DDR4"},
      {0, 0, "f5-lower", "Unknown"},  // case-sensitive
      {23, 26, "F5-6000", "Unknown (23)"},  // a code outside the table is no "Unknown": no fallback
      {24, 34, "", "DDR3"},
  };
  for (const auto& c : cases) {
    auto module = WMIMemoryDetector::BuildModule(
        Row({{"MemoryType", c.memory_type}, {"SMBIOSMemoryType", c.smbios_type}, {"PartNumber", c.part_number}}), 1);
    EXPECT_EQ(module.memory_type, c.expected) << c.memory_type << "/" << c.smbios_type << "/" << c.part_number;
  }
}

TEST(MemoryModuleTest, SpeedsVoltageAndSerialTexts) {
  auto module = WMIMemoryDetector::BuildModule(
      Row({{"Speed", std::uint64_t{3200}}, {"ConfiguredClockSpeed", std::uint64_t{0}},
           {"ConfiguredVoltage", std::uint64_t{0}}, {"MaxVoltage", std::uint64_t{1350}},
           {"SerialNumber", std::string("00000000")}, {"BankLabel", std::string(" BANK 0\r\n")}}),
      3);
  EXPECT_EQ(module.module_number, 3);
  EXPECT_EQ(module.speed_mhz, 3200u);
  // A configured speed of 0 counts as not reported, so the rated 3200 stands in.
  EXPECT_EQ(module.configured_speed_mhz, 3200u);
  EXPECT_EQ(module.rated_speed, "3200 MHz");
  EXPECT_EQ(module.configured_speed, "3200 MHz");
  // A configured voltage of 0 gives way to the maximum, 1350 mV = 1.35 V.
  EXPECT_DOUBLE_EQ(module.voltage_volts, 1.35);
  EXPECT_EQ(module.voltage, "1.35V");
  EXPECT_EQ(module.serial_number, "N/A");
  EXPECT_EQ(module.bank_label, "BANK 0");

  // Nothing readable: numbers 0, texts "Unknown", serial "N/A".
  auto empty = WMIMemoryDetector::BuildModule(Row({{"Speed", std::string("fast")}}), 1);
  EXPECT_EQ(empty.rated_speed, "Unknown");
  EXPECT_EQ(empty.voltage, "Unknown");
  EXPECT_EQ(empty.voltage_volts, 0.0);
  EXPECT_EQ(empty.serial_number, "N/A");
  EXPECT_EQ(empty.form_factor, "Unknown");

  for (const char* serial : {"0", "000", ""}) {
    EXPECT_EQ(WMIMemoryDetector::BuildModule(Row({{"SerialNumber", std::string(serial)}}), 1).serial_number, "N/A");
  }
  EXPECT_EQ(WMIMemoryDetector::BuildModule(Row({{"SerialNumber", std::string("A1B2C3D4")}}), 1).serial_number,
            "A1B2C3D4");
}

// --- the summary ---------------------------------------------------------

WmiRow Module(std::uint64_t bytes, std::string bank, std::string maker, std::uint64_t speed) {
  // Capacity goes in as decimal text, speed, type and form factor as numbers. Type 26 and form
  // factor 8 are fixed, so the modules made here read as DDR4 and DIMM.
  return Row({{"Capacity", std::to_string(bytes)}, {"BankLabel", std::move(bank)},
              {"Manufacturer", std::move(maker)}, {"Speed", speed}, {"SMBIOSMemoryType", std::uint64_t{26}},
              {"FormFactor", std::uint64_t{8}}});
}

TEST(MemoryDetectorTest, SummaryComesFromAllModulesAndTheFirstOnesTexts) {
  auto wmi = std::make_shared<platform::FakeWmi>();
  wmi->SetRows(platform::kWmiCimv2Namespace, "Win32_PhysicalMemory",
               {Module(8 * kGiB, "BANK 0", "Kingston", 3200), Module(8 * kGiB, "BANK 1", "Samsung", 2666),
                Module(16 * kGiB, "BANK 0", "Samsung", 2666), Module(0, "Unknown", "Samsung", 0)});
  WMIMemoryDetector detector(wmi);
  MemoryInfo info;
  ASSERT_TRUE(detector.FillMemoryInfo(info));
  EXPECT_EQ(info.module_count, 4);
  ASSERT_EQ(info.modules.size(), 4u);
  EXPECT_EQ(info.modules[3].module_number, 4);
  // 8 + 8 + 16 + 0 GB = 32768 MB. The module without a size adds nothing here but is still counted
  // above.
  EXPECT_EQ(info.total_mb, 32768);
  EXPECT_EQ(info.bank_count, 2);  // "BANK 0" twice, "Unknown" not counted
  // Maker and speed follow the first row, even though the largest module is a Samsung at 2666.
  EXPECT_EQ(info.memory_manufacturer, "Kingston");
  EXPECT_EQ(info.memory_speed, "3200 MHz");
  EXPECT_EQ(info.memory_type, "DDR4");
  EXPECT_EQ(info.memory_form_factor, "DIMM");

  // Without usable bank labels every module counts as a bank.
  wmi->SetRows(platform::kWmiCimv2Namespace, "Win32_PhysicalMemory",
               {Module(kGiB, "Unknown", "", 0), Module(kGiB, "", "", 0), Module(kGiB, "Unknown", "", 0)});
  MemoryInfo unlabelled;
  // The detector queries again on this call and sees the replaced rows; keeping a result over time
  // is left to its caller.
  ASSERT_TRUE(detector.FillMemoryInfo(unlabelled));
  EXPECT_EQ(unlabelled.bank_count, 3);
}

TEST(MemoryDetectorTest, NoModulesLeavesTheRecordAsItWas) {
  auto wmi = std::make_shared<platform::FakeWmi>();
  WMIMemoryDetector detector(wmi);
  MemoryInfo info;
  info.total_mb = 1234;
  EXPECT_FALSE(detector.FillMemoryInfo(info));
  EXPECT_EQ(info.total_mb, 1234);
  EXPECT_EQ(info.memory_type, "Unknown");
  EXPECT_TRUE(info.modules.empty());

  // A null source is refused by Initialize and gives an empty list rather than being dereferenced.
  WMIMemoryDetector without_source(nullptr);
  EXPECT_FALSE(without_source.Initialize());
  EXPECT_TRUE(without_source.DetectMemoryModules().empty());
}

// --- from the firmware table ---------------------------------------------

// SMBIOS memory device structure (type 17) of the 3.3 layout, 0x5C bytes.
struct MemoryDevice {
  std::uint16_t size = 0;  // MB; 0x7FFF: see extended_size_mb; 0: empty slot
  std::uint32_t extended_size_mb = 0;
  std::uint8_t form_factor = 0;  // SMBIOS code: 0x09 DIMM, 0x0D SODIMM
  std::uint8_t type = 0;         // SMBIOS code: 0x1A DDR4, 0x22 DDR5
  std::uint16_t speed = 0;       // MT/s
  std::uint16_t configured_speed = 0;
  std::uint16_t max_millivolts = 0;
  std::uint16_t configured_millivolts = 0;
  std::string locator, bank, maker, serial, part;
};

// Low byte first, as SMBIOS stores numbers: 0x7FFF becomes FF 7F.
void PutWord(std::string& bytes, size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

// Same order over four bytes: 32768 MB is 0x00008000 and is stored as 00 80 00 00.
void PutDword(std::string& bytes, size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Lays out one structure: 0x5C fixed bytes, then the strings, then a closing zero byte. The fixed
// part holds only string numbers, so the texts can have different lengths without moving the
// fields. Fields not set here stay 0.
std::string Encode(const MemoryDevice& device, std::uint16_t handle) {
  std::string bytes(0x5C, '\0');
  bytes[0] = 17;
  // A reader uses this length to find where the strings begin, so it has to equal the size of the
  // fixed part.
  bytes[1] = 0x5C;
  PutWord(bytes, 0x02, handle);
  PutWord(bytes, 0x0C, device.size);
  PutDword(bytes, 0x1C, device.extended_size_mb);
  bytes[0x0E] = static_cast<char>(device.form_factor);
  bytes[0x12] = static_cast<char>(device.type);
  PutWord(bytes, 0x15, device.speed);
  PutWord(bytes, 0x20, device.configured_speed);
  PutWord(bytes, 0x24, device.max_millivolts);
  PutWord(bytes, 0x26, device.configured_millivolts);
  // Strings are numbered from 1 in the order they follow the structure.
  std::string strings;
  std::uint8_t number = 0;
  const std::pair<size_t, const std::string*> fields[] = {
      {0x10, &device.locator}, {0x11, &device.bank}, {0x17, &device.maker}, {0x18, &device.serial}, {0x1A, &device.part}};
  for (const auto& [offset, text] : fields) {
    // An absent text keeps number 0, the SMBIOS mark for no string, and does not use up a number:
    // with locator and bank set but no maker, the serial would become string 3.
    if (text->empty()) continue;
    bytes[offset] = static_cast<char>(++number);
    strings += *text + '\0';
  }
  // A structure without strings still ends in two zero bytes: one from here, one from the return
  // below.
  if (strings.empty()) strings = std::string(1, '\0');
  return bytes + strings + '\0';
}

// Type 127 with length 4 and handle 0xFFFF ends the table. The length 6 is given because a plain C
// string would stop at the first zero byte.
std::string EndOfTable() { return std::string("\x7F\x04\xFF\xFF\0\0", 6); }

// Two installed modules and an empty slot, SMBIOS 3.3.
std::string TwoModuleTable() {
  MemoryDevice first;
  first.size = 16384;
  // The firmware's form factor codes are one higher than those of the WMI class: 0x09 has to come
  // out as the class's 8, DIMM, and 0x0D as 12, SODIMM.
  first.form_factor = 0x09;
  first.type = 0x1A;
  first.speed = 3200;
  first.configured_speed = 2933;
  first.max_millivolts = 1350;
  first.configured_millivolts = 1200;
  first.locator = "DIMM_A1";
  first.bank = "BANK 0";
  first.maker = "Micron Technology";
  first.serial = "00000000";
  first.part = "MTA16ATF2G64AZ-3G2J1   ";

  MemoryDevice second;
  // 32768 MB does not fit below the marker 0x7FFF = 32767, so the real size sits in the extended
  // field.
  second.size = 0x7FFF;
  second.extended_size_mb = 32768;
  second.form_factor = 0x0D;
  second.type = 0x22;
  second.speed = 4800;
  second.max_millivolts = 1100;
  second.locator = "DIMM_B1";
  second.bank = "BANK 1";
  second.maker = "80AD000080AD";
  second.serial = "1A2B3C4D";
  second.part = "HMCG78AEBUA081N";

  MemoryDevice empty_slot;
  empty_slot.locator = "DIMM_A2";
  empty_slot.bank = "BANK 0";

  // The empty slot stands between the modules, so a reader that fails to skip it would shift the
  // second module to index 2.
  return Encode(first, 0x40) + Encode(empty_slot, 0x41) + Encode(second, 0x42) + EndOfTable();
}

// The 24-byte entry point of SMBIOS 3: the five-character anchor, the length at 6 and the version
// at 7 and 8. The remaining bytes stay 0.
std::string EntryPoint(std::uint8_t major, std::uint8_t minor) {
  std::string bytes(24, '\0');
  bytes.replace(0, 5, "_SM3_");
  bytes[6] = 24;
  bytes[7] = static_cast<char>(major);
  bytes[8] = static_cast<char>(minor);
  return bytes;
}

// Only the table files are written; proc and etc are named but not created. The returned roots are
// mere paths into the folder, so the caller has to keep it until the source has read them.
platform::WmiRoots FirmwareTree(const testing::TempFolder& folder, const std::string& table) {
  const auto tables = folder.path() / "sys" / "firmware" / "dmi" / "tables";
  testing::WriteFile(tables / "DMI", table);
  testing::WriteFile(tables / "smbios_entry_point", EntryPoint(3, 3));
  return platform::WmiRoots{folder.path() / "proc", folder.path() / "sys", folder.path() / "etc", {}};
}

TEST(MemoryFirmwareTableTest, TwoModulesDecodeToDisplayTexts) {
  testing::TempFolder folder;
  auto wmi = platform::MakeLinuxWmi(FirmwareTree(folder, TwoModuleTable()));
  WMIMemoryDetector detector(wmi);
  MemoryInfo info;
  ASSERT_TRUE(detector.FillMemoryInfo(info));
  ASSERT_EQ(info.modules.size(), 2u);  // the empty slot is no module

  const MemoryModuleInfo& first = info.modules[0];
  EXPECT_EQ(first.capacity, "16 GB");
  EXPECT_EQ(first.memory_type, "DDR4");
  EXPECT_EQ(first.form_factor, "DIMM");
  EXPECT_EQ(first.rated_speed, "3200 MHz");
  EXPECT_EQ(first.configured_speed, "2933 MHz");
  EXPECT_EQ(first.voltage, "1.20V");
  EXPECT_EQ(first.manufacturer, "Micron");  // by part number; the name is no ID
  EXPECT_EQ(first.part_number, "MTA16ATF2G64AZ-3G2J1");
  EXPECT_EQ(first.serial_number, "N/A");
  EXPECT_EQ(first.bank_label, "BANK 0");

  const MemoryModuleInfo& second = info.modules[1];
  EXPECT_EQ(second.capacity, "32 GB");  // from the extended size field
  EXPECT_EQ(second.capacity_bytes, 32 * kGiB);
  EXPECT_EQ(second.memory_type, "DDR5");
  EXPECT_EQ(second.form_factor, "SODIMM");
  EXPECT_EQ(second.configured_speed, "4800 MHz");  // none configured: the rated speed
  EXPECT_EQ(second.voltage, "1.10V");              // none configured: the maximum
  EXPECT_EQ(second.manufacturer, "SK hynix");
  EXPECT_EQ(second.serial_number, "1A2B3C4D");

  EXPECT_EQ(info.bank_count, 2);
  EXPECT_EQ(info.total_mb, 49152);
  EXPECT_EQ(info.memory_type, "DDR4");
  EXPECT_EQ(info.memory_speed, "3200 MHz");

  auto bios = wmi->QueryClass(platform::kWmiCimv2Namespace, "Win32_BIOS");
  ASSERT_EQ(bios.size(), 1u);
  EXPECT_EQ(bios[0].GetUnsigned("SMBIOSMajorVersion"), 3u);
  EXPECT_EQ(bios[0].GetUnsigned("SMBIOSMinorVersion"), 3u);
}

// The table is read from a file the firmware wrote; a damaged or cut one
// gives the complete structures before the damage and nothing worse.
TEST(MemoryFirmwareTableTest, CutTableGivesOnlyCompleteModules) {
  const std::string table = TwoModuleTable();
  // Each possible cut is tried, from an empty file to one byte short. Two rows stay possible near
  // the end, since a cut inside the end marker leaves both modules whole.
  for (size_t length = 0; length < table.size(); ++length) {
    testing::TempFolder folder;
    auto wmi = platform::MakeLinuxWmi(FirmwareTree(folder, table.substr(0, length)));
    auto rows = wmi->QueryClass(platform::kWmiCimv2Namespace, "Win32_PhysicalMemory");
    EXPECT_LE(rows.size(), 2u) << length;
    for (const auto& row : rows) EXPECT_TRUE(row.Has("Capacity")) << length;
  }
  testing::TempFolder unreadable;
  auto wmi = platform::MakeLinuxWmi(
      platform::WmiRoots{unreadable.path() / "proc", unreadable.path() / "sys", unreadable.path() / "etc", {}});
  EXPECT_TRUE(wmi->QueryClass(platform::kWmiCimv2Namespace, "Win32_PhysicalMemory").empty());
}

// The monitor detects the modules once, at construction, from its own
// source, and every memory record carries them.
TEST(MemoryFirmwareTableTest, HardwareMonitorKeepsTheDetectedModules) {
  testing::TempFolder folder;
  HardwareMonitorSources sources;
  sources.counters = std::make_shared<platform::FakeCounters>();
  sources.wmi = platform::MakeLinuxWmi(FirmwareTree(folder, TwoModuleTable()));
  sources.machine_facts = std::make_shared<platform::FakeMachineFacts>();
  sources.cpu_identity =
      CpuIdentitySources{std::make_shared<platform::FakeCpuid>(), std::make_shared<platform::FakeProcessorInfo>()};
  // A null sensor client leaves the monitor without sensor readings, so the memory fields below
  // come from the modules.
  sources.make_sensor_client = [] { return std::unique_ptr<ILHMWrapper>(); };
  HardwareMonitor monitor(std::move(sources));

  // The firmware table may go away; the monitor asks only once.
  std::filesystem::remove_all(folder.path() / "sys");
  MemoryInfo memory = monitor.GetMemoryInfo();
  EXPECT_EQ(memory.module_count, 2);
  EXPECT_EQ(memory.bank_count, 2);
  // Without a proc folder there is no system figure to compare with, and the total is the modules'
  // 16384 + 32768.
  EXPECT_EQ(memory.total_mb, 49152);
  EXPECT_EQ(memory.memory_type, "DDR4");
  EXPECT_EQ(memory.memory_manufacturer, "Micron");
  ASSERT_EQ(memory.modules.size(), 2u);
  EXPECT_EQ(memory.modules[1].capacity, "32 GB");
}

}  // namespace
}  // namespace brenmoor::hardware
