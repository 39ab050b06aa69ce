/*
 * Checks the readers of sysfs attributes and folders, and the processor topology built on such
 * files. Each test writes a small tree into a temporary folder and passes its paths in place of
 * the machine's own, so results do not depend on the hardware. The topology cases leave out one
 * source after another to show which is used next: the online list, the cpuN folders, /proc/stat,
 * then cpuinfo. The last test counts file reads to show that the static topology is kept for each
 * tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/proc_text/cpu_topology.h"
#include "Platform/proc_text/proc_text.h"
#include "tests/support/read_counter.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform::proc_text {
namespace {

namespace fs = std::filesystem;
using brenmoor::testing::TempFolder;
using brenmoor::testing::WriteFile;

TEST(SysfsAttributeTest, ReadsTheFirstLineCleanedOrNothing) {
  TempFolder tree;
  struct Case {
    std::string content;
    std::optional<std::string> line;
    std::optional<long long> number;
  };
  // An empty file gives an empty line, while a missing one gives nothing. In the nct6798 text the
  // tab and the control byte each become a blank and the second line is dropped. A number must
  // fill the whole line: "0x1F" is 31, but "12 volts" is none.
  const Case cases[] = {
      {"45000\n", "45000", 45000},
      {"  -12 \n", "-12", -12},
      {"0x1F\n", "0x1F", 31},
      {"nct6798\tx\x01y\n2nd line\n", "nct6798 x y", std::nullopt},
      {"", "", std::nullopt},
      {"12 volts\n", "12 volts", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = tree.path() / ("attr" + std::to_string(n++));
    WriteFile(file, c.content);
    EXPECT_EQ(ReadAttribute(file), c.line) << c.content;
    EXPECT_EQ(ReadAttributeInteger(file), c.number) << c.content;
  }
  EXPECT_EQ(ReadAttribute(tree.path() / "missing"), std::nullopt);
  // A folder cannot be read as a file: a failed read is no empty text.
  EXPECT_EQ(ReadAttribute(tree.path()), std::nullopt);
}

TEST(SysfsAttributeTest, NumberedEntriesComeInNumericOrder) {
  TempFolder tree;
  // By name hwmon10 would sort before hwmon2. The entries with no number after the prefix, and the
  // one with another prefix, must be left out.
  for (const char* name : {"hwmon10", "hwmon2", "hwmon0", "hwmonX", "hwmon", "other1"}) {
    fs::create_directories(tree.path() / name);
  }
  std::vector<std::string> names;
  for (const auto& path : ListNumbered(tree.path(), "hwmon")) names.push_back(path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"hwmon0", "hwmon2", "hwmon10"}));
  EXPECT_TRUE(ListNumbered(tree.path() / "missing", "hwmon").empty());

  EXPECT_EQ(NumberBetween("temp12_input", "temp", "_input"), 12);
  // Both ends match here, but there is no digit between them.
  EXPECT_EQ(NumberBetween("temp_input", "temp", "_input"), std::nullopt);
  EXPECT_EQ(NumberBetween("temp1_max", "temp", "_input"), std::nullopt);
  // Joining with the path operator / would drop "/fixture", because the right side is absolute.
  EXPECT_EQ(UnderRoot("/fixture", "/sys/class/hwmon"), fs::path("/fixture/sys/class/hwmon"));
}

// Every entry, however many reads the listing takes; nothing for what is no
// readable folder.
TEST(SysfsAttributeTest, FolderEntriesNamesEveryEntryOnce) {
  TempFolder tree;
  std::set<std::string> made;
  // Far more than one read's worth of entries.
  for (int n = 0; n < 3000; ++n) {
    // Names of 31 to 34 characters, 3000 times, come to about 100 kB.
    const std::string name = "entry-with-a-fairly-long-name-" + std::to_string(n);
    WriteFile(tree.path() / name, "");
    made.insert(name);
  }
  fs::create_directories(tree.path() / "sub");
  made.insert("sub");
  const auto names = FolderEntries(tree.path());
  ASSERT_TRUE(names);
  // The set below would hide an entry listed twice, so the count is compared first.
  EXPECT_EQ(names->size(), made.size());
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), made);

  // An empty folder is an empty list, without "." and ".."; a missing folder or a plain file is no
  // list at all.
  EXPECT_EQ(FolderEntries(tree.path() / "sub"), std::vector<std::string>{});
  EXPECT_EQ(FolderEntries(tree.path() / "missing"), std::nullopt);
  EXPECT_EQ(FolderEntries(tree.path() / "entry-with-a-fairly-long-name-0"), std::nullopt);
}

// A machine tree: which files exist decides which source the reader uses.
struct Machine {
  // An empty string means that the file is not written at all, not that it is written empty.
  std::string online;                     // devices/system/cpu/online; none when empty
  std::map<int, std::string> cpu_online;  // cpuN/online
  std::map<int, std::pair<int, int>> topology;  // cpuN -> (package, core id)
  std::string stat;                       // /proc/stat
  std::string cpuinfo;                    // /proc/cpuinfo
};

// Keeps only the processor numbers of each core, in the order Cores() gives them, so that a case
// can be written as plain lists.
std::vector<std::vector<int>> CoreCpus(const CpuTopology& topology) {
  std::vector<std::vector<int>> cores;
  for (const auto& core : topology.Cores()) cores.push_back(core.cpus);
  return cores;
}

TEST(CpuTopologyTest, OneRuleForOnlineProcessorsAndTheirCores) {
  struct Case {
    const char* name;
    Machine machine;
    std::vector<int> online;
    std::vector<std::vector<int>> cores;
  };
  // Processors share a core when both package and core id match: with 0 and 2 at (0, 0), the first
  // case yields {0, 2}. Cores come by package, then core id, so in the second case processor 2 at
  // (0, 1) stands before processor 1 at (1, 0). In the third, cpu0 has no online file and still
  // counts as online. Where processor 2 has no topology, 0 and 1 are not joined either, although
  // their ids match.
  const Case cases[] = {
      {"SMT siblings numbered apart",
       {"0-3", {}, {{0, {0, 0}}, {1, {0, 1}}, {2, {0, 0}}, {3, {0, 1}}}, "", ""},
       {0, 1, 2, 3},
       {{0, 2}, {1, 3}}},
      {"two packages with the same core ids",
       {"0-3", {}, {{0, {0, 0}}, {1, {1, 0}}, {2, {0, 1}}, {3, {1, 1}}}, "", ""},
       {0, 1, 2, 3},
       {{0}, {2}, {1}, {3}}},
      {"no online list: the cpuN folders, an offline one left out",
       {"", {{1, "0"}, {2, "1"}}, {{0, {0, 0}}, {1, {0, 1}}, {2, {0, 2}}}, "", ""},
       {0, 2},
       {{0}, {2}}},
      {"no sysfs: /proc/stat, and the core ids of cpuinfo",
       {"", {}, {}, "cpu 1 2 3\ncpu0 1 2 3\ncpu1 1 2 3\nintr 5\n",
        "processor : 0\nphysical id : 0\ncore id : 0\n\nprocessor : 1\nphysical id : 0\ncore id : 0\n"},
       {0, 1},
       {{0, 1}}},
      {"no sysfs and no /proc/stat: the processors of cpuinfo",
       {"", {}, {}, "", "processor : 0\n\nprocessor : 1\n"},
       {0, 1},
       {{0}, {1}}},
      {"one core unknown: every processor a core of its own",
       {"0-2", {}, {{0, {0, 0}}, {1, {0, 0}}}, "", ""},
       {0, 1, 2},
       {{0}, {1}, {2}}},
      {"nothing at all", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tree;
    const fs::path cpu = tree.path() / "sys/devices/system/cpu";
    // The folder exists in every case, so "no sysfs" here means a cpu folder with nothing in it.
    fs::create_directories(cpu);
    if (!c.machine.online.empty()) WriteFile(cpu / "online", c.machine.online + "\n");
    for (const auto& [n, value] : c.machine.cpu_online) WriteFile(cpu / ("cpu" + std::to_string(n)) / "online", value);
    for (const auto& [n, place] : c.machine.topology) {
      const fs::path folder = cpu / ("cpu" + std::to_string(n)) / "topology";
      WriteFile(folder / "physical_package_id", std::to_string(place.first) + "\n");
      WriteFile(folder / "core_id", std::to_string(place.second) + "\n");
    }
    if (!c.machine.stat.empty()) WriteFile(tree.path() / "proc/stat", c.machine.stat);
    if (!c.machine.cpuinfo.empty()) WriteFile(tree.path() / "proc/cpuinfo", c.machine.cpuinfo);

    // Both roots are passed in, so the topology comes from the tree just written.
    const CpuTopology topology = ReadCpuTopology(tree.path() / "sys", tree.path() / "proc");
    std::vector<int> online;
    for (const auto& processor : topology.processors) online.push_back(processor.id);
    EXPECT_EQ(online, c.online);
    EXPECT_EQ(CoreCpus(topology), c.cores);
  }
}

TEST(CpuTopologyTest, StaticTopologyIsReadOncePerTreeAndKept) {
  TempFolder tree;
  const fs::path cpu = tree.path() / "sys/devices/system/cpu";
  WriteFile(cpu / "online", "0-1\n");
  for (int n : {0, 1}) {
    WriteFile(cpu / ("cpu" + std::to_string(n)) / "topology/physical_package_id", "0\n");
    // Core ids 0 and 1 in one package make two separate cores.
    WriteFile(cpu / ("cpu" + std::to_string(n)) / "topology/core_id", std::to_string(n) + "\n");
  }
  // Created after the tree is written and before the first call, so that call's reads are counted.
  brenmoor::testing::ReadCounter reads;
  const auto first = StaticCpuTopology(tree.path() / "sys", tree.path() / "proc");
  // Later changes to the tree are not looked for: the topology is a fact of
  // the running system.
  WriteFile(cpu / "cpu1/topology/core_id", "0\n");
  for (int i = 0; i < 50; ++i) {
    // The result is a handle, dereferenced below, so this asks for the same object each time and
    // not an equal copy.
    EXPECT_EQ(StaticCpuTopology(tree.path() / "sys", tree.path() / "proc"), first);
  }
  // A second look at the tree would give one core {0, 1}, since cpu1 now has core id 0 as well.
  EXPECT_EQ(CoreCpus(*first), (std::vector<std::vector<int>>{{0}, {1}}));
  EXPECT_EQ(reads.Count(cpu / "online"), 1);
  // One read for each of the two processors; the 50 later calls add none.
  EXPECT_EQ(reads.CountEndingWith("/topology/core_id"), 2);
  EXPECT_EQ(reads.CountEndingWith("/topology/physical_package_id"), 2);

  // Another tree is another machine.
  TempFolder other;
  WriteFile(other.path() / "sys/devices/system/cpu/online", "0\n");
  // One processor, where the first tree has two: what is kept belongs to the paths given.
  EXPECT_EQ(StaticCpuTopology(other.path() / "sys", other.path() / "proc")->processors.size(), 1u);
}

}  // namespace
}  // namespace brenmoor::platform::proc_text
