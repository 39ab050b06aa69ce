// The page as this build lays it out, found the way the service finds it and
// served by the web server: the page answers, the build's own files do not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Bridge/browser/http-server/http_server.h"
#include "Core/service-engine/ui_folder/ui_folder.h"
#include "tests/http_server/http_client.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor {
namespace {

namespace fs = std::filesystem;
using brenmoor::testing::BuildRequest;
using brenmoor::testing::Exchange;
using brenmoor::testing::TempFolder;
using brenmoor::testing::WriteFile;

// Where this build puts its programs; the page lies beside them.
const fs::path kProgramFolder = BRENMOOR_PROGRAM_FOLDER;

struct Expected {
  std::string target;
  int status;
  bool page_index;  // answered with the page's index.html, as any path without a dot is
};

const std::vector<Expected> kPageAndBuildFiles = {
    {"/", 200, true},
    {"/assets/app.js", 200, false},
    {"/assets/app.css", 200, false},
    // No file of that name: the single-page application's fall-back, not CMake's Makefile.
    {"/Makefile", 200, true},
    {"/cmake_install.cmake", 404, false},
    {"/CTestTestfile.cmake", 404, false},
    {"/CMakeFiles/progress.marks", 404, false},
    {"/CMakeFiles/CMakeDirectoryInformation.cmake", 404, false},
};

class BuiltPageTest : public ::testing::Test {
 protected:
  // Serves `folder` and checks the answer to a GET for each target.
  void ExpectServed(const std::string& folder, const std::vector<Expected>& expected) {
    const std::string index = brenmoor::testing::ReadFile(fs::path(folder) / "index.html");
    ASSERT_FALSE(index.empty()) << folder;
    brenmoor::service::HttpServer server;
    ASSERT_TRUE(server.Start(0, folder));
    const int port = server.BoundPort();
    for (const auto& c : expected) {
      const brenmoor::testing::HttpReply reply = Exchange(port, BuildRequest("GET", c.target, port));
      EXPECT_EQ(reply.status, c.status) << folder << c.target;
      if (c.page_index) {
        EXPECT_EQ(reply.body, index) << folder << c.target;
      }
    }
    server.Stop();
  }

  TempFolder data_;
};

TEST_F(BuiltPageTest, TheServiceFindsAFolderWithThePageAndNothingElse) {
  const UiFolderSelection selection = SelectUiFolder(kProgramFolder.string(), data_.path());
  ASSERT_TRUE(selection.found);
  ExpectServed(selection.folder, kPageAndBuildFiles);
  // The data folder's copy, made on the way, holds the page alone as well.
  ExpectServed((data_.path() / "ui").string(), kPageAndBuildFiles);
}

TEST_F(BuiltPageTest, AStaleDataCopyOfTheBuildFolderNoLongerServesItsFiles) {
  // What an older build and copy left in the data folder: the page beside CMake's files.
  const fs::path stale = data_.path() / "ui";
  fs::copy(kProgramFolder / "ui", stale, fs::copy_options::recursive);
  WriteFile(stale / "Makefile", "all:\n");
  WriteFile(stale / "cmake_install.cmake", "# install");
  WriteFile(stale / "CTestTestfile.cmake", "# tests");
  WriteFile(stale / "CMakeFiles" / "progress.marks", "3");
  WriteFile(stale / "CMakeFiles" / "CMakeDirectoryInformation.cmake", "# dirs");

  // A program folder without a page of its own: the data copy is what is served.
  TempFolder program;
  const UiFolderSelection selection = SelectUiFolder((program.path() / "a" / "b" / "bin").string(), data_.path());
  ASSERT_TRUE(selection.found);
  EXPECT_EQ(selection.folder, stale.string());
  ExpectServed(selection.folder, kPageAndBuildFiles);
}

}  // namespace
}  // namespace Brenmoor
