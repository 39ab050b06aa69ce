/*
 * Checks the logging library from the outside: tests send lines through the process-wide logger,
 * or through one built on a fake clock, then read back the log files, the captured console and a
 * fake system log. A line that passes its threshold goes to its component's file, to the console
 * if mirrored and, from Warn up, to the system log. The process-wide logger keeps its settings
 * between tests, so the fixture resets them and gives a fresh root before each test. Rotation,
 * pruning, fallback names and back-off are provoked with tiny limits, blocked paths and kernel
 * file size limits.
 */
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/logging/stop_waits.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "Platform/runtime/fake_runtime.h"
#include "Platform/system_log/fake_system_log.h"
#include "tests/support/temp_folder.h"
#include "tests/support/umask_scope.h"

namespace Brenmoor::Logging {
namespace {

using brenmoor::platform::FakeSystemLog;
using brenmoor::platform::SystemLogType;
using brenmoor::testing::ReadFile;
using brenmoor::testing::TempFolder;
using brenmoor::testing::UmaskScope;
using brenmoor::testing::WriteFile;

// 2,097,152 bytes, far more than a test here writes, so a file rotates only where a test lowers
// the limit.
constexpr std::uint64_t kDefaultSize = 2 * 1024 * 1024;

// Splits at '\n' alone, so a stray '\r' would stay visible in the line. An empty file gives no
// lines, and a last line without a line end still counts.
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A folder that cannot be opened gives an empty list instead of an exception. Sorted, because
// directory order is unspecified.
std::vector<std::string> FileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own log root and the logger's construction settings.
class LoggerTest : public ::testing::Test {
 protected:
  // Undoes what an earlier test left in the process-wide logger: level 2 lets Info and above
  // through, no component has a level of its own, and ten archives are kept per stem.
  void SetUp() override {
    SetLogRoot(root_.path());
    SetFileLoggingEnabled(true);
    SetConsoleMirror(false);
    SetGlobalLevel(2);
    ResetComponentLevels();
    SetRotationLimits(kDefaultSize, 10);
  }

  // Lines sent through here carry the location of the Log call below, not that of the test, so the
  // tests of the caller's location call Log or the macro themselves.
  void Write(LogComponent component, LogLevel level, const std::string& message) {
    Logger::GetInstance().Log(component, level, message);
  }

  // These paths mirror the layout the logger builds under its root; the tests find its files by
  // them, so both must change together.
  std::filesystem::path LogDir() const { return root_.path() / "log"; }
  std::filesystem::path ArchiveDir() const { return LogDir() / "archived"; }
  std::filesystem::path FileOf(const std::string& stem) const { return LogDir() / (stem + ".log"); }

  TempFolder root_;
  // Constructing it is enough: the tests read the logger's system log entries from here without
  // handing it over.
  FakeSystemLog events_;
};

TEST_F(LoggerTest, LineHasTimeLevelComponentFileAndLine) {
  // The Log call must stay on the very next line, with nothing put in between, or the expected
  // number is off.
  const int line = __LINE__ + 1;
  Logger::GetInstance().Log(LogComponent::Database, LogLevel::Info, "[DB] opened");
  const auto lines = Lines(FileOf("database"));
  ASSERT_EQ(lines.size(), 1u);
  // regex_match demands the whole line, so extra text at either end fails too. Group 1 takes the
  // line number for the comparison below.
  const std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] \[database\] )"
                         R"(\[logger_test\.cpp:(\d+)\] \[DB\] opened)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
  EXPECT_EQ(match[1], std::to_string(line));
}

TEST_F(LoggerTest, MacroCarriesCallerLocation) {
  // As above, the macro has to stay directly below for the number to fit.
  const int line = __LINE__ + 1;
  BRENMOOR_LOG(Sensors, Warn, "[LHM] pipe closed");
  const auto lines = Lines(FileOf("sensors"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] [sensors] [logger_test.cpp:" + std::to_string(line) + "] [LHM] pipe closed"),
            std::string::npos)
      << lines[0];
}


// Debug lines are written on hot paths; one below the threshold must cost no
// formatting, while a component's own lower level still lets it through.
TEST_F(LoggerTest, MacroComposesOnlyLinesThatPass) {
  // Counts how often the message expression is evaluated, which shows whether the macro checks the
  // level before it builds the text.
  int composed = 0;
  auto message = [&composed] {
    ++composed;
    return std::string("probe");
  };
  SetGlobalLevel(2);
  ResetComponentLevels();
  // Debug is 1 and the threshold 2, so the lambda must not run. No file may appear either: it is
  // made with the first line that is written.
  BRENMOOR_LOG(Database, Debug, message());
  EXPECT_EQ(composed, 0);
  EXPECT_FALSE(std::filesystem::exists(FileOf("database")));

  // The component's own level 1 overrides the global 2, so the same line now passes, and its text
  // is composed once, not once for the check and again for the write.
  SetComponentLevel(static_cast<std::int32_t>(LogComponent::Database), 1);
  BRENMOOR_LOG(Database, Debug, message());
  EXPECT_EQ(composed, 1);
  EXPECT_EQ(Lines(FileOf("database")).size(), 1u);
}
// A component's own level, where set, replaces the global one, and a line passes when its level is
// at least that threshold. With global 6 and own level 0, a Trace line (0) is written; with global
// 2 and own level 6, even Fatal (5) is not. Level 6 means off, so a line carrying it is dropped
// even at threshold 0, while the unnamed level 7 passes threshold 7.
TEST_F(LoggerTest, ThresholdsDecideWhatIsWritten) {
  struct Case {
    const char* name;
    std::int32_t global;
    // nullopt leaves the component on the global level.
    std::optional<std::int32_t> level_of_che;  // component 2
    LogComponent component;
    std::int32_t level;
    bool written;
  };
  const Case cases[] = {
      {"info passes info", 2, std::nullopt, LogComponent::Database, 2, true},
      {"debug below info", 2, std::nullopt, LogComponent::Database, 1, false},
      {"component debug lets debug through", 2, 1, LogComponent::CheEngine, 1, true},
      {"other component keeps global", 2, 1, LogComponent::Database, 1, false},
      {"component off silences fatal", 2, 6, LogComponent::CheEngine, 5, false},
      {"component off leaves others", 2, 6, LogComponent::Database, 2, true},
      {"global off silences all", 6, std::nullopt, LogComponent::Database, 5, false},
      {"global off spares own level", 6, 0, LogComponent::CheEngine, 0, true},
      {"off is never written", 0, 0, LogComponent::CheEngine, 6, false},
      {"level 7 passes threshold 7", 7, std::nullopt, LogComponent::Database, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name doubles as the folder of the case, so names must differ: a file left by an earlier
    // case would otherwise pass for this one's.
    SetLogRoot(root_.path() / c.name);
    SetGlobalLevel(c.global);
    ResetComponentLevels();
    // Goes after the reset, which would wipe it.
    SetComponentLevel(2, c.level_of_che);
    Write(c.component, static_cast<LogLevel>(c.level), "probe");
    const auto file = root_.path() / c.name / "log" / (std::string(ComponentName(c.component)) + ".log");
    EXPECT_EQ(std::filesystem::exists(file), c.written);
  }
}

// The configuration's defaults (LOG_LEVEL=WARN, LOG_LEVEL_CHE=TRACE) with
// the console mirror on: a line that passes its component's level is
// mirrored, the engine's trace lines included; one that does not reaches
// neither the console nor a file.
TEST_F(LoggerTest, ConsoleMirrorsEveryLineThatPassesItsComponentsLevel) {
  struct Case {
    const char* name;
    std::int32_t global;
    LogComponent component;
    LogLevel level;
    bool written;  // to the console and to the file alike
  };
  const Case cases[] = {
      {"engine trace", 3, LogComponent::CheEngine, LogLevel::Trace, true},
      {"engine debug", 3, LogComponent::CheEngine, LogLevel::Debug, true},
      {"engine info", 3, LogComponent::CheEngine, LogLevel::Info, true},
      {"engine warning", 3, LogComponent::CheEngine, LogLevel::Warn, true},
      {"database error", 3, LogComponent::Database, LogLevel::Error, true},
      {"database info", 3, LogComponent::Database, LogLevel::Info, false},
      {"host warning", 3, LogComponent::ServiceMain, LogLevel::Warn, true},
      {"host info", 3, LogComponent::ServiceMain, LogLevel::Info, false},
      {"everything: host debug", 0, LogComponent::ServiceMain, LogLevel::Debug, true},
      {"everything: database stays at its own level", 0, LogComponent::Database, LogLevel::Info, false},
  };
  // Stays on for the whole table; the next fixture test switches it off in SetUp.
  SetConsoleMirror(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLogRoot(root_.path() / c.name);
    SetGlobalLevel(c.global);
    ResetComponentLevels();
    // The engine gets its own level 0 and the database 3, while ServiceMain has none and follows
    // the global level. So at global 0 a host Debug line (1) passes, but a database Info line (2)
    // still fails against its own 3.
    SetComponentLevel(static_cast<std::int32_t>(LogComponent::CheEngine), 0);
    SetComponentLevel(static_cast<std::int32_t>(LogComponent::Database), 3);
    ::testing::internal::CaptureStdout();
    Write(c.component, c.level, "probe");
    // Ends the capture of this case, so output cannot run over into the next one.
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("probe") != std::string::npos, c.written) << console;
    const auto file = root_.path() / c.name / "log" / (std::string(ComponentName(c.component)) + ".log");
    EXPECT_EQ(std::filesystem::exists(file), c.written);
  }
}

// Own level 1 lets the first Debug line through. After the reset the global 2 counts again, and
// Debug, being 1, is dropped, so one line remains.
TEST_F(LoggerTest, ResetComponentLevelsRestoresGlobalLevel) {
  SetComponentLevel(2, 1);
  Write(LogComponent::CheEngine, LogLevel::Debug, "first");
  ResetComponentLevels();
  Write(LogComponent::CheEngine, LogLevel::Debug, "second");
  const auto lines = Lines(FileOf("che_engine"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("first"), std::string::npos);
}

TEST_F(LoggerTest, UnknownLevelPrintsUnkAndReportsError) {
  SetGlobalLevel(0);
  // 7 lies beyond the named levels but passes threshold 0. It is written with the tag UNK and
  // treated as an error in the system log, so an odd value is not lost silently.
  Write(LogComponent::ServiceMain, static_cast<LogLevel>(7), "odd");
  const auto lines = Lines(FileOf("service_main"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [UNK] [service_main] "), std::string::npos);
  ASSERT_EQ(events_.Entries().size(), 1u);
  EXPECT_EQ(events_.Entries()[0].type, SystemLogType::Error);
}

TEST_F(LoggerTest, UnknownComponentProducesNothing) {
  SetConsoleMirror(true);
  ::testing::internal::CaptureStdout();
  // Error would pass the threshold of 2, so it is the component, one value too high and one
  // negative, that stops these lines on every output.
  Write(static_cast<LogComponent>(8), LogLevel::Error, "nowhere");
  Write(static_cast<LogComponent>(-1), LogLevel::Error, "nowhere");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(events_.Entries().empty());
  // A log folder that was not created gives an empty list and passes as well.
  EXPECT_TRUE(FileNames(LogDir()).size() <= 1u);  // at most the archive folder
}

TEST_F(LoggerTest, WarningsAndErrorsGoToSystemLogWithoutPrefix) {
  SetApplicationName("BrenmoorService");
  // Threshold 0 lets even Trace through, so a missing system log entry comes from the level itself
  // and not from the line being filtered.
  SetGlobalLevel(0);
  struct Case {
    LogLevel level;
    // nullopt: the level must leave no entry. Fatal shares the Error type with Error.
    std::optional<SystemLogType> event;
  };
  const Case cases[] = {{LogLevel::Trace, std::nullopt},
                        {LogLevel::Debug, std::nullopt},
                        {LogLevel::Info, std::nullopt},
                        {LogLevel::Warn, SystemLogType::Warning},
                        {LogLevel::Error, SystemLogType::Error},
                        {LogLevel::Fatal, SystemLogType::Error}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(LevelName(c.level)));
    // Entries pile up over the cases; cleared here, the count below belongs to this line alone.
    events_.Clear();
    // The message brings a bracketed stamp of its own. The system log text must start at "[NET]",
    // with the stamp and the blank after it removed.
    Write(LogComponent::Network, c.level, "[12.12.2026 10:00:00.123] [NET] adapter down");
    const auto entries = events_.Entries();
    if (!c.event) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, *c.event);
    EXPECT_EQ(entries[0].source, "BrenmoorService");
    EXPECT_EQ(entries[0].text, "[NET] adapter down");
  }
}

// A stamp is 25 characters with its brackets, digits and separators each in a fixed place. Blanks
// before it are kept and blanks after it go: two blanks, a stamp and " x" give two blanks and "x".
// A text that misses the shape in one place, such as a comma before the milliseconds or the year
// in front, comes back unchanged.
TEST(StripLegacyTimestampPrefixTest, RemovesOnlyAWholeBracketedStamp) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"[12.12.2026 14:03:07.045]  [DB] ready", "[DB] ready"},
      {"  [12.12.2026 14:03:07.045] x", "  x"},
      {"[99.99.9999 99:99:99.999]x", "x"},  // values are not range-checked
      {"  [12.12.2026 14:03:07.045]   ", "  "},
      {"[12.12.2026 14:03:07.045", "[12.12.2026 14:03:07.045"},  // 24 characters: too short
      {"[12.12.2026 14:03:07,045] x", "[12.12.2026 14:03:07,045] x"},
      {"[2026-12-12 14:03:07.045] x", "[2026-12-12 14:03:07.045] x"},
      {"plain message", "plain message"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripLegacyTimestampPrefix(c.input), c.expected) << "input: '" << c.input << "'";
  }
}

// Ties the two functions together: what one produces, put in brackets, must be what the other
// recognises. If one format changes alone, the second check fails.
TEST(GetCurrentTimestampTest, HasTheBracketedPrefixShape) {
  const std::string stamp = GetCurrentTimestamp();
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{3})"))) << stamp;
  EXPECT_EQ(StripLegacyTimestampPrefix("[" + stamp + "] [CHE] x"), "[CHE] x");
}

TEST_F(LoggerTest, LineReachingLimitIsLastLineBeforeRotation) {
  SetRotationLimits(300, 10);
  std::size_t written = 0;
  int count = 0;
  // Two ways out: a size of 0 after a write means the line was moved to the archive, while a size
  // of 300 or more means no rotation took place, and the size check after the loop then fails.
  while (written < 300) {
    const std::string message = "line " + std::to_string(count++);
    Write(LogComponent::Database, LogLevel::Info, message);
    written = std::filesystem::exists(FileOf("database")) ? std::filesystem::file_size(FileOf("database")) : 0;
    if (written == 0) break;  // rotated
  }
  // The live file must exist again and be empty: rotation opens its successor at once and does not
  // wait for the next line.
  EXPECT_EQ(std::filesystem::file_size(FileOf("database")), 0u);
  const auto archives = FileNames(ArchiveDir());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(archives[0], std::regex(R"(database\.log\.\d{8}-\d{6}\.txt)"))) << archives[0];
  const auto archived = Lines(ArchiveDir() / archives[0]);
  ASSERT_FALSE(archived.empty());
  // count was raised after the last message was built, hence the minus one. The line that crossed
  // the limit belongs to the old file, not to the new one.
  EXPECT_NE(archived.back().find("line " + std::to_string(count - 1)), std::string::npos);

  // Shows that logging goes on in the fresh file after a rotation.
  Write(LogComponent::Database, LogLevel::Info, "after");
  ASSERT_EQ(Lines(FileOf("database")).size(), 1u);
}

// Archive names carry a time to the second only, so quick rotations would collide on one name.
// Four archives with all four texts show that none replaced another.
TEST_F(LoggerTest, RotationsWithinOneSecondKeepEveryArchive) {
  SetRotationLimits(1, 10);  // every line rotates
  for (int i = 0; i < 4; ++i) Write(LogComponent::Network, LogLevel::Info, "line " + std::to_string(i));
  const auto archives = FileNames(ArchiveDir());
  ASSERT_EQ(archives.size(), 4u);
  std::string all;
  // Joined, because which archive holds which line does not matter here.
  for (const auto& name : archives) all += ReadFile(ArchiveDir() / name);
  for (int i = 0; i < 4; ++i) EXPECT_NE(all.find("line " + std::to_string(i)), std::string::npos);
}

TEST_F(LoggerTest, PruningKeepsNewestArchivesOfTheSameStemOnly) {
  // 12 archives of this stem with increasing ages, plus bystanders.
  const auto now = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 12; ++i) {
    // The last digit repeats, so 10 and 11 get the same year digits as 0 and 1 but a different
    // time part. Name order therefore disagrees with age order, and the checks below hold only if
    // the write time decides what is old.
    const auto path = ArchiveDir() / ("grpc_server.log.0101202" + std::to_string(i % 10) + "-0000" +
                                      (i < 10 ? "0" : "1") + std::to_string(i % 10) + ".txt");
    WriteFile(path, "old");
    // Entry 0 is one hour old and entry 11 twelve hours, all older than the archive made below.
    std::filesystem::last_write_time(path, now - std::chrono::hours(1 + i));
  }
  WriteFile(ArchiveDir() / "http_server.log.01012020-000000.txt", "other stem");
  WriteFile(ArchiveDir() / "grpc_server_42.log.01012020-000000.txt", "other process");
  WriteFile(ArchiveDir() / "grpc_server.log.01012020-000000.bak", "not an archive");

  // One byte as the limit makes the single line below rotate, and the pruning comes with the
  // rotation.
  SetRotationLimits(1, 10);
  Write(LogComponent::GrpcServer, LogLevel::Info, "rotate now");

  // Twelve old archives and the new one make 13. Ten stay, so entries 9, 10 and 11 go; the loop
  // checks the last two by name.
  const auto names = FileNames(ArchiveDir());
  int ours = 0;
  for (const auto& name : names) {
    // rfind with position 0 looks at the start only, so this is a "starts with" test. The dot
    // after the stem keeps out "grpc_server_42", and the ending keeps out the .bak file.
    if (name.rfind("grpc_server.log.", 0) == 0 && name.ends_with(".txt")) ++ours;
    EXPECT_NE(name, "grpc_server.log.01012021-000011.txt");  // the two oldest are gone
    EXPECT_NE(name, "grpc_server.log.01012020-000010.txt");
  }
  EXPECT_EQ(ours, 10);
  for (const char* kept : {"http_server.log.01012020-000000.txt", "grpc_server_42.log.01012020-000000.txt",
                           "grpc_server.log.01012020-000000.bak"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << kept;
  }
}

TEST_F(LoggerTest, ZeroLimitKeepsCurrentValue) {
  SetRotationLimits(200, 10);
  // The two limits are taken separately: the 0 is ignored and 200 stays, while the archive count
  // changes from 10 to 5.
  SetRotationLimits(0, 5);
  // Three lines of some 75 bytes reach 200, so 200 entries rotate about 66 times, far more often
  // than the five archives that may remain.
  for (int i = 0; i < 200; ++i) Write(LogComponent::Database, LogLevel::Info, "entry " + std::to_string(i));
  EXPECT_LT(std::filesystem::file_size(FileOf("database")), 200u);  // size limit still 200
  EXPECT_EQ(FileNames(ArchiveDir()).size(), 5u);
}

TEST_F(LoggerTest, FailedArchiveMoveKeepsLiveLog) {
  // Written under the large limit, so it stays in the live file; it also has the folders created.
  Write(LogComponent::ServiceEngine, LogLevel::Info, "first");
  // A plain file where the archive folder was: nothing can be archived now.
  std::filesystem::remove_all(ArchiveDir());
  WriteFile(ArchiveDir(), "in the way");
  SetRotationLimits(1, 10);
  // Both lines below exceed the limit of one byte and ask for a rotation that cannot succeed.
  // Their text must stay in the live file, in order, instead of being dropped with the failed
  // move.
  Write(LogComponent::ServiceEngine, LogLevel::Info, "second");
  Write(LogComponent::ServiceEngine, LogLevel::Info, "third");
  const auto lines = Lines(FileOf("service_engine"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("first"), std::string::npos);
  EXPECT_NE(lines[2].find("third"), std::string::npos);
}

TEST_F(LoggerTest, FallsBackToProcessIdFileAndKeepsItsStemForArchives) {
  // A folder in the file's place makes opening fail whatever rights the test runs with, even as
  // root.
  std::filesystem::create_directories(FileOf("service_main"));  // cannot be opened as a file
  SetRotationLimits(1, 10);
  Write(LogComponent::ServiceMain, LogLevel::Info, "to the pid file");
  // The fallback name adds the process id to the stem. Archives must take over that longer stem,
  // so that pruning, which goes by stem, keeps them apart from those of the plain name.
  const std::string stem = "service_main_" + std::to_string(::getpid());
  const auto archives = FileNames(ArchiveDir());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0].rfind(stem + ".log.", 0), 0u) << archives[0];
  EXPECT_TRUE(std::filesystem::exists(LogDir() / (stem + ".log")));
  // A fallback that works is no error, and an Info line makes no entry of its own.
  EXPECT_TRUE(events_.Entries().empty());
}

TEST_F(LoggerTest, UnopenableFilesReportOnceAndBackOff) {
  const std::string pid_name = "che_engine_" + std::to_string(::getpid()) + ".log";
  // Both names, the plain one and the fallback with the process id, are blocked, so no file is
  // left to write to.
  std::filesystem::create_directories(FileOf("che_engine"));
  std::filesystem::create_directories(LogDir() / pid_name);
  Write(LogComponent::CheEngine, LogLevel::Info, "lost");
  Write(LogComponent::CheEngine, LogLevel::Info, "lost too");
  const auto entries = events_.Entries();
  // Two lines were lost but one entry was made: the second line falls into the back-off, and no
  // new attempt is reported. The entry names the fallback file, the last one tried.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "Failed to open log file '" + (LogDir() / pid_name).string() + "'.");
}

TEST_F(LoggerTest, WriteFailureIsDetectedAndReported) {
  // The kernel refuses to grow any file beyond a few hundred bytes: the
  // write fails as on a full disk.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets write
  // fail with an error the logger can see.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard one stays, so the old value can be put back without
  // special rights.
  small.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 8192 bytes cannot fit below 512. Limit and handler are restored right after this line, before
  // the checks, because both apply to the whole process, the test's own output included.
  Write(LogComponent::Sensors, LogLevel::Info, std::string(8192, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  const auto entries = events_.Entries();
  // The lost line is Info and makes no entry itself, so the one entry is the report of the
  // failure.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "Failed writing to log file '" + FileOf("sensors").string() + "'.");
}

TEST_F(LoggerTest, ApplicationNameDefaultsAndVerboseConsoleWords) {
  // An empty name stands for the default "Brenmoor", which shows as the source of the system log
  // entry.
  SetApplicationName("");
  Write(LogComponent::ServiceMain, LogLevel::Warn, "w");
  ASSERT_EQ(events_.Entries().size(), 1u);
  EXPECT_EQ(events_.Entries()[0].source, "Brenmoor");

  struct Case {
    const char* value;  // nullptr: unset
    bool mirror;
  };
  // The words count in any mix of upper and lower case. Anything else, an empty value or no
  // variable at all leaves the mirror off.
  const Case cases[] = {{"yEs", true}, {"1", true}, {"TRUE", true}, {"on", true},
                        {"enabled", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Switched off by hand first, or "enabled" would inherit the mirror from the case before it.
    SetConsoleMirror(false);
    if (c.value) {
      ::setenv("DEV_VERBOSE_CONSOLE", c.value, 1);
    } else {
      ::unsetenv("DEV_VERBOSE_CONSOLE");
    }
    // Comes after the variable is in place, since the mirror is expected to follow from this call
    // and not from a direct switch.
    SetApplicationName("BrenmoorService");
    ::testing::internal::CaptureStdout();
    Write(LogComponent::ServiceMain, LogLevel::Info, "mirrored?");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("mirrored?") != std::string::npos, c.mirror) << out;
  }
  ::unsetenv("DEV_VERBOSE_CONSOLE");
}

TEST_F(LoggerTest, NewRootTakesEffectOnNextLine) {
  Write(LogComponent::Database, LogLevel::Info, "old root");
  // The logger still points at this folder when the test ends and removes it; the next SetUp sets
  // another root.
  TempFolder other;
  SetLogRoot(other.path());
  Write(LogComponent::Database, LogLevel::Info, "new root");
  // The first line under the new root creates the folders there, the archive folder included, even
  // though nothing has been archived.
  EXPECT_TRUE(std::filesystem::is_directory(other.path() / "log" / "archived"));
  EXPECT_EQ(Lines(other.path() / "log" / "database.log").size(), 1u);
  // Still one line: nothing more goes to the old file once the root has changed.
  EXPECT_EQ(Lines(FileOf("database")).size(), 1u);
  EXPECT_EQ(Logger::GetInstance().GetLogDirectory(), other.path() / "log");
}

// This check knows no thresholds. From -2 to 8, the values -2, -1 and 6 are refused, and 7 and 8
// pass although they have no name.
TEST_F(LoggerTest, ShouldLogRulesOutOnlyOffAndNegative) {
  for (int level = -2; level <= 8; ++level) {
    EXPECT_EQ(ShouldLog(static_cast<LogLevel>(level)), level >= 0 && level != 6) << level;
  }
}

// A value with line breaks or other control bytes must never start a line
// of its own in the file, on the console or in the system log.
TEST_F(LoggerTest, ControlBytesInAMessageCannotForgeALine) {
  struct Case {
    std::string message;
    std::string written;
  };
  // A line feed becomes \n and a carriage return \r, both as two visible characters; other control
  // bytes, tab and 0x7F included, become \x and two upper-case hex digits. Bytes from 0x80 up
  // stay, so the UTF-8 letter in the last case survives.
  const Case cases[] = {
      {"user=bob\n[2024-01-01 00:00:00.000] [INFO] [service_main] [x.cpp:1] forged",
       "user=bob\\n[2024-01-01 00:00:00.000] [INFO] [service_main] [x.cpp:1] forged"},
      {"a\rb", "a\\rb"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"tab\tesc\x1b[31mdel\x7f", "tab\\x09esc\\x1B[31mdel\\x7F"},
      {"caf\xc3\xa9 stays", "caf\xc3\xa9 stays"},
  };
  SetGlobalLevel(0);
  for (const auto& c : cases) {
    // The position in the table serves as the folder name. It comes from the address of c, so the
    // loop must keep taking its cases by reference.
    SetLogRoot(root_.path() / std::to_string(&c - cases));
    Write(LogComponent::Network, LogLevel::Warn, c.message);
    const auto lines = Lines(root_.path() / std::to_string(&c - cases) / "log" / "network.log");
    // One line in the file means the break in the value did not start a second one; the next check
    // compares the tail, past the logger's own prefix.
    ASSERT_EQ(lines.size(), 1u) << c.written;
    EXPECT_EQ(lines[0].substr(lines[0].size() - c.written.size()), c.written);
  }
  const auto entries = events_.Entries();
  // Each case is a Warn line and so makes an entry. The last one holds the last case's text, and
  // the first one, from the value with a line feed, must hold no line break.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().text, cases[std::size(cases) - 1].written);
  EXPECT_EQ(entries.front().text.find('\n'), std::string::npos);
}

TEST_F(LoggerTest, LogFilesAreNotReadableByEveryone) {
  // The mask alone would leave a 0644 file readable by others, so 0640 has to come from the logger
  // itself.
  const UmaskScope scope(022);  // the usual mask, which lets 0644 through
  SetRotationLimits(1, 10);  // every line rotates, so the file is created anew
  // What is examined is the live file opened after a rotation, once after the first line and once
  // after the second.
  for (int i = 0; i < 2; ++i) {
    Write(LogComponent::Database, LogLevel::Info, "line " + std::to_string(i));
    struct stat status {};
    ASSERT_EQ(::stat(FileOf("database").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u) << i;
  }
}

// The service logs as root into a folder that may have been shared: a link
// in place of a log file, symbolic or hard, is replaced by a plain file, and
// the file it led to is never written.
TEST_F(LoggerTest, ALinkInPlaceOfALogFileIsReplacedAndItsTargetUntouched) {
  TempFolder elsewhere;
  WriteFile(elsewhere.path() / "shadow", "root:secret\n");
  WriteFile(elsewhere.path() / "hard", "other file\n");
  // Made by hand, because the links must be in place before the logger opens its first file.
  std::filesystem::create_directories(LogDir());
  std::filesystem::create_symlink(elsewhere.path() / "shadow", FileOf("sensors"));
  // Points at nothing: a plain open that creates files would follow the link and make the target,
  // which the check on "missing" would show.
  std::filesystem::create_symlink(elsewhere.path() / "missing", FileOf("database"));
  // A hard link looks like any regular file, so the file type cannot give it away. It also needs
  // both temporary folders on one file system.
  std::filesystem::create_hard_link(elsewhere.path() / "hard", FileOf("network"));
  Write(LogComponent::Sensors, LogLevel::Info, "sensors line");
  Write(LogComponent::Database, LogLevel::Info, "database line");
  Write(LogComponent::Network, LogLevel::Info, "network line");

  EXPECT_EQ(ReadFile(elsewhere.path() / "shadow"), "root:secret\n");
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "missing"));
  EXPECT_EQ(ReadFile(elsewhere.path() / "hard"), "other file\n");
  for (const char* stem : {"sensors", "database", "network"}) {
    SCOPED_TRACE(stem);
    // symlink_status does not follow links, so a link left in place would show as a link and fail
    // here.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(FileOf(stem))));
    const auto lines = Lines(FileOf(stem));
    // One line also means that the old text behind the hard link was not copied into the new file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string(stem) + " line"), std::string::npos);
  }
}

TEST_F(LoggerTest, FolderAndFileModesDoNotFollowTheUmask) {
  // The two extremes: 000 removes nothing, so modes must not come out wider, and 077 would cut
  // 0750 down to 0700 and 0640 to 0600.
  for (const mode_t mask : {mode_t{000}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // Modes are given at creation, so folders and file have to be made anew for each mask. Setting
    // the same root again makes the logger start over there.
    std::filesystem::remove_all(LogDir());
    SetLogRoot(root_.path());
    {
      // Ends with the block, so the checks and the temporary folder work under the usual mask.
      const UmaskScope scope(mask);
      Write(LogComponent::Database, LogLevel::Info, "line");
    }
    struct stat status {};
    ASSERT_EQ(::stat(LogDir().c_str(), &status), 0);
    // 07777 takes in the set-id and sticky bits too, so a stray one would fail.
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(ArchiveDir().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(FileOf("database").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
  }
}

// A logger of its own, on a fake runtime: its lines carry the runtime's
// time, and a file that cannot be opened is tried again only after ten
// seconds of that runtime's clock.
TEST(OwnLoggerTest, UsesItsRuntimeForStampsAndBackOff) {
  FakeSystemLog events;
  TempFolder root;
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  std::tm noon{};
  // tm counts years from 1900 and months from 0, so 4 is May. With tm_isdst at -1, mktime works
  // out daylight saving itself, and noon stays noon in the machine's time zone.
  noon.tm_year = 2031 - 1900;
  noon.tm_mon = 4;
  noon.tm_mday = 6;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  runtime->SetSystemNow(std::chrono::system_clock::from_time_t(std::mktime(&noon)));
  Logger logger({runtime, root.path()});
  // The fixture's SetUp does not reach this logger; it needs its own settings.
  logger.SetFileLoggingEnabled(true);
  logger.SetGlobalLevel(0);

  const auto file = root.path() / "log" / "sensors.log";
  const auto pid_file = root.path() / "log" / ("sensors_" + std::to_string(::getpid()) + ".log");
  std::filesystem::create_directories(file);
  std::filesystem::create_directories(pid_file);
  // Fails on both names and starts the back-off at 12:00:00.
  logger.Log(LogComponent::Sensors, LogLevel::Info, "lost");
  // From here on opening would succeed, so a line that is still missing can be blamed on the
  // back-off alone.
  std::filesystem::remove(file);
  std::filesystem::remove(pid_file);

  runtime->Advance(std::chrono::seconds(9));
  logger.Log(LogComponent::Sensors, LogLevel::Info, "still backing off");
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  // 9 and 1 make exactly ten seconds, at which the next attempt is already allowed; the stamp
  // below reads 12:00:10.000 for it.
  runtime->Advance(std::chrono::seconds(1));
  logger.Log(LogComponent::Sensors, LogLevel::Info, "written");

  // After the failure the logger goes on with the fallback name even though the plain one is free
  // again. The two earlier lines are gone for good and are not written later.
  const auto lines = Lines(pid_file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[2031-05-06 12:00:10.000] [INFO] [sensors] [", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("] written"), std::string::npos);
}

// The disk fills in the middle of a line: the piece that was written is
// taken off again, and the line written once there is room again starts a
// line of its own instead of being glued to the piece.
TEST(OwnLoggerTest, ALineCutShortByAFullDiskLeavesNoPieceForTheNextLine) {
  FakeSystemLog events;
  TempFolder root;
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  Logger logger({runtime, root.path()});
  logger.SetFileLoggingEnabled(true);
  logger.SetGlobalLevel(0);
  const auto file = root.path() / "log" / "sensors.log";
  logger.Log(LogComponent::Sensors, LogLevel::Info, "before");
  // Size with one whole line, the point to which the file must return after the failed write.
  const auto size = std::filesystem::file_size(file);

  // The kernel lets the file grow by 100 bytes only, as a nearly full disk.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Room for the first 100 bytes of the long line: the prefix and some of the x characters get in,
  // then the write fails.
  small.rlim_cur = size + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  logger.Log(LogComponent::Sensors, LogLevel::Info, std::string(8192, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  runtime->Advance(std::chrono::seconds(10));  // the back-off after the failure
  logger.Log(LogComponent::Sensors, LogLevel::Info, "after");

  const auto lines = Lines(file);
  // Two lines, not three and not one: the piece is gone, and "after" was not joined to "before".
  ASSERT_EQ(lines.size(), 2u) << ReadFile(file);
  EXPECT_NE(lines[0].find("] before"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("[", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("[INFO] [sensors] ["), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("] after"), std::string::npos) << lines[1];
  // Stamp, tags, file name and message contain no x, so one found here could come only from the
  // piece.
  EXPECT_EQ(lines[1].find('x'), std::string::npos) << lines[1];
}

TEST(OwnLoggerTest, ProcessWideLoggerIsSetOnlyBeforeFirstUse) {
  // Counts as the first use, so the result does not depend on which tests ran before. From then on
  // SetInstance refuses, and the logger in use stays the same for the whole process.
  Logger::GetInstance();
  EXPECT_FALSE(Logger::SetInstance(std::make_shared<Logger>()));
}

}  // namespace
}  // namespace Brenmoor::Logging

namespace Brenmoor::Logging {
namespace {

using namespace std::chrono_literals;

// A wait of the stop that lasts 2 s or more says what it waited for and how
// long, in whatever component it waits (a process monitor's shut-down deep
// in the hardware monitor included); a short one adds no line, and one whose
// owner says it itself is not said twice.
TEST_F(LoggerTest, ALongWaitOfTheStopSaysWhatItWaitedForAndHowLong) {
  struct Case {
    const char* what;
    std::chrono::milliseconds lasted;
    NamedStopWait::Said said;
    std::vector<std::string> expected;
  };
  // The limit is inclusive: 2000 ms is reported and 1999 ms is not. ByOwner keeps even 3000 ms
  // quiet.
  const Case cases[] = {
      {"the process monitor's shut-down", 2500ms, NamedStopWait::Said::WhenLong,
       {"Stopping: the process monitor's shut-down took 2500 ms"}},
      {"the sensor service client", 2000ms, NamedStopWait::Said::WhenLong,
       {"Stopping: the sensor service client took 2000 ms"}},
      {"a short join", 1999ms, NamedStopWait::Said::WhenLong, {}},
      {"the calls in progress", 3000ms, NamedStopWait::Said::ByOwner, {}},
  };
  brenmoor::platform::FakeRuntime runtime;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file grows over the cases, so the lines of this one start at the count taken here.
    const std::size_t before = Lines(FileOf("service_engine")).size();
    {
      // The line is written when this object goes out of scope, so the file is read after the
      // block. The fake clock supplies the duration without a real wait.
      const NamedStopWait wait(runtime, c.what, c.said);
      runtime.Advance(c.lasted);
      // While it is open, the wait is listed with its time so far, whether or not it will leave a
      // line later.
      EXPECT_EQ(DescribeStopWaits(runtime), std::string(c.what) + " (for " + std::to_string(c.lasted.count()) + " ms)");
    }
    std::vector<std::string> said;
    const std::vector<std::string> lines = Lines(FileOf("service_engine"));
    // Cuts off the stamp, tags and location at the last "] "; the expected texts contain no such
    // pair themselves.
    for (std::size_t i = before; i < lines.size(); ++i) said.push_back(lines[i].substr(lines[i].rfind("] ") + 2));
    EXPECT_EQ(said, c.expected);
    // The wait must be off the list once its scope has ended, or it would show up in the next
    // case.
    EXPECT_EQ(DescribeStopWaits(runtime), "nothing named");
  }
}

}  // namespace
}  // namespace Brenmoor::Logging
