#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/proc_text/missing_paths.h"
#include "Platform/proc_text/proc_text.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform::proc_text {
namespace {

TEST(ProcTextTest, FieldsAreTheRunsBetweenBlanksAndTabs) {
  struct Case {
    std::string_view line;
    std::vector<std::string_view> fields;
  };
  const Case cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"one", {"one"}},
      {"cpu  10 20\t30", {"cpu", "10", "20", "30"}},
      {"\t lead and trail \t", {"lead", "and", "trail"}},
      {"12 (a b) S 1", {"12", "(a", "b)", "S", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(SplitFields(c.line), c.fields);
  }
}

TEST(ProcTextTest, FirstFieldsStopAtTheRoomGivenOrTheLineEnd) {
  struct Case {
    std::string_view line;
    std::size_t room;
    std::vector<std::string_view> fields;
  };
  const Case cases[] = {
      {" S 1 2 3 4", 3, {"S", "1", "2"}},
      {"\t7  8", 3, {"7", "8"}},
      {"  \t ", 2, {}},
      {"5 6", 0, {}},
      {"1234 5678 90\n", 1, {"1234"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    std::vector<std::string_view> room(c.room, "untouched");
    const std::size_t taken = TakeFirstFields(c.line, room);
    ASSERT_EQ(taken, c.fields.size());
    EXPECT_EQ(std::vector<std::string_view>(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(taken)), c.fields);
  }
}

TEST(ProcTextTest, CpuListsAreParsedOrRefusedWhole) {
  struct Case {
    std::string text;
    std::optional<std::vector<int>> cpus;
  };
  const Case cases[] = {
      {"0-3", std::vector<int>{0, 1, 2, 3}},
      {"0,2\n", std::vector<int>{0, 2}},
      {"0-1,8,10-11", std::vector<int>{0, 1, 8, 10, 11}},
      {"3-1", std::nullopt},
      {"0-", std::nullopt},
      {"0-4294967295", std::nullopt},  // a damaged list must not allocate billions
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCpuList(c.text), c.cpus) << c.text;
}

// Two processor blocks; the brand text of the first ends in blanks.
constexpr std::string_view kCpuinfo =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 151\n"
    "model name\t: 12th Gen Intel(R) Core(TM) i7-12700K  \n"
    "stepping\t: 2\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: AuthenticAMD\n"
    "\n";

TEST(ProcTextTest, KeyNumberLinesOfEveryShapeAndOnlyTheKeysAsked) {
  // meminfo, vmstat and status lines; a text value, a line of one field, a
  // blank line and a number too large are skipped.
  const std::string text =
      "MemTotal:       16384256 kB\n"
      "pgfault 123456\n"
      "Name:\tbash\n"
      "VmRSS:\t    4096 kB\n"
      "lonely\n"
      "\n"
      "  Indented:  7\n"
      "Huge: 99999999999999999999999\n"
      "Last: 5";
  const std::map<std::string, std::uint64_t> all = {
      {"MemTotal", 16384256}, {"pgfault", 123456}, {"VmRSS", 4096}, {"Indented", 7}, {"Last", 5}};
  EXPECT_EQ(ParseKeyNumbers(text), all);
  constexpr std::string_view kAsked[] = {"VmRSS", "Last", "Name", "Absent"};
  EXPECT_EQ(ParseKeyNumbers(text, kAsked), (std::map<std::string, std::uint64_t>{{"VmRSS", 4096}, {"Last", 5}}));
  // A key is matched whole, not by its beginning.
  constexpr std::string_view kPrefixes[] = {"MemTot", "pgfaults"};
  EXPECT_TRUE(ParseKeyNumbers(text, kPrefixes).empty());
}

// An asked key counts only as a line's first field, wherever that line
// stands: not inside another key or a value; the last line of a key with a
// number counts.
TEST(ProcTextTest, AskedKeysAreLinesFirstFieldsWhereverTheyStand) {
  const std::string text =
      "SwapCached:  11 kB\n"
      "Note: Cached 12\n"
      "Cached:\t\t13 kB\r\n"
      "\tShmem 14\n"
      "Dirty:: 15\n"
      "Dirty 16\n"
      "Dirty x\n"
      "Writeback:\n"
      "Buffers: 17";
  constexpr std::string_view kAsked[] = {"Cached", "Shmem", "Dirty", "Writeback", "Buffers", "Swap"};
  EXPECT_EQ(ParseKeyNumbers(text, kAsked), (std::map<std::string, std::uint64_t>{
                                               {"Cached", 13}, {"Shmem", 14}, {"Dirty", 16}, {"Buffers", 17}}));
  // The same lines read one by one give the same numbers for those keys.
  const auto all = ParseKeyNumbers(text);
  for (const auto& [key, value] : ParseKeyNumbers(text, kAsked)) EXPECT_EQ(all.at(key), value) << key;
}

TEST(ProcTextTest, CpuinfoValuesAreTrimmedUnlessKeptAsWritten) {
  auto trimmed = ParseCpuinfoBlocks(kCpuinfo);
  ASSERT_EQ(trimmed.size(), 2u);
  EXPECT_EQ(trimmed[0]["model name"], "12th Gen Intel(R) Core(TM) i7-12700K");
  EXPECT_EQ(trimmed[1]["processor"], "1");

  auto as_written = ParseCpuinfoBlocks(kCpuinfo, CpuinfoValues::kAsWritten);
  ASSERT_EQ(as_written.size(), 2u);
  EXPECT_EQ(as_written[0]["model name"], "12th Gen Intel(R) Core(TM) i7-12700K  ");
}

TEST(ProcTextTest, CpuinfoBlocksHoldOnlyTheKeysAskedAndBlocksWithNoneAreLeftOut) {
  const std::string text = std::string(kCpuinfo) + "vendor_id\t: GenuineIntel\n\nprocessor\t: 2\nstepping\t: 5\n";
  constexpr std::string_view kAsked[] = {"processor", "stepping"};
  const auto blocks = ParseCpuinfoBlocks(text, CpuinfoValues::kTrimmed, kAsked);
  EXPECT_EQ(blocks, (std::vector<CpuinfoBlock>{{{"processor", "0"}, {"stepping", "2"}},
                                               {{"processor", "1"}},
                                               {{"processor", "2"}, {"stepping", "5"}}}));
}

TEST(ProcTextTest, ProcessorIdentifierNamesTheArchitectureByVendor) {
  struct Case {
    const char* vendor;
    std::optional<std::string> identifier;
  };
  const Case cases[] = {
      {"GenuineIntel", "Intel64 Family 6 Model 151 Stepping 2"},
      {"AuthenticAMD", "AMD64 Family 6 Model 151 Stepping 2"},
      {"HygonGenuine", "HygonGenuine Family 6 Model 151 Stepping 2"},
  };
  for (const auto& c : cases) {
    CpuinfoBlock block = {{"vendor_id", c.vendor}, {"cpu family", "6"}, {"model", "151"}, {"stepping", "2"}};
    EXPECT_EQ(ProcessorIdentifier(block), c.identifier) << c.vendor;
  }
  // Without a stepping (an ARM block, say) there is no identifier.
  EXPECT_EQ(ProcessorIdentifier(ParseCpuinfoBlocks(kCpuinfo)[1]), std::nullopt);
}

TEST(ProcTextTest, FilesReadThroughAnOpenFolderWholeOrNotAtAll) {
  brenmoor::testing::TempFolder temp;
  // Longer than one read, with bytes a text reader might stop at.
  std::string content(10000, 'x');
  content[5000] = '\0';
  content[7000] = '\n';
  brenmoor::testing::WriteFile(temp.path() / "long", content);
  const int folder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(ReadFileAt(folder, "long"), content);
  EXPECT_FALSE(ReadFileAt(folder, "missing"));
  // A folder fails the read, not the open.
  std::filesystem::create_directory(temp.path() / "sub");
  EXPECT_FALSE(ReadFileAt(folder, "sub"));
  ::close(folder);
  EXPECT_EQ(ReadFileAt(AT_FDCWD, (temp.path() / "long").c_str()), content);
  EXPECT_EQ(ReadFileAt(AT_FDCWD, "/proc/self/comm"), ReadFile("/proc/self/comm"));
}

TEST(ProcTextTest, AHeldClassFolderListsSysfsFromItsStartEachTimeAndAnyOtherFolderByItsPath) {
  const auto sorted = [](std::optional<std::vector<std::string>> names) {
    std::vector<std::string> list = names.value_or(std::vector<std::string>{});
    std::sort(list.begin(), list.end());
    return list;
  };
  // The machine's own: held, and each listing starts from the folder's start.
  HeldClassFolder cpus("/sys/devices/system/cpu");
  const auto by_path = ListNumbered("/sys/devices/system/cpu", "cpu");
  ASSERT_FALSE(by_path.empty());
  EXPECT_EQ(cpus.held_fd(), -1);
  EXPECT_EQ(ListNumbered(cpus, "cpu"), by_path);
  EXPECT_GE(cpus.held_fd(), 0);
  EXPECT_EQ(ListNumbered(cpus, "cpu"), by_path);
  HeldClassFolder classes("/sys/class");
  EXPECT_EQ(sorted(classes.Entries()), sorted(FolderEntries("/sys/class")));
  EXPECT_EQ(sorted(classes.Entries()), sorted(FolderEntries("/sys/class")));

  // Any other folder is not held: one replaced between listings shows its
  // new entries, and one that is gone lists as nothing.
  brenmoor::testing::TempFolder temp;
  const auto folder = temp.path() / "hwmon";
  brenmoor::testing::WriteFile(folder / "hwmon2" / "name", "a\n");
  brenmoor::testing::WriteFile(folder / "hwmon10" / "name", "b\n");
  HeldClassFolder held(folder);
  EXPECT_EQ(ListNumbered(held, "hwmon"), (std::vector<std::filesystem::path>{folder / "hwmon2", folder / "hwmon10"}));
  EXPECT_EQ(held.held_fd(), -1);
  std::filesystem::remove_all(folder);
  brenmoor::testing::WriteFile(folder / "hwmon0" / "name", "c\n");
  EXPECT_EQ(ListNumbered(held, "hwmon"), (std::vector<std::filesystem::path>{folder / "hwmon0"}));
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(held.Entries());
  brenmoor::testing::WriteFile(folder / "hwmon1" / "name", "d\n");
  EXPECT_EQ(ListNumbered(held, "hwmon"), (std::vector<std::filesystem::path>{folder / "hwmon1"}));

  // A class that sysfs does not have is remembered as missing, to be looked
  // for again later.
  const std::filesystem::path absent = "/sys/class/brenmoor-test-absent-class";
  HeldClassFolder none(absent);
  EXPECT_FALSE(none.Entries());
  EXPECT_TRUE(SharedMissingPaths().Skip(absent));
  EXPECT_FALSE(none.Entries());
  EXPECT_EQ(none.held_fd(), -1);
}

TEST(ProcTextTest, ALineIsTheFirstLineWithoutItsEndAndNothingForAnEmptyFile) {
  brenmoor::testing::TempFolder temp;
  struct Case {
    std::string content;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"0.20 0.18 0.12 1/80 11206\n", "0.20 0.18 0.12 1/80 11206"},
      {"3115\t0\t2465735\nsecond\n", "3115\t0\t2465735"},
      {"no line end", "no line end"},
      {"\nafter an empty line", ""},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    brenmoor::testing::WriteFile(temp.path() / "file", c.content);
    EXPECT_EQ(ReadLine(temp.path() / "file"), c.line) << c.content;
  }
  EXPECT_EQ(ReadLine(temp.path() / "missing"), std::nullopt);
  EXPECT_EQ(ReadLine(temp.path()), std::nullopt);  // a folder
}

// The machine's kernel texts that are read every second are kept open and
// read from their start again: each read must still be the kernel's text of
// that moment. A process started between two reads moves the fork count of
// /proc/stat and the last process id of /proc/loadavg.
TEST(ProcTextTest, KernelTextsReadAgainAreTheTextsOfThatMoment) {
  const auto forks = [] {
    const auto text = ReadFile("/proc/stat");
    EXPECT_TRUE(text && text->starts_with("cpu "));
    const std::string whole = text.value_or("");
    std::string_view rest = whole;
    while (!rest.empty()) {
      const auto fields = SplitFields(NextLine(rest));
      if (fields.size() == 2 && fields[0] == "processes") return ParseUnsigned(fields[1]).value_or(0);
    }
    return std::uint64_t{0};
  };
  const auto last_pid = [] {
    const std::string line = ReadLine("/proc/loadavg").value_or("");
    const auto fields = SplitFields(line);
    return fields.size() == 5 ? ParseUnsigned(fields[4]).value_or(0) : 0;
  };
  const std::uint64_t forks_before = forks();
  const std::uint64_t pid_before = last_pid();
  ASSERT_GT(forks_before, 0u);
  ASSERT_GT(pid_before, 0u);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_GT(forks(), forks_before);
  EXPECT_NE(last_pid(), pid_before);
  EXPECT_TRUE(ReadFile("/proc/meminfo").value_or("").starts_with("MemTotal:"));

  // Whole, to their last line, as a stream reads them.
  for (const char* path : {"/proc/stat", "/proc/meminfo", "/proc/loadavg", "/proc/uptime", "/proc/sys/fs/file-nr"}) {
    const auto first_words = [](std::string_view text) {
      std::vector<std::string> words;
      while (!text.empty()) {
        const auto fields = SplitFields(NextLine(text));
        words.emplace_back(fields.empty() ? "" : fields[0]);
      }
      return words;
    };
    std::ifstream stream(path);
    const std::string streamed{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    const std::string kept = ReadFile(path).value_or("");
    EXPECT_TRUE(kept.ends_with('\n')) << path;
    if (std::string_view(path) == "/proc/stat" || std::string_view(path) == "/proc/meminfo") {
      EXPECT_EQ(first_words(kept), first_words(streamed)) << path;
    } else {
      EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1) << path;
    }
  }
}

TEST(ProcTextTest, AKernelTextMadeLineByLineIsRereadToItsEnd) {
  // A kernel text longer than a page comes in pieces of the kernel's
  // page-sized buffer: a short read is not its end. The names stay while the
  // numbers move. vmstat is longer than a page on most kernels, not on all
  // builds, and slabinfo can only be read by root; the symbol table, long
  // and readable by all, serves where neither does.
  const auto names = [](const std::string& text) {
    std::vector<std::string> keys;
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto fields = SplitFields(NextLine(rest));
      if (!fields.empty()) keys.emplace_back(fields[0]);
    }
    return keys;
  };
  std::string path, opened;
  for (const char* candidate : {"/proc/vmstat", "/proc/slabinfo", "/proc/kallsyms"}) {
    std::ifstream stream(candidate);
    opened.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    path = candidate;
    if (opened.size() > 4096u) break;
  }
  ASSERT_GT(opened.size(), 4096u) << "a text shorter than one buffer shows nothing here: " << path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto reread = RereadOpenFile(fd, RereadEnd::kEmptyReadEnds);
  const auto again = RereadOpenFile(fd, RereadEnd::kEmptyReadEnds);
  ::close(fd);
  ASSERT_TRUE(reread && again);
  EXPECT_EQ(names(*reread), names(opened));
  EXPECT_EQ(names(*again), names(opened));
}

TEST(ProcTextTest, AttributesReadThroughAnOpenFolderTrimmedAndAsNumbers) {
  brenmoor::testing::TempFolder temp;
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> text;
    std::optional<std::uint64_t> number;
  };
  const std::string filled(8192, '7');  // exactly one read's worth: the end is asked for
  const std::string longer = std::string(9000, 'a') + "b\n";
  const Case cases[] = {
      {"mtu", "1500\n", "1500", 1500},
      {"blanks", "  42 \n", "42", 42},
      {"vendor", "0x10ec\n", "0x10ec", 0x10ec},
      {"speed", "-1\n", "-1", std::nullopt},
      {"operstate", "up\n", "up", std::nullopt},
      {"empty", "", "", std::nullopt},
      {"filled", filled, filled, std::nullopt},
      {"longer", longer, std::string(9000, 'a') + "b", std::nullopt},
  };
  for (const Case& c : cases) brenmoor::testing::WriteFile(temp.path() / c.name, c.content);
  std::filesystem::create_directory(temp.path() / "sub");
  const int folder = ::open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadTrimmedAttributeAt(folder, temp.path(), c.name), c.text);
    EXPECT_EQ(ReadNumberAttributeAt(folder, temp.path(), c.name), c.number);
  }
  EXPECT_EQ(ReadTrimmedAttributeAt(folder, temp.path(), "missing"), std::nullopt);
  EXPECT_EQ(ReadNumberAttributeAt(folder, temp.path(), "missing"), std::nullopt);
  // A folder opens but refuses the read: empty text, as its path reads.
  EXPECT_EQ(ReadTrimmedAttributeAt(folder, temp.path(), "sub"), std::string());
  EXPECT_EQ(ReadTrimmedAttributeAt(folder, temp.path(), "sub"), ReadTrimmedFile(temp.path() / "sub"));
  ::close(folder);
  // A folder that could not be opened has no files.
  EXPECT_EQ(ReadTrimmedAttributeAt(-1, temp.path(), "mtu"), std::nullopt);
}

TEST(MissingPathsTest, AMissingPathIsTriedAgainOnlyEveryFewAsksAndAFoundOneAlways) {
  MissingPaths missing(3);
  const std::filesystem::path gone = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
  const std::filesystem::path there = "/proc/stat";
  EXPECT_FALSE(missing.Skip(gone));  // never looked for yet
  missing.Record(gone, false);
  missing.Record(there, true);
  std::vector<bool> skips;
  for (int i = 0; i < 8; ++i) skips.push_back(missing.Skip(gone));
  EXPECT_EQ(skips, (std::vector<bool>{true, true, true, false, true, true, true, false}));
  EXPECT_FALSE(missing.Skip(there));
  // Found on a retry: asked for every time from then on.
  missing.Record(gone, true);
  EXPECT_FALSE(missing.Skip(gone));
  EXPECT_FALSE(missing.Skip(gone));
}

TEST(MissingPathsTest, OnARuntimeAMissingPathIsTriedAgainOnceItsIntervalHasPassed) {
  auto runtime = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
  MissingPaths missing(runtime, std::chrono::seconds(30));
  const std::filesystem::path gone = "/sys/class/thermal";
  EXPECT_FALSE(missing.Skip(gone));
  missing.Record(gone, false);
  // However often it is asked for within the interval, it is not tried.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(missing.Skip(gone)) << i;
  runtime->Advance(std::chrono::seconds(29));
  EXPECT_TRUE(missing.Skip(gone));
  runtime->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(missing.Skip(gone));  // due: tried again
  missing.Record(gone, false);       // still missing
  EXPECT_TRUE(missing.Skip(gone));   // and the interval starts over
  runtime->Advance(std::chrono::seconds(30));
  EXPECT_FALSE(missing.Skip(gone));
  missing.Record(gone, true);  // a driver brought it
  EXPECT_FALSE(missing.Skip(gone));
  EXPECT_FALSE(missing.Skip(gone));
}

}  // namespace
}  // namespace brenmoor::platform::proc_text
