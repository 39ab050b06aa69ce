#include "Core/shared-utils/src/command_line/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/file_version/file_version.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::command_line {
namespace {

constexpr Program kTool{"tool", "usage: tool [--flag]\n"};

int Answer(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "tool");
  const auto answered = AnswerHelpOrVersion(kTool, static_cast<int>(arguments.size()), arguments.data());
  return answered ? *answered : -1;
}

TEST(CommandLineTest, HelpAndVersionAreAnsweredWhereverTheyStandBeforeADoubleDash) {
  struct Case {
    const char* name;
    std::vector<const char*> arguments;
    int answer;  // -1: not answered, the program goes on
    std::string out;
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "usage: tool [--flag]\n"},
      {"short help", {"-h"}, 0, "usage: tool [--flag]\n"},
      {"help after others", {"--flag", "--help"}, 0, "usage: tool [--flag]\n"},
      {"version", {"--version"}, 0, "tool " BRENMOOR_EXPECTED_VERSION "\n"},
      {"neither", {"--flag", "file"}, -1, ""},
      {"after a double dash", {"--", "--help"}, -1, ""},
      {"none", {}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Answer(c.arguments), c.answer);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
  }
}

TEST(CommandLineTest, RefusalSaysWhyAndGivesTheUsageOnStandardError) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RefuseArguments(kTool, "unknown argument --flga"), 2);
  EXPECT_EQ(RefuseArguments(kTool), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tool: unknown argument --flga\nusage: tool [--flag]\nusage: tool [--flag]\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Every program of the build, run as a user would: --help and --version
// answer on standard output with 0, a mistyped flag gets the usage on
// standard error with 2, and none of them does anything else first (the
// service installs and starts nothing, no data folder is made).
TEST(ProgramArgumentsTest, EveryProgramAnswersHelpVersionAndUnknownArgumentsBeforeDoingAnything) {
  struct Program {
    std::string name;
    std::filesystem::path path;
  };
  const std::vector<Program> programs = {
#include "programs.inc"
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(program.name);
    const testing::TempFolder program_data;
    const testing::TempFolder run_dir;
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"ProgramData", program_data.path().string()},
        {"BRENMOOR_RUN_DIR", run_dir.path().string()},
        {"DEV_VERBOSE_CONSOLE", ""}};
    const std::string usage_start = "usage: " + program.name;

    const auto help = testing::RunProgram(program.path, {"--help"}, environment);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind(usage_start, 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");

    const auto version = testing::RunProgram(program.path, {"--version"}, environment);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, program.name + " " BRENMOOR_EXPECTED_VERSION "\n");
    EXPECT_EQ(version.err, "");

    const auto unknown = testing::RunProgram(program.path, {"--no-such-flag"}, environment);
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("\n" + usage_start), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("--no-such-flag"), std::string::npos) << unknown.err;

    EXPECT_TRUE(std::filesystem::is_empty(program_data.path()));
    EXPECT_TRUE(std::filesystem::is_empty(run_dir.path()));
  }
}

// Every program the build puts beside the service, whether it is listed
// above or not, answers --help as the README says.
TEST(ProgramArgumentsTest, EveryProgramBesideTheServiceAnswersHelp) {
  const std::filesystem::path bin = std::filesystem::path(BRENMOOR_SERVICE_PROGRAM).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(bin)) {
    if (!entry.is_regular_file() || ::access(entry.path().c_str(), X_OK) != 0) continue;
    SCOPED_TRACE(entry.path().string());
    const testing::TempFolder program_data;
    const auto help = testing::RunProgram(entry.path(), {"--help"},
                                          {{"ProgramData", program_data.path().string()}, {"DEV_VERBOSE_CONSOLE", ""}});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("usage: " + entry.path().filename().string(), 0), 0u) << help.out;
  }
}

// The page shows the service's file version (/api/app/version reads the
// program's version note); --version says the same.
TEST(ProgramArgumentsTest, TheServiceSaysTheVersionThePageShows) {
  const auto version = testing::RunProgram(BRENMOOR_SERVICE_PROGRAM, {"--version"}, {{"DEV_VERBOSE_CONSOLE", ""}});
  EXPECT_EQ(version.out, "BrenmoorService " + platform::FileVersionText(BRENMOOR_SERVICE_PROGRAM) + "\n");
}

}  // namespace
}  // namespace brenmoor::command_line
