/*
 * Builds small page folders in a temporary directory and checks how the service judges, copies,
 * repairs and finally picks the folder it serves its web page from. The tests climb from the
 * single steps (judging a folder, copying a tree, giving hashed bundles fixed names) to the two
 * functions that chain them, one preparing the data folder's copy and one choosing among six
 * candidates. Helpers write usable or hashed builds, and parameterised tables hold the cases. The
 * shared fixture points the logger into the test's own folder, because several failures are
 * reported only as a log line and not as an exception or a return value.
 */
#include "Core/service-engine/ui_folder/ui_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor {
namespace {

namespace fs = std::filesystem;
using brenmoor::testing::ReadFile;
using brenmoor::testing::TempFolder;
using brenmoor::testing::WriteFile;

// An index.html that asks for the given assets, as a real build does.
std::string IndexReferencing(const std::vector<std::string>& assets) {
  // Each asset adds exactly one "/assets/<name>" to the text, so the length of the list is the
  // number of references the index makes. Stylesheets get a script tag as well, which does no harm
  // here because the check reads the text and not the tags, as the BlankEndsName case below shows.
  std::string html = "<!doctype html>\n<html><head>\n";
  for (const auto& asset : assets) html += "<script type=\"module\" src=\"/assets/" + asset + "\"></script>\n";
  html += "</head><body><div id=\"root\"></div></body></html>\n";
  return html;
}

// A usable build: index.html plus two bundles it references.
void WriteValidBuild(const fs::path& dir) {
  // Two references that both exist are the least that ValidateUiDirectory accepts. With one of
  // them removed, the tests that rely on a usable candidate would see it passed over.
  WriteFile(dir / "index.html", IndexReferencing({"index.js", "index.css"}));
  WriteFile(dir / "assets" / "index.js", "console.log('ui');");
  WriteFile(dir / "assets" / "index.css", "body{}");
}

// A build as the bundler leaves it: index.html asks for the fixed names, the
// bundles carry hashes, so it is usable only after normalisation.
void WriteHashedBuild(const fs::path& dir) {
  // None of the three names the index asks for exists yet. Normalising must copy index-3f9a.js to
  // index.js, react-vendor-81c2.js to react-vendor.js and index-77d0.css to index.css before the
  // references resolve.
  WriteFile(dir / "index.html", IndexReferencing({"index.js", "react-vendor.js", "index.css"}));
  WriteFile(dir / "assets" / "index-3f9a.js", "app bundle");
  WriteFile(dir / "assets" / "react-vendor-81c2.js", "vendor bundle");
  WriteFile(dir / "assets" / "index-77d0.css", "styles");
}

// Each test logs into a folder of its own and reads back what it logged.
class UiFolderTest : public ::testing::Test {
 protected:
  // The log root is global to the process, so it is set before each test and cleared in TearDown,
  // which runs while tmp_ still exists. Without the reset the logger would go on pointing into a
  // folder that belongs to a finished test.
  void SetUp() override { Logging::SetLogRoot(tmp_.path() / "logs"); }
  void TearDown() override { Logging::SetLogRoot({}); }

  std::string LogText() const { return ReadFile(tmp_.path() / "logs" / "log" / "service_main.log"); }

  TempFolder tmp_;
};

// ---------------------------------------------------------------------------
// ValidateUiDirectory

struct ValidateCase {
  // Becomes the last part of the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P,
  // so it must be unique within its table and hold only letters and digits.
  const char* name;
  // nullopt means that no index.html is written at all, which is a different case from an index
  // that is there but refers to nothing.
  std::optional<std::string> index_html;
  std::vector<std::string> asset_files;  // relative to assets/
  bool expected;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type. Without it, a failing case would be printed as raw bytes instead of by its name.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface only adds GetParam(). The test base comes from UiFolderTest, so parameterised
// and plain tests share the same temporary folder and log set-up.
class ValidateUiDirectoryTest : public UiFolderTest, public ::testing::WithParamInterface<ValidateCase> {};

TEST_P(ValidateUiDirectoryTest, DecidesWhetherBuildIsUsable) {
  const ValidateCase& c = GetParam();
  const fs::path dir = tmp_.path() / "ui";
  fs::create_directories(dir);
  if (c.index_html) WriteFile(dir / "index.html", *c.index_html);
  // Names may contain a subfolder, such as "chunks/c.js", because WriteFile creates the parent
  // folders it needs. The content does not matter here, only that the file exists.
  for (const auto& file : c.asset_files) WriteFile(dir / "assets" / file, "x");

  EXPECT_EQ(ValidateUiDirectory(dir), c.expected);
}

// A folder is usable when its index makes at least two references with a non-empty name and the
// files they name exist. The count is of occurrences, so a.js named twice gives 2 and passes,
// while "/assets/" followed by a quote gives an empty name and leaves a.js alone at 1. A name ends
// at a quote, a blank, a "?" or the end of the text: "index-4f2a.js?v=3" is looked up as
// index-4f2a.js. In LeadingSlashStaysInsideAssets the text reads "/assets//a.js"; joining "/a.js"
// to a path directly would discard the folder and look in the file system's root.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateUiDirectoryTest,
    ::testing::Values(
        ValidateCase{"NoIndex", std::nullopt, {"a.js", "b.css"}, false},
        ValidateCase{"NoAssetReferences", "<html><body>hello</body></html>", {"a.js"}, false},
        ValidateCase{"SingleExistingReference", IndexReferencing({"index-1.js"}), {"index-1.js"}, false},
        ValidateCase{"SecondReferenceMissing", IndexReferencing({"a.js", "b.css"}), {"a.js"}, false},
        ValidateCase{"TwoExistingReferences", IndexReferencing({"a.js", "b.css"}), {"a.js", "b.css"}, true},
        ValidateCase{"QueryStringEndsName",
                     "<script src=\"/assets/index-4f2a.js?v=3\"></script><link href='/assets/index.css'>",
                     {"index-4f2a.js", "index.css"},
                     true},
        ValidateCase{"EmptyNameIsNotCounted", "<a href=\"/assets/\"></a>" + IndexReferencing({"a.js"}), {"a.js"},
                     false},
        ValidateCase{"SameAssetTwiceCountsTwice", IndexReferencing({"a.js", "a.js"}), {"a.js"}, true},
        ValidateCase{"OccurrenceInsideLongerPathCounts", IndexReferencing({"b.js"}) + "<img src=\"/static/assets/app.png\">",
                     {"b.js", "app.png"},
                     true},
        ValidateCase{"BlankEndsName", "/assets/a.js /assets/b.js ", {"a.js", "b.js"}, true},
        ValidateCase{"NameRunsToEndOfText", "<script src='/assets/a.js'></script> /assets/b.js", {"a.js", "b.js"},
                     true},
        ValidateCase{"AssetInSubfolder", IndexReferencing({"chunks/c.js", "a.js"}), {"chunks/c.js", "a.js"}, true},
        ValidateCase{"LeadingSlashStaysInsideAssets", IndexReferencing({"/a.js", "b.js"}), {"a.js", "b.js"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Something named index.html exists here, but it is a folder, so a bare existence check would not
// be enough to reject it.
TEST_F(UiFolderTest, IndexThatIsAFolderIsNotUsable) {
  const fs::path dir = tmp_.path() / "ui";
  fs::create_directories(dir / "index.html");
  WriteFile(dir / "assets" / "a.js", "x");
  EXPECT_FALSE(ValidateUiDirectory(dir));
}

// Paths that cannot be tested for a reason other than "not found" make the
// folder unusable instead of raising out of the start-up step.
struct UncheckableCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and must reach
  // every file through the folder passed in.
  void (*arrange)(const fs::path& dir);
};
void PrintTo(const UncheckableCase& c, std::ostream* os) { *os << c.name; }

class UncheckableUiDirectoryTest : public UiFolderTest, public ::testing::WithParamInterface<UncheckableCase> {};

TEST_P(UncheckableUiDirectoryTest, IsNotUsableAndDoesNotThrow) {
  const fs::path dir = tmp_.path() / "ui";
  fs::create_directories(dir / "assets");
  GetParam().arrange(dir);

  // Starts as true so that a call that throws, and therefore assigns nothing, also fails the
  // EXPECT_FALSE below.
  bool usable = true;
  EXPECT_NO_THROW(usable = ValidateUiDirectory(dir));
  EXPECT_FALSE(usable);
  EXPECT_NE(LogText().find("Cannot check UI path"), std::string::npos) << LogText();
}

// A link to itself fails with "too many levels of symbolic links", and a name of 303 characters
// exceeds the usual limit of 255 for one path component. The throwing forms of the std::filesystem
// queries raise on both instead of answering "does not exist". In the two asset cases a.js exists,
// so the other reference alone makes the folder unusable.
INSTANTIATE_TEST_SUITE_P(
    Cases, UncheckableUiDirectoryTest,
    ::testing::Values(
        UncheckableCase{"IndexIsLinkLoop",
                        [](const fs::path& dir) { fs::create_symlink(dir / "index.html", dir / "index.html"); }},
        UncheckableCase{"AssetIsLinkLoop",
                        [](const fs::path& dir) {
                          WriteFile(dir / "index.html", IndexReferencing({"a.js", "loop.js"}));
                          WriteFile(dir / "assets" / "a.js", "x");
                          fs::create_symlink(dir / "assets" / "loop.js", dir / "assets" / "loop.js");
                        }},
        UncheckableCase{"AssetNameTooLong",
                        [](const fs::path& dir) {
                          WriteFile(dir / "index.html", IndexReferencing({"a.js", std::string(300, 'n') + ".js"}));
                          WriteFile(dir / "assets" / "a.js", "x");
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// CopyUiTree

TEST_F(UiFolderTest, CopyUiTreeCopiesFilesOverwritingAndSkipsEmptyFolders) {
  // The target already holds an older page, which shows that the copy merges: files of the same
  // name are overwritten, and keep.txt, which the source does not have, survives. The empty source
  // folder is not recreated in the target.
  const fs::path source = tmp_.path() / "build";
  const fs::path target = tmp_.path() / "data" / "ui";
  WriteFile(source / "index.html", "new index");
  WriteFile(source / "assets" / "a.js", "a");
  WriteFile(source / "assets" / "chunks" / "b.js", "b");
  fs::create_directories(source / "empty");
  WriteFile(target / "index.html", "old index");
  WriteFile(target / "keep.txt", "kept");

  CopyUiTree(source, target);

  EXPECT_EQ(ReadFile(target / "index.html"), "new index");
  EXPECT_EQ(ReadFile(target / "assets" / "a.js"), "a");
  EXPECT_EQ(ReadFile(target / "assets" / "chunks" / "b.js"), "b");
  EXPECT_EQ(ReadFile(target / "keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(target / "empty"));
  EXPECT_NE(LogText().find("Copied UI files from " + source.string() + " to " + target.string()), std::string::npos)
      << LogText();
}

// The data folder's copy is served to every account and changed by the
// service alone, whatever umask the service was started with.
TEST_F(UiFolderTest, CopyUiTreeGivesFoldersAndFilesTheirModesWhateverTheUmask) {
  const fs::path source = tmp_.path() / "build";
  WriteValidBuild(source);
  const fs::path target = tmp_.path() / "data" / "ui";
  // With a umask of 0, files and folders created with the customary default modes would end up as
  // 0666 and 0777, so the 0644 and 0755 expected below must be set by the copy itself. The umask
  // belongs to the whole process and is restored right after the call, before any check can fail.
  const mode_t saved = ::umask(0);
  CopyUiTree(source, target);
  ::umask(saved);
  // lstat reports on the entry itself and not on what a link points to. The mask 07777 drops the
  // file type bits but keeps setuid, setgid and sticky, so a stray special bit would fail the
  // comparison too. A failed lstat is recorded without ending the test, as the lambda has to
  // return a value.
  const auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  // The copy also has to create "data", the parent of its target, and that folder must get the
  // same mode.
  EXPECT_EQ(mode(tmp_.path() / "data"), 0755u);
  EXPECT_EQ(mode(target), 0755u);
  EXPECT_EQ(mode(target / "assets"), 0755u);
  EXPECT_EQ(mode(target / "index.html"), 0644u);
  EXPECT_EQ(mode(target / "assets" / "index.js"), 0644u);
}

// The copy runs as root into the served folder: a link in the source would
// hand any file of the machine (a linked /etc/shadow) to the page, and a link
// already in the target would have the copy write through it.
TEST_F(UiFolderTest, CopyUiTreeNeverFollowsALink) {
  const fs::path source = tmp_.path() / "build";
  const fs::path target = tmp_.path() / "data" / "ui";
  WriteFile(source / "index.html", "index");
  WriteFile(source / "assets" / "app.js", "app");
  WriteFile(tmp_.path() / "private" / "shadow.txt", "secret");
  WriteFile(tmp_.path() / "private" / "more" / "key.js", "secret");
  // One link to a file and one to a folder, because a recursive walk treats the two differently:
  // the first could be copied as content, the second could be descended into, which would bring
  // key.js along.
  fs::create_symlink(tmp_.path() / "private" / "shadow.txt", source / "assets" / "vendor.js");
  fs::create_symlink(tmp_.path() / "private" / "more", source / "assets" / "chunks");
  // Planted in the target: a file link where a page file goes, a folder
  // link where a page folder goes.
  WriteFile(tmp_.path() / "victim" / "file.txt", "untouched");
  fs::create_directories(target);
  fs::create_symlink(tmp_.path() / "victim" / "file.txt", target / "index.html");
  fs::create_symlink(tmp_.path() / "victim", target / "assets");

  CopyUiTree(source, target);

  // symlink_status looks at the entry itself, so these checks also fail if the copy had recreated
  // the link in the target instead of following it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "assets" / "vendor.js")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "assets" / "chunks")));
  EXPECT_EQ(ReadFile(tmp_.path() / "victim" / "file.txt"), "untouched");
  // Had the copy gone through the planted "assets" link, app.js would have landed in the victim
  // folder. The checks below then show that both planted links were replaced by a real file and a
  // real folder holding the page's content.
  EXPECT_FALSE(fs::exists(tmp_.path() / "victim" / "app.js"));
  EXPECT_FALSE(fs::is_symlink(target / "index.html"));
  EXPECT_EQ(ReadFile(target / "index.html"), "index");
  EXPECT_FALSE(fs::is_symlink(target / "assets"));
  EXPECT_EQ(ReadFile(target / "assets" / "app.js"), "app");
  EXPECT_NE(LogText().find("Not copying UI entry " + (source / "assets" / "vendor.js").string()), std::string::npos)
      << LogText();
}

// Normalising never picks a linked bundle nor writes through a link.
TEST_F(UiFolderTest, NormalizeNeverFollowsALink) {
  // The linked index-zz.js is longer than the real bundle, so it would win the choice of the
  // largest file if links took part. On the other side, index.css already exists as a link, and
  // copying index-b2.css over it would change victim.css.
  const fs::path ui = tmp_.path() / "ui";
  WriteFile(tmp_.path() / "private" / "shadow.txt", "secret that is larger than the bundle");
  WriteFile(tmp_.path() / "victim.css", "untouched");
  WriteFile(ui / "assets" / "index-a1.js", "bundle");
  fs::create_symlink(tmp_.path() / "private" / "shadow.txt", ui / "assets" / "index-zz.js");
  WriteFile(ui / "assets" / "index-b2.css", "styles");
  fs::create_symlink(tmp_.path() / "victim.css", ui / "assets" / "index.css");

  NormalizeUiAssets(ui);

  EXPECT_FALSE(fs::is_symlink(ui / "assets" / "index.js"));
  EXPECT_EQ(ReadFile(ui / "assets" / "index.js"), "bundle");
  EXPECT_EQ(ReadFile(tmp_.path() / "victim.css"), "untouched");
}

// The page's folder may be a build folder too (CMake builds ui/ in build/ui):
// only the page travels, so the copy never serves the build's own files.
TEST_F(UiFolderTest, CopyUiTreeLeavesABuildFoldersOwnFilesBehind) {
  const fs::path source = tmp_.path() / "build" / "ui";
  const fs::path target = tmp_.path() / "data" / "ui";
  WriteValidBuild(source);
  WriteFile(source / "favicon.ico", "ICO");
  WriteFile(source / "robots.txt", "robots");
  // The list mixes names that an extension alone would reject with names whose extension a page
  // could well use, such as depend.json and .hidden/x.js. Those can be told apart only by the
  // folder they lie in.
  for (const char* build_file : {"Makefile", "cmake_install.cmake", "CTestTestfile.cmake", "CMakeCache.txt",
                                 "CMakeFiles/progress.marks", "CMakeFiles/brenmoor_ui.dir/build.make",
                                 "CMakeFiles/brenmoor_ui.dir/depend.json", ".hidden/x.js", "build.ninja"}) {
    WriteFile(source / build_file, "build");
  }

  CopyUiTree(source, target);

  std::set<std::string> copied;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    if (entry.is_regular_file()) copied.insert(entry.path().lexically_relative(target).string());
  }
  // Comparing the whole set means that an unexpected file fails the test as surely as a missing
  // one. Collecting only regular files leaves created folders out of the comparison.
  EXPECT_EQ(copied, (std::set<std::string>{"index.html", "assets/index.js", "assets/index.css", "favicon.ico",
                                           "robots.txt"}));
}

// A source that is missing leads to a log line and not to an exception, so callers have no error
// to handle.
TEST_F(UiFolderTest, CopyUiTreeReportsMissingSource) {
  const fs::path target = tmp_.path() / "data" / "ui";
  EXPECT_NO_THROW(CopyUiTree(tmp_.path() / "nowhere", target));
  EXPECT_NE(LogText().find("Failed to copy UI files: "), std::string::npos) << LogText();
}

// ---------------------------------------------------------------------------
// NormalizeUiAssets

struct NormalizeCase {
  const char* name;
  std::vector<std::pair<std::string, std::size_t>> files;  // name in assets/, size
  // Fixed name -> the file it must be a copy of, or "" when it must not exist.
  std::vector<std::pair<std::string, std::string>> expected;
};
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

// Contents that differ between files of different names.
std::string ContentFor(const std::string& name, std::size_t size) {
  // The name is padded with dots to the wanted size, or cut when the size is smaller: "index.js"
  // with size 5 becomes "index", and size 0 gives an empty file. The size matters because it
  // decides between several matching bundles.
  std::string content = name;
  content.resize(size, '.');
  return content;
}

class NormalizeUiAssetsTest : public UiFolderTest, public ::testing::WithParamInterface<NormalizeCase> {};

TEST_P(NormalizeUiAssetsTest, GivesBundlesFixedNames) {
  const NormalizeCase& c = GetParam();
  const fs::path assets = tmp_.path() / "ui" / "assets";
  fs::create_directories(assets);
  for (const auto& [name, size] : c.files) WriteFile(assets / name, ContentFor(name, size));

  NormalizeUiAssets(tmp_.path() / "ui");

  for (const auto& [target, source] : c.expected) {
    if (source.empty()) {
      EXPECT_FALSE(fs::exists(assets / target)) << target;
    } else {
      // Comparing contents tells which bundle was chosen, since the files of a case differ in
      // their text or length.
      EXPECT_EQ(ReadFile(assets / target), ReadFile(assets / source)) << target << " from " << source;
    }
  }
  // The bundles must still be there unchanged, so the fixed name has to be a copy and not a
  // rename. For ExistingFixedNameIsKept this is the check that counts: there the comparison above
  // reads index.js against itself, while this one shows it still holds its own 5 bytes and not the
  // 1000 of index-big.js.
  for (const auto& [name, size] : c.files) EXPECT_EQ(ReadFile(assets / name), ContentFor(name, size)) << name;
}

// Among the matching bundles the largest is copied, so 20480 bytes beat 10240. An existing fixed
// name is kept even when a bigger bundle is present, and a bundle of 0 bytes is not used at all.
// The extension starts at the last dot: index-1.js.map has the extension .map, so its 500 bytes do
// not count and index-2.js wins with 5. For the stylesheet the prefix is "index" without a hyphen,
// which is why indexes.css matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeUiAssetsTest,
    ::testing::Values(
        NormalizeCase{"LargestBundleWins",
                      {{"index-a1.js", 10 * 1024}, {"index-b2.js", 20 * 1024}},
                      {{"index.js", "index-b2.js"}}},
        NormalizeCase{"ExistingFixedNameIsKept",
                      {{"index.js", 5}, {"index-big.js", 1000}},
                      {{"index.js", "index.js"}}},
        NormalizeCase{"AllThreeRules",
                      {{"index-1.js", 40}, {"react-vendor-2.js", 90}, {"index-9c.css", 30}},
                      {{"index.js", "index-1.js"}, {"react-vendor.js", "react-vendor-2.js"}, {"index.css", "index-9c.css"}}},
        NormalizeCase{"StylesheetPrefixIsPlainIndex", {{"indexes.css", 10}}, {{"index.css", "indexes.css"}}},
        NormalizeCase{"MatchIsCaseSensitive",
                      {{"Index-9c.css", 10}, {"index-9c.CSS", 20}, {"INDEX-1.js", 30}, {"index-2.JS", 30}},
                      {{"index.css", ""}, {"index.js", ""}}},
        NormalizeCase{"EmptyBundleIsNeverChosen", {{"react-vendor-77.js", 0}}, {{"react-vendor.js", ""}}},
        NormalizeCase{"ExtensionIsTakenFromLastDot",
                      {{"index-1.js.map", 500}, {"index-2.js", 5}},
                      {{"index.js", "index-2.js"}}},
        NormalizeCase{"SubfoldersAreNotSearched", {{"chunks/index-1.js", 50}}, {{"index.js", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiFolderTest, NormalizeLogsWhichBundleGotTheFixedName) {
  const fs::path assets = tmp_.path() / "ui" / "assets";
  WriteFile(assets / "index-a1.js", ContentFor("index-a1.js", 10 * 1024));
  WriteFile(assets / "index-b2.js", ContentFor("index-b2.js", 20 * 1024));

  NormalizeUiAssets(tmp_.path() / "ui");

  EXPECT_NE(LogText().find("Normalized UI asset: index-b2.js -> index.js"), std::string::npos) << LogText();
}

TEST_F(UiFolderTest, NormalizeWithoutAssetsFolderDoesNothing) {
  const fs::path ui = tmp_.path() / "ui";
  WriteFile(ui / "index.html", "index");

  NormalizeUiAssets(ui);

  EXPECT_FALSE(fs::exists(ui / "assets"));
  // Both the success and the failure message contain "UI asset", so this one search shows that
  // neither was written.
  EXPECT_EQ(LogText().find("UI asset"), std::string::npos) << LogText();
}

// The path exists, so the step does not end early as it does when there is no assets folder.
// Listing it then fails, and the error has to end up in the log rather than reach the caller.
TEST_F(UiFolderTest, NormalizeReportsAFailureAndStopsThere) {
  // An "assets" that is a file cannot be listed.
  WriteFile(tmp_.path() / "ui" / "assets", "not a folder");

  EXPECT_NO_THROW(NormalizeUiAssets(tmp_.path() / "ui"));

  EXPECT_NE(LogText().find("UI asset normalization failed: "), std::string::npos) << LogText();
}

// "index.js" is a link into a folder that does not exist: it counts as
// present, so nothing is written through it, and the other rules go on.
TEST_F(UiFolderTest, NormalizeLeavesALinkedFixedNameAlone) {
  const fs::path assets = tmp_.path() / "ui" / "assets";
  WriteFile(assets / "index-1.js", "app bundle");
  WriteFile(assets / "index-1.css", "styles");
  fs::create_symlink(tmp_.path() / "missing" / "index.js", assets / "index.js");

  NormalizeUiAssets(tmp_.path() / "ui");

  // fs::exists follows links and would call this one absent, since its target is missing.
  // is_symlink looks at the entry itself and shows that it was left in place.
  EXPECT_TRUE(fs::is_symlink(assets / "index.js"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "missing"));
  EXPECT_EQ(ReadFile(assets / "index.css"), "styles");
}

// ---------------------------------------------------------------------------
// EnsureProgramDataUi

// The executable sits in app/bin; the data folder is a sibling of app.
class DataCopyTest : public UiFolderTest {
 protected:
  // The executable folder lies two levels down so that its "../ui" resolves to app/ui, still
  // inside the temporary folder and apart from the data folder.
  fs::path Exe() const { return tmp_.path() / "app" / "bin"; }
  fs::path DataFolder() const { return tmp_.path() / "data"; }
  fs::path DataUi() const { return DataFolder() / "ui"; }
};

struct SourceCase {
  const char* name;
  std::vector<std::string> sources;  // relative to the executable folder
  // An empty string equals none of the known sources, so the loop in the test then requires every
  // marker file to be absent.
  std::string expected_copy;         // the one copied, "" for none
};
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class EnsureProgramDataUiSourceTest : public DataCopyTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(EnsureProgramDataUiSourceTest, CopiesFirstSourceWithAnIndex) {
  const SourceCase& c = GetParam();
  const std::vector<std::string> all = {"ui", "../ui", "dist"};
  // Each source carries a marker file of its own, which reveals where the copy came from, as the
  // index files are identical. "../ui" needs a spelled-out name because its slash would turn the
  // file name into a path.
  const auto marker = [](const std::string& source) {
    return source == "../ui" ? std::string("from-parent-ui.txt") : "from-" + source + ".txt";
  };
  for (const auto& source : c.sources) {
    // Only the index decides; the first source here holds nothing else.
    WriteFile(Exe() / source / "index.html", IndexReferencing({"index.js", "index.css"}));
    WriteFile(Exe() / source / marker(source), source);
  }

  // The data copy's path is returned in every case, also in None, where there was nothing to copy.
  // The return value therefore does not say whether the folder is usable.
  EXPECT_EQ(EnsureProgramDataUi(Exe().string(), DataFolder()), DataUi());

  for (const auto& source : all) {
    EXPECT_EQ(fs::exists(DataUi() / marker(source)), source == c.expected_copy) << source;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EnsureProgramDataUiSourceTest,
                         ::testing::Values(SourceCase{"None", {}, ""},
                                           SourceCase{"OwnUiFirst", {"ui", "../ui", "dist"}, "ui"},
                                           SourceCase{"ParentUiBeforeDist", {"../ui", "dist"}, "../ui"},
                                           SourceCase{"DistLast", {"dist"}, "dist"},
                                           SourceCase{"OwnUiBeforeDist", {"ui", "dist"}, "ui"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataCopyTest, UsableDataCopyIsLeftAlone) {
  WriteValidBuild(DataUi());
  // This bundle is there to detect normalising: if that step ran on a copy that is already usable,
  // react-vendor.js would appear. The newer hashed build beside the executable detects copying in
  // the same way, through index-3f9a.js.
  WriteFile(DataUi() / "assets" / "react-vendor-1.js", "unreferenced bundle");
  WriteHashedBuild(Exe() / "ui");

  EnsureProgramDataUi(Exe().string(), DataFolder());

  EXPECT_EQ(ReadFile(DataUi() / "index.html"), IndexReferencing({"index.js", "index.css"}));
  EXPECT_FALSE(fs::exists(DataUi() / "assets" / "index-3f9a.js"));
  EXPECT_FALSE(fs::exists(DataUi() / "assets" / "react-vendor.js"));
}

// An older copy took a build folder whole; the copy stays (it is usable),
// but the build's files in it go, so they are no longer served.
TEST_F(DataCopyTest, UsableDataCopyLosesWhatIsNoPartOfThePage) {
  WriteValidBuild(DataUi());
  WriteFile(DataUi() / "favicon.ico", "ICO");
  for (const char* build_file :
       {"Makefile", "cmake_install.cmake", "CTestTestfile.cmake", "CMakeFiles/progress.marks",
        "CMakeFiles/brenmoor_ui.dir/build.make", "assets/CMakeFiles/x.txt"}) {
    WriteFile(DataUi() / build_file, "build");
  }

  EnsureProgramDataUi(Exe().string(), DataFolder());

  std::set<std::string> left;
  // Unlike the copy test above, folders are collected as well, so an emptied CMakeFiles folder
  // left behind would fail the comparison. The entry below assets/ shows that the clean-up reaches
  // into subfolders.
  for (const auto& entry : fs::recursive_directory_iterator(DataUi())) {
    left.insert(entry.path().lexically_relative(DataUi()).string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"index.html", "favicon.ico", "assets", "assets/index.js",
                                         "assets/index.css"}));
  EXPECT_TRUE(ValidateUiDirectory(DataUi()));
}

TEST_F(DataCopyTest, HashedBuildBecomesUsableInDataCopy) {
  WriteHashedBuild(Exe() / "ui");

  const fs::path ui = EnsureProgramDataUi(Exe().string(), DataFolder());

  // The source must still be unusable afterwards: the fixed names are created in the data copy
  // alone, and the folder beside the program is not modified.
  EXPECT_FALSE(ValidateUiDirectory(Exe() / "ui"));
  EXPECT_TRUE(ValidateUiDirectory(ui));
  EXPECT_EQ(ReadFile(ui / "assets" / "index.js"), "app bundle");
  EXPECT_EQ(ReadFile(ui / "assets" / "react-vendor.js"), "vendor bundle");
  EXPECT_EQ(ReadFile(ui / "assets" / "index.css"), "styles");
}

// Nothing is copied here, so this shows that normalising does not depend on a copy having been
// made just before.
TEST_F(DataCopyTest, DataCopyIsNormalisedWithoutAnySource) {
  WriteHashedBuild(DataUi());

  EnsureProgramDataUi(Exe().string(), DataFolder());

  EXPECT_TRUE(ValidateUiDirectory(DataUi()));
}

// ---------------------------------------------------------------------------
// SelectUiFolder

// The executable sits three folders deep, so that every candidate, the first
// one (a build three levels above it) included, lies inside the temporary
// folder.
class SelectUiFolderTest : public UiFolderTest {
 protected:
  std::string Exe() const { return (tmp_.path() / "repo" / "a" / "b" / "bin").string(); }
  fs::path DataFolder() const { return tmp_.path() / "data"; }
  fs::path DataUi() const { return DataFolder() / "ui"; }
  std::vector<std::string> Candidates() const {
    // The order is the order of preference, and a case's candidate number is the index here plus
    // one. The strings keep their ".." parts because the tests compare them literally with the
    // folder returned; a path tidied up to its shortest form would not match. From repo/a/b/bin,
    // "/../../.." leads to repo, so the first candidate is repo/Frontend/react-ui/dist.
    return {Exe() + "/../../../Frontend/react-ui/dist", Exe() + "/dist", Exe() + "/../ui", Exe() + "/output/ui",
            Exe() + "/ui", DataUi().string()};
  }
};

struct OrderCase {
  const char* name;
  std::set<int> usable;  // candidate numbers 1..6 that hold a usable build
  int expected;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SelectUiFolderOrderTest : public SelectUiFolderTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SelectUiFolderOrderTest, ServesFirstUsableCandidate) {
  const OrderCase& c = GetParam();
  // A build in "dist", "../ui" or "ui" is also a source for the data copy, so candidate 6 can
  // become usable during the call. It stands last, so the folder beside the program still wins, as
  // OwnUi expects 5.
  for (int number : c.usable) WriteValidBuild(Candidates()[number - 1]);

  const UiFolderSelection selection = SelectUiFolder(Exe(), DataFolder());

  EXPECT_TRUE(selection.found);
  EXPECT_EQ(selection.folder, Candidates()[c.expected - 1]);
  EXPECT_NE(LogText().find("[HTTP] Serving UI from: " + selection.folder), std::string::npos) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectUiFolderOrderTest,
                         ::testing::Values(OrderCase{"FrontendBuildFirst", {1, 2, 3, 4, 5, 6}, 1},
                                           OrderCase{"FrontendBuildAlone", {1}, 1},
                                           OrderCase{"DistBeforeDataCopy", {2, 6}, 2},
                                           OrderCase{"ParentUi", {3}, 3},
                                           OrderCase{"OutputUiBeforeOwnUi", {4, 5}, 4},
                                           OrderCase{"OwnUi", {5}, 5},
                                           OrderCase{"DataCopyLast", {6}, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page runs with the service's rights in the browser: one that another
// account could have put or changed is never served nor copied: a candidate
// in a folder others can write, or below one, or that another account owns,
// is passed over, the build three levels above the program included.
TEST_F(SelectUiFolderTest, APageAnotherAccountCouldChangeIsNeverServed) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& exe);
  };
  const Case cases[] = {
      {"build three levels above the program, below a folder others can write",
       [](const fs::path& exe) {
         WriteValidBuild(exe / ".." / ".." / ".." / "Frontend" / "react-ui" / "dist");
         // The permissions are changed on a folder two levels above "dist" and only after the
         // build is written, so the candidate itself looks perfectly usable and only a check of
         // its parents can reject it.
         fs::permissions(exe / ".." / ".." / ".." / "Frontend", fs::perms(0777));
       }},
      {"build three levels above the program, of another account",
       [](const fs::path& exe) {
         WriteValidBuild(exe / ".." / ".." / ".." / "Frontend" / "react-ui" / "dist");
         // The number only has to differ from the account running the test. Giving a folder to
         // another account needs root rights, and without them this assertion fails. It returns
         // from the lambda alone, so the loop still goes on with the checks and the other cases.
         ASSERT_EQ(::chown((exe / ".." / ".." / ".." / "Frontend" / "react-ui").c_str(), 4242, 4242), 0);
       }},
      {"folder writable by others",
       [](const fs::path& exe) {
         WriteValidBuild(exe / "dist");
         fs::permissions(exe / "dist", fs::perms(0777));
       }},
      {"folder above writable by others",
       [](const fs::path& exe) {
         WriteValidBuild(exe / ".." / "ui");
         fs::permissions(exe / "..", fs::perms(0777));
       }},
      {"folder of another account",
       [](const fs::path& exe) {
         WriteValidBuild(exe / "output" / "ui");
         ASSERT_EQ(::chown((exe / "output").c_str(), 4242, 4242), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps the changed owners and modes of one case from influencing
    // the next.
    TempFolder tmp;
    const fs::path exe = tmp.path() / "repo" / "a" / "b" / "bin";
    fs::create_directories(exe);
    c.arrange(exe);
    const UiFolderSelection selection = SelectUiFolder(exe.string(), tmp.path() / "data");
    EXPECT_FALSE(selection.found) << selection.folder;
    EXPECT_EQ(selection.folder, (tmp.path() / "data" / "ui").string());
    // "dist" and the parent's "ui" are also sources for the data copy, so a rejected folder must
    // not get served by the detour of being copied first.
    EXPECT_FALSE(fs::exists(tmp.path() / "data" / "ui" / "index.html"));
  }
}

TEST_F(SelectUiFolderTest, HashedBuildIsServedFromNormalisedDataCopy) {
  // Candidate 5 holds this build but lacks the fixed names its index asks for, so it is passed
  // over. Its copy in the data folder is normalised before the choice is made and is the first
  // candidate that passes.
  WriteHashedBuild(fs::path(Exe()) / "ui");

  const UiFolderSelection selection = SelectUiFolder(Exe(), DataFolder());

  EXPECT_TRUE(selection.found);
  EXPECT_EQ(selection.folder, DataUi().string());
}

TEST_F(SelectUiFolderTest, FallsBackToParentUiMergedIntoDataCopy) {
  // The executable's own "ui" wins the first copy but holds only an index;
  // the parent's "ui" holds the hashed bundles and is merged in afterwards.
  WriteFile(fs::path(Exe()) / "ui" / "index.html", IndexReferencing({"index.js", "index.css"}));
  const fs::path parent_ui = fs::path(Exe()) / ".." / "ui";
  WriteFile(parent_ui / "index.html", IndexReferencing({"index.js", "index.css"}));
  WriteFile(parent_ui / "assets" / "index-1.js", "app bundle");
  WriteFile(parent_ui / "assets" / "index-1.css", "styles");

  // The parent's "ui" is itself candidate 3, but with hashed names only it is not usable where it
  // lies. Merged into the data copy, index-1.js and index-1.css become index.js and index.css, and
  // both references resolve.
  const UiFolderSelection selection = SelectUiFolder(Exe(), DataFolder());

  EXPECT_TRUE(selection.found);
  EXPECT_EQ(selection.folder, DataUi().string());
  EXPECT_EQ(ReadFile(DataUi() / "assets" / "index.js"), "app bundle");
}

TEST_F(SelectUiFolderTest, NothingUsableReportsCandidatesAndHandsBackDataCopy) {
  // One reference that leads nowhere is below the required two, so this candidate fails although
  // it has an index. It is still listed in the report like the others.
  WriteFile(fs::path(Exe()) / "dist" / "index.html", IndexReferencing({"index.js"}));

  const UiFolderSelection selection = SelectUiFolder(Exe(), DataFolder());

  EXPECT_FALSE(selection.found);
  EXPECT_EQ(selection.folder, DataUi().string());
  const std::string log = LogText();
  std::size_t at = log.find("[ERROR]");
  ASSERT_NE(at, std::string::npos) << log;
  std::vector<std::string> expected = {"Warning: Could not find UI dist folder. UI will not be available.",
                                       "Searched in:"};
  for (const auto& candidate : Candidates()) expected.push_back(candidate);
  for (const auto& line : expected) {
    // Each report line is its own message, in this order.
    at = log.find("] " + line + "\n", at);
    ASSERT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << log;
    // Moves past the start of the match, so the next search cannot find the same line again and
    // the order is enforced. The "] " before and the line break after the text make each match a
    // whole message and not a part of a longer path.
    ++at;
  }
}

// A data copy or candidate that cannot be examined must not keep the web
// server from starting; start-up goes on as if the folder were unusable.
struct AccessCase {
  const char* name;
  void (*arrange)(const std::string& exe, const fs::path& data_ui);
  // With 0 the result must be "not found", yet the folder handed back is still the data copy's
  // path, so the caller gets a folder in either case.
  int expected;  // candidate number served, 0 for none found
};
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class SelectUiFolderAccessTest : public SelectUiFolderTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(SelectUiFolderAccessTest, UncheckableFolderCountsAsUnusable) {
  const AccessCase& c = GetParam();
  // Both folders exist before the case is arranged, because create_symlink does not create missing
  // parents.
  fs::create_directories(DataUi());
  fs::create_directories(fs::path(Exe()));
  c.arrange(Exe(), DataUi());

  UiFolderSelection selection;
  ASSERT_NO_THROW(selection = SelectUiFolder(Exe(), DataFolder()));

  EXPECT_EQ(selection.found, c.expected != 0);
  EXPECT_EQ(selection.folder, c.expected != 0 ? Candidates()[c.expected - 1] : DataUi().string());
}

// The link loops hit different steps: the data copy's own index, the first source tried for
// copying, and the parent's "ui", which serves as source and fallback. In the first two cases a
// good build elsewhere, candidate 4 or 2, must still be found after the failed check. In the last
// case index.js exists but the second name is 303 characters long, so the data copy is rejected
// and nothing else remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectUiFolderAccessTest,
    ::testing::Values(
        AccessCase{"DataCopyIndexIsLinkLoop",
                   [](const std::string& exe, const fs::path& data_ui) {
                     fs::create_symlink(data_ui / "index.html", data_ui / "index.html");
                     WriteValidBuild(fs::path(exe) / "output" / "ui");
                   },
                   4},
        AccessCase{"SourceIndexIsLinkLoop",
                   [](const std::string& exe, const fs::path&) {
                     fs::create_directories(fs::path(exe) / "ui");
                     fs::create_symlink(fs::path(exe) / "ui" / "index.html", fs::path(exe) / "ui" / "index.html");
                     WriteValidBuild(fs::path(exe) / "dist");
                   },
                   2},
        AccessCase{"FallbackSourceIndexIsLinkLoop",
                   [](const std::string& exe, const fs::path&) {
                     const fs::path parent_ui = fs::path(exe) / ".." / "ui";
                     fs::create_directories(parent_ui);
                     fs::create_symlink(parent_ui / "index.html", parent_ui / "index.html");
                   },
                   0},
        AccessCase{"DataCopyNamesOverlongAsset",
                   [](const std::string&, const fs::path& data_ui) {
                     WriteFile(data_ui / "index.html", IndexReferencing({"index.js", std::string(300, 'n') + ".js"}));
                     WriteFile(data_ui / "assets" / "index.js", "x");
                   },
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Brenmoor
