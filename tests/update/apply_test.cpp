/*
 * Exercises the update path from a feed to an installed component, and then the download and file
 * helpers beneath it. The manager tests write a feed to disk, hand its folder or a loopback URL to
 * a manager, let it read the manifest into a plan, and mostly go on to apply that plan. They then
 * compare the returned result, the published events, the files in the install folder and the
 * recorded version, which have to agree with each other. A feed has to be written before it is
 * served or spoiled, and a package rewritten by hand needs its new digest put in the manifest, or
 * the run ends at the digest check.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <thread>

#include "Core/service-engine/update/feed_transfer.h"
#include "Core/service-engine/update/package_files.h"
#include "Platform/hashing/sha256.h"
#include "tests/update/loopback_http_server.h"
#include "tests/update/update_fixture.h"

namespace brenmoor::testing {
namespace {

namespace fs = std::filesystem;
using Brenmoor::UpdateStage;
using Brenmoor::UpdateTrigger;

// A zip with the given entries: a name and either content or, for a link,
// its target.
struct ZipEntry {
  std::string name;
  std::string content;
  // When this is not empty the entry becomes a symbolic link and no size is set for it; otherwise
  // it is a regular file holding `content`.
  std::string link;
};

// Goes to libarchive directly so that names such as `../../escaped.txt` are stored exactly as
// given. The ASSERT inside leaves only this helper, so a caller carries on even if the file could
// not be opened.
void WriteRawZip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  struct archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
  for (const ZipEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // The size belongs to the header, so it has to be set before archive_write_header; the data
      // that follows is written against it.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(writer, entry);
    // A link or an empty file has a header and no data.
    if (!e.content.empty()) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

// Returns the raw digest bytes, not hex text, because that is the form the manifest's sha256 field
// is compared in.
std::string Digest(const fs::path& file) {
  platform::Sha256Digest digest{};
  platform::Sha256OfFile(file, digest);
  return std::string(digest.begin(), digest.end());
}

// Rewrites the feed's manifest after `change`.
void EditManifest(const fs::path& feed, const std::function<void(brenmoor::update::Manifest&)>& change) {
  // Only the manifest is rewritten. The package beside it stays as it is, so changing a digest
  // here is enough to make the two disagree.
  brenmoor::update::Manifest manifest;
  manifest.ParseFromString(ReadFile(feed / "manifest.pb"));
  change(manifest);
  WriteFile(feed / "manifest.pb", manifest.SerializeAsString());
}

class UpdateApplyTest : public UpdateFixture {
 protected:
  // Runs check, apply and check again for a feed that offers just the UI component at 2.0.0. It is
  // shared by the local and the HTTP test, so whatever differs between the two transports is
  // checked by the caller afterwards. A failed ASSERT returns from this helper only, and the
  // caller's later checks still run.
  void ExpectCompletedRun(Brenmoor::UpdateManager& manager) {
    const auto plan = manager.BuildAndCachePlan();
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->components.size(), 1u);
    EXPECT_TRUE(events_.Has(UpdateStage::Checking, "Updates available"));
    // Applies the cached plan rather than the returned one, which also shows that
    // BuildAndCachePlan stored it.
    const auto result = manager.ApplyUpdates(manager.GetCachedPlan(), UpdateTrigger::Manual);
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Update applied");
    EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "new page 2.0.0");
    // The replaced folder is kept whole beside the new one under the `.bak` name.
    EXPECT_EQ(ReadFile(install_ / "ui.bak" / "index.html"), "old page");
    EXPECT_EQ(Installed(brenmoor::update::UI), "2.0.0");
    const auto all = events_.Events();
    ASSERT_FALSE(all.empty());
    // The last event has to be the terminal one: anything published after it would reach a
    // listener that already considers the run over.
    EXPECT_EQ(all.back().stage, UpdateStage::Completed);
    EXPECT_TRUE(all.back().terminal);
    EXPECT_TRUE(events_.Has(UpdateStage::Applying, "Component updated to 2.0.0 (UI)"));
    // Working folders are gone; the next check finds nothing newer.
    EXPECT_FALSE(fs::exists(data_ / "updates" / "cache"));
    // Staging folders have names of 16 characters, as the MakeUniqueTempDirectory checks further
    // down show, so a directory with a name of that length left in the install root is a forgotten
    // one. `ui` and `ui.bak` are too short to match.
    for (const auto& entry : fs::directory_iterator(install_)) {
      EXPECT_EQ(entry.path().filename().string().size() == 16 && entry.is_directory(), false) << entry.path();
    }
    // Feed and installed version are now both 2.0.0, so the plan is still built but has no
    // components. An empty plan is a successful check, unlike a missing one.
    const auto again = manager.BuildPlan();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->components.empty());
    EXPECT_EQ(manager.GetInstalledVersions().versions[brenmoor::update::UI], "2.0.0");
  }
};

TEST_F(UpdateApplyTest, AppliesUiFromLocalFeedFolder) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  auto manager = MakeManager(feed_.string());
  ExpectCompletedRun(*manager);
  // A local feed's package is used where it lies: nothing is downloaded.
  for (const auto& event : events_.Events()) EXPECT_NE(event.message.rfind("Downloading package", 0), 0u);
}

TEST_F(UpdateApplyTest, AppliesUiFromLoopbackHttpFeedWithDownloadEvents) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  LoopbackHttpServer server;
  server.ServeFolder("/feed", feed_.string());
  // The trailing slash is deliberate: the package URL expected below has a single slash between
  // `feed` and the file name. Other tests pass the feed URL without one.
  auto manager = MakeManager(server.Url("/feed/"));
  ExpectCompletedRun(*manager);
  EXPECT_TRUE(events_.Has(UpdateStage::Downloading, "Downloading package from " + server.Url("/feed/ui-2.0.0.zip")));
  EXPECT_TRUE(events_.Has(UpdateStage::Downloading, "Package fetched: ui-2.0.0.zip"));
  bool progress_seen = false;
  for (const auto& event : events_.Events()) {
    // rfind with position 0 can match only at the start of the message, so this picks out progress
    // lines and skips `Downloading package from ...`.
    if (event.message.rfind("Downloading (", 0) == 0) {
      progress_seen = true;
      EXPECT_NE(event.message.find(" MB) (UI)"), std::string::npos) << event.message;
    }
  }
  EXPECT_TRUE(progress_seen);
}

TEST_F(UpdateApplyTest, FailedCheckPublishesFailedAndKeepsEarlierPlan) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  LoopbackHttpServer server;
  server.ServeFolder("/feed", feed_.string());
  auto manager = MakeManager(server.Url("/feed"));
  ASSERT_TRUE(manager->BuildAndCachePlan());
  // The failing check runs on a second manager that shares the event recorder. The first manager's
  // cached plan must keep its one component, and the second must not end up with a plan of its
  // own.
  auto broken = MakeManager(server.Url("/missing"));
  EXPECT_FALSE(broken->BuildAndCachePlan());
  EXPECT_TRUE(events_.Has(UpdateStage::Failed, "Failed to load update manifest"));
  EXPECT_EQ(manager->GetCachedPlan().components.size(), 1u);
  EXPECT_TRUE(broken->GetCachedPlan().components.empty());
  ExpectUiUnchanged();
}

// Each way a package can be bad: the run fails with a terminal failed event
// that says why, the installed folder stays as it was and no version is
// recorded.
TEST_F(UpdateApplyTest, BadPackagesLeaveInstalledFilesAsTheyWere) {
  // `spoil` damages the feed on disk or the server's answer. `failure` is a function because the
  // expected text can depend on the server's URL, the temporary folder or the package size, which
  // are known only once the case is running.
  struct Case {
    const char* name;
    std::function<void(const fs::path& feed, LoopbackHttpServer& server)> spoil;
    // The failure, from the feed folder and the package's URL.
    std::function<std::string(const fs::path& feed, const std::string& url)> failure;
  };
  // Wraps a fixed message in the signature `failure` needs. The string is captured by value
  // because the returned function outlives this call.
  const auto text = [](std::string failure) {
    return [failure](const fs::path&, const std::string&) { return failure; };
  };
  const std::vector<Case> cases = {
      {"not found",
       [](const fs::path&, LoopbackHttpServer& server) { server.Serve("/feed/ui-2.0.0.zip", {404, "gone"}); },
       [](const fs::path&, const std::string& url) {
         return "Failed to fetch package from " + url + ": The requested URL returned error: 404";
       }},
      {"truncated",
       [](const fs::path& feed, LoopbackHttpServer& server) {
         const std::string body = ReadFile(feed / "ui-2.0.0.zip");
         // Sends half the body but announces the full length, so the client can tell that bytes
         // are missing.
         server.Serve("/feed/ui-2.0.0.zip", {200, body.substr(0, body.size() / 2), body.size()});
       },
       // The server closes after half the announced length.
       [](const fs::path& feed, const std::string& url) {
         const std::size_t size = ReadFile(feed / "ui-2.0.0.zip").size();
         // The halves differ for odd sizes: of 101 bytes, 101 / 2 = 50 are sent and 101 - 50 = 51
         // remain. Writing size / 2 here would be one short.
         return "Failed to fetch package from " + url + ": transfer closed with " + std::to_string(size - size / 2) +
                " bytes remaining to read";
       }},
      {"digest mismatch",
       [](const fs::path& feed, LoopbackHttpServer&) {
         // The value is 32 bytes long like a real SHA-256, so the case fails on the content of the
         // digest and not on its length.
         EditManifest(feed, [](auto& m) { m.mutable_components(0)->set_sha256(std::string(32, '\x01')); });
       },
       text("SHA256 mismatch for component UI")},
      {"no digest",
       [](const fs::path& feed, LoopbackHttpServer&) {
         // A manifest without a digest is refused with the same message as one with a wrong
         // digest; leaving the field out does not switch the check off.
         EditManifest(feed, [](auto& m) { m.mutable_components(0)->clear_sha256(); });
       },
       text("SHA256 mismatch for component UI")},
      {"dot-dot entry",
       [](const fs::path& feed, LoopbackHttpServer&) {
         // The harmless entry comes first, so extraction may already have written something when
         // it meets the bad one. The installed folder must still be untouched.
         WriteRawZip(feed / "ui-2.0.0.zip", {{"index.html", "new"}, {"../../escaped.txt", "owned"}});
         // The digest is taken after the zip is rewritten. With the old value the run would stop
         // at the digest check and never reach the entry names.
         EditManifest(feed, [&](auto& m) { m.mutable_components(0)->set_sha256(Digest(feed / "ui-2.0.0.zip")); });
       },
       text("Failed to apply payload for component UI: entry '../../escaped.txt' leaves the target folder")},
      {"absolute entry",
       [](const fs::path& feed, LoopbackHttpServer&) {
         const std::string outside = (feed.parent_path() / "absolute.txt").string();
         WriteRawZip(feed / "ui-2.0.0.zip", {{"index.html", "new"}, {outside, "owned"}});
         EditManifest(feed, [&](auto& m) { m.mutable_components(0)->set_sha256(Digest(feed / "ui-2.0.0.zip")); });
       },
       [](const fs::path& feed, const std::string&) {
         return "Failed to apply payload for component UI: entry '" + (feed.parent_path() / "absolute.txt").string() +
                "' leaves the target folder";
       }},
      {"escaping link",
       [](const fs::path& feed, LoopbackHttpServer&) {
         // The link climbs three levels and the next entry would be written through it. The
         // expected message names `up`, so the link itself is refused before anything can follow
         // it.
         WriteRawZip(feed / "ui-2.0.0.zip",
                     {{"index.html", "new"}, {"up", "", "../../.."}, {"up/escaped.txt", "owned"}});
         EditManifest(feed, [&](auto& m) { m.mutable_components(0)->set_sha256(Digest(feed / "ui-2.0.0.zip")); });
       },
       text("Failed to apply payload for component UI: entry 'up' is a symbolic link (to '../../..')")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Feed and server are new for each case, but the install folder, the records and the event
    // list come from the fixture and are shared. A case that changed the installed files would
    // therefore upset the ones after it.
    TempFolder feed;
    tools::WriteFeed(feed.path(), {UiComponent()}, {});
    LoopbackHttpServer server;
    server.ServeFolder("/feed", feed.path().string());
    c.spoil(feed.path(), server);
    // Serves the folder again now that `spoil` may have rewritten files in it.
    server.ServeFolder("/feed", feed.path().string());
    // These two cases replace the server's answer instead of a file, so they are applied once more
    // to be registered after the folder. Repeating them is harmless because they leave the feed
    // folder alone. They are picked by name: renaming one, or adding another case that changes an
    // answer, means changing this condition too.
    if (std::string(c.name) == "not found" || std::string(c.name) == "truncated") c.spoil(feed.path(), server);
    auto manager = MakeManager(server.Url("/feed"));
    // The check has to succeed even for a bad package, since the damage is meant to show only when
    // the plan is applied.
    const auto plan = manager->BuildPlan();
    ASSERT_TRUE(plan);
    const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
    EXPECT_FALSE(result.success);
    const std::string failure = c.failure(feed.path(), server.Url("/feed/ui-2.0.0.zip"));
    EXPECT_EQ(result.message, failure);
    const auto all = events_.Events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().stage, UpdateStage::Failed);
    EXPECT_EQ(all.back().message, failure);
    EXPECT_TRUE(all.back().terminal);
    ExpectUiUnchanged();
    // No backup means the run failed before the swap began, not that it swapped and then restored.
    EXPECT_FALSE(fs::exists(install_ / "ui.bak"));
    EXPECT_EQ(Installed(brenmoor::update::UI), "");
    // Where `../../` would land depends on how deep the staging folder lies, so both likely places
    // are looked at.
    EXPECT_FALSE(fs::exists(root_.path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(install_ / "escaped.txt"));
    EXPECT_FALSE(fs::exists(feed.path().parent_path() / "absolute.txt"));
    // The flag has to be cleared on failure as well, or the manager would refuse its next run as
    // already running.
    EXPECT_FALSE(manager->updateInProgress.load());
  }
}

TEST_F(UpdateApplyTest, TargetsOutsideTheInstallRootAreRefused) {
  // One target climbs at once, one is absolute, and one starts inside the root before leaving it:
  // `ui/../../outside` reduces to `../outside`. The last would pass a test that looked only at how
  // the path begins.
  for (const std::string& target :
       std::vector<std::string>{"../outside", (root_.path() / "elsewhere").string(), "ui/../../outside"}) {
    SCOPED_TRACE(target);
    auto component = UiComponent();
    component.target = target;
    TempFolder feed;
    tools::WriteFeed(feed.path(), {component}, {});
    auto manager = MakeManager(feed.path().string());
    const auto plan = manager->BuildPlan();
    ASSERT_TRUE(plan);
    const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Install target outside the install root for component UI");
    EXPECT_FALSE(fs::exists(root_.path() / "outside"));
    EXPECT_FALSE(fs::exists(root_.path() / "elsewhere"));
  }
}

// A service that will not start again after the files were replaced: the
// old file comes back, the stopped service runs again, then the failure is told.
TEST_F(UpdateApplyTest, FailedRestartRollsBackAndRestartsStoppedServices) {
  WriteFile(install_ / "lib" / "libsensors.so", "old library");
  WriteFile(root_.path() / "build" / "libsensors.so", "new library");
  services_->Add("helper");
  services_->Add("broken", {platform::ServiceState::Stopped, true, false});
  tools::FeedComponent dlls;
  dlls.name = brenmoor::update::DLLS;
  dlls.version = "5.0.0";
  dlls.source = root_.path() / "build" / "libsensors.so";
  dlls.target = "lib/libsensors.so";
  dlls.stop_services = {"helper", "BrenmoorService"};
  // `helper` comes before `broken`, so one service is listed ahead of the start that fails.
  dlls.start_services = {"helper", "broken"};
  tools::WriteFeed(feed_, {dlls}, {});
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to restart services for DLLS");
  EXPECT_EQ(ReadFile(install_ / "lib" / "libsensors.so"), "old library");
  EXPECT_EQ(services_->StateOf("helper"), platform::ServiceState::Running);
  // The run lives in the service: it is never asked to stop itself.
  EXPECT_EQ(services_->StateOf("BrenmoorService"), platform::ServiceState::Running);
  // The call log is searched because the state alone would not reveal a stop followed by a start.
  for (const auto& call : services_->Calls()) EXPECT_NE(call, "stop BrenmoorService");
  EXPECT_EQ(events_.Events().back().stage, UpdateStage::Failed);
  // The version is not recorded when the restart fails, which matches the old library being back
  // in place.
  EXPECT_EQ(Installed(brenmoor::update::DLLS), "");
}

TEST_F(UpdateApplyTest, EachInstalledComponentIsRecordedBeforeTheNextOneFails) {
  WriteFile(root_.path() / "build" / "tool", "#!/bin/sh\nnew tool\n");
  tools::FeedComponent tool;
  tool.name = brenmoor::update::SMARTCTL;
  tool.version = "7.4";
  tool.source = root_.path() / "build" / "tool";
  tool.target = "Service/smartctl";
  auto ui = UiComponent();
  tools::WriteFeed(feed_, {tool, ui}, {});
  // Index 1 is the UI component, as the feed lists the tool first. Only its digest is spoiled, so
  // the tool installs normally before the run fails.
  EditManifest(feed_, [](auto& m) { m.mutable_components(1)->set_sha256(std::string(32, '\x02')); });
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(ReadFile(exe_ / "smartctl"), "#!/bin/sh\nnew tool\n");
  // The failure of a later component neither undoes the earlier one nor loses its record, so files
  // and recorded version stay in step.
  EXPECT_EQ(Installed(brenmoor::update::SMARTCTL), "7.4");
  ExpectUiUnchanged();
}

TEST_F(UpdateApplyTest, ASecondRunWhileOneIsUnderWayIsRefusedWithoutEvents) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  // Counted after the plan is built, because a check publishes events of its own.
  const std::size_t before = events_.Events().size();
  // Setting the flag by hand stands in for a run in progress and avoids having to time two
  // threads.
  manager->updateInProgress = true;
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Another update is already running");
  EXPECT_EQ(events_.Events().size(), before);
  ExpectUiUnchanged();
  manager->updateInProgress = false;
  // With the flag cleared, even an empty plan succeeds, so the refusal above came from the flag
  // alone.
  EXPECT_TRUE(manager->ApplyUpdates(Brenmoor::UpdatePlan{}, UpdateTrigger::Manual).success);
}

TEST_F(UpdateApplyTest, AThrowingListenerDoesNotStopTheRun) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  auto manager = MakeManager(feed_.string());
  // Subscribed in addition to the fixture's recorder, which must still receive the closing event
  // although this listener throws on each one it gets.
  manager->Subscribe([](const Brenmoor::UpdateEvent&) { throw std::runtime_error("browser gone"); });
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  EXPECT_TRUE(manager->ApplyUpdates(*plan, UpdateTrigger::Manual).success);
  EXPECT_EQ(events_.Events().back().stage, UpdateStage::Completed);
}

TEST_F(UpdateApplyTest, ConcurrentRemoteChecksEachReadAWholeManifest) {
  std::vector<tools::FeedComponent> many;
  for (int i = 0; i < 1; ++i) many.push_back(UiComponent());
  tools::WriteFeed(feed_, many, {});
  LoopbackHttpServer server;
  server.ServeFolder("/feed", feed_.string());
  auto manager = MakeManager(server.Url("/feed"));
  // Atomic because four threads may raise it; the expectation itself waits until they have been
  // joined.
  std::atomic<int> ok{0};
  std::vector<std::thread> checks;
  for (int i = 0; i < 4; ++i) {
    // All four threads call the same manager, and so share one cache folder. They capture locals
    // by reference, which holds only because they are joined before the test ends.
    checks.emplace_back([&] {
      if (manager->LoadManifest()) ++ok;
    });
  }
  for (auto& check : checks) check.join();
  EXPECT_EQ(ok.load(), 4);
  // Temporary download files never stay behind.
  for (const auto& entry : fs::directory_iterator(data_ / "updates" / "cache")) {
    // The manifest must be the only name left in the cache, so four overlapping downloads may not
    // leave a partial file under another name.
    EXPECT_EQ(entry.path().filename(), "manifest.pb");
  }
}

TEST(UpdateDownload, FailsOnErrorStatusAndShortBodyAndReportsProgress) {
  TempFolder folder;
  LoopbackHttpServer server;
  server.Serve("/error", {500, "oops"});
  // Announces 10 bytes and sends 5, which has to count as a failure even though the status is 200.
  server.Serve("/short", {200, "12345", 10});
  server.Serve("/whole", {200, std::string(1000, 'x')});
  server.Serve("/nolength", {200, "abc", std::nullopt, false});
  EXPECT_FALSE(Brenmoor::DownloadToFile(server.Url("/error"), folder.path() / "error", {}));
  EXPECT_FALSE(Brenmoor::DownloadToFile(server.Url("/short"), folder.path() / "short", {}));
  // A failed download leaves nothing at the destination, neither the error page nor the partial
  // body.
  EXPECT_FALSE(fs::exists(folder.path() / "error"));
  EXPECT_FALSE(fs::exists(folder.path() / "short"));

  // An existing file is replaced whole: the 8 old bytes give way to 1000 new ones.
  WriteFile(folder.path() / "whole", "previous");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  ASSERT_TRUE(Brenmoor::DownloadToFile(server.Url("/whole"), folder.path() / "whole",
                                       [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); }));
  EXPECT_EQ(ReadFile(folder.path() / "whole"), std::string(1000, 'x'));
  ASSERT_FALSE(reports.empty());
  // The last report has to show the finished state, with done equal to total.
  EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>{1000, 1000}));

  reports.clear();
  ASSERT_TRUE(Brenmoor::DownloadToFile(server.Url("/nolength"), folder.path() / "nolength",
                                       [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); }));
  ASSERT_FALSE(reports.empty());
  // Without an announced length the total is reported as 0, so a callback must not divide by it to
  // get a percentage.
  EXPECT_EQ(reports.back().second, 0u);

  fs::path out;
  ASSERT_TRUE(Brenmoor::FetchToDirectory(server.Url("/whole"), folder.path() / "cache", out, {}));
  // The file name is taken from the last part of the URL path, so `/whole` is stored as `whole`.
  EXPECT_EQ(out, folder.path() / "cache" / "whole");
  server.Serve("/dir/", {200, "data"});
  ASSERT_TRUE(Brenmoor::FetchToDirectory(server.Url("/dir/"), folder.path() / "cache", out, {}));
  // A path ending in a slash has no last part to use as a name, and the fixed name is used
  // instead.
  EXPECT_EQ(out.filename(), "package.bin");
}

TEST(UpdatePackageFiles, BackupsAndExtraction) {
  TempFolder folder;
  auto runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  const fs::path target = folder.path() / "app" / "BrenmoorUpdater";
  WriteFile(folder.path() / "new", "new");
  // Neither the target nor its `app` folder exists yet, so the copy has to create the folder and
  // has nothing to back up. The temporary file must be gone afterwards too.
  ASSERT_TRUE(Brenmoor::CopyFileWithBackup(folder.path() / "new", target));
  EXPECT_FALSE(fs::exists(folder.path() / "app" / "BrenmoorUpdater.bak"));
  EXPECT_FALSE(fs::exists(folder.path() / "app" / "BrenmoorUpdater.tmp"));
  WriteFile(folder.path() / "newer", "newer");
  ASSERT_TRUE(Brenmoor::CopyFileWithBackup(folder.path() / "newer", target));
  // The second copy moves the earlier content to `.bak`: the target goes from `new` to `newer` and
  // the backup holds `new`.
  EXPECT_EQ(ReadFile(folder.path() / "app" / "BrenmoorUpdater.bak"), "new");
  EXPECT_EQ(ReadFile(target), "newer");

  WriteFile(folder.path() / "pkg" / "a.txt", "a");
  const fs::path dest = Brenmoor::MakeUniqueTempDirectory(folder.path());
  EXPECT_EQ(dest.filename().string().size(), 16u);
  EXPECT_EQ(dest.filename().string().find_first_not_of("0123456789abcdef"), std::string::npos);
  // A package may also be a plain folder, in which case its content ends up in the destination.
  ASSERT_TRUE(Brenmoor::ExtractPackage(*runtime, folder.path() / "pkg", dest));
  EXPECT_EQ(ReadFile(dest / "a.txt"), "a");

  // The upper-case extension is accepted, and both the destination and the nested `sub` folder are
  // created on the way.
  WriteRawZip(folder.path() / "pkg.ZIP", {{"sub/b.txt", "b"}});
  ASSERT_TRUE(Brenmoor::ExtractPackage(*runtime, folder.path() / "pkg.ZIP", folder.path() / "zip"));
  EXPECT_EQ(ReadFile(folder.path() / "zip" / "sub" / "b.txt"), "b");

  // Not an archive the library can read: tar is tried and fails too.
  WriteFile(folder.path() / "junk.zip", "not an archive");
  EXPECT_FALSE(Brenmoor::ExtractPackage(*runtime, folder.path() / "junk.zip", folder.path() / "junk"));

  WriteFile(folder.path() / "work" / "cache" / "x", "1");
  WriteFile(folder.path() / "work" / "other" / "y", "1");
  WriteFile(folder.path() / "work" / "keep.bin", "1");
  // Removes the folders directly below `work` with all they hold, whatever their names, while a
  // file lying next to them stays.
  Brenmoor::RemoveUpdateSubfolders(*runtime, folder.path() / "work");
  EXPECT_FALSE(fs::exists(folder.path() / "work" / "cache"));
  EXPECT_FALSE(fs::exists(folder.path() / "work" / "other"));
  EXPECT_TRUE(fs::exists(folder.path() / "work" / "keep.bin"));

  // A swap whose last rename fails puts the old folder back.
  WriteFile(folder.path() / "site" / "index.html", "current");
  // The staged folder does not exist, so the new content can never be moved into place and `site`
  // must be back under its own name when the call returns.
  EXPECT_FALSE(Brenmoor::ReplaceDirectoryWithBackup(folder.path() / "no-such-staged", folder.path() / "site"));
  EXPECT_EQ(ReadFile(folder.path() / "site" / "index.html"), "current");

  int calls = 0;
  WriteFile(folder.path() / "empty", "");
  EXPECT_TRUE(Brenmoor::CopyFileWithProgress(folder.path() / "empty", folder.path() / "copy",
                                             [&](std::uint64_t, std::uint64_t) { ++calls; }));
  // An empty file is copied successfully without a single progress call, so a caller has to rely
  // on the return value and not wait for a final report.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace brenmoor::testing
