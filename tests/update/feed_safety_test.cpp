// What the self-updater accepts from a feed: the channels a manifest and a
// package may come over, and the entries a package may hold.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "Core/service-engine/update/package_files.h"
#include "Platform/archive/archive.h"
#include "Platform/download/download.h"
#include "Platform/hashing/sha256.h"
#include "tests/cloud_client/loopback_https_server.h"
#include "tests/update/foreign_interpreters.h"
#include "tests/update/loopback_http_server.h"
#include "tests/update/open_recorder.h"
#include "tests/update/update_fixture.h"

namespace brenmoor::testing {
namespace {

namespace fs = std::filesystem;
using Brenmoor::UpdateStage;
using Brenmoor::UpdateTrigger;

TEST(UpdateFeedChannel, HttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.example.org/feed/manifest.pb", true},
      {"HTTPS://updates.example.org/feed/", true},
      {"http://127.0.0.1:8080/feed/manifest.pb", true},
      {"http://127.4.5.6/feed/", true},
      {"HTTP://127.0.0.1/feed/", true},
      {"http://[::1]:8080/feed/", true},
      // A name is not an address: what it resolves to is not ours to fix.
      {"http://localhost:8080/feed/", false},
      {"http://updates.example.org/feed/", false},
      {"http://10.0.0.1/feed/", false},
      {"http://128.0.0.1/feed/", false},
      // The host contacted is the one after the user part.
      {"http://127.0.0.1@updates.example.org/feed/", false},
      {"http://[::ffff:10.0.0.1]/feed/", false},
      {"ftp://127.0.0.1/feed/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string refusal = platform::DownloadRefusal(c.url);
    EXPECT_EQ(refusal.empty(), c.allowed) << refusal;
  }
  // Refused before anything is sent: no connection, no file.
  TempFolder folder;
  const auto outcome = platform::DownloadUrlToFile("http://localhost:1/x", folder.path() / "x", {});
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.refused);
  EXPECT_EQ(outcome.detail, "plain http is accepted only to a loopback address (127.0.0.1 or [::1]); use https");
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

class UpdateFeedSafetyTest : public UpdateFixture {
 protected:
  void ExpectNothingInstalled() {
    ExpectUiUnchanged();
    EXPECT_FALSE(fs::exists(install_ / "ui.bak"));
    EXPECT_EQ(Installed(brenmoor::update::UI), "");
  }
};

// A feed served over plain http, reached by a name rather than a loopback
// address, as a feed on another machine would be: the manifest is not even
// asked for, and the check fails with the reason.
TEST_F(UpdateFeedSafetyTest, PlainHttpFeedIsRefusedAndNothingInstalled) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  LoopbackHttpServer server;
  server.ServeFolder("/feed", feed_.string());
  const std::string root = "http://localhost:" + server.Url().substr(server.Url().rfind(':') + 1) + "/feed/";
  auto manager = MakeManager(root);
  EXPECT_FALSE(manager->BuildAndCachePlan());
  const auto all = events_.Events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().stage, UpdateStage::Failed);
  EXPECT_TRUE(all.back().terminal);
  EXPECT_EQ(all.back().message,
            "Update feed refused: plain http is accepted only to a loopback address (127.0.0.1 or [::1]); use https (" +
                root + "manifest.pb)");
  EXPECT_TRUE(server.RequestedPaths().empty());
  EXPECT_TRUE(manager->GetCachedPlan().components.empty());
  ExpectNothingInstalled();
}

// A trusted local feed whose manifest names a package on a plain-http
// server: the package is not fetched and the run fails with the reason.
TEST_F(UpdateFeedSafetyTest, PlainHttpPackageOfALocalFeedIsRefusedAndNothingInstalled) {
  LoopbackHttpServer server;
  const std::string base = "http://localhost:" + server.Url().substr(server.Url().rfind(':') + 1) + "/feed";
  tools::WriteFeed(feed_, {UiComponent()}, {.base_url = base});
  server.ServeFolder("/feed", feed_.string());
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->components.size(), 1u);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  const std::string expected =
      "Package source refused for component UI: plain http is accepted only to a loopback address (127.0.0.1 or "
      "[::1]); use https (" +
      base + "/ui-2.0.0.zip)";
  EXPECT_EQ(result.message, expected);
  EXPECT_EQ(events_.Events().back().stage, UpdateStage::Failed);
  EXPECT_EQ(events_.Events().back().message, expected);
  EXPECT_TRUE(server.RequestedPaths().empty());
  ExpectNothingInstalled();
}

// An https feed is installed only when its certificate verifies: the test
// server's own certificate is in no store until the manager is given it.
TEST_F(UpdateFeedSafetyTest, HttpsFeedIsInstalledOnlyWithAVerifiedCertificate) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  LoopbackHttpsServer server;
  for (const char* name : {"manifest.pb", "ui-2.0.0.zip"}) {
    server.SetAnswer(std::string("/feed/") + name, {200, ReadFile(feed_ / name)});
  }
  {
    auto unverified = MakeManager(server.BaseUrl() + "/feed/");
    EXPECT_FALSE(unverified->BuildAndCachePlan());
    EXPECT_TRUE(events_.Has(UpdateStage::Failed, "Failed to load update manifest"));
    ExpectNothingInstalled();
  }
  auto options = Options(server.BaseUrl() + "/feed/");
  options.caFile = server.CertificateFile().string();
  Brenmoor::UpdateManager manager(options);
  const auto plan = manager.BuildAndCachePlan();
  ASSERT_TRUE(plan);
  const auto result = manager.ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "new page 2.0.0");
  EXPECT_EQ(Installed(brenmoor::update::UI), "2.0.0");
}

// ---- local feed folders

// A local feed is used only when nobody but root (or the service's user)
// can have written it: the folder, every folder above it, and its manifest.
// Every place a local feed is looked for is held to that rule.
TEST_F(UpdateFeedSafetyTest, ALocalFeedOthersCouldHaveWrittenFailsTheCheckWithTheReason) {
  struct Case {
    const char* name;
    // Makes the feed and the conditions of the case; gives the feed root
    // option (empty: none) and the configured update folder.
    std::function<void(std::string& feed_root, std::string& configured)> arrange;
    std::string reason;
  };
  const fs::path open = root_.path() / "open";
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {
      {"BRENMOOR_FEED_ROOT writable by others",
       [&](std::string& feed_root, std::string&) {
         tools::WriteFeed(feed_, {UiComponent()}, {});
         fs::permissions(feed_, fs::perms(0777));
         feed_root = feed_.string();
       },
       "Update feed refused: the folder '" + feed_.string() + "' is writable by others"},
      {"data folder's Update writable by its group",
       [&](std::string&, std::string&) {
         tools::WriteFeed(data_ / "Update", {UiComponent()}, {});
         fs::permissions(data_ / "Update", fs::perms(0775));
       },
       "Update feed refused: the folder '" + (data_ / "Update").string() + "' is writable by others"},
      {"configured folder below a folder writable by others",
       [&](std::string&, std::string& configured) {
         tools::WriteFeed(open / "feed", {UiComponent()}, {});
         fs::permissions(open, fs::perms(0777));
         configured = (open / "feed").string();
       },
       "Update feed refused: the folder '" + open.string() + "' is writable by others"},
      {"install root's Update with a manifest writable by others",
       [&](std::string&, std::string&) {
         tools::WriteFeed(install_ / "Update", {UiComponent()}, {});
         fs::permissions(install_ / "Update" / "manifest.pb", fs::perms(0666));
       },
       "Update feed refused: '" + (install_ / "Update" / "manifest.pb").string() + "' is writable by others"},
      {"install root writable by others",
       [&](std::string&, std::string&) {
         tools::WriteFeed(install_, {UiComponent()}, {});
         fs::permissions(install_, fs::perms(0777));
       },
       "Update feed refused: the folder '" + install_.string() + "' is writable by others"},
  };
  if (root) {
    cases.push_back({"feed folder of another account",
                     [&](std::string& feed_root, std::string&) {
                       tools::WriteFeed(feed_, {UiComponent()}, {});
                       ASSERT_EQ(::chown(feed_.c_str(), 65534, 65534), 0);
                       feed_root = feed_.string();
                     },
                     "Update feed refused: '" + feed_.string() + "' belongs to user 65534"});
    cases.push_back({"manifest of another account",
                     [&](std::string&, std::string&) {
                       tools::WriteFeed(data_ / "Update", {UiComponent()}, {});
                       ASSERT_EQ(::chown((data_ / "Update" / "manifest.pb").c_str(), 65534, 65534), 0);
                     },
                     "Update feed refused: '" + (data_ / "Update" / "manifest.pb").string() +
                         "' belongs to user 65534"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& folder : {feed_, data_ / "Update", open, install_ / "Update"}) fs::remove_all(folder);
    fs::remove(install_ / "manifest.pb");
    fs::permissions(install_, fs::perms(0755));
    std::string feed_root;
    std::string configured;
    c.arrange(feed_root, configured);
    auto options = Options(feed_root);
    options.config = [configured] {
      Brenmoor::ConfigSnapshot config;
      config.updateDirectory = configured;
      return config;
    };
    EventLog events;
    Brenmoor::UpdateManager manager(options);
    manager.Subscribe([&](const Brenmoor::UpdateEvent& event) { events.Add(event); });
    std::string failure;
    EXPECT_FALSE(manager.BuildAndCachePlan(&failure));
    EXPECT_EQ(failure, c.reason);
    ASSERT_FALSE(events.Events().empty());
    EXPECT_EQ(events.Events().back().stage, UpdateStage::Failed);
    EXPECT_EQ(events.Events().back().message, c.reason);
    EXPECT_TRUE(manager.GetCachedPlan().components.empty());
  }
  fs::permissions(install_, fs::perms(0755));
  ExpectNothingInstalled();
}

// A feed reached through a link is used only when nobody else can change
// that link: a link in a folder another account can write (even a sticky
// one, where the link's owner may still swap it) is refused with its
// reason, and so is a manifest or package that is itself a link. A link in a
// folder only root writes leads to the feed as before.
TEST_F(UpdateFeedSafetyTest, AFeedReachedThroughALinkAnotherAccountCouldChangeIsRefused) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  const fs::path links = root_.path() / "links";
  fs::create_directories(links);
  fs::create_symlink(feed_, links / "feed");
  struct Case {
    const char* name;
    mode_t mode;   // of the folder that holds the link
    uid_t owner;   // of that folder
    std::string reason;  // empty: the feed is used
  };
  const std::string link = (links / "feed").string();
  std::vector<Case> cases = {
      {"link in a folder others can write", 0777, 0,
       "Update feed refused: the link '" + link + "' is in the folder '" + links.string() + "', which others can write"},
      {"link in a sticky folder others can write", 01777, 0,
       "Update feed refused: the link '" + link + "' is in the folder '" + links.string() + "', which others can write"},
      {"link in a folder only its owner writes", 0755, 0, ""},
  };
  if (::geteuid() == 0) {
    cases.push_back({"link in a folder of another account", 0755, 65534,
                     "Update feed refused: the link '" + link + "' is in the folder '" + links.string() +
                         "', which belongs to user 65534"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(links.c_str(), c.mode), 0);
    if (::geteuid() == 0) ASSERT_EQ(::chown(links.c_str(), c.owner, 0), 0);
    EventLog events;
    Brenmoor::UpdateManager manager(Options(link));
    manager.Subscribe([&](const Brenmoor::UpdateEvent& event) { events.Add(event); });
    std::string failure;
    const auto plan = manager.BuildAndCachePlan(&failure);
    EXPECT_EQ(failure, c.reason);
    if (!c.reason.empty()) {
      EXPECT_FALSE(plan);
      ASSERT_FALSE(events.Events().empty());
      EXPECT_EQ(events.Events().back().stage, UpdateStage::Failed);
      EXPECT_EQ(events.Events().back().message, c.reason);
      continue;
    }
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->components.size(), 1u);
  }
  ASSERT_EQ(::chmod(links.c_str(), 0755), 0);
  ExpectNothingInstalled();

  // A manifest, or a package, that is a link is not read, wherever it leads.
  fs::rename(feed_ / "manifest.pb", feed_ / "real-manifest.pb");
  fs::create_symlink(feed_ / "real-manifest.pb", feed_ / "manifest.pb");
  {
    Brenmoor::UpdateManager manager(Options(feed_.string()));
    std::string failure;
    EXPECT_FALSE(manager.BuildAndCachePlan(&failure));
    EXPECT_EQ(failure, "Update feed refused: '" + (feed_ / "manifest.pb").string() + "' is a link");
  }
  fs::remove(feed_ / "manifest.pb");
  fs::rename(feed_ / "real-manifest.pb", feed_ / "manifest.pb");
  fs::rename(feed_ / "ui-2.0.0.zip", feed_ / "real.zip");
  fs::create_symlink(feed_ / "real.zip", feed_ / "ui-2.0.0.zip");
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message,
            "Package refused for component UI: '" + (feed_ / "ui-2.0.0.zip").string() + "' is a link");
  ExpectNothingInstalled();
}

// The run reads the packages from the folder the check opened: a folder
// put in the feed's place after the check (here a whole other feed) is not
// where they come from.
TEST_F(UpdateFeedSafetyTest, TheRunReadsThePackagesOfTheFolderTheCheckOpened) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  fs::rename(feed_, root_.path() / "moved-feed");
  auto other = UiComponent();
  WriteFile(other.source / "index.html", "another page");
  tools::WriteFeed(feed_, {other}, {});
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "new page 2.0.0");
  EXPECT_EQ(Installed(brenmoor::update::UI), "2.0.0");
}

// ---- packages named by an absolute path

// A manifest may name a package by its absolute path. That name is looked
// up once, without following a link in its last step and without opening
// what it names; only a regular file of the service's own user (or root)
// that nobody else can write is read. The run goes to the component's own
// handler: installed here (the page), or staged for the updater program
// (the service).
TEST_F(UpdateFeedSafetyTest, APackageNamedByItsPathIsOpenedOnceAndJudgedBeforeItIsRead) {
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  WriteFile(root_.path() / "build" / "BrenmoorService", "#!/bin/sh\necho service\n");
  struct Case {
    const char* name;
    brenmoor::update::ComponentName kind;
    // Makes `package` from the feed's own package `good`.
    std::function<void(const fs::path& good, const fs::path& package)> make;
    // The run's message for `package`; empty when the package is installed.
    std::function<std::string(const fs::path& package)> message;
  };
  const auto refused = [](const char* label, std::string why) {
    return [label, why](const fs::path& package) {
      return std::string("Package refused for component ") + label + ": '" + package.string() + "' " + why;
    };
  };
  const auto copy = [](const fs::path& good, const fs::path& package) { fs::copy_file(good, package); };
  const std::vector<Case> cases = {
      {"a link to the package", brenmoor::update::UI,
       [](const fs::path& good, const fs::path& package) { fs::create_symlink(good, package); }, refused("UI", "is a link")},
      {"a fifo", brenmoor::update::UI,
       [](const fs::path&, const fs::path& package) { ASSERT_EQ(::mkfifo(package.c_str(), 0644), 0); },
       refused("UI", "is not a regular file")},
      {"a file others can write", brenmoor::update::UI,
       [&](const fs::path& good, const fs::path& package) {
         copy(good, package);
         fs::permissions(package, fs::perms(0664));
       },
       refused("UI", "is writable by others")},
      // Handed to the updater program: judged the same before it is staged.
      {"a link to the service's package", brenmoor::update::SERVICE,
       [](const fs::path& good, const fs::path& package) { fs::create_symlink(good, package); },
       refused("Service", "is a link")},
      {"a fifo for the service", brenmoor::update::SERVICE,
       [](const fs::path&, const fs::path& package) { ASSERT_EQ(::mkfifo(package.c_str(), 0644), 0); },
       refused("Service", "is not a regular file")},
      // Last: it installs the page.
      {"a regular file", brenmoor::update::UI, copy, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder feed;
    tools::FeedComponent component;
    if (c.kind == brenmoor::update::UI) {
      component = UiComponent();
    } else {
      component.name = brenmoor::update::SERVICE;
      component.version = "3.0.0";
      component.source = root_.path() / "build" / "BrenmoorService";
      component.target = "Service/BrenmoorService";
    }
    const auto manifest = tools::WriteFeed(feed.path(), {component}, {});
    const fs::path good = feed.path() / manifest.components(0).package_url();
    const fs::path package = outside / (std::string(c.name) + good.extension().string());
    c.make(good, package);
    brenmoor::update::Manifest edited = manifest;
    edited.mutable_components(0)->set_package_url(package.string());
    WriteFile(feed.path() / "manifest.pb", edited.SerializeAsString());

    auto manager = MakeManager(feed.path().string());
    const auto plan = manager->BuildPlan();
    ASSERT_TRUE(plan);
    OpenRecorder opens;
    const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
    if (!c.message) {
      EXPECT_TRUE(result.success) << result.message;
      EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "new page 2.0.0");
      continue;
    }
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message(package));
    EXPECT_FALSE(opens.Opened(package)) << "the refused name was opened";
    ExpectNothingInstalled();
    EXPECT_FALSE(fs::exists(install_ / "Service" / "BrenmoorService"));
    EXPECT_FALSE(fs::exists(data_ / "log" / "updater.log.args"));
  }
}

// ---- install targets

// `program` naming an interpreter that does not exist, of the same length.
std::string WithMissingInterpreter(std::string program) {
  const std::string interpreter = InterpreterOf(program);
  const std::string prefix = "/nonexistent-";
  if (interpreter.size() <= prefix.size()) return program;
  const std::size_t at = program.find(interpreter + '\0');
  program.replace(at, interpreter.size(), prefix + std::string(interpreter.size() - prefix.size(), 'x'));
  return program;
}

// `program` with DF_1_PIE taken from its DT_FLAGS_1, as a shared library has it.
std::string WithoutPieFlag(std::string program) {
  ElfW(Ehdr) header {};
  std::memcpy(&header, program.data(), sizeof header);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment {};
    std::memcpy(&segment, program.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_DYNAMIC) continue;
    for (std::size_t at = segment.p_offset; at + sizeof(ElfW(Dyn)) <= segment.p_offset + segment.p_filesz;
         at += sizeof(ElfW(Dyn))) {
      ElfW(Dyn) entry {};
      std::memcpy(&entry, program.data() + at, sizeof entry);
      if (entry.d_tag != DT_FLAGS_1) continue;
      entry.d_un.d_val &= ~static_cast<ElfW(Xword)>(DF_1_PIE);
      std::memcpy(program.data() + at, &entry, sizeof entry);
    }
  }
  return program;
}

// The C library this test runs with.
fs::path CLibraryPath() {
  Dl_info info {};
  if (::dladdr(reinterpret_cast<void*>(&::printf), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}


// Each kind of component writes only its own places: the page only page
// folders, a program only its own file and only as a program, a library
// neither of those. A refused target stops the run before any service is
// stopped or any file changed.
TEST_F(UpdateFeedSafetyTest, ATargetOutsideItsKindsPlacesIsRefusedAndNothingChanges) {
  const std::string old_service = "#!/bin/sh\necho old service\n";
  WriteFile(exe_ / "BrenmoorService", old_service);
  WriteFile(root_.path() / "build" / "text", "Not a program");
  WriteFile(root_.path() / "build" / "script", "#!/bin/sh\necho new\n");
  WriteFile(root_.path() / "build" / "elf-head", std::string("\x7f" "ELF", 4) + std::string(22, '\x01'));
  WriteFile(root_.path() / "build" / "no-interpreter", WithMissingInterpreter(ReadFile(BRENMOOR_FAKE_UPDATER)));
  const auto ui_source = UiComponent().source;
  struct Case {
    brenmoor::update::ComponentName kind;
    std::string target;
    std::string type;
    fs::path source;
    std::string label;
    std::string reason;
  };
  const std::string exe = exe_.string();
  const std::vector<Case> cases = {
      {brenmoor::update::UI, "Service/BrenmoorService", "replace", root_.path() / "build" / "text", "UI",
       "Install target not allowed for component UI: '" + exe + "/BrenmoorService' is not a page folder"},
      {brenmoor::update::UI, "Service", "unzip-replace", ui_source, "UI",
       "Install target not allowed for component UI: '" + exe + "' is not a page folder"},
      {brenmoor::update::DLLS, "Service/BrenmoorService", "replace", root_.path() / "build" / "script", "DLLS",
       "Install target not allowed for component DLLS: '" + exe + "/BrenmoorService' would change the program '" +
           exe + "/BrenmoorService'"},
      {brenmoor::update::DLLS, "Service", "unzip-replace", ui_source, "DLLS",
       "Install target not allowed for component DLLS: '" + exe + "' would change the program '" + exe +
           "/Brenmoor'"},
      {brenmoor::update::DLLS, "ui/libsensors.so", "replace", root_.path() / "build" / "script", "DLLS",
       "Install target not allowed for component DLLS: '" + install_.string() +
           "/ui/libsensors.so' would change the page folder '" + install_.string() + "/ui'"},
      {brenmoor::update::SMARTCTL, "Service/BrenmoorService", "replace", root_.path() / "build" / "script",
       "SMARTCTL",
       "Install target not allowed for component SMARTCTL: '" + exe + "/BrenmoorService' is not its program '" + exe +
           "/smartctl'"},
      {brenmoor::update::UPDATER, "Service/BrenmoorUpdater", "unzip-replace", ui_source, "Updater",
       "Install target not allowed for component Updater: a program is installed only as a file (install type "
       "'replace'), not 'unzip-replace'"},
      {brenmoor::update::SMARTCTL, "Service/smartctl", "replace", root_.path() / "build" / "text", "SMARTCTL",
       "Package for component SMARTCTL is not a program: '" + (data_ / "updates" / "text").string() +
           "' is neither an ELF executable nor a script starting with #!"},
      // Handed to the updater program: held to the same rules first.
      {brenmoor::update::SERVICE, "Service/BrenmoorLHMService", "replace", root_.path() / "build" / "script",
       "Service",
       "Install target not allowed for component Service: '" + exe + "/BrenmoorLHMService' is not its program '" +
           exe + "/BrenmoorService'"},
      {brenmoor::update::SERVICE, "Service/BrenmoorService", "replace", root_.path() / "build" / "text", "Service",
       "Package for component Service is not a program: '" + (data_ / "updates" / "text").string() +
           "' is neither an ELF executable nor a script starting with #!"},
      // The start of an ELF header is no program.
      {brenmoor::update::UPDATER, "Service/BrenmoorUpdater", "replace", root_.path() / "build" / "elf-head", "Updater",
       "Package for component Updater is not a program: '" + (data_ / "updates" / "elf-head").string() +
           "' is not a whole executable for this machine: it holds 26 bytes, fewer than an ELF header (64)"},
      // A library, or a program whose interpreter is not there, is no
      // updater: it would be installed and never start.
      {brenmoor::update::UPDATER, "Service/BrenmoorUpdater", "replace", CLibraryPath(), "Updater",
       "Package for component Updater is not a program: '" + (data_ / "updates" / CLibraryPath().filename()).string() +
           "' is not a whole executable for this machine: it is a shared library, not a program (its type is ET_DYN "
           "without the flag DF_1_PIE)"},
      {brenmoor::update::UPDATER, "Service/BrenmoorUpdater", "replace", root_.path() / "build" / "no-interpreter",
       "Updater",
       "Package for component Updater is not a program: '" + (data_ / "updates" / "no-interpreter").string() +
           "' is not a whole executable for this machine: its interpreter cannot start it: '" +
           InterpreterOf(WithMissingInterpreter(ReadFile(BRENMOOR_FAKE_UPDATER))) +
           "' cannot be resolved: No such file or directory"},
      // Nowhere the service starts programs from: the bundled smartctl's
      // folder and the sensor service's, beside the service program.
      {brenmoor::update::DLLS, "Service/external/smartmontools/smartctl", "replace", root_.path() / "build" / "script",
       "DLLS",
       "Install target not allowed for component DLLS: '" + exe + "/external/smartmontools/smartctl' would change '" +
           exe + "/external/smartmontools', where the service starts programs from"},
      {brenmoor::update::DLLS, "Service/external", "unzip-replace", ui_source, "DLLS",
       "Install target not allowed for component DLLS: '" + exe + "/external' would change '" + exe +
           "/external/smartmontools', where the service starts programs from"},
      {brenmoor::update::DLLS, "Service/LHM/BrenmoorLHMService", "replace", root_.path() / "build" / "script", "DLLS",
       "Install target not allowed for component DLLS: '" + exe + "/LHM/BrenmoorLHMService' would change '" + exe +
           "/LHM', where the service starts programs from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    tools::FeedComponent component;
    component.name = c.kind;
    component.version = "9.0.0";
    component.source = c.source;
    component.target = c.target;
    component.type = c.type;
    component.stop_services = {"BrenmoorLHMService"};
    TempFolder feed;
    tools::WriteFeed(feed.path(), {component}, {});
    auto manager = MakeManager(feed.path().string());
    const auto plan = manager->BuildPlan();
    ASSERT_TRUE(plan);
    const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.reason);
    EXPECT_EQ(events_.Events().back().stage, UpdateStage::Failed);
    EXPECT_EQ(ReadFile(exe_ / "BrenmoorService"), old_service);
    EXPECT_FALSE(fs::exists(exe_ / "smartctl"));
    EXPECT_FALSE(fs::exists(exe_ / "BrenmoorLHMService"));
    EXPECT_FALSE(fs::exists(exe_ / "BrenmoorUpdater"));
    EXPECT_FALSE(fs::exists(exe_ / "external"));
    EXPECT_FALSE(fs::exists(exe_ / "LHM"));
    EXPECT_EQ(Installed(c.kind), "");
    EXPECT_TRUE(services_->Calls().empty());
    EXPECT_FALSE(fs::exists(data_ / "log" / "updater.log.args"));
    ExpectNothingInstalled();
  }
}

// A program is installed only when this machine can start it: a whole ELF
// executable of its class, byte order and architecture, or a script. Each
// case is the test's own program with one thing changed (the header fields
// of the ELF format), or a file cut short.
TEST(UpdaterProgramPackages, OnlyAWholeExecutableForThisMachineOrAScript) {
  TempFolder folder;
  const std::string program = ReadFile(BRENMOOR_FAKE_UPDATER);
  ASSERT_GT(program.size(), 4096u);
  ElfW(Ehdr) header {};
  std::memcpy(&header, program.data(), sizeof header);
  // A linked program ends in its section header table.
  ASSERT_EQ(header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize, program.size());
  const auto with = [&](std::size_t offset, std::string bytes) {
    std::string changed = program;
    changed.replace(offset, bytes.size(), bytes);
    return changed;
  };
  const auto u16 = [](unsigned value) { return std::string{char(value & 0xff), char(value >> 8)}; };
  struct Case {
    const char* name;
    std::string content;
    std::string why;  // empty: a program
  };
  const std::string not_whole = "is not a whole executable for this machine: ";
  // The test's program is position-independent and dynamically linked, as
  // the service's are: it names its interpreter and carries DF_1_PIE.
  ASSERT_EQ(header.e_type, ET_DYN);
  const std::string missing_interpreter = WithMissingInterpreter(program);
  ASSERT_NE(missing_interpreter, program);
  const std::string missing = InterpreterOf(missing_interpreter);
  const std::string library = ReadFile(CLibraryPath());
  ASSERT_FALSE(library.empty());
  // Another account's folder: its interpreter could be anything tomorrow.
  const fs::path open_folder = folder.path() / "open";
  fs::create_directories(open_folder);
  fs::copy_file("/bin/sh", open_folder / "sh");
  fs::permissions(open_folder, fs::perms(0777));
  const std::string shared = not_whole + "it is a shared library, not a program (its type is ET_DYN without the flag DF_1_PIE)";
  const Case cases[] = {
      {"this machine's program", program, ""},
      {"script", "#!/bin/sh\necho hello\n", ""},
      {"text", "hello", "is neither an ELF executable nor a script starting with #!"},
      {"26 bytes of an ELF header", program.substr(0, 26), not_whole + "it holds 26 bytes, fewer than an ELF header (64)"},
      {"the ELF header alone", program.substr(0, sizeof header), not_whole + "its program headers do not fit the file"},
      {"cut in half", program.substr(0, program.size() / 2), not_whole + "its section headers do not fit the file"},
      {"32-bit class", with(EI_CLASS, std::string(1, char(ELFCLASS32))), not_whole + "its ELF class 1 is not this machine's (2)"},
      {"other byte order", with(EI_DATA, std::string(1, char(ELFDATA2MSB))),
       not_whole + "its byte order 2 is not this machine's (1)"},
      {"other machine", with(offsetof(ElfW(Ehdr), e_machine), u16(EM_S390)),
       not_whole + "its machine 22 is not this one (" + std::to_string(header.e_machine) + ")"},
      {"relocatable object", with(offsetof(ElfW(Ehdr), e_type), u16(ET_REL)), not_whole + "its ELF type 1 is not an executable"},
      {"core file", with(offsetof(ElfW(Ehdr), e_type), u16(ET_CORE)), not_whole + "its ELF type 4 is not an executable"},
      {"no entry point", with(offsetof(ElfW(Ehdr), e_entry), std::string(sizeof header.e_entry, '\0')),
       not_whole + "it has no entry point"},
      {"header size not the format's", with(offsetof(ElfW(Ehdr), e_ehsize), u16(sizeof header + 8)),
       not_whole + "its header sizes are not the ELF format's"},
      // Nothing starts a program whose interpreter is not there.
      {"a missing interpreter", missing_interpreter,
       not_whole + "its interpreter cannot start it: '" + missing + "' cannot be resolved: No such file or directory"},
      // A library has the type of a position-independent program, and the C
      // library even an entry point and an interpreter: no program for all that.
      {"the program without its PIE flag", WithoutPieFlag(program), shared},
      {"the C library", library, shared},
      {"script with a missing interpreter", "#!/nonexistent/sh\necho hello\n",
       "is a script this machine cannot start: its interpreter: '/nonexistent' cannot be resolved: No such file or "
       "directory"},
      {"script naming no interpreter", "#!\necho hello\n", "is a script this machine cannot start: its first line names no interpreter"},
      {"script with an interpreter others can change", "#!" + (open_folder / "sh").string() + "\necho hello\n",
       "is a script this machine cannot start: its interpreter: the folder '" + open_folder.string() +
           "' is writable by others"},
      {"script with blanks around its interpreter", "#! \t/bin/sh \t\necho hello\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder.path() / "candidate";
    WriteFile(file, c.content);
    const std::string refusal = Brenmoor::ProgramPackageRefusal(file);
    EXPECT_EQ(refusal, c.why.empty() ? "" : "'" + file.string() + "' " + c.why);
  }
}

// What the kernel runs for a program, it runs as root: every interpreter on
// the way, the ELF one and a script's, as deep as the kernel follows them,
// is found as the feed folder is and held to the rule a program is. Each
// case names a file of nobody's; none may pass, and nothing runs here.
TEST(UpdaterProgramPackages, EveryInterpreterOnTheWayIsOutOfOtherAccountsReach) {
  const std::string program = ReadFile(BRENMOOR_FAKE_UPDATER);
  const std::string loader = InterpreterOf(program);
  ASSERT_FALSE(loader.empty());
  ForeignInterpreters foreign(loader);
  if (!foreign.made()) GTEST_SKIP() << "needs root, to give files to nobody";
  const std::string evil = foreign.Evil().string();
  const std::string nobodys = foreign.Nobodys().string();
  const std::string link = foreign.LoaderLink().string();
  const std::string link_refusal =
      "the link '" + link + "' is in the folder '" + nobodys + "', which belongs to user 65534";
  // A link of root's in root's closed folder is followed: only root could
  // change where it leads.
  const fs::path roots_link = foreign.RootsLoaderLink();
  const fs::path roots_elf = foreign.root() / "r" / "tool";
  WriteFile(roots_elf, WithInterpreter(program, link));
  fs::permissions(roots_elf, fs::perms(0755));
  const fs::path wrapper = foreign.RootScript("wrapper", "#!" + evil + "\n");
  const fs::path shell = foreign.RootScript("shell", "#!/bin/sh\n");
  // Root's scripts, each the interpreter of the next, down to the shell: the
  // kernel starts a program through at most five interpreters, the last of
  // them no script.
  fs::path chain[5] = {shell};
  for (int i = 1; i < 5; ++i) {
    chain[i] = foreign.RootScript("chain" + std::to_string(i), "#!" + chain[i - 1].string() + "\n");
  }
  // Ways that pass through nobody's folder without ending in it: nobody can
  // swap what lies under it between the check and the start. A folder of
  // nobody's left again by "..", and root's closed folder inside nobody's,
  // holding root's link to the shell.
  const fs::path sub = foreign.Nobodys() / "sub";
  fs::create_directory(sub);
  ASSERT_EQ(::chown(sub.c_str(), kNobody, kNobody), 0);
  std::string up;
  for (const fs::path& part : sub.relative_path()) up += part.empty() ? "" : "../";
  const fs::path held = foreign.Nobodys() / "held";
  fs::create_directory(held);
  fs::permissions(held, fs::perms(0755));
  fs::create_symlink("/bin/sh", held / "sh");

  struct Case {
    const char* name;
    std::string content;
    std::string why;  // empty: a program
  };
  const std::string not_whole = "is not a whole executable for this machine: ";
  const std::string script = "is a script this machine cannot start: ";
  const Case cases[] = {
      {"an ELF interpreter through nobody's link to the system's", WithInterpreter(program, link),
       not_whole + "its interpreter cannot start it: " + link_refusal},
      {"an ELF interpreter through root's link in root's folder", WithInterpreter(program, roots_link.string()), ""},
      {"env -S running nobody's file", "#!/usr/bin/env -S " + evil + "\necho hello\n",
       script + "its first line gives its interpreter '/usr/bin/env' the argument '-S " + evil +
           "' (a script's interpreter may take no argument)"},
      {"a shell running nobody's file", "#!/bin/sh " + evil + "\necho hello\n",
       script + "its first line gives its interpreter '/bin/sh' the argument '" + evil +
           "' (a script's interpreter may take no argument)"},
      {"a harmless-looking argument", "#!/bin/sh -e\necho hello\n",
       script + "its first line gives its interpreter '/bin/sh' the argument '-e' (a script's interpreter may take no "
                "argument)"},
      {"env alone", "#!/usr/bin/env\necho hello\n",
       script + "its interpreter: '/usr/bin/env' starts a program it looks up by name"},
      {"nobody's file itself", "#!" + evil + "\necho hello\n",
       script + "its interpreter: '" + evil + "' belongs to user 65534"},
      {"root's script whose interpreter is nobody's", "#!" + wrapper.string() + "\necho hello\n",
       script + "its interpreter: '" + wrapper.string() + "' is a script: its interpreter: '" + evil +
           "' belongs to user 65534"},
      {"root's program whose ELF interpreter is through nobody's link", "#!" + roots_elf.string() + "\necho hello\n",
       script + "its interpreter: '" + roots_elf.string() + "' is an ELF file: its interpreter cannot start it: " +
           link_refusal},
      {"a way back out of nobody's folder", "#!" + sub.string() + "/" + up + "bin/sh\n",
       script + "its interpreter: '" + sub.string() + "' belongs to user 65534"},
      {"root's link in root's folder inside nobody's", "#!" + (held / "sh").string() + "\n",
       script + "its interpreter: '" + nobodys + "' belongs to user 65534"},
      {"five interpreters, the last the shell's ELF one", "#!" + chain[3].string() + "\n", ""},
      {"five interpreters, the last a script", "#!" + chain[4].string() + "\n",
       script + "its interpreter: '" + chain[4].string() + "' is a script: its interpreter: '" + chain[3].string() +
           "' is a script: its interpreter: '" + chain[2].string() + "' is a script: its interpreter: '" +
           chain[1].string() + "' is a script: its interpreter: '" + shell.string() +
           "' is a script: the kernel follows no more than 5 interpreters"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder.path() / "candidate";
    WriteFile(file, c.content);
    EXPECT_EQ(Brenmoor::ProgramPackageRefusal(file), c.why.empty() ? "" : "'" + file.string() + "' " + c.why);
  }
  EXPECT_FALSE(fs::exists(foreign.Marker()));
}

// ---- package entries

struct RawEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;  // a symbolic link's target
  std::string hard;  // a hard link's target
};

// An archive of `entries` in libarchive's zip or tar (pax) format.
void WriteArchive(const fs::path& file, bool zip, const std::vector<RawEntry>& entries) {
  struct archive* writer = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(writer);
  } else {
    archive_write_set_format_pax_restricted(writer);
  }
  ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
  for (const RawEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.hard.empty()) archive_entry_set_hardlink(entry, e.hard.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    if (e.type == AE_IFREG && e.hard.empty()) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << e.name;
    if (!e.content.empty()) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

struct ArchiveCase {
  const char* name;
  bool zip;
  std::vector<RawEntry> entries;
  const char* refusal;  // why the whole package is refused
};

// Every entry before the bad one is harmless, so "nothing written" shows
// that the archive was judged whole before extraction began.
std::vector<ArchiveCase> HostileArchives() {
  const RawEntry page{"index.html", AE_IFREG, "new page"};
  return {
      {"link chain", true,
       {page, {"b", AE_IFLNK, "", "."}, {"a", AE_IFLNK, "", "b/.."}, {"c", AE_IFLNK, "", "a/a/a/../../.."}},
       "entry 'b' is a symbolic link (to '.')"},
      {"link to a file inside", true, {page, {"assets/app.js", AE_IFLNK, "", "../index.html"}},
       "entry 'assets/app.js' is a symbolic link (to '../index.html')"},
      {"hard link in a tar named .zip", false, {page, {"copy.html", AE_IFREG, "", "", "index.html"}},
       "entry 'copy.html' is a hard link (to 'index.html')"},
      {"device node in a tar named .zip", false, {page, {"assets/null", AE_IFCHR}},
       "entry 'assets/null' is a character device"},
      {"fifo in a tar named .zip", false, {page, {"assets/pipe", AE_IFIFO}}, "entry 'assets/pipe' is a fifo"},
  };
}

TEST(UpdatePackageEntries, LinksAndSpecialFilesRefuseTheWholePackage) {
  auto runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  for (const ArchiveCase& c : HostileArchives()) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path package = folder.path() / "ui.zip";
    WriteArchive(package, c.zip, c.entries);
    const fs::path destination = folder.path() / "staged";
    EXPECT_FALSE(Brenmoor::ExtractPackage(*runtime, package, destination));
    EXPECT_FALSE(fs::exists(destination));
    const auto outcome = platform::ExtractArchive(package, destination);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.refused) << outcome.detail;
    EXPECT_FALSE(fs::exists(destination));
  }

  // A folder package is held to the same rule, and nothing outside it is read.
  TempFolder folder;
  WriteFile(folder.path() / "secret", "secret");
  WriteFile(folder.path() / "pkg" / "index.html", "new page");
  fs::create_directories(folder.path() / "pkg" / "assets");
  fs::create_symlink(folder.path() / "secret", folder.path() / "pkg" / "assets" / "app.js");
  EXPECT_FALSE(Brenmoor::ExtractPackage(*runtime, folder.path() / "pkg", folder.path() / "staged"));
  EXPECT_FALSE(fs::exists(folder.path() / "staged" / "index.html"));
  EXPECT_FALSE(fs::exists(folder.path() / "staged" / "assets" / "app.js"));

  // Regular files and folders pass, in either format.
  for (const bool zip : {true, false}) {
    TempFolder good;
    WriteArchive(good.path() / "ui.zip", zip,
                 {{"assets", AE_IFDIR}, {"index.html", AE_IFREG, "page"}, {"assets/app.js", AE_IFREG, "js"}});
    ASSERT_TRUE(Brenmoor::ExtractPackage(*runtime, good.path() / "ui.zip", good.path() / "staged"));
    EXPECT_EQ(ReadFile(good.path() / "staged" / "index.html"), "page");
    EXPECT_EQ(ReadFile(good.path() / "staged" / "assets" / "app.js"), "js");
  }
}

TEST_F(UpdateFeedSafetyTest, ARefusedPackageLeavesTheInstalledUiAsItWas) {
  for (const ArchiveCase& c : HostileArchives()) {
    SCOPED_TRACE(c.name);
    TempFolder feed;
    tools::WriteFeed(feed.path(), {UiComponent()}, {});
    const fs::path package = feed.path() / "ui-2.0.0.zip";
    WriteArchive(package, c.zip, c.entries);
    platform::Sha256Digest digest{};
    ASSERT_TRUE(platform::Sha256OfFile(package, digest));
    brenmoor::update::Manifest manifest;
    manifest.ParseFromString(ReadFile(feed.path() / "manifest.pb"));
    manifest.mutable_components(0)->set_sha256(std::string(digest.begin(), digest.end()));
    manifest.mutable_components(0)->set_size(fs::file_size(package));
    WriteFile(feed.path() / "manifest.pb", manifest.SerializeAsString());

    auto manager = MakeManager(feed.path().string());
    const auto plan = manager->BuildPlan();
    ASSERT_TRUE(plan);
    const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, std::string("Failed to apply payload for component UI: ") + c.refusal);
    EXPECT_EQ(events_.Events().back().stage, UpdateStage::Failed);
    ExpectNothingInstalled();
    // No extraction folder is left beside the target: the install root
    // holds what the fixture put there and nothing else.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Service", "ui"}));
  }
}

// ---- the programs the updater starts

TEST(UpdaterProgramTrust, OnlyAnAbsolutePathNobodyElseCanChange) {
  TempFolder folder;
  const fs::path good = folder.path() / "safe" / "BrenmoorUpdater";
  WriteFile(good, "#!/bin/sh\n");
  fs::permissions(folder.path() / "safe", fs::perms(0755));
  fs::permissions(good, fs::perms(0755));
  EXPECT_EQ(Brenmoor::ProgramTrustRefusal(good), "");

  // A world-writable folder with the sticky bit (as /tmp): nobody else may
  // replace what it holds.
  const fs::path sticky = folder.path() / "sticky" / "BrenmoorUpdater";
  WriteFile(sticky, "#!/bin/sh\n");
  fs::permissions(sticky, fs::perms(0755));
  fs::permissions(folder.path() / "sticky", fs::perms(01777));
  EXPECT_EQ(Brenmoor::ProgramTrustRefusal(sticky), "");

  const fs::path open_file = folder.path() / "safe" / "open";
  WriteFile(open_file, "#!/bin/sh\n");
  fs::permissions(open_file, fs::perms(0777));
  const fs::path group_file = folder.path() / "safe" / "group";
  WriteFile(group_file, "#!/bin/sh\n");
  fs::permissions(group_file, fs::perms(0775));
  const fs::path in_open_folder = folder.path() / "open" / "BrenmoorUpdater";
  WriteFile(in_open_folder, "#!/bin/sh\n");
  fs::permissions(in_open_folder, fs::perms(0755));
  fs::permissions(folder.path() / "open", fs::perms(0777));
  const fs::path plain = folder.path() / "safe" / "plain";
  WriteFile(plain, "data");
  fs::permissions(plain, fs::perms(0644));
  const fs::path link = folder.path() / "safe" / "link";
  fs::create_symlink(in_open_folder, link);

  struct Case {
    fs::path program;
    std::string refusal;
  };
  std::vector<Case> cases = {
      {"BrenmoorUpdater", "'BrenmoorUpdater' is not an absolute path"},
      {open_file, "'" + open_file.string() + "' is writable by others"},
      {group_file, "'" + group_file.string() + "' is writable by others"},
      {in_open_folder, "the folder '" + (folder.path() / "open").string() + "' is writable by others"},
      {link, "the folder '" + (folder.path() / "open").string() + "' is writable by others"},
      {plain, "'" + plain.string() + "' is not executable"},
      {folder.path() / "safe", "'" + (folder.path() / "safe").string() + "' is not a regular file"},
  };
  if (::geteuid() == 0) {
    const fs::path foreign = folder.path() / "safe" / "foreign";
    WriteFile(foreign, "#!/bin/sh\n");
    fs::permissions(foreign, fs::perms(0755));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({foreign, "'" + foreign.string() + "' belongs to user 65534"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    EXPECT_EQ(Brenmoor::ProgramTrustRefusal(c.program), c.refusal);
  }
}

}  // namespace
}  // namespace brenmoor::testing
