/*
 * Runs CpuCounters through its life of construction, InitializePDH, SampleCounters and ClosePDH,
 * and checks what it asks of the counter source and what it hands back. Most tests use a fake
 * source that holds a fixed value per path and records the paths and pauses requested. One test
 * instead reads a copied proc and sys tree through ProcCounters, with a fake runtime as its clock.
 * In each case the source must be prepared before InitializePDH, because core selection happens
 * there.
 */
#include "Core/hardware-monitoring/cpu-counters/cpu_counters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/counters/fake_counters.h"
#include "Platform/counters/proc_counters.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;
using platform::FakeCounters;
using platform::ProcessorLayout;

std::string TimePath(int n) { return "\\Processor(" + std::to_string(n) + ")\\% Processor Time"; }
std::string FrequencyPath(int n) {
  return "\\Processor Information(0," + std::to_string(n) + ")\\Processor Frequency";
}

// A machine whose every processor has both counters.
std::shared_ptr<FakeCounters> Machine(ProcessorLayout layout) {
  auto counters = std::make_shared<FakeCounters>();
  counters->SetValue("\\Processor(_Total)\\% Processor Time", 42.0);
  // Sixteen covers the largest layout used below. Each value carries its processor number, so a
  // sample shows which processor was read: processor 3 gives 13 and 3003.
  for (int n = 0; n < 16; ++n) {
    counters->SetValue(TimePath(n), 10.0 + n);
    counters->SetValue(FrequencyPath(n), 3000.0 + n);
  }
  counters->set_layout(std::move(layout));
  return counters;
}

TEST(CpuCountersTest, OneProcessorPerPhysicalCore) {
  struct Case {
    const char* name;
    ProcessorLayout layout;
    // Expected first processor of each core; its length is also the expected core count. Without
    // topology, 16 processors give 8 cores at a stride of 2, while 1 or 0 processors still give
    // one core on processor 0.
    std::vector<int> processors;
  } cases[] = {
      // Linux numbers SMT siblings apart; the topology, not a stride of 2,
      // finds the cores' first processors.
      {"8 threads on 4 cores", {8, {0, 1, 2, 3}}, {0, 1, 2, 3}},
      {"4 cores without SMT", {4, {0, 1, 2, 3}}, {0, 1, 2, 3}},
      {"siblings numbered side by side", {8, {0, 2, 4, 6}}, {0, 2, 4, 6}},
      // No topology: half the logical processors, spread evenly.
      {"no topology, 16 processors", {16, {}}, {0, 2, 4, 6, 8, 10, 12, 14}},
      {"no topology, 1 processor", {1, {}}, {0}},
      {"nothing known", {0, {}}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counters = Machine(c.layout);
    CpuCounters cpu(counters);
    cpu.InitializePDH();
    ASSERT_TRUE(cpu.IsInitialized());
    EXPECT_EQ(cpu.core_count, static_cast<int>(c.processors.size()));
    EXPECT_EQ(cpu.core_processors, c.processors);

    // The vectors are compared in order: the total comes first, then usage and frequency in turn
    // for each core, so four cores make nine paths.
    std::vector<std::string> expected_paths = {"\\Processor(_Total)\\% Processor Time"};
    for (int n : c.processors) {
      expected_paths.push_back(TimePath(n));
      expected_paths.push_back(FrequencyPath(n));
    }
    EXPECT_EQ(counters->added_paths(), expected_paths);
    EXPECT_EQ(cpu.core_usage.size(), c.processors.size());
    EXPECT_EQ(cpu.core_frequency_mhz.size(), c.processors.size());
  }
}

TEST(CpuCountersTest, SampleReadsEveryCoreAndKeepsTheLastValues) {
  auto counters = Machine({8, {0, 1, 2, 3}});
  counters->ClearValue(FrequencyPath(2));  // a slot that reads nothing counts as 0
  CpuCounters cpu(counters);
  cpu.InitializePDH();
  // Checked before any sample is taken, so the single 100 ms pause belongs to InitializePDH.
  EXPECT_EQ(counters->pauses(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});

  counters->SetValue("\\Processor(_Total)\\% Processor Time", 55.5);
  CpuCounterSample sample = cpu.SampleCounters();  // collects: sees the new total
  EXPECT_DOUBLE_EQ(sample.total_usage, 55.5);
  EXPECT_EQ(sample.core_usages, (std::vector<double>{10, 11, 12, 13}));
  // The unreadable slot stays in place as 0, so core 3 keeps its own index and its 3003.
  EXPECT_EQ(sample.core_frequencies, (std::vector<double>{3000, 3001, 0, 3003}));
  EXPECT_DOUBLE_EQ(cpu.last_cpu_usage, 55.5);
  EXPECT_EQ(cpu.core_usage, sample.core_usages);
  EXPECT_EQ(cpu.core_frequency_mhz, sample.core_frequencies);
  EXPECT_EQ(cpu.GetCounterValue(platform::CounterHandle{}), 0.0);
}

TEST(CpuCountersTest, QueryThatCannotOpenContributesNothing) {
  auto counters = Machine({8, {0, 1, 2, 3}});
  counters->set_open_fails(true);
  CpuCounters cpu(counters);
  cpu.InitializePDH();
  EXPECT_FALSE(cpu.IsInitialized());
  // After a failed open there are no cores at all, so the sample below has empty vectors rather
  // than zeros.
  EXPECT_EQ(cpu.core_count, 0);
  EXPECT_TRUE(cpu.core_usage.empty());
  EXPECT_TRUE(cpu.core_frequency_mhz.empty());
  EXPECT_TRUE(counters->pauses().empty());

  CpuCounterSample sample = cpu.SampleCounters();
  EXPECT_EQ(sample.total_usage, 0.0);
  EXPECT_TRUE(sample.core_usages.empty());
  EXPECT_TRUE(sample.core_frequencies.empty());
}

TEST(CpuCountersTest, ClosedQueryReadsZerosForEveryCore) {
  CpuCounters cpu(Machine({4, {0, 1, 2, 3}}));
  cpu.InitializePDH();
  cpu.ClosePDH();
  EXPECT_FALSE(cpu.IsInitialized());
  CpuCounterSample sample = cpu.SampleCounters();
  // Closing keeps the core count: the sample still has four entries, unlike the one after a failed
  // open.
  EXPECT_EQ(sample.core_usages, (std::vector<double>{0, 0, 0, 0}));
}

// On the 8-thread machine tree: the first sample after start-up already has
// usage, and each core reads its own first processor, not a sibling (the
// siblings 4..7 idle at 800 MHz in the fixture).
TEST(CpuCountersTest, FirstSampleOnTheMachineTreeHasRatesPerCore) {
  const fs::path fixtures = brenmoor::testing::TestDataFolder() / "counters";
  brenmoor::testing::TempFolder tree;
  // Works on a copy, because the later state is written over these files.
  fs::copy(fixtures / "smt8", tree.path(), fs::copy_options::recursive);
  auto runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  CpuCounters cpu(std::make_shared<platform::ProcCounters>(platform::ProcCounters::Options{
      .proc_root = tree.path() / "proc", .sys_root = tree.path() / "sys", .runtime = runtime}));
  cpu.InitializePDH();
  ASSERT_EQ(cpu.core_count, 4);

  // Must follow InitializePDH, which takes its first reading from the older files. Without
  // overwrite_existing the copy would fail on files already there.
  fs::copy(fixtures / "smt8-later", tree.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  runtime->Advance(std::chrono::seconds(2));
  CpuCounterSample sample = cpu.SampleCounters();
  // The mean of the four core values is 46.25, so the total cannot have been derived from them.
  EXPECT_DOUBLE_EQ(sample.total_usage, 38.625);
  EXPECT_EQ(sample.core_usages, (std::vector<double>{60, 25, 10, 90}));
  EXPECT_EQ(sample.core_frequencies, (std::vector<double>{3600, 3700, 3800, 3900}));
}

// Integer halving rounds down, so 3 gives 1; for 0 and 1 the half is 0 and is raised to 1.
TEST(CpuCountersTest, EstimateIsHalfTheProcessorsButAtLeastOne) {
  struct Case {
    int logical;
    int cores;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {16, 8}};
  for (const Case& c : cases) EXPECT_EQ(EstimatedCoreCount(c.logical), c.cores) << c.logical;
}

}  // namespace
}  // namespace brenmoor::hardware
