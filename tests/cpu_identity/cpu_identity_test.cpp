/*
 * Feeds made-up CPUID leaves, a system identifier and power capabilities to the CPU identity
 * functions and compares the texts they produce. Each test fills the fakes in a Processor, passes
 * them on through Sources() and reads the result from a CpuInfo or a returned string. The table
 * tests build a fresh Processor or CpuInfo per row, so nothing carries over from one row to the
 * next. Many rows also fill leaves that must be ignored, so that a wrong read shows up as a wrong
 * text.
 */
#include "Core/hardware-monitoring/cpu-identity/cpu_identity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/cpuid/fake_cpuid.h"

namespace brenmoor::hardware {
namespace {

using platform::CpuidRegisters;
using platform::FakeCpuid;
using platform::FakeProcessorInfo;
using platform::ProcessorPowerCapabilities;

// A cache as leaf 4 describes it: 8 ways, 1 partition, 64-byte lines.
CpuidRegisters CacheLeaf(std::uint32_t level, std::uint32_t type, std::uint32_t kb) {
  CpuidRegisters r;
  // The type sits in the low five bits (1 data, 2 instruction, 3 unified, 0 no further cache) and
  // the level starts at bit 5.
  r.eax = type | (level << 5);
  // Leaf 4 stores each count minus one: 7 means 8 ways, 63 means 64-byte lines, and the zero
  // partition bits mean 1 partition.
  r.ebx = (7u << 22) | 63u;
  // Number of sets minus one. For 32 KB it is 32768 / 512 - 1 = 63, and a reader gets back 8 * 64
  // * 64 = 32768 bytes. A size of 0 would wrap around, so kb must be at least 1.
  r.ecx = kb * 1024 / (8 * 64) - 1;
  return r;
}

// Leaf 1 EAX for a family, model and stepping as the processor encodes them.
std::uint32_t SignatureEax(std::uint32_t family, std::uint32_t model, std::uint32_t stepping) {
  // The base family field holds at most 15; the rest goes to the extended field at bit 20. Family
  // 25, model 97, stepping 1 becomes base 15 plus 10 and model nibbles 6 and 1, which is 0xA60F11.
  // Stepping is not masked and must stay below 16.
  const std::uint32_t base_family = family < 15 ? family : 15;
  return ((family - base_family) << 20) | ((model >> 4) << 16) | (base_family << 8) | ((model & 0xF) << 4) |
         stepping;
}

struct Processor {
  std::shared_ptr<FakeCpuid> cpuid = std::make_shared<FakeCpuid>();
  std::shared_ptr<FakeProcessorInfo> info = std::make_shared<FakeProcessorInfo>();
  // Hands out the same fakes rather than copies, so a test can change a leaf between two calls and
  // the second call sees it.
  CpuIdentitySources Sources() const { return {cpuid, info}; }
};

// Megabytes are cut, not rounded: 1536 KB is 1.5 MB and prints as "1 MB". The switch from KB comes
// at exactly 1024.
TEST(CpuIdentityTest, FormatCacheSize) {
  struct Case {
    std::int32_t kb;
    const char* text;
  } cases[] = {{0, "N/A"}, {48, "48 KB"}, {1023, "1023 KB"}, {1024, "1 MB"}, {1536, "1 MB"}, {32768, "32 MB"}};
  for (const Case& c : cases) EXPECT_EQ(FormatCacheSize(c.kb), c.text) << c.kb;
}

TEST(CpuIdentityTest, IntelCacheWalk) {
  struct Case {
    const char* name;
    const char* vendor;
    // Stored as leaf 4, subleaves 0, 1, 2 and so on, so their order matters. A data cache alone
    // reads "32 KB (Data)"; with an instruction cache after it, that size goes in front and the
    // "(Data)" mark stays.
    std::vector<CpuidRegisters> subleaves;
    const char* l1;
    const char* l2;
    const char* l3;
  } cases[] = {
      {"typical", "GenuineIntel",
       {CacheLeaf(1, 1, 32), CacheLeaf(1, 2, 32), CacheLeaf(2, 3, 256), CacheLeaf(3, 3, 8192)},
       "32 KB I + 32 KB (Data)", "256 KB", "8 MB"},
      {"instruction cache first", "GenuineIntel", {CacheLeaf(1, 2, 64)}, "64 KB (Instruction)", "N/A", "N/A"},
      {"unified first level", "GenuineIntel", {CacheLeaf(1, 3, 48), CacheLeaf(2, 3, 1536)}, "48 KB", "1 MB", "N/A"},
      // The walk stops at the first subleaf of type 0.
      {"stops at type 0", "GenuineIntel", {CacheLeaf(1, 1, 32), CpuidRegisters{}, CacheLeaf(3, 3, 8192)},
       "32 KB (Data)", "N/A", "N/A"},
      {"other vendors walk leaf 4", "CentaurHauls", {CacheLeaf(2, 3, 512)}, "N/A", "512 KB", "N/A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Processor p;
    // The second argument is the highest basic leaf; it must be at least 4 here or the walk is
    // skipped.
    p.cpuid->SetVendor(c.vendor, 0x16);
    for (std::uint32_t i = 0; i < c.subleaves.size(); ++i) p.cpuid->Set(4, i, c.subleaves[i]);
    CpuInfo info;
    DetectCacheInfo(info, p.Sources());
    EXPECT_EQ(info.l1_cache, c.l1);
    EXPECT_EQ(info.l2_cache, c.l2);
    EXPECT_EQ(info.l3_cache, c.l3);
  }
}

TEST(CpuIdentityTest, CacheWalkReadsAtMostTenSubleaves) {
  Processor p;
  p.cpuid->SetVendor("GenuineIntel", 0x16);
  for (std::uint32_t i = 0; i < 10; ++i) p.cpuid->Set(4, i, CacheLeaf(2, 3, 256));
  // Subleaf 10 is the eleventh. None of the ten before it has type 0, so only the limit on the
  // count can stop the walk; reading on would give "8 MB".
  p.cpuid->Set(4, 10, CacheLeaf(3, 3, 8192));
  CpuInfo info;
  DetectCacheInfo(info, p.Sources());
  EXPECT_EQ(info.l3_cache, "N/A");
}

TEST(CpuIdentityTest, AmdCacheLeaves) {
  struct Case {
    const char* name;
    std::uint32_t highest_extended;
    // Sizes sit in the high bits: first-level KB from bit 24 (data in ECX, instruction in EDX),
    // second-level KB from bit 16 of ECX, and the third level from bit 18 of EDX in units of 512
    // KB, so 64 means 32 MB.
    std::uint32_t l1_ecx, l1_edx, l2_ecx, l3_edx;
    const char* l1;
    const char* l2;
    const char* l3;
  } cases[] = {
      {"both first-level caches", 0x80000008, 32u << 24, 32u << 24, 512u << 16, 64u << 18, "32 KB I + 32 KB D",
       "512 KB", "32 MB"},
      {"data cache only", 0x80000008, 32u << 24, 0, 0, 0, "32 KB", "N/A", "N/A"},
      {"instruction cache only", 0x80000008, 0, 64u << 24, 0, 0, "64 KB", "N/A", "N/A"},
      {"no leaf 0x80000006", 0x80000005, 32u << 24, 32u << 24, 512u << 16, 64u << 18, "32 KB I + 32 KB D", "N/A",
       "N/A"},
      {"no cache leaves", 0x80000004, 32u << 24, 32u << 24, 512u << 16, 64u << 18, "N/A", "N/A", "N/A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Processor p;
    p.cpuid->SetVendor("AuthenticAMD", 0x10);
    // The leaves below are filled whatever this limit says, so "N/A" in the last two rows shows
    // that the highest extended leaf is checked before reading.
    p.cpuid->Set(0x80000000, {c.highest_extended, 0, 0, 0});
    p.cpuid->Set(0x80000005, {0, 0, c.l1_ecx, c.l1_edx});
    p.cpuid->Set(0x80000006, {0, 0, c.l2_ecx, c.l3_edx});
    p.cpuid->Set(4, 0, CacheLeaf(1, 1, 99));  // must not be used on AMD
    CpuInfo info;
    DetectCacheInfo(info, p.Sources());
    EXPECT_EQ(info.l1_cache, c.l1);
    EXPECT_EQ(info.l2_cache, c.l2);
    EXPECT_EQ(info.l3_cache, c.l3);
  }
}

TEST(CpuIdentityTest, NoCacheTextsBelowLeafFour) {
  Processor p;
  // Leaf 4 holds a valid cache, but the highest leaf is 3, so it must not be read.
  p.cpuid->SetVendor("GenuineIntel", 3);
  p.cpuid->Set(4, 0, CacheLeaf(1, 1, 32));
  CpuInfo info;
  DetectCacheInfo(info, p.Sources());
  EXPECT_EQ(info.l1_cache, "N/A");
  EXPECT_EQ(info.l2_cache, "N/A");
  EXPECT_EQ(info.l3_cache, "N/A");
}

TEST(CpuIdentityTest, SignatureAddsTheExtendedFields) {
  Processor p;
  // The extended model counts for family 6 as well: 9 * 16 + 7 = 151. The second signature needs
  // both extended fields: 15 + 10 = 25 and 6 * 16 + 1 = 97.
  p.cpuid->Set(1, {SignatureEax(6, 151, 2), 0, 0, 0});
  EXPECT_EQ(GetCpuSignatureText(p.Sources()), "Family 6 Model 151 Stepping 2");
  p.cpuid->Set(1, {SignatureEax(25, 97, 1), 0, 0, 0});
  EXPECT_EQ(GetCpuSignatureText(p.Sources()), "Family 25 Model 97 Stepping 1");
}

TEST(CpuIdentityTest, Socket) {
  struct Case {
    const char* name;
    // With nullopt the system gives no description and CPUID decides. The overlong text has 266
    // characters and names Model 151; had it been read, the answer would be LGA1700 instead of the
    // generic one from CPUID model 60.
    std::optional<std::string> identifier;
    const char* vendor;
    std::uint32_t family, model;
    const char* socket;
  } cases[] = {
      // The system's description decides on its own, whatever CPUID says.
      {"identifier alone", "Intel64 Family 6 Model 151 Stepping 2", "", 0, 0, "LGA1700"},
      {"identifier Model 158", "Intel64 Family 6 Model 158 Stepping 10", "", 0, 0, "LGA1151"},
      {"identifier without a rule falls to CPUID", "Intel64 Family 6 Model 80 Stepping 4", "GenuineIntel", 6, 80,
       "LGA2011-3"},
      {"overlong identifier is not read", "Intel64 Family 6 Model 151" + std::string(240, ' '), "GenuineIntel", 6,
       60, "Intel Socket"},
      {"Intel model range", std::nullopt, "GenuineIntel", 6, 154, "LGA1700"},
      {"Intel other family", std::nullopt, "GenuineIntel", 15, 6, "Intel Socket"},
      {"AMD family 25 model 97", std::nullopt, "AuthenticAMD", 25, 97, "AM4"},
      {"AMD family 25 model 145", std::nullopt, "AuthenticAMD", 25, 145, "AMD Socket"},
      {"AMD family 25 model 160", std::nullopt, "AuthenticAMD", 25, 160, "AM5"},
      {"AMD family 23", std::nullopt, "AuthenticAMD", 23, 1, "AM4"},
      {"other vendor", std::nullopt, "HygonGenuine", 24, 1, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Processor p;
    p.info->identifier = c.identifier;
    p.cpuid->SetVendor(c.vendor, 0x16);
    p.cpuid->Set(1, {SignatureEax(c.family, c.model, 0), 0, 0, 0});
    EXPECT_EQ(DetectSocket(p.Sources()), c.socket);
  }
}

// The two lookups are independent, so a brand text can hit one and miss the other: the 3600 has a
// die size but no process, the EPYC the reverse. A miss gives "Unknown" for the process but an
// empty text for the die size.
TEST(CpuIdentityTest, ProcessNodeAndDieSizeFromTheBrandText) {
  struct Case {
    const char* name;
    const char* process;
    const char* die;
  } cases[] = {
      {"Intel(R) Core(TM) i9-13900K", "Intel 7 (10nm)", "257mm²"},
      {"AMD Ryzen 9 7950X 16-Core Processor", "5nm (TSMC)", "2x 71mm²"},
      // "zen" inside "ryzen" is not a code name: no row hits.
      {"AMD Ryzen 5 3600 6-Core Processor", "Unknown", "74mm²"},
      {"AMD Ryzen 3 3200G with Radeon Vega Graphics", "Unknown", ""},
      {"12th Gen Intel(R) Core(TM) i7-12700K", "Intel 7 (10nm)", "215mm²"},
      {"AMD EPYC Processor (Zen 3)", "7nm (TSMC)", ""},
      {"", "Unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuInfo info;
    info.name = c.name;
    EXPECT_EQ(LookupManufacturingProcess(info), c.process);
    EXPECT_EQ(LookupDieSize(info), c.die);
  }
}

TEST(CpuIdentityTest, FillCpuIdentitySetsTheFourTexts) {
  Processor p;
  p.cpuid->SetVendor("GenuineIntel", 0x20);
  p.cpuid->Set(1, {SignatureEax(6, 151, 2), 0, 0, 0});
  CpuInfo info;
  // The name must be set before the call, since process and die size are looked up from it; the
  // other two texts come from the sources.
  info.name = "12th Gen Intel(R) Core(TM) i7-12700K";
  FillCpuIdentity(info, p.Sources());
  EXPECT_EQ(info.socket_designation, "LGA1700");
  EXPECT_EQ(info.manufacturing_process, "Intel 7 (10nm)");
  EXPECT_EQ(info.die_size, "215mm²");
  // This member takes the whole signature text, not just the stepping number.
  EXPECT_EQ(info.stepping, "Family 6 Model 151 Stepping 2");
}

TEST(CpuIdentityTest, PowerFeatures) {
  struct Case {
    const char* name;
    const char* vendor;
    std::uint32_t highest_basic;
    // Registers in the order EAX, EBX, ECX, EDX. In leaf 5, ECX bits 0 and 1 stand for C1 and C2,
    // so 3 names both; a nonzero EDX adds the deep states unless it is negative as a signed
    // number. In leaf 6, EAX 1 gives SpeedStep and 2 gives turbo, while ECX 9 sets bits 0 and 3
    // for feedback and bias.
    CpuidRegisters leaf5, leaf6;
    // Throttling support and the minimum throttle in percent. They extend the P-state text in the
    // Intel row, while the AMD row with throttling set gets no such addition.
    std::optional<ProcessorPowerCapabilities> power;
    // Bit 10 alone adds the Precision Boost text but leaves the turbo flag false, which is why
    // flag and status are checked separately.
    std::uint32_t amd_edx;  // leaf 0x80000007
    const char* c_states;
    const char* p_states;
    bool turbo;
    const char* turbo_status;
  } cases[] = {
      {"idle states with deep states", "GenuineIntel", 6, {0, 0, 3, 0x1120}, {}, std::nullopt, 0,
       "C1 supported, C2 supported, Deep C-states available", "Basic P-states available", false,
       "No turbo mode detected"},
      {"C2 alone", "GenuineIntel", 6, {0, 0, 2, 0}, {}, std::nullopt, 0, "C2 supported",
       "Basic P-states available", false, "No turbo mode detected"},
      {"negative EDX is no deep state", "GenuineIntel", 6, {0, 0, 1, 0x80000000}, {}, std::nullopt, 0,
       "C1 supported", "Basic P-states available", false, "No turbo mode detected"},
      {"SpeedStep with feedback, bias and throttling", "GenuineIntel", 6, {}, {1, 0, 9, 0},
       ProcessorPowerCapabilities{true, 5}, 0, "Basic C-states (C0, C1)",
       "Enhanced Intel SpeedStep supported, Hardware coordination feedback, Energy performance bias, "
       "Processor throttling available, Min throttle: 5%",
       false, "No turbo mode detected"},
      {"turbo only", "GenuineIntel", 6, {}, {2, 0, 0, 0}, ProcessorPowerCapabilities{false, 0}, 0,
       "Basic C-states (C0, C1)", "Basic P-states available", true, "Intel Turbo Boost supported"},
      {"leaves 5 and 6 beyond the highest leaf", "GenuineIntel", 4, {0, 0, 3, 1}, {3, 0, 9, 0}, std::nullopt, 0,
       "Basic C-states (C0, C1)", "Basic P-states available", false, "No turbo mode detected"},
      {"AMD boost", "AuthenticAMD", 6, {}, {}, ProcessorPowerCapabilities{true, 0}, (1u << 1) | (1u << 9) | (1u << 10),
       "Basic C-states (C0, C1)", "AMD PowerNow! supported", true,
       "AMD Turbo Core supported, Precision Boost available"},
      {"AMD precision boost alone", "AuthenticAMD", 6, {}, {}, std::nullopt, 1u << 10, "Basic C-states (C0, C1)",
       "Basic P-states available", false, "Precision Boost available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Processor p;
    // In the row with highest leaf 4, leaves 5 and 6 are still filled, and the basic texts show
    // that they were not used.
    p.cpuid->SetVendor(c.vendor, c.highest_basic);
    p.cpuid->Set(5, c.leaf5);
    p.cpuid->Set(6, c.leaf6);
    // Puts leaf 0x80000007 within the reported extended range, so the AMD rows can read it.
    p.cpuid->Set(0x80000000, {0x80000008, 0, 0, 0});
    p.cpuid->Set(0x80000007, {0, 0, 0, c.amd_edx});
    p.info->power = c.power;
    CpuInfo info;
    DetectPowerFeatures(info, p.Sources());
    EXPECT_EQ(info.c_states, c.c_states);
    EXPECT_EQ(info.p_states, c.p_states);
    EXPECT_EQ(info.turbo_boost_enabled, c.turbo);
    EXPECT_EQ(info.turbo_boost_status, c.turbo_status);
  }
}

}  // namespace
}  // namespace brenmoor::hardware
