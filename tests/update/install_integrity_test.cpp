// What an update installs is what was verified, with the modes its kind
// needs, or nothing at all: a package changed after its check, a disk that
// fills while unpacking, an archive that expands past its limit, a download
// longer than announced, a page without its index.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>

#include "Core/service-engine/update/feed_transfer.h"
#include "Core/service-engine/update/package_files.h"
#include "Platform/archive/archive.h"
#include "Platform/download/download.h"
#include "Platform/hashing/sha256.h"
#include "tests/support/eventually.h"
#include "tests/update/loopback_http_server.h"
#include "tests/update/update_fixture.h"

namespace brenmoor::testing {
namespace {

namespace fs = std::filesystem;
using Brenmoor::UpdateStage;
using Brenmoor::UpdateTrigger;

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A zip of regular files, `name` -> content.
void WriteZip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  struct archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0666);
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

// Every folder and file the service makes has its own mode, so the tests
// run with the most permissive umask there is.
class UmaskZero {
 public:
  UmaskZero() : saved_(::umask(0)) {}
  ~UmaskZero() { ::umask(saved_); }

 private:
  mode_t saved_;
};

class UpdateIntegrityTest : public UpdateFixture {
 protected:
  // The UI package of the feed holds `entries`; the manifest carries its digest.
  void RepackUi(const std::vector<std::pair<std::string, std::string>>& entries) {
    WriteZip(feed_ / "ui-2.0.0.zip", entries);
    brenmoor::update::Manifest manifest;
    manifest.ParseFromString(ReadFile(feed_ / "manifest.pb"));
    platform::Sha256Digest digest{};
    ASSERT_TRUE(platform::Sha256OfFile(feed_ / "ui-2.0.0.zip", digest));
    manifest.mutable_components(0)->set_sha256(std::string(digest.begin(), digest.end()));
    manifest.mutable_components(0)->set_size(fs::file_size(feed_ / "ui-2.0.0.zip"));
    WriteFile(feed_ / "manifest.pb", manifest.SerializeAsString());
  }
};

// A local account that can write the feed folder swaps the package between
// the digest check and the install: what is installed is still the checked
// package, read once into a folder only the service writes.
TEST_F(UpdateIntegrityTest, APackageSwappedAfterItsCheckIsNotWhatIsInstalled) {
  WriteFile(root_.path() / "build" / "libsensors.so", "verified library");
  tools::FeedComponent library;
  library.name = brenmoor::update::DLLS;
  library.version = "2.0.0";
  library.source = root_.path() / "build" / "libsensors.so";
  library.target = "Service/libsensors.so";
  library.type = "replace";
  library.stop_services = {"BrenmoorLHMService"};
  tools::WriteFeed(feed_, {library}, {});
  auto manager = MakeManager(feed_.string());
  // "Services stopped" comes after the check and before the install.
  manager->Subscribe([this](const Brenmoor::UpdateEvent& event) {
    if (event.message.find("Services stopped") != std::string::npos) {
      WriteFile(feed_ / "libsensors.so", "hostile library");
    }
  });
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(ReadFile(feed_ / "libsensors.so"), "hostile library");
  EXPECT_EQ(ReadFile(exe_ / "libsensors.so"), "verified library");
}

TEST_F(UpdateIntegrityTest, FoldersAndFilesOfAnUpdateHaveTheirModesWhateverTheUmask) {
  const UmaskZero umask_zero;
  WriteFile(root_.path() / "build" / "BrenmoorUpdater", "#!/bin/sh\n");
  fs::permissions(root_.path() / "build" / "BrenmoorUpdater", fs::perms(0644));
  tools::FeedComponent updater;
  updater.name = brenmoor::update::UPDATER;
  updater.version = "2.0.0";
  updater.source = root_.path() / "build" / "BrenmoorUpdater";
  updater.target = "Service/BrenmoorUpdater";
  updater.type = "replace";
  tools::WriteFeed(feed_, {UiComponent(), updater}, {});
  LoopbackHttpServer server;
  server.ServeFolder("/feed", feed_.string());
  auto manager = MakeManager(server.Url("/feed"));
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  ASSERT_TRUE(result.success) << result.message;

  EXPECT_EQ(ModeOf(data_ / "updates"), 0700u);
  EXPECT_EQ(ModeOf(install_ / "ui"), 0755u);
  EXPECT_EQ(ModeOf(install_ / "ui" / "assets"), 0755u);
  EXPECT_EQ(ModeOf(install_ / "ui" / "index.html"), 0644u);
  EXPECT_EQ(ModeOf(install_ / "ui" / "assets" / "app.js"), 0644u);
  // Downloaded 0600 and not executable in the feed: installed as a program.
  EXPECT_EQ(ModeOf(exe_ / "BrenmoorUpdater"), 0755u);
  EXPECT_EQ(Installed(brenmoor::update::UPDATER), "2.0.0");
}

// A page without its index would replace the page served with nothing.
TEST_F(UpdateIntegrityTest, AUiPackageWithoutIndexIsRefusedAndNothingRecorded) {
  auto ui = UiComponent();
  fs::remove(ui.source / "index.html");
  tools::WriteFeed(feed_, {ui}, {});
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "UI package has no index.html for component UI");
  ExpectUiUnchanged();
  EXPECT_EQ(Installed(brenmoor::update::UI), "");
}

// The disk fills while the page is unpacked (a file-size limit stands in for
// it): the run fails, the old page stays, no version is recorded and the
// staging folder is gone.
TEST_F(UpdateIntegrityTest, AWriteErrorWhileUnpackingFailsTheUpdate) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  ASSERT_NO_FATAL_FAILURE(
      RepackUi({{"index.html", "new page"}, {"assets/big.js", std::string(256 * 1024, 'x')}}));
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);

  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limited = saved;
  limited.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(result.success);
  // The write past the limit fails, and the library says so.
  EXPECT_EQ(result.message, "Failed to apply payload for component UI: cannot write 'assets/big.js': Write failed");
  ExpectUiUnchanged();
  EXPECT_EQ(Installed(brenmoor::update::UI), "");
  for (const auto& entry : fs::directory_iterator(install_)) {
    EXPECT_NE(entry.path().filename().string().size(), 16u) << entry.path();
  }
}

TEST(UpdateArchiveLimits, DeclaredOrWrittenSizeBeyondTheLimitRefusesTheArchive) {
  TempFolder folder;
  WriteZip(folder.path() / "big.zip", {{"a.bin", std::string(4096, 'a')}, {"b.bin", std::string(4096, 'b')}});
  platform::ExtractLimits limits;
  limits.max_expanded_bytes = 8191;
  const auto refused = platform::ExtractArchive(folder.path() / "big.zip", folder.path() / "out", limits);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.refused);
  EXPECT_FALSE(fs::exists(folder.path() / "out"));

  limits.max_expanded_bytes = 8192;
  const auto fits = platform::ExtractArchive(folder.path() / "big.zip", folder.path() / "out", limits);
  EXPECT_TRUE(fits.ok) << fits.detail;
  EXPECT_EQ(ReadFile(folder.path() / "out" / "b.bin"), std::string(4096, 'b'));

  // More room kept free than the file system has: refused before writing.
  limits.max_expanded_bytes = 1ull << 40;
  limits.keep_free_bytes = 1ull << 62;
  const auto no_room = platform::ExtractArchive(folder.path() / "big.zip", folder.path() / "full", limits);
  EXPECT_FALSE(no_room.ok);
  EXPECT_FALSE(fs::exists(folder.path() / "full"));
}

TEST(UpdateArchiveLimits, AShortWriteFailsTheArchiveAndRemovesWhatItWrote) {
  TempFolder folder;
  WriteZip(folder.path() / "pkg.zip", {{"small.txt", "small"}, {"big.bin", std::string(256 * 1024, 'x')}});
  fs::create_directories(folder.path() / "out");
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limited = saved;
  limited.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto outcome = platform::ExtractArchive(folder.path() / "pkg.zip", folder.path() / "out");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(fs::is_empty(folder.path() / "out"));
}

TEST(UpdateArchiveLimits, ExtractedModesAreFixedWhateverTheUmaskAndTheArchive) {
  const UmaskZero umask_zero;
  TempFolder folder;
  WriteZip(folder.path() / "pkg.zip", {{"deep/er/page.html", "page"}});
  const auto outcome = platform::ExtractArchive(folder.path() / "pkg.zip", folder.path() / "out");
  ASSERT_TRUE(outcome.ok) << outcome.detail;
  EXPECT_EQ(ModeOf(folder.path() / "out"), 0755u);
  EXPECT_EQ(ModeOf(folder.path() / "out" / "deep"), 0755u);
  EXPECT_EQ(ModeOf(folder.path() / "out" / "deep" / "er"), 0755u);
  EXPECT_EQ(ModeOf(folder.path() / "out" / "deep" / "er" / "page.html"), 0644u);
}

TEST(UpdateDownloadBounds, ABodyLongerThanAllowedFailsAndLeavesNoFile) {
  TempFolder folder;
  LoopbackHttpServer server;
  server.Serve("/announced", {200, std::string(1000, 'x')});
  server.Serve("/unannounced", {200, std::string(1000, 'x'), std::nullopt, false});
  for (const char* path : {"/announced", "/unannounced"}) {
    SCOPED_TRACE(path);
    platform::DownloadOptions options;
    options.max_bytes = 999;
    const auto outcome = platform::DownloadUrlToFile(server.Url(path), folder.path() / "file", {}, options);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.detail, "the body is larger than 999 bytes");
    EXPECT_TRUE(fs::is_empty(folder.path()));
    options.max_bytes = 1000;
    EXPECT_TRUE(platform::DownloadUrlToFile(server.Url(path), folder.path() / "file", {}, options).ok);
    EXPECT_EQ(ModeOf(folder.path() / "file"), 0600u);
    fs::remove(folder.path() / "file");
  }
}

// The manifest's size is read by no one: whatever it holds, zero or far
// less or far more than the package, the package is fetched, staged and
// installed as it would be with its true size, however it arrives.
TEST_F(UpdateIntegrityTest, TheManifestsSizeHasNoEffectOnAnyPackage) {
  enum class Source { Downloaded, FeedFolder, AbsolutePath };
  struct Case {
    const char* name;
    Source source;
    brenmoor::update::ComponentName kind;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"downloaded, size 1", Source::Downloaded, brenmoor::update::UI, 1},
      {"downloaded, size 0", Source::Downloaded, brenmoor::update::UI, 0},
      {"downloaded, size past any ceiling", Source::Downloaded, brenmoor::update::UI, std::uint64_t{1} << 62},
      {"from the feed folder, size 1", Source::FeedFolder, brenmoor::update::UI, 1},
      {"named by its path, size 1", Source::AbsolutePath, brenmoor::update::UI, 1},
      // Staged for the updater program rather than installed here.
      {"the service's, from the feed folder, size 1", Source::FeedFolder, brenmoor::update::SERVICE, 1},
      {"the service's, named by its path, size 1", Source::AbsolutePath, brenmoor::update::SERVICE, 1},
  };
  fs::copy_file(BRENMOOR_FAKE_UPDATER, exe_ / "BrenmoorUpdater");
  WriteFile(root_.path() / "build" / "BrenmoorService", "#!/bin/sh\necho service\n");
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = "2." + std::to_string(++run) + ".0";
    TempFolder feed;
    tools::FeedComponent component;
    if (c.kind == brenmoor::update::UI) {
      component = UiComponent(version);
    } else {
      component.name = brenmoor::update::SERVICE;
      component.version = version;
      component.source = root_.path() / "build" / "BrenmoorService";
      component.target = "Service/BrenmoorService";
    }
    brenmoor::update::Manifest manifest = tools::WriteFeed(feed.path(), {component}, {});
    const fs::path package = feed.path() / manifest.components(0).package_url();
    ASSERT_GT(fs::file_size(package), 1u);
    manifest.mutable_components(0)->set_size(c.size);
    if (c.source == Source::AbsolutePath) manifest.mutable_components(0)->set_package_url(package.string());
    WriteFile(feed.path() / "manifest.pb", manifest.SerializeAsString());
    LoopbackHttpServer server;
    server.ServeFolder("/feed", feed.path().string());
    auto manager = MakeManager(c.source == Source::Downloaded ? server.Url("/feed") : feed.path().string());
    const auto plan = manager->BuildPlan();
    ASSERT_TRUE(plan);
    fs::remove(data_ / "log" / "updater.log.blob");
    const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
    ASSERT_TRUE(result.success) << result.message;
    if (c.kind == brenmoor::update::UI) {
      EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "new page " + version);
      EXPECT_EQ(Installed(brenmoor::update::UI), version);
    } else {
      EXPECT_EQ(result.message, "Update delegated to helper");
      EXPECT_EQ(ReadFile(data_ / "updates" / "BrenmoorService"), "#!/bin/sh\necho service\n");
      EXPECT_TRUE(Eventually([&] { return fs::exists(data_ / "log" / "updater.log.blob"); }));
    }
  }
}

// A run killed while unpacking leaves its staging folder. The next start
// only moves it aside, at once, and a thread of its own removes it after a
// pause; a shut-down ends that thread at once, and the start after it
// finishes the removal. Nothing the list names outside the install root is
// touched.
TEST_F(UpdateIntegrityTest, AStagingFolderLeftByACrashIsMovedAsideAtOnceAndRemovedInTheBackground) {
  const fs::path left = install_ / "0123456789abcdef";
  const fs::path aside = left.string() + ".removing";
  const fs::path outside = root_.path() / "fedcba9876543210";
  for (int i = 0; i < 50; ++i) WriteFile(left / ("part" + std::to_string(i)) / "page.js", "half");
  WriteFile(outside / "keep.txt", "keep");
  fs::create_directories(data_ / "updates");
  WriteFile(data_ / "updates" / "staging-folders", left.string() + "\n" + outside.string() + "\n");
  const auto clock = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::FollowClock);
  auto options = Options(feed_.string());
  options.runtime = clock;
  {
    Brenmoor::UpdateManager first_start(options);
    first_start.RemoveLeftoverStaging();
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(ReadFile(aside / "part49" / "page.js"), "half");
    // Shut down while the removal waits for its turn.
    ASSERT_TRUE(clock->AwaitBlockedWaits(1));
    first_start.StopBackgroundWork();
    EXPECT_TRUE(clock->AwaitAllThreadsEnded());
    EXPECT_EQ(ReadFile(aside / "part49" / "page.js"), "half");
  }
  Brenmoor::UpdateManager second_start(options);
  second_start.RemoveLeftoverStaging();
  ASSERT_TRUE(clock->AwaitBlockedWaits(1));
  clock->Advance(options.stagingRemovalDelay);
  EXPECT_TRUE(clock->AwaitAllThreadsEnded());
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(data_ / "updates" / "staging-folders"));
}

// A target whose folders do not exist yet: every folder the update makes
// above it is 0755 whatever the umask, so that no other account can swap
// what is installed there.
TEST_F(UpdateIntegrityTest, FoldersMadeAboveATargetHaveTheirModeWhateverTheUmask) {
  WriteFile(root_.path() / "build" / "libsensors.so", "library");
  tools::FeedComponent library;
  library.name = brenmoor::update::DLLS;
  library.version = "2.0.0";
  library.source = root_.path() / "build" / "libsensors.so";
  library.target = "lib/sensors/libsensors.so";
  library.type = "replace";
  auto ui = UiComponent();
  ui.target = "bin/ui";
  tools::WriteFeed(feed_, {ui, library}, {});
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const UmaskZero umask_zero;
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(ModeOf(install_ / "bin"), 0755u);
  EXPECT_EQ(ModeOf(install_ / "bin" / "ui"), 0755u);
  EXPECT_EQ(ModeOf(install_ / "lib"), 0755u);
  EXPECT_EQ(ModeOf(install_ / "lib" / "sensors"), 0755u);
  EXPECT_EQ(ModeOf(install_ / "lib" / "sensors" / "libsensors.so"), 0644u);
  EXPECT_EQ(ReadFile(install_ / "bin" / "ui" / "index.html"), "new page 2.0.0");
}

TEST(UpdateArchiveLimits, MoreEntriesThanTheLimitRefuseThePackageBeforeAnythingIsWritten) {
  TempFolder folder;
  WriteZip(folder.path() / "four.zip", {{"a", ""}, {"b", ""}, {"c/d", ""}, {"e", ""}});
  WriteZip(folder.path() / "three.zip", {{"a", ""}, {"b", ""}, {"c", ""}});
  platform::ExtractLimits limits;
  limits.max_entries = 3;
  const auto refused = platform::ExtractArchive(folder.path() / "four.zip", folder.path() / "out", limits);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.detail, "the archive holds more than 3 entries");
  EXPECT_FALSE(fs::exists(folder.path() / "out"));
  const auto fits = platform::ExtractArchive(folder.path() / "three.zip", folder.path() / "out", limits);
  EXPECT_TRUE(fits.ok) << fits.detail;
  EXPECT_TRUE(fs::exists(folder.path() / "out" / "c"));

  // The limit the service installs under, for an archive and a folder alike.
  auto runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i <= 10000; ++i) many.emplace_back("f" + std::to_string(i), "");
  WriteZip(folder.path() / "many.zip", many);
  EXPECT_FALSE(Brenmoor::ExtractPackage(*runtime, folder.path() / "many.zip", folder.path() / "many-out"));
  EXPECT_FALSE(fs::exists(folder.path() / "many-out"));
  fs::create_directories(folder.path() / "many");
  for (int i = 0; i <= 10000; ++i) WriteFile(folder.path() / "many" / ("f" + std::to_string(i)), "");
  EXPECT_FALSE(Brenmoor::ExtractPackage(*runtime, folder.path() / "many", folder.path() / "many-copy"));
  EXPECT_FALSE(fs::exists(folder.path() / "many-copy"));
  fs::remove(folder.path() / "many" / "f10000");
  many.pop_back();
  WriteZip(folder.path() / "most.zip", many);
  EXPECT_TRUE(Brenmoor::ExtractPackage(*runtime, folder.path() / "most.zip", folder.path() / "most-out"));
  EXPECT_TRUE(fs::exists(folder.path() / "most-out" / "f9999"));
  EXPECT_TRUE(Brenmoor::ExtractPackage(*runtime, folder.path() / "many", folder.path() / "many-copy"));
  EXPECT_TRUE(fs::exists(folder.path() / "many-copy" / "f9999"));
}

// Every folder an entry's name implies costs an inode as a listed one does:
// the limit counts them, each once, whether the archive lists them or not.
TEST(UpdateArchiveLimits, TheFoldersAPackagesNamesImplyCountAsEntries) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::uint64_t limit;
    bool fits;
  };
  const Case cases[] = {
      // a, a/b, a/b/c, a/b/c/d and two files: 6.
      {"two files four folders deep", {{"a/b/c/d/f1", ""}, {"a/b/c/d/f2", ""}}, 5, false},
      {"two files four folders deep", {{"a/b/c/d/f1", ""}, {"a/b/c/d/f2", ""}}, 6, true},
      // A folder listed as well as implied is one entry: a, a/f, b.
      {"a listed folder counted once", {{"a/", ""}, {"a/f", ""}, {"b", ""}}, 3, true},
      // Each entry of the archive is written in turn, whatever its name: 4.
      {"one name listed four times", {{"f", ""}, {"f", ""}, {"f", ""}, {"f", ""}}, 3, false},
      {"one name listed four times", {{"f", ""}, {"f", ""}, {"f", ""}, {"f", ""}}, 4, true},
      // a/ twice, a/f, and the implied b with b/g: 5.
      {"a folder listed twice", {{"a/", ""}, {"a/", ""}, {"a/f", ""}, {"b/g", ""}}, 4, false},
      {"a folder listed twice", {{"a/", ""}, {"a/", ""}, {"a/f", ""}, {"b/g", ""}}, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(c.limit));
    TempFolder work;
    WriteZip(work.path() / "pkg.zip", c.entries);
    platform::ExtractLimits limits;
    limits.max_entries = c.limit;
    const auto outcome = platform::ExtractArchive(work.path() / "pkg.zip", work.path() / "out", limits);
    EXPECT_EQ(outcome.ok, c.fits) << outcome.detail;
    if (!c.fits) {
      EXPECT_EQ(outcome.detail, "the archive holds more than " + std::to_string(c.limit) + " entries");
      EXPECT_FALSE(fs::exists(work.path() / "out"));
    }
  }
}

// A page of 100 files, each 100 folders deep, is 10 100 entries: more than
// the service installs, and the run says so.
TEST_F(UpdateIntegrityTest, APackageWhoseNamesMakeTooManyFoldersIsRefusedWithTheReason) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  std::vector<std::pair<std::string, std::string>> deep = {{"index.html", "deep page"}};
  for (int i = 0; i < 100; ++i) {
    std::string name = "d" + std::to_string(i);
    for (int level = 1; level < 100; ++level) name += "/x";
    deep.emplace_back(name + "/f", "");
  }
  ASSERT_NO_FATAL_FAILURE(RepackUi(deep));
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to apply payload for component UI: the archive holds more than 10000 entries");
  EXPECT_EQ(events_.Events().back().message, result.message);
  ExpectUiUnchanged();
  EXPECT_EQ(Installed(brenmoor::update::UI), "");
  for (const auto& entry : fs::directory_iterator(install_)) {
    EXPECT_NE(entry.path().filename().string().size(), 16u) << entry.path();
  }
}

// A library package of 10 001 entries all named "f" is 10 001 entries: the
// limit counts every entry the archive holds, not the names it makes.
TEST_F(UpdateIntegrityTest, AnArchiveOfOneNameRepeatedPastTheLimitIsRefused) {
  const fs::path build = root_.path() / "libs";
  WriteFile(build / "libsensors.so", "library");
  tools::FeedComponent library;
  library.name = brenmoor::update::DLLS;
  library.version = "2.0.0";
  library.source = build;
  library.package_name = "libs.zip";
  library.target = "lib";
  library.type = "unzip-replace";
  tools::WriteFeed(feed_, {library}, {});
  const std::vector<std::pair<std::string, std::string>> same(10001, {"f", "x"});
  WriteZip(feed_ / "libs.zip", same);
  brenmoor::update::Manifest manifest;
  manifest.ParseFromString(ReadFile(feed_ / "manifest.pb"));
  platform::Sha256Digest digest{};
  ASSERT_TRUE(platform::Sha256OfFile(feed_ / "libs.zip", digest));
  manifest.mutable_components(0)->set_sha256(std::string(digest.begin(), digest.end()));
  manifest.mutable_components(0)->set_size(fs::file_size(feed_ / "libs.zip"));
  WriteFile(feed_ / "manifest.pb", manifest.SerializeAsString());

  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to apply payload for component DLLS: the archive holds more than 10000 entries");
  EXPECT_FALSE(fs::exists(install_ / "lib"));
  EXPECT_EQ(Installed(brenmoor::update::DLLS), "");
}

// A library is loaded, never started: whatever its package marks
// executable is installed without an execute bit.
TEST_F(UpdateIntegrityTest, ALibraryPackageInstallsNothingExecutable) {
  const fs::path build = root_.path() / "libs";
  WriteFile(build / "libsensors.so", "library");
  WriteFile(build / "tools" / "helper", "#!/bin/sh\necho helper\n");
  fs::permissions(build / "libsensors.so", fs::perms(0755));
  fs::permissions(build / "tools" / "helper", fs::perms(04755));
  tools::FeedComponent library;
  library.name = brenmoor::update::DLLS;
  library.version = "2.0.0";
  library.source = build;
  library.package_name = "libs.zip";
  library.target = "lib";
  library.type = "unzip-replace";
  tools::WriteFeed(feed_, {library}, {});
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(ModeOf(install_ / "lib" / "libsensors.so"), 0644u);
  EXPECT_EQ(ModeOf(install_ / "lib" / "tools" / "helper"), 0644u);
  EXPECT_EQ(ModeOf(install_ / "lib" / "tools"), 0755u);
}

// A server that sends a byte every tenth of a second and never ends: the
// transfer fails on the minimum rate, or on the deadline when the rate is
// met, and leaves no file.
TEST(UpdateDownloadBounds, ATrickleFailsOnTheRateOrTheDeadlineAndLeavesNoFile) {
  LoopbackHttpServer server;
  server.Serve("/trickle", {200, "x", 1000000, true, true, std::chrono::milliseconds(100)});
  struct Case {
    long rate;
    std::chrono::seconds window;
    std::chrono::seconds deadline;
    const char* detail;
  };
  const Case cases[] = {
      {1000, std::chrono::seconds(1), std::chrono::seconds(3600),
       "the transfer was slower than 1000 bytes a second for 1 s"},
      {1, std::chrono::seconds(30), std::chrono::seconds(1), "the transfer did not end within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    TempFolder folder;
    platform::DownloadOptions options;
    options.low_speed_bytes = c.rate;
    options.low_speed_time = c.window;
    options.total_timeout = c.deadline;
    const auto outcome = platform::DownloadUrlToFile(server.Url("/trickle"), folder.path() / "file", {}, options);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_TRUE(fs::is_empty(folder.path()));
  }
}

// A feed that trickles, fast enough for a rule of a byte a second, ends the
// check by its rate or its deadline, and a package that trickles ends the
// run by its deadline: nothing is installed and the next run may start.
TEST_F(UpdateIntegrityTest, AFeedThatTricklesEndsTheCheckAndTheRun) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  LoopbackHttpServer server;
  const auto drip = std::chrono::milliseconds(100);
  server.Serve("/trickle/manifest.pb", {200, "x", 1000000, true, true, drip});
  server.ServeFolder("/feed", feed_.string());
  const std::string package = ReadFile(feed_ / "ui-2.0.0.zip");
  server.Serve("/feed/ui-2.0.0.zip", {200, package.substr(0, 1), package.size(), true, true, drip});
  struct Case {
    long rate;
    std::chrono::seconds window;
    std::chrono::seconds deadline;
    std::string detail;
  };
  const Case cases[] = {
      {1000, std::chrono::seconds(1), std::chrono::seconds(3600),
       "the transfer was slower than 1000 bytes a second for 1 s"},
      {1, std::chrono::seconds(30), std::chrono::seconds(1), "the transfer did not end within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto options = Options(server.Url("/trickle"));
    options.minimumBytesPerSecond = c.rate;
    options.slowWindow = c.window;
    options.manifestDeadline = c.deadline;
    Brenmoor::UpdateManager manager(options);
    std::string failure;
    EXPECT_FALSE(manager.BuildPlan(&failure));
    EXPECT_EQ(failure, "Failed to download manifest from " + server.Url("/trickle/manifest.pb") + ": " + c.detail);
  }
  auto options = Options(server.Url("/feed"));
  options.minimumBytesPerSecond = 1;
  options.packageDeadline = std::chrono::seconds(1);
  Brenmoor::UpdateManager manager(options);
  const auto plan = manager.BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager.ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  // Said as it was: the package is there, it came too slowly.
  EXPECT_EQ(result.message, "Failed to fetch package from " + server.Url("/feed/ui-2.0.0.zip") +
                                ": the transfer did not end within 1 s");
  EXPECT_FALSE(manager.updateInProgress.load());
  ExpectUiUnchanged();
  EXPECT_EQ(Installed(brenmoor::update::UI), "");
}

// One check at a time holds a feed connection: a second one asked for while
// the first waits on the feed is answered at once.
TEST_F(UpdateIntegrityTest, ASecondCheckWhileOneIsUnderWayIsAnsweredAtOnce) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  std::unique_ptr<Brenmoor::UpdateManager> manager;
  std::optional<bool> second_planned;
  std::string second_failure;
  LoopbackHttpServer server(1, [&] {
    if (second_planned) return;
    second_planned = manager->BuildPlan(&second_failure).has_value();
  });
  server.ServeFolder("/feed", feed_.string());
  manager = MakeManager(server.Url("/feed"));
  std::string failure;
  EXPECT_TRUE(manager->BuildPlan(&failure)) << failure;
  ASSERT_TRUE(second_planned.has_value());
  EXPECT_FALSE(*second_planned);
  EXPECT_EQ(second_failure, "Another update check is already running");
}

}  // namespace
}  // namespace brenmoor::testing
