/*
 * Runs ConfigManager against real files in temporary folders and checks the raw values, the typed
 * snapshot, the warnings and the bytes it writes back. A test usually puts a text in
 * brenmoor.conf, initialises a manager on its folder, and compares the outcome with literals or
 * with a golden file from the test data. Raw values and the snapshot are separate states: a
 * rewrite changes only the disk until Reload, and a failed reload empties the first but keeps the
 * second. The last tests cover failing writes, links, file modes, and the process-wide instance,
 * which shares its state across the whole test program.
 */
#include <chrono>
#include "Core/shared-utils/src/config/config_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Core/shared-utils/src/config/default_config.h"
#include "Core/shared-utils/src/text/text.h"
#include "Platform/paths/paths.h"
#include "tests/support/temp_folder.h"
#include "tests/support/umask_scope.h"

namespace Brenmoor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using brenmoor::testing::ReadFile;
using brenmoor::testing::TempDataFolder;
using brenmoor::testing::TempFolder;
using brenmoor::testing::UmaskScope;
using brenmoor::testing::TestDataFolder;
using brenmoor::testing::WriteFile;

// Expected when a file holds tuning keys but the lock stays on. Lifting it takes
// ALLOW_ADVANCED_CHE_TUNING=true together with either a truthy BRENMOOR_ENGINEERING_MODE or
// DEV_SANDBOX=true; the rows of TypedValuesAndWarnings try these combinations.
constexpr const char* kTuningLocked = "Advanced CHE tuning keys present but ignored (engineering mode locked).";

std::string Fixture(const std::string& name) { return ReadFile(TestDataFolder() / "config" / name); }

// Sets or clears an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // A null `value` clears the variable, while an empty string would set it to empty. The old value
  // is copied into a string before the change, because the pointer from getenv may not survive
  // setenv.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what the constructor found. Scopes therefore nest: a ScopedEnv inside a test returns
  // to the fixture's cleared variable, and the fixture's own returns to the caller's environment.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name must outlive the object, as a string literal does.
  const char* name_;
  // Without a value when the variable was not set at all, which the destructor must tell apart
  // from a variable set to an empty string.
  std::optional<std::string> old_;
};

// Sorted, because directory_iterator gives entries in no specified order and the callers compare
// with an ordered list. Many tests use it to show that a write left no temporary file beside the
// real one.
std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The default file with some lines replaced, by line number (1-based).
std::string GoldenWith(std::initializer_list<std::pair<int, std::string>> replacements) {
  // Splits the golden file at its line feeds, replaces lines, and joins them again with a line
  // feed after each one. The numbers used by the callers (6 for HTTP_PORT, 78 for LANGUAGE, 89 for
  // HARDWARE_POLL_MS) are positions in default_brenmoor.conf, so adding or removing a line above
  // them there means changing them here.
  std::vector<std::string> lines;
  std::string content = Fixture("default_brenmoor.conf");
  std::size_t start = 0;
  for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  for (const auto& [number, text] : replacements) lines.at(number - 1) = text;
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Gives each test its own data folder and an environment without engineering mode, so neither an
// earlier test's file nor the variable in the caller's shell can alter a result.
class ConfigManagerTest : public ::testing::Test {
 protected:
  fs::path Folder() const { return data_.data_folder() / "config"; }
  fs::path File() const { return Folder() / "brenmoor.conf"; }

  // A manager initialised on a file holding `content`.
  void LoadText(ConfigManager& manager, const std::string& content) {
    // The file has to exist before Initialize, which otherwise creates the default one. A second
    // Initialize on the same folder reads nothing again, so a test that changes the file later
    // must call Reload.
    WriteFile(File(), content);
    manager.Initialize(Folder());
  }

  // While it lives, the platform's data folder is this one; the test of the process-wide manager
  // relies on that to reach the same path as Folder().
  TempDataFolder data_;
  // Keeps the tuning keys locked unless a test sets the variable itself.
  ScopedEnv engineering_{"BRENMOOR_ENGINEERING_MODE", nullptr};
};

TEST_F(ConfigManagerTest, CreatesDefaultFileExactlyAsTheDefaultTable) {
  ConfigManager manager;
  manager.Initialize(Folder());

  EXPECT_EQ(ReadFile(File()), Fixture("default_brenmoor.conf"));
  EXPECT_THAT(FolderEntries(Folder()), ElementsAre("brenmoor.conf"));  // no temporary file left behind
  EXPECT_FALSE(manager.LastLoadFailed());

  int keys = 0;
  for (const DefaultConfigEntry& row : kDefaultConfig) {
    if (row.kind != DefaultConfigEntry::Kind::Key) continue;
    ++keys;
    // Compares the raw text of the file just written with the table, so the table, the writer and
    // the parser have to agree on every key.
    EXPECT_EQ(manager.GetValue(row.key), std::string(row.defaultValue)) << row.key;
  }
  // A fixed count, so adding or dropping a key in the table needs a change here as well as in the
  // golden file.
  EXPECT_EQ(keys, 55);
  // The default file sets two component levels: CHE at TRACE, database at WARN.
  ConfigSnapshot expected;
  // Pairs of component number and level number. Every other field must equal its value in a
  // default-constructed ConfigSnapshot, so a default changed in the table but not in the struct,
  // or the reverse, fails the comparison below.
  expected.componentLogLevels = {{2, 0}, {3, 3}};
  EXPECT_EQ(manager.GetSnapshot(), expected);
  // The default file always holds the tuning keys, so outside engineering
  // mode every load notes them.
  EXPECT_THAT(manager.GetWarnings(), ElementsAre(kTuningLocked));
}

// A rewrite killed before its rename leaves its temporary file; the next
// start removes it once its writer no longer runs, and keeps what a running
// writer may still rename and every other file.
TEST_F(ConfigManagerTest, TemporaryFilesOfAWriterThatNoLongerRunsAreRemoved) {
  // Forks a child that ends at once, to get a pid that no longer runs. The waitpid is needed
  // because an ended child that has not been reaped still occupies its pid and would look alive.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  // _exit leaves without running exit handlers or flushing buffers copied from the parent, which
  // would repeat the test program's output.
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = "brenmoor.conf.tmp-" + std::to_string(ended) + "-3";
  const std::string alive = "brenmoor.conf.tmp-" + std::to_string(::getpid()) + "-0";
  // Names that must survive: one of this running process, one with no pid after the prefix, one
  // with another suffix, and one that belongs to a different file name.
  const std::vector<std::string> kept = {alive, "brenmoor.conf.tmp-notes", "brenmoor.conf.bak", "other.tmp-1-2"};
  WriteFile(File(), "LOG_LEVEL=INFO\n");
  for (const auto& name : kept) WriteFile(Folder() / name, "x");
  WriteFile(Folder() / dead, "HTTP_PORT=8");

  ConfigManager manager;
  manager.Initialize(Folder());
  EXPECT_FALSE(fs::exists(Folder() / dead));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(Folder() / name)) << name;
  EXPECT_EQ(manager.GetSnapshot().logLevel, 2);  // Info
}

// A temporary file older than any rewrite takes is abandoned even when its
// writer's pid now belongs to another running program (pid 1 always runs);
// a fresh one of a running pid may still be renamed and stays.
TEST_F(ConfigManagerTest, OldTemporaryFilesAreRemovedWhateverNowRunsWithTheirPid) {
  // Both names carry pid 1, so the only thing that can tell the two files apart is their age.
  const std::string stale = "brenmoor.conf.tmp-1-7";
  const std::string fresh = "brenmoor.conf.tmp-1-8";
  WriteFile(File(), "LOG_LEVEL=INFO\n");
  WriteFile(Folder() / stale, "HTTP_PORT=8");
  WriteFile(Folder() / fresh, "HTTP_PORT=9");
  // Moves the file's time back five minutes instead of waiting. The age at which a file counts as
  // abandoned must stay below that for this test to hold.
  fs::last_write_time(Folder() / stale, fs::last_write_time(Folder() / stale) - std::chrono::minutes(5));

  ConfigManager manager;
  manager.Initialize(Folder());
  EXPECT_FALSE(fs::exists(Folder() / stale));
  EXPECT_TRUE(fs::exists(Folder() / fresh));
}

TEST_F(ConfigManagerTest, RewritesHandEditedFileInCanonicalForm) {
  ConfigManager manager;
  LoadText(manager, Fixture("hand_edited.conf"));

  // ElementsAre also checks the order: problems with the lines themselves come first, then those
  // found while turning values into typed fields.
  EXPECT_THAT(manager.GetWarnings(),
              ElementsAre("Ignoring malformed config line 14.",
                          "Skipping config entry with empty key.", "Unsupported LANGUAGE value: ''.",
                          "Invalid numeric value for HARDWARE_POLL_MS: 'fast'."));
  EXPECT_EQ(manager.GetValue("HTTP_PORT"), "9000");
  // Keys are looked up without regard to case.
  EXPECT_EQ(manager.GetValue("http_port"), "9000");
  EXPECT_EQ(manager.GetValue("alpha_custom"), "two words");
  EXPECT_EQ(manager.GetValue("NOTE"), std::nullopt);

  const ConfigSnapshot snapshot = manager.GetSnapshot();
  EXPECT_EQ(snapshot.logLevel, 4);  // the later of two LOG_LEVEL lines wins
  // 'fast' was refused, so the default of 1000 stands; the empty LANGUAGE likewise leaves "en"
  // below.
  EXPECT_EQ(snapshot.hardwarePollMs, 1000u);
  EXPECT_EQ(snapshot.cpuTempThreshold, 90);
  EXPECT_EQ(snapshot.language, "en");

  // Rejected values are written back as they stand; unknown keys follow the
  // custom header in byte order of their upper-cased names.
  ASSERT_TRUE(manager.WriteCanonicalConfig({}));
  EXPECT_EQ(ReadFile(File()), Fixture("hand_edited_canonical.conf"));
}

TEST_F(ConfigManagerTest, LoadsCrLfAndLfFilesAlike) {
  const std::string lf = "# comment\nLOG_LEVEL=error\nLANGUAGE=el\nEMPTY=\nTRAIL=x \n";
  std::string crlf;
  // Turns each line feed into CR LF and copies the other bytes as they are.
  for (char c : lf) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);

  ConfigManager fromLf;
  LoadText(fromLf, lf);
  TempFolder other;
  WriteFile(other.path() / "brenmoor.conf", crlf);
  ConfigManager fromCrLf;
  fromCrLf.Initialize(other.path());

  EXPECT_EQ(fromCrLf.GetSnapshot(), fromLf.GetSnapshot());
  EXPECT_EQ(fromCrLf.GetSnapshot().language, "el");
  // Compares the raw values as well as the snapshot: a carriage return left at the end of a value
  // would show here even if the typed reading ignored it.
  for (const char* key : {"LOG_LEVEL", "LANGUAGE", "EMPTY", "TRAIL"}) {
    EXPECT_EQ(fromCrLf.GetValue(key), fromLf.GetValue(key)) << key;
  }
  // A key with nothing after the equals sign is present with an empty value, unlike a missing key,
  // which gives nullopt.
  EXPECT_EQ(fromCrLf.GetValue("EMPTY"), "");
  EXPECT_THAT(fromCrLf.GetWarnings(), IsEmpty());
}

// With the three mark bytes in front, the first line no longer begins with '#', and it has no
// equals sign either, so it counts as malformed. The lines after it are read as usual.
TEST_F(ConfigManagerTest, ByteOrderMarkIsPartOfTheFirstLine) {
  ConfigManager manager;
  LoadText(manager, "\xEF\xBB\xBF# Brenmoor configuration file\nLANGUAGE=el\n");
  EXPECT_THAT(manager.GetWarnings(), ElementsAre("Ignoring malformed config line 1."));
  EXPECT_EQ(manager.GetSnapshot().language, "el");
}

// A malformed line may hold anything (a secret pasted in the wrong place,
// bytes that would start a forged log line): its number says where it is.
TEST_F(ConfigManagerTest, MalformedLineIsReportedByItsNumberAlone) {
  ConfigManager manager;
  LoadText(manager, "# header\nLANGUAGE=el\n\npassword hunter2 \x1b[2J\rFATAL forged\nTEMP_UNIT=f\n");
  EXPECT_THAT(manager.GetWarnings(), ElementsAre("Ignoring malformed config line 4."));
  EXPECT_EQ(manager.GetSnapshot().language, "el");
  EXPECT_EQ(manager.GetSnapshot().tempUnit, 'f');
}

TEST_F(ConfigManagerTest, WarningsShowControlBytesOfAValueEscaped) {
  ConfigManager manager;
  LoadText(manager, "LANGUAGE=de\rFATAL forged\nTEMP_UNIT=\x1b[31mk\n");
  // The raw carriage return comes out as the two characters \r and the byte 0x1B as \x1B in
  // upper-case hex, so a warning stays on one line and sends no control code to a terminal.
  EXPECT_THAT(manager.GetWarnings(), ElementsAre("Unsupported LANGUAGE value: 'de\\rFATAL forged'.",
                                                 "Unsupported TEMP_UNIT value: '\\x1B[31mk'."));
}

// One check serves both the loader and the writers that take values from
// outside: what it refuses is exactly what a load warns about, word for word.
TEST_F(ConfigManagerTest, ValidateValueAppliesTheLoadersRules) {
  struct Case {
    std::string key;
    std::string value;
    // The exact message expected, or nullopt when the value is accepted.
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"HTTP_PORT", "abc", "Invalid numeric value for HTTP_PORT: 'abc'."},
      {"HTTP_PORT", "1", "HTTP_PORT value 1 out of range (1024-65535)."},
      {"HTTP_PORT", "70000", "HTTP_PORT value 70000 out of range (1024-65535)."},
      {"http_port", " 8130 ", std::nullopt},
      {"LOG_LEVEL", "TRACE", std::nullopt},
      {"LOG_LEVEL", "LOUD", "Invalid LOG_LEVEL value: 'LOUD'."},
      {"LOG_LEVEL_CHE", "global", std::nullopt},
      {"CPU_TEMP_THRESHOLD", "75", std::nullopt},
      {"CPU_TEMP_THRESHOLD", "200", "CPU_TEMP_THRESHOLD value 200 out of range (30-120)."},
      {"HARDWARE_POLL_MS", "fast", "Invalid numeric value for HARDWARE_POLL_MS: 'fast'."},
      {"ENABLE_ALERTS", "maybe", "Invalid boolean value for ENABLE_ALERTS: 'maybe'."},
      {"LANGUAGE", "de", "Unsupported LANGUAGE value: 'de'."},
      {"DATE_FORMAT", "iso", "Unsupported DATE_FORMAT value: 'iso'. Using 'dmy'."},
      {"TEMP_UNIT", "Fahrenheit", std::nullopt},
      {"MAX_LOG_SIZE_MB", "99999", std::nullopt},  // clamped, not refused
      {"CHE_PRUNE_THRESHOLD", "0.1", "CHE_PRUNE_THRESHOLD value 0.1 out of range (5e-04-0.05)."},
      {"CLOUD_BACKEND_URL", "https://cloud.example.org", std::nullopt},
      {"CLOUD_BACKEND_URL", "http://127.0.0.1:8443", std::nullopt},
      {"CLOUD_BACKEND_URL", "http://cloud.example.org",
       "Refused CLOUD_BACKEND_URL value: 'http://cloud.example.org' (only https, or http to a loopback address, may "
       "be used)."},
      {"CLOUD_BACKEND_URL", "ftp://cloud.example.org",
       "Refused CLOUD_BACKEND_URL value: 'ftp://cloud.example.org' (only https, or http to a loopback address, may "
       "be used)."},
      {"GRPC_PORT", "anything at all", std::nullopt},  // no part reads it
      {"MY_OWN_KEY", "whatever", std::nullopt},
  };
  // Together with the ALLOW_ADVANCED_CHE_TUNING line written below, this unlocks the tuning keys.
  // Without it the CHE_PRUNE_THRESHOLD row would load with the locked warning instead of its range
  // message.
  ScopedEnv mode("BRENMOOR_ENGINEERING_MODE", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    EXPECT_EQ(ConfigManager::ValidateValue(c.key, c.value), c.problem);
    if (brenmoor::text::ToUpper(c.key) == "HTTP_PORT") continue;  // no field, so a load does not read it
    // A new folder and manager for each case, so that the warnings of one load are compared with
    // one expected message and nothing else.
    TempFolder folder;
    WriteFile(folder.path() / "brenmoor.conf", "ALLOW_ADVANCED_CHE_TUNING=true\n" + c.key + "=" + c.value + "\n");
    ConfigManager manager;
    manager.Initialize(folder.path());
    if (c.problem) {
      EXPECT_THAT(manager.GetWarnings(), ElementsAre(*c.problem));
    } else {
      EXPECT_THAT(manager.GetWarnings(), IsEmpty());
    }
  }
}

TEST_F(ConfigManagerTest, WriteWithinALimitRefusesALargerFileAndWritesNothing) {
  ConfigManager manager;
  LoadText(manager, "LANGUAGE=el\n");
  // Brings the file to its canonical form first, so that `before` is what a refused write has to
  // leave behind.
  manager.WriteCanonicalConfig({});
  const std::string before = ReadFile(File());

  // The 4096 letters fill the limit on their own, and the key and the other lines push the result
  // past it. The short note below fits under the same limit, so it is the size that decides.
  EXPECT_EQ(manager.WriteCanonicalConfigWithin({{"NOTE", std::string(4096, 'x')}}, 4096),
            ConfigManager::WriteOutcome::TooLarge);
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_EQ(manager.WriteCanonicalConfigWithin({{"NOTE", "short"}}, 4096), ConfigManager::WriteOutcome::Written);
  // Needed because a write does not touch the values in memory.
  manager.Reload();
  EXPECT_EQ(manager.GetValue("NOTE"), "short");
  EXPECT_EQ(manager.GetValue("LANGUAGE"), "el");
}

// One row of the table test: the content of a file, the exact warnings its load gives, and a check
// of the resulting snapshot. Rows that leave out the last field run with the variable unset.
struct TypedCase {
  const char* name;
  std::string content;
  // In the loader's own order of fields, not that of the lines in the file: the row that sets
  // CPU_TEMP_THRESHOLD before DB_RETAIN_SESSIONS_DAYS expects the warning for the second key
  // first.
  std::vector<std::string> warnings;
  std::function<void(const ConfigSnapshot&)> check;
  const char* engineeringMode = nullptr;  // BRENMOOR_ENGINEERING_MODE, unset when null
};

TEST_F(ConfigManagerTest, TypedValuesAndWarnings) {
  // Refused values leave the field's default, but MAX_LOG_SIZE_MB is clamped without a warning: 0
  // becomes 1 MB (1048576 bytes) and 5000 becomes 1024 MB (1073741824 bytes). A negative value for
  // an unsigned field wraps before its range is checked, so -5 is reported as 4294967296 - 5 =
  // 4294967291.
  const std::vector<TypedCase> cases = {
      {"level word in any case", "LOG_LEVEL=warning\nlog_level_che=Debug\n", {},
       [](const ConfigSnapshot& s) {
         EXPECT_EQ(s.logLevel, 3);
         // Component 2 at level 1: the key was in lower case and the word in mixed case, and both
         // are recognised.
         EXPECT_EQ(s.componentLogLevels, (std::unordered_map<std::int32_t, std::int32_t>{{2, 1}}));
       }},
      {"unknown level word", "LOG_LEVEL=verbose\nLOG_LEVEL_CHE=loud\n",
       {"Invalid LOG_LEVEL value: 'verbose'.", "Invalid LOG_LEVEL_CHE value: 'loud'."},
       [](const ConfigSnapshot& s) {
         // The refused word leaves the default level 3, and the refused component level adds no
         // entry to the map.
         EXPECT_EQ(s.logLevel, 3);
         EXPECT_THAT(s.componentLogLevels, IsEmpty());
       }},
      {"component levels that inherit",
       "LOG_LEVEL=debug\nLOG_LEVEL_CHE=global\nLOG_LEVEL_DATABASE=Default\nLOG_LEVEL_SENSORS=INHERIT\n"
       "LOG_LEVEL_NETWORK=\nLOG_LEVEL_SERVICE_MAIN=off\n",
       {},
       [](const ConfigSnapshot& s) {
         EXPECT_EQ(s.logLevel, 1);
         // "global", "Default", "INHERIT" and an empty value leave no entry, so those components
         // follow LOG_LEVEL. Only the one set to "off" is stored, as level 6.
         EXPECT_EQ(s.componentLogLevels, (std::unordered_map<std::int32_t, std::int32_t>{{0, 6}}));
       }},
      {"logging v2 off turns file logging off", "ENABLE_LOGGING_V2=false\nLOG_TO_FILES=true\n",
       {"ENABLE_LOGGING_V2=false; disabling file logging."},
       [](const ConfigSnapshot& s) {
         // Two settings act together here: LOG_TO_FILES=true is read and then overruled. In the
         // next row files are already off, so there is nothing to disable and no warning.
         EXPECT_FALSE(s.logToFiles);
         EXPECT_FALSE(s.enableLoggingV2);
       }},
      {"logging v2 off with files already off", "ENABLE_LOGGING_V2=no\nLOG_TO_FILES=OFF\n", {},
       [](const ConfigSnapshot& s) { EXPECT_FALSE(s.logToFiles); }},
      {"log size zero clamps up", "MAX_LOG_SIZE_MB=0\n", {},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.maxLogSizeBytes, 1048576u); }},
      {"log size too large clamps down", "MAX_LOG_SIZE_MB=5000\n", {},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.maxLogSizeBytes, 1073741824u); }},
      {"log size minus one reads as huge", "MAX_LOG_SIZE_MB=-1\n", {},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.maxLogSizeBytes, 1073741824u); }},
      {"log size without digits", "MAX_LOG_SIZE_MB=big\n", {"Invalid MAX_LOG_SIZE_MB value: 'big'."},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.maxLogSizeBytes, 2097152u); }},
      {"archives out of range", "MAX_ARCHIVES=0\n", {"MAX_ARCHIVES value 0 out of range (1-50)."},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.maxArchives, 10u); }},
      {"poll interval below range", "HARDWARE_POLL_MS=100\n",
       {"HARDWARE_POLL_MS value 100 out of range (250-600000)."},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.hardwarePollMs, 1000u); }},
      {"poll interval with letters after the digits", "HARDWARE_POLL_MS=1500ms\nPROCESS_POLL_MS= 3000\n", {},
       [](const ConfigSnapshot& s) {
         // Reading stops at the first character that is not a digit, so "1500ms" gives 1500; the
         // blank before 3000 is dropped.
         EXPECT_EQ(s.hardwarePollMs, 1500u);
         EXPECT_EQ(s.processPollMs, 3000u);
       }},
      {"poll interval beyond 32 bits", "HARDWARE_POLL_MS=12345678901\n",
       {"Invalid numeric value for HARDWARE_POLL_MS: '12345678901'."},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.hardwarePollMs, 1000u); }},
      {"negative unsigned wraps", "HARDWARE_POLL_MS=-5\n",
       {"HARDWARE_POLL_MS value 4294967291 out of range (250-600000)."},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.hardwarePollMs, 1000u); }},
      {"signed values out of range", "CPU_TEMP_THRESHOLD=25\nDB_RETAIN_SESSIONS_DAYS=-1\n",
       {"DB_RETAIN_SESSIONS_DAYS value -1 out of range (0-36500).", "CPU_TEMP_THRESHOLD value 25 out of range (30-120)."},
       [](const ConfigSnapshot& s) {
         EXPECT_EQ(s.cpuTempThreshold, 80);
         EXPECT_EQ(s.dbRetainSessionsDays, 0);
       }},
      {"signed values that are not numbers", "GPU_TEMP_THRESHOLD=hot\nDB_RETAIN_SMART_DATA_DAYS=99999999999\n",
       {"Invalid numeric value for DB_RETAIN_SMART_DATA_DAYS: '99999999999'.",
        "Invalid numeric value for GPU_TEMP_THRESHOLD: 'hot'."},
       [](const ConfigSnapshot& s) {
         EXPECT_EQ(s.gpuTempThreshold, 85);
         // 99999999999 does not fit in 32 bits, so it is reported as an invalid number and not as
         // out of range.
         EXPECT_EQ(s.dbRetainSmartDataDays, 30);
       }},
      {"signed values in range",
       "GPU_TEMP_THRESHOLD=+95\nDB_RETAIN_CHE_PIPELINE_HOURS=24000\nCLOUD_CONNECTIVITY_FRESH_MINUTES=1\n", {},
       [](const ConfigSnapshot& s) {
         // A leading plus sign is accepted.
         EXPECT_EQ(s.gpuTempThreshold, 95);
         EXPECT_EQ(s.dbRetainChePipelineHours, 24000);
         EXPECT_EQ(s.cloudConnectivityFreshMinutes, 1);
       }},
      {"cloud limits", "OPPORTUNISTIC_EXPORT_MAX_PER_DAY=101\nCLOUD_CONNECTIVITY_TIMEOUT_MS=250\n",
       {"OPPORTUNISTIC_EXPORT_MAX_PER_DAY value 101 out of range (1-100)."},
       [](const ConfigSnapshot& s) {
         // 101 is one above the upper limit, so the default of 3 stays rather than the nearest
         // allowed value.
         EXPECT_EQ(s.opportunisticExportMaxPerDay, 3u);
         EXPECT_EQ(s.cloudConnectivityTimeoutMs, 250u);
       }},
      {"temperature unit by first letter", "TEMP_UNIT=Fahrenheit\n", {},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.tempUnit, 'f'); }},
      {"unknown temperature unit", "TEMP_UNIT=kelvin\n", {"Unsupported TEMP_UNIT value: 'kelvin'."},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.tempUnit, 'c'); }},
      {"empty temperature unit", "TEMP_UNIT=\n", {}, [](const ConfigSnapshot& s) { EXPECT_EQ(s.tempUnit, 'c'); }},
      {"language in upper case", "LANGUAGE=EL\n", {}, [](const ConfigSnapshot& s) { EXPECT_EQ(s.language, "el"); }},
      {"unsupported language", "LANGUAGE=de\n", {"Unsupported LANGUAGE value: 'de'."},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.language, "en"); }},
      {"date format in upper case", "DATE_FORMAT=YMD\n", {},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.dateFormat, "ymd"); }},
      {"unsupported date format", "DATE_FORMAT=iso\n", {"Unsupported DATE_FORMAT value: 'iso'. Using 'dmy'."},
       [](const ConfigSnapshot& s) { EXPECT_EQ(s.dateFormat, "dmy"); }},
      {"boolean words", "SHOW_TOOLTIPS=Off\nENABLE_NETWORK_ETW=YES\nENABLE_SMARTCTL=maybe\nENABLE_ALERTS=\n",
       {"Invalid boolean value for ENABLE_ALERTS: ''.", "Invalid boolean value for ENABLE_SMARTCTL: 'maybe'."},
       [](const ConfigSnapshot& s) {
         EXPECT_FALSE(s.showTooltips);
         EXPECT_TRUE(s.enableNetworkEtw);
         // "maybe" and, on the next line, the empty value are both refused with a warning and
         // leave the default of true. An empty TEMP_UNIT, by contrast, falls back without one.
         EXPECT_TRUE(s.enableSmartctl);
         EXPECT_TRUE(s.enableAlerts);
       }},
      {"tuning keys locked without consent", "ALLOW_ADVANCED_CHE_TUNING=false\nCHE_GROWTH_THRESHOLD=0.4\n",
       {kTuningLocked}, [](const ConfigSnapshot& s) { EXPECT_EQ(s.cheGrowthThreshold, 0.35); }, "1"},
      {"tuning keys locked outside engineering mode", "ALLOW_ADVANCED_CHE_TUNING=true\nCHE_GROWTH_THRESHOLD=0.4\n",
       {kTuningLocked}, [](const ConfigSnapshot& s) { EXPECT_EQ(s.cheGrowthThreshold, 0.35); }},
      {"tuning keys in engineering mode",
       "ALLOW_ADVANCED_CHE_TUNING=true\nCHE_GROWTH_THRESHOLD=0.4\nCHE_SPECIALIZE_THRESHOLD=1.0\n"
       "CHE_GROWTH_COOLDOWN_MS=600000\nCHE_MIN_NEURON_AGE_CYCLES=99\nCHE_GROWTH_WARMUP_PREDICTIONS=x\n",
       {"CHE_MIN_NEURON_AGE_CYCLES value 99 out of range (100-50000).",
        "Invalid numeric value for CHE_GROWTH_WARMUP_PREDICTIONS: 'x'."},
       [](const ConfigSnapshot& s) {
         EXPECT_EQ(s.cheGrowthThreshold, 0.4);
         EXPECT_EQ(s.cheSpecializeThreshold, 1.0);
         EXPECT_EQ(s.cheGrowthCooldownMs, 600000u);
         // 99 lies below the lower limit of 100, so the default of 500 stays. A refused tuning
         // value does not undo the good ones beside it.
         EXPECT_EQ(s.cheMinNeuronAgeCycles, 500u);
         EXPECT_EQ(s.cheGrowthWarmupPredictions, 500u);
       },
       "  Yes "},
      {"tuning values out of range print shortest decimals",
       "ALLOW_ADVANCED_CHE_TUNING=true\nCHE_GROWTH_THRESHOLD=0.6\nCHE_PRUNE_THRESHOLD=0.1\n",
       {"CHE_GROWTH_THRESHOLD value 0.6 out of range (0.1-0.5).",
        "CHE_PRUNE_THRESHOLD value 0.1 out of range (5e-04-0.05)."},
       [](const ConfigSnapshot& s) {
         // The lower limit of the prune range is 0.0005, which the message prints as 5e-04 because
         // that is one character shorter.
         EXPECT_EQ(s.cheGrowthThreshold, 0.35);
         EXPECT_EQ(s.chePruneThreshold, 0.01);
       },
       "on"},
      {"tuning values that are not numbers",
       "ALLOW_ADVANCED_CHE_TUNING=true\nCHE_GROWTH_THRESHOLD=1e400\nCHE_PRUNE_THRESHOLD=tiny\n",
       {"Invalid numeric value for CHE_GROWTH_THRESHOLD: '1e400'.",
        "Invalid numeric value for CHE_PRUNE_THRESHOLD: 'tiny'."},
       [](const ConfigSnapshot& s) {
         // 1e400 is beyond the largest double, about 1.8e308, so it fails as a number before any
         // range is checked.
         EXPECT_EQ(s.cheGrowthThreshold, 0.35);
         EXPECT_EQ(s.chePruneThreshold, 0.01);
       },
       "true"},
      {"sandbox unlocks tuning without the variable",
       "ALLOW_ADVANCED_CHE_TUNING=true\nDEV_SANDBOX=true\nCHE_PRUNE_THRESHOLD=0.02\n", {},
       [](const ConfigSnapshot& s) {
         // The variable is unset in this row: DEV_SANDBOX takes the place of engineering mode,
         // with ALLOW_ADVANCED_CHE_TUNING still given.
         EXPECT_TRUE(s.devSandbox);
         EXPECT_EQ(s.chePruneThreshold, 0.02);
       }},
  };

  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Initialize, since the lock is decided during the load, and undone at the end of
    // the round so that the next row starts with its own setting.
    ScopedEnv mode("BRENMOOR_ENGINEERING_MODE", c.engineeringMode);
    TempFolder folder;
    WriteFile(folder.path() / "brenmoor.conf", c.content);
    ConfigManager manager;
    manager.Initialize(folder.path());
    EXPECT_THAT(manager.GetWarnings(), ElementsAreArray(c.warnings));
    c.check(manager.GetSnapshot());
  }
}

TEST_F(ConfigManagerTest, GetIntReadsLeadingDigits) {
  struct Case {
    const char* value;
    std::optional<std::int32_t> expected;
  };
  // Digits are read up to the first other character, and a number that does not fit in 32 bits
  // gives nothing instead of being clamped: -2147483648 still fits, while 2147483648 is one too
  // many.
  const Case cases[] = {
      {"8200", 8200},         {"8200abc", 8200}, {"-42", -42},          {"abc", std::nullopt},
      {"", std::nullopt},     {"99999999999", std::nullopt},            {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempFolder folder;
    WriteFile(folder.path() / "brenmoor.conf", std::string("http_port=") + c.value + "\n");
    ConfigManager manager;
    manager.Initialize(folder.path());
    // GetInt does not apply the range that ValidateValue has for this key: -42 comes back as it
    // is. A caller that needs a usable port has to check it.
    EXPECT_EQ(manager.GetInt("HTTP_PORT"), c.expected);
  }
  ConfigManager manager;
  LoadText(manager, "OTHER=1\n");
  // A missing key and a value without digits give the same answer.
  EXPECT_EQ(manager.GetInt("HTTP_PORT"), std::nullopt);
}

TEST_F(ConfigManagerTest, RewriteTakesEffectOnlyAfterReload) {
  ConfigManager manager;
  manager.Initialize(Folder());

  ASSERT_TRUE(manager.WriteCanonicalConfig({{"hardware_poll_ms", "1500"}, {"new_key", " spaced "}}));
  EXPECT_EQ(manager.GetValue("HARDWARE_POLL_MS"), "1000");
  EXPECT_EQ(manager.GetSnapshot().hardwarePollMs, 1000u);
  // A known key is replaced on its own line, while an unknown one goes below the custom header.
  // Both names are written in upper case, and the blanks around the new value reach the file.
  EXPECT_EQ(ReadFile(File()), GoldenWith({{89, "HARDWARE_POLL_MS=1500"}}) +
                                  "\n# === Custom overrides preserved from previous versions ===\nNEW_KEY= spaced \n");

  ASSERT_TRUE(manager.Reload());
  EXPECT_EQ(manager.GetValue("HARDWARE_POLL_MS"), "1500");
  // The blanks are dropped when the line is read back, so the value in memory differs from the one
  // given to the writer.
  EXPECT_EQ(manager.GetValue("NEW_KEY"), "spaced");
  EXPECT_EQ(manager.GetSnapshot().hardwarePollMs, 1500u);
}

TEST_F(ConfigManagerTest, FileRemovedSinceStartIsRewrittenFromDefaults) {
  ConfigManager manager;
  LoadText(manager, "HARDWARE_POLL_MS=1500\nLANGUAGE=el\n");
  fs::remove(File());

  // After Initialize, a missing file makes Reload fail; it is not created again at this point.
  EXPECT_FALSE(manager.Reload());
  EXPECT_TRUE(manager.LastLoadFailed());
  // The raw values are emptied by the failed load, whereas the typed ones checked below remain.
  for (const DefaultConfigEntry& row : kDefaultConfig) {
    if (row.kind == DefaultConfigEntry::Kind::Key) {
      EXPECT_EQ(manager.GetValue(row.key), std::nullopt) << row.key;
    }
  }
  EXPECT_EQ(manager.GetSnapshot().hardwarePollMs, 1500u);  // the previous typed values stay in force
  EXPECT_EQ(manager.GetSnapshot().language, "el");

  // Nothing is on disk to lose, so the rewrite goes ahead with defaults.
  ASSERT_TRUE(manager.WriteCanonicalConfig({{"HTTP_PORT", "8124"}}));
  // The rewrite starts from the raw values, which are gone, so neither HARDWARE_POLL_MS=1500 nor
  // LANGUAGE=el comes back, although the snapshot still holds them.
  EXPECT_EQ(ReadFile(File()), GoldenWith({{6, "HTTP_PORT=8124"}}));
}

// A file that exists but cannot be read may hold the user's settings: the
// start-up rewrite and the port write-back must not replace it with defaults.
TEST_F(ConfigManagerTest, UnreadableFileIsNeverReplacedByDefaults) {
  TempFolder elsewhere;
  fs::create_directories(Folder());
  // A link to a folder fails for root as well, whom missing read permission would not stop.
  fs::create_directory_symlink(elsewhere.path(), File());  // opens, but every read fails

  ConfigManager manager;
  manager.Initialize(Folder());
  EXPECT_TRUE(manager.LastLoadFailed());
  EXPECT_EQ(manager.GetValue("HTTP_PORT"), std::nullopt);
  // No earlier load succeeded, so there are no previous typed values to keep and the defaults
  // apply.
  EXPECT_EQ(manager.GetSnapshot(), ConfigSnapshot{});

  EXPECT_FALSE(manager.WriteCanonicalConfig({}));
  EXPECT_FALSE(manager.WriteCanonicalConfig({{"HTTP_PORT", "8124"}}));
  // is_symlink looks at the entry itself, so this shows that the link was not replaced.
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_THAT(FolderEntries(Folder()), ElementsAre("brenmoor.conf"));

  // Once the file reads again, rewriting works again.
  fs::remove(File());
  WriteFile(File(), "LANGUAGE=el\n");
  ASSERT_TRUE(manager.Reload());
  EXPECT_FALSE(manager.LastLoadFailed());
  ASSERT_TRUE(manager.WriteCanonicalConfig({}));
  EXPECT_EQ(ReadFile(File()), GoldenWith({{78, "LANGUAGE=el"}}));
}

TEST_F(ConfigManagerTest, RefusesOverridesThatWouldAddLines) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string key;
    std::string value;
  };
  // The values with a NUL need the s suffix: built from a plain literal, the string would end at
  // the NUL and the case would test "e" or "A" instead.
  const Case cases[] = {
      {"line feed in value", "LANGUAGE", "en\nHTTP_PORT=1"},
      {"carriage return in value", "LANGUAGE", "en\rHTTP_PORT=1"},
      {"NUL in value", "LANGUAGE", "e\0n"s},
      {"line feed in key", "A\nHTTP_PORT", "1"},
      {"carriage return in key", "A\rB", "1"},
      {"NUL in key", "A\0B"s, "1"},
      {"empty key", "", "1"},
      {"blank key", "  \t", "1"},
      {"equals sign in key", "HTTP_PORT=1\nX", "2"},
      {"key that reads as a comment", "#HTTP_PORT", "1"},
      {"key that reads as a comment after blanks", "  #X", "1"},
  };
  ConfigManager manager;
  LoadText(manager, "LANGUAGE=el\n");
  // Once the file is canonical, even a rewrite without overrides would keep its bytes, so a change
  // seen below can only come from the overrides.
  ASSERT_TRUE(manager.WriteCanonicalConfig({}));
  const std::string before = ReadFile(File());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sound override beside the bad one is not written either.
    EXPECT_FALSE(manager.WriteCanonicalConfig({{c.key, c.value}, {"HTTP_PORT", "8124"}}));
    EXPECT_EQ(ReadFile(File()), before);
  }
  EXPECT_THAT(FolderEntries(Folder()), ElementsAre("brenmoor.conf"));
}

TEST_F(ConfigManagerTest, FailedWriteKeepsTheOldFileWhole) {
  ConfigManager manager;
  LoadText(manager, "LANGUAGE=el\n");
  ASSERT_TRUE(manager.WriteCanonicalConfig({}));
  // Mode 0640, the one the last check expects after a successful rewrite.
  fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string before = ReadFile(File());

  // Let the kernel refuse to grow any file beyond a few hundred bytes, so
  // that the write fails halfway through.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write call fails with an error, which is the case under test.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard one stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the handler are restored, so that the
  // test's own output and the later writes are not held to 512 bytes.
  const bool written = manager.WriteCanonicalConfig({{"HTTP_PORT", "8124"}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(written);
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_THAT(FolderEntries(Folder()), ElementsAre("brenmoor.conf"));

  // A successful rewrite leaves the configuration's mode, for root and its group.
  ASSERT_TRUE(manager.WriteCanonicalConfig({{"HTTP_PORT", "8124"}}));
  EXPECT_EQ(fs::status(File()).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// The service writes the file as root: a link in its place (to a file that
// someone else chose) is read, then replaced by a plain file; the file it
// pointed at is never written.
TEST_F(ConfigManagerTest, RewriteReplacesALinkAndLeavesItsTargetUntouched) {
  struct Case {
    const char* name;
    bool relative;
  };
  for (const Case& c : {Case{"absolute link", false}, Case{"relative link", true}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path target = folder.path() / "etc" / "real.conf";
    WriteFile(target, "LANGUAGE=el\n");
    fs::create_directories(folder.path() / "config");
    const fs::path link = folder.path() / "config" / "brenmoor.conf";
    // A relative target is resolved from the folder that holds the link, so it leads from config
    // up and into etc.
    fs::create_symlink(c.relative ? fs::path("..") / "etc" / "real.conf" : target, link);

    ConfigManager manager;
    manager.Initialize(folder.path() / "config");
    EXPECT_EQ(manager.GetSnapshot().language, "el");
    ASSERT_TRUE(manager.WriteCanonicalConfig({{"HTTP_PORT", "8124"}}));

    EXPECT_FALSE(fs::is_symlink(link));
    // The settings read through the link are carried into the new plain file, with the port added.
    EXPECT_EQ(ReadFile(link), GoldenWith({{6, "HTTP_PORT=8124"}, {78, "LANGUAGE=el"}}));
    EXPECT_EQ(ReadFile(target), "LANGUAGE=el\n");
    // Nothing was created beside the target either, not even a temporary file.
    EXPECT_THAT(FolderEntries(folder.path() / "etc"), ElementsAre("real.conf"));
  }
}

// The settings are root's: the same modes whatever umask the service got,
// and a file left writable by others by an earlier start loses that.
TEST_F(ConfigManagerTest, FolderAndFileModesDoNotFollowTheUmask) {
  // The two masks fail in opposite ways: 000 removes nothing, so modes that are too wide would
  // show, while 077 would cut 0750 to 0700 and 0640 to 0600 if the modes were left to the umask.
  for (const mode_t mask : {mode_t{000}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // The folder has to go first, so that this round creates it under its own mask.
    fs::remove_all(Folder());
    const UmaskScope scope(mask);
    ConfigManager manager;
    manager.Initialize(Folder());
    EXPECT_EQ(fs::status(Folder()).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(File()).permissions(), fs::perms(0640));
    fs::permissions(File(), fs::perms(0666));
    ASSERT_TRUE(manager.WriteCanonicalConfig({{"LANGUAGE", "el"}}));
    EXPECT_EQ(fs::status(File()).permissions(), fs::perms(0640));
  }
}

TEST_F(ConfigManagerTest, WriteErrorsNameTheirCause) {
  struct Case {
    const char* name;
    fs::path target;
    const char* reason;
  };
  TempFolder folder;
  fs::create_directories(folder.path() / "taken");
  const Case cases[] = {
      {"missing folder", folder.path() / "missing" / "brenmoor.conf", "No such file or directory"},
      {"a folder in the way", folder.path() / "taken", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ConfigManager::WriteLines(c.target, {"A=1"});
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& error) {
      // system_error joins the given text and the error's own message with a colon and a blank, so
      // the reason comes from the system's error code.
      EXPECT_EQ(std::string(error.what()), std::string("Failed to write config file: ") + c.reason);
    }
  }
  // The write that met a folder in its way left no temporary file next to it.
  EXPECT_THAT(FolderEntries(folder.path()), ElementsAre("taken"));
}

TEST_F(ConfigManagerTest, RewriteIntoVanishedFolderChangesNothingInMemory) {
  ConfigManager manager;
  LoadText(manager, "HARDWARE_POLL_MS=1500\n");
  fs::remove_all(Folder());

  // The rewrite does not create the folder again; it fails and leaves both the raw and the typed
  // values as they were loaded.
  EXPECT_FALSE(manager.WriteCanonicalConfig({{"HARDWARE_POLL_MS", "2500"}}));
  EXPECT_EQ(manager.GetValue("HARDWARE_POLL_MS"), "1500");
  EXPECT_EQ(manager.GetSnapshot().hardwarePollMs, 1500u);
}

TEST_F(ConfigManagerTest, UncreatableFileLeavesDefaultsInForce) {
  // A plain file where the data folder should be: nothing can be created.
  WriteFile(data_.data_folder(), "not a folder");
  ConfigManager manager;
  manager.Initialize(Folder());
  EXPECT_TRUE(manager.LastLoadFailed());
  EXPECT_EQ(manager.GetSnapshot(), ConfigSnapshot{});
  // Even a rewrite without overrides reports failure when there is nowhere to write.
  EXPECT_FALSE(manager.WriteCanonicalConfig({}));
}

TEST_F(ConfigManagerTest, ProcessWideManagerStartsAfreshInANewDataFolder) {
  // One object serves the whole program and keeps its state between tests. The fixture's new data
  // folder is what makes Initialize start afresh here.
  ConfigManager& manager = ConfigManager::GetInstance();
  EXPECT_EQ(&manager, &ConfigManager::GetInstance());
  EXPECT_EQ(ConfigManager::DefaultConfigDirectory(), brenmoor::platform::DataFolder() / "config");

  WriteFile(File(), "LANGUAGE=el\n");
  manager.Initialize(ConfigManager::DefaultConfigDirectory());
  EXPECT_EQ(manager.GetSnapshot().language, "el");

  // Initialising again on the same (or no) folder changes nothing.
  WriteFile(File(), "LANGUAGE=en\n");
  manager.Initialize(ConfigManager::DefaultConfigDirectory());
  manager.Initialize({});
  // Still the value of the first load: the changed file was not read by either call.
  EXPECT_EQ(manager.GetValue("LANGUAGE"), "el");

  // Moves the platform's data folder, so DefaultConfigDirectory() now names a different path, and
  // that is what makes the next Initialize load again.
  TempDataFolder next;
  manager.Initialize(ConfigManager::DefaultConfigDirectory());
  EXPECT_EQ(manager.GetValue("LANGUAGE"), "en");
  EXPECT_EQ(manager.GetSnapshot().language, "en");
  EXPECT_EQ(ReadFile(next.data_folder() / "config" / "brenmoor.conf"), Fixture("default_brenmoor.conf"));
}

TEST_F(ConfigManagerTest, ReloadBeforeInitializeUsesTheExecutableFolder) {
  // With no folder given, the file is made beside the test program itself, outside the temporary
  // folders, so the test has to remove it, both before and after.
  const fs::path file = brenmoor::platform::ExecutableFolder() / "brenmoor.conf";
  fs::remove(file);
  ConfigManager manager;
  const bool reloaded = manager.Reload();
  const std::string content = ReadFile(file);
  fs::remove(file);

  // Here Reload succeeds although the file was missing, because it creates the default one first.
  // After an Initialize, a file that has vanished makes it fail instead.
  EXPECT_TRUE(reloaded);
  EXPECT_EQ(content, Fixture("default_brenmoor.conf"));
}

}  // namespace
}  // namespace Brenmoor
