// File versions: the note the build writes into our programs, damaged files,
// and the package fallback against a package database of the test's own.
#include "Platform/file_version/file_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/paths/paths.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using brenmoor::testing::ReadFile;
using brenmoor::testing::TempFolder;
using brenmoor::testing::TestDataFolder;
using brenmoor::testing::WriteFile;

// This test program carries the note 2.4.0.12, and so does a small program
// built beside it, which the tests copy and damage (see CMakeLists.txt).
const FileVersion kOwnVersion{2, 4, 0, 12};
const fs::path kSmallProgram = BRENMOOR_VERSION_PROBE;

TEST(FileVersionTest, ReadsTheNoteTheBuildWroteIntoThisProgram) {
  const fs::path self = ExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(FileVersionReader::ReadVersionNote(self), kOwnVersion);
  EXPECT_EQ(FileVersionText(self), "2.4.0.12");
  EXPECT_EQ(FileVersionReader::ReadVersionNote(kSmallProgram), kOwnVersion);

  // Without section headers (as after a strip of them) the note segment still holds it.
  std::string program = ReadFile(kSmallProgram);
  ASSERT_GT(program.size(), 64u);
  ASSERT_EQ(program[4], '\x02');  // a 64-bit program
  program[60] = program[61] = '\0';  // no section headers
  TempFolder folder;
  WriteFile(folder.path() / "no-sections", program);
  EXPECT_EQ(FileVersionReader::ReadVersionNote(folder.path() / "no-sections"), kOwnVersion);
}

TEST(FileVersionTest, DamagedOrForeignFilesHaveNoNote) {
  const std::string program = ReadFile(kSmallProgram);
  ASSERT_GT(program.size(), 4096u);

  // The note as the build lays it out: name size, description size, type, name.
  const std::string header = std::string("\x09\0\0\0\x08\0\0\0\x01\0\x56\x42", 12) + "Brenmoor";
  const std::size_t note = program.find(header);
  ASSERT_NE(note, std::string::npos);
  std::string other_type = program;
  other_type[note + 8] = '\x02';
  std::string other_owner = program;
  other_owner[note + 12] = 'X';
  std::string cut_note = program;
  cut_note[note + 7] = '\x40';  // a description running far past its section

  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"text", "#!/bin/sh\necho 2.4.0.12\n"},
      {"ELF magic only", "\x7f" "ELF"},
      {"header only", program.substr(0, 64)},
      {"cut inside the program headers", program.substr(0, 256)},
      {"note of another type", other_type},
      {"note of another owner", other_owner},
      {"note longer than its section", cut_note},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    const fs::path file = folder.path() / "probe";
    WriteFile(file, c.content);
    EXPECT_EQ(FileVersionReader::ReadVersionNote(file), std::nullopt) << c.name;
    // Not owned by any package either.
    EXPECT_EQ(FileVersionReader(folder.path() / "no-dpkg").Read(file), std::nullopt) << c.name;
  }
  EXPECT_EQ(FileVersionReader::ReadVersionNote(folder.path() / "missing"), std::nullopt);
  EXPECT_EQ(FileVersionText(folder.path() / "missing"), "0.0.0.0");
  EXPECT_EQ(FileVersionText(folder.path()), "0.0.0.0");  // a folder
}

class PackageVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = folder_.path() / "dpkg";
    fs::create_directories(database_ / "info");
    fs::copy_file(TestDataFolder() / "http_routes" / "dpkg" / "status", database_ / "status");
  }

  // A file on disk that the package `list_name` lists.
  fs::path OwnedFile(const std::string& name, const std::string& list_name) {
    const fs::path file = folder_.path() / "files" / name;
    WriteFile(file, "payload");
    const fs::path list = database_ / "info" / (list_name + ".list");
    WriteFile(list, ReadFile(list) + "/.\n" + file.parent_path().string() + "\n" + file.string() + "\n");
    return file;
  }

  TempFolder folder_;
  fs::path database_;
};

TEST_F(PackageVersionTest, AFileHasTheVersionOfTheInstalledPackageThatListsIt) {
  struct Case {
    std::string file;
    std::string list;
    std::optional<FileVersion> version;
  };
  const Case cases[] = {
      {"tool", "brenmoor-probe", FileVersion{2, 36, 1, 0}},  // epoch and revision dropped
      {"lib64.so", "libprobe:amd64", FileVersion{3, 0, 0, 0}},
      {"lib32.so", "libprobe:i386", FileVersion{2, 9, 4, 7}},  // four numbers at most
      {"data.txt", "dated-probe", FileVersion{65535, 0, 0, 0}},  // a number too large for 16 bits
      {"left-over", "removed-probe", std::nullopt},             // not installed any more
      {"orphan", "unknown-package", std::nullopt},              // no status entry
  };
  const FileVersionReader reader(database_);
  for (const auto& c : cases) {
    const fs::path file = OwnedFile(c.file, c.list);
    EXPECT_EQ(reader.ReadPackageVersion(file), c.version) << c.file;
    EXPECT_EQ(reader.Read(file), c.version) << c.file;
  }
  const fs::path unlisted = folder_.path() / "files" / "unlisted";
  WriteFile(unlisted, "payload");
  EXPECT_EQ(reader.Read(unlisted), std::nullopt);
}

TEST_F(PackageVersionTest, FindsAFileThroughALinkedFolderAndIgnoresMissingFiles) {
  const fs::path file = OwnedFile("tool", "brenmoor-probe");
  const fs::path link = folder_.path() / "linked";
  fs::create_directory_symlink(file.parent_path(), link);
  const FileVersionReader reader(database_);
  EXPECT_EQ(reader.Read(link / "tool"), (FileVersion{2, 36, 1, 0}));

  fs::remove(file);
  EXPECT_EQ(reader.Read(file), std::nullopt);  // still listed, but gone
}

TEST(FileVersionOnThisMachineTest, ASystemProgramHasItsPackagesVersion) {
  if (!fs::exists("/var/lib/dpkg/info/coreutils.list") || !fs::exists("/usr/bin/ls")) {
    GTEST_SKIP() << "no dpkg database with coreutils here";
  }
  // Listed as /bin/ls on a system whose /bin links to /usr/bin.
  const std::optional<FileVersion> version = FileVersionReader().Read("/usr/bin/ls");
  ASSERT_TRUE(version.has_value());
  EXPECT_GT(version->major, 0);
}

}  // namespace
}  // namespace brenmoor::platform
