#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/cpuid/cpuid.h"
#include "Platform/cpuid/processor_info.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

// The processor trees are shared with the counter tests.
std::filesystem::path Machine(const char* name) {
  return brenmoor::testing::TestDataFolder() / "counters" / name;
}

TEST(ProcessorInfoTest, DescribesTheFirstProcessor) {
  struct Case {
    const char* machine;
    const char* identifier;
    const char* brand;
    bool throttle;
    int min_throttle;
  } cases[] = {
      // cpufreq ranges from 800 MHz to 5 GHz: the lowest is 16 % of the highest.
      {"smt8", "Intel64 Family 6 Model 151 Stepping 2", "12th Gen Intel(R) Core(TM) i7-12700K", true, 16},
      // No cpufreq driver: nothing to throttle, but the query itself works.
      {"plain4", "AMD64 Family 25 Model 33 Stepping 0", "AMD Ryzen 5 5600X 6-Core Processor", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    LinuxProcessorInfo info(Machine(c.machine) / "proc", Machine(c.machine) / "sys");
    EXPECT_EQ(info.ReadIdentifier(), c.identifier);
    EXPECT_EQ(info.ReadBrandName(), c.brand);
    auto power = info.ReadPowerCapabilities();
    ASSERT_TRUE(power.has_value());
    EXPECT_EQ(power->processor_throttle, c.throttle);
    EXPECT_EQ(power->min_throttle_percent, c.min_throttle);
  }
}

TEST(ProcessorInfoTest, MissingCpuinfoGivesNoTexts) {
  brenmoor::testing::TempFolder empty;
  LinuxProcessorInfo info(empty.path(), empty.path());
  EXPECT_EQ(info.ReadIdentifier(), std::nullopt);
  EXPECT_EQ(info.ReadBrandName(), std::nullopt);
}

TEST(ProcessorInfoTest, TextsAndClockRangeAreReadOnce) {
  brenmoor::testing::TempFolder temp;
  std::filesystem::copy(Machine("smt8"), temp.path(), std::filesystem::copy_options::recursive);
  LinuxProcessorInfo info(temp.path() / "proc", temp.path() / "sys");
  const auto brand = info.ReadBrandName();
  ASSERT_TRUE(info.ReadPowerCapabilities().has_value());
  std::filesystem::remove(temp.path() / "proc" / "cpuinfo");
  std::filesystem::remove_all(temp.path() / "sys");
  EXPECT_EQ(info.ReadBrandName(), brand);
  EXPECT_EQ(info.ReadIdentifier(), "Intel64 Family 6 Model 151 Stepping 2");
  EXPECT_TRUE(info.ReadPowerCapabilities()->processor_throttle);
}

#if defined(__x86_64__) || defined(__i386__)
// The one test that asks this machine's processor: the instruction is wired
// up and the vendor text is twelve printable characters.
TEST(ProcessorInfoTest, MachineCpuidAnswersAVendor) {
  CpuidRegisters leaf0 = MachineCpuid()->Query(0, 0);
  std::string vendor;
  for (std::uint32_t reg : {leaf0.ebx, leaf0.edx, leaf0.ecx}) {
    for (int i = 0; i < 4; ++i) vendor.push_back(static_cast<char>((reg >> (8 * i)) & 0xFF));
  }
  EXPECT_GE(leaf0.eax, 1u);
  for (char ch : vendor) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << vendor;
}
#endif

}  // namespace
}  // namespace brenmoor::platform
