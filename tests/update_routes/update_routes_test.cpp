#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/update_json.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "tests/http_server/http_client.h"
#include "tests/support/eventually.h"
#include "tests/update/loopback_http_server.h"
#include "tests/update/update_fixture.h"

namespace brenmoor::testing {
namespace {

namespace fs = std::filesystem;
using Brenmoor::UpdateStage;

TEST(UpdateJson, EventsPlansAndVersions) {
  struct Case {
    int stage;
    double progress;
    const char* word;
    const char* number;
  };
  const Case cases[] = {{0, -0.5, "idle", "0"},          {9, 1.7, "idle", "1"},
                        {-1, 0.25, "idle", "0.25"},      {3, 1.0 / 3, "stoppingServices", "0.333333"},
                        {7, 1e-05, "completed", "1e-05"}};
  for (const Case& c : cases) {
    Brenmoor::UpdateEvent event;
    event.stage = static_cast<UpdateStage>(c.stage);
    event.progress = c.progress;
    event.message = "say \"hi\"";
    const std::string json = service::SerializeUpdateEvent(event);
    EXPECT_EQ(json, std::string("{\"stage\":\"") + c.word + "\",\"message\":\"say \\\"hi\\\"\",\"progress\":" +
                        c.number + ",\"terminal\":false,\"timestamp\":\"1970-01-01T00:00:00.000Z\"}");
  }
  Brenmoor::UpdateEvent ui;
  ui.stage = UpdateStage::Applying;
  ui.componentId = "UI";
  ui.terminal = true;
  EXPECT_NE(service::SerializeUpdateEvent(ui).find(",\"terminal\":true,\"timestamp\":\"1970-01-01T00:00:00.000Z\","
                                                   "\"componentId\":\"UI\"}"),
            std::string::npos);

  EXPECT_EQ(service::StripBuildSuffix("1.4.2+517"), "1.4.2");
  EXPECT_EQ(service::StripBuildSuffix("+5"), "");
  EXPECT_EQ(service::SerializeUpdatePlan(Brenmoor::UpdatePlan{}), R"({"channel":"","timestampUnix":0,"components":[]})");
  Brenmoor::UpdatePlan plan;
  plan.manifest.set_channel("stable");
  plan.manifest.set_timestamp_unix(1700000000);
  Brenmoor::PlannedComponent planned;
  planned.component.set_name(static_cast<brenmoor::update::ComponentName>(9));
  planned.component.set_version("2.0.0+3");
  planned.component.set_package_url("ui.zip");
  planned.installedVersion = "1.4.2+517";
  plan.components.push_back(planned);
  EXPECT_EQ(service::SerializeUpdatePlan(plan),
            R"({"channel":"stable","timestampUnix":1700000000,"components":[{"name":"UNKNOWN","installedVersion":"1.4.2",)"
            R"("availableVersion":"2.0.0","packageUrl":"ui.zip","installType":"","reloadUi":false}]})");
  EXPECT_EQ(service::GetFileVersionString("/nonexistent/file"), "");
}

class UpdateRoutesTest : public UpdateFixture {
 protected:
  // A server whose update manager reads `feed_root`, serving the page in
  // `ui_folder` (none when empty).
  void StartServer(const std::string& feed_root, const fs::path& ui_folder = {}) {
    manager_ = MakeManager(feed_root);
    service::HttpServerOptions options;
    options.runtime = server_runtime_;
    options.update_manager = manager_.get();
    server_ = std::make_unique<service::HttpServer>(options);
    ASSERT_TRUE(server_->Start(0, ui_folder.string()));
    port_ = server_->BoundPort();
  }

  static std::string Page(const std::string& text) {
    return "<!doctype html><script src=\"/assets/app.js\"></script><link href=\"/assets/app.css\">" + text;
  }

  // The old page in `served`, a new one built in `build`, and the UI
  // update that installs the build at `target`.
  tools::FeedComponent PageUpdate(const fs::path& served, const fs::path& build, const std::string& target) {
    WriteFile(served / "index.html", Page("old page"));
    WriteFile(served / "assets" / "app.js", "old script");
    WriteFile(served / "assets" / "app.css", "old style");
    WriteFile(build / "index.html", Page("new page"));
    WriteFile(build / "assets" / "app.js", "new script");
    WriteFile(build / "assets" / "app.css", "new style");
    tools::FeedComponent ui = UiComponent();
    ui.source = build;
    ui.target = target;
    return ui;
  }

  void TearDown() override {
    if (server_) server_->Stop();
    // The detached apply worker holds the manager: it must end before the
    // manager goes.
    EXPECT_TRUE(server_runtime_->AwaitAllThreadsEnded());
    server_.reset();
  }

  // An open update-event stream and what it has received.
  struct Stream {
    int fd = -1;
    std::string pending;
    std::string seen;
    ~Stream() {
      if (fd >= 0) ::close(fd);
    }
    // Everything the stream sent so far holds `marker` (reads for at most 10 s).
    bool WaitFor(const std::string& marker) {
      seen = ReadUntil(fd, marker, pending);
      return seen.find(marker) != std::string::npos;
    }
  };

  std::unique_ptr<Stream> OpenStream() {
    const std::size_t before = server_->UpdateClientCount();
    auto stream = std::make_unique<Stream>();
    stream->fd = ConnectLoopback(port_);
    SendText(stream->fd, BuildRequest("GET", "/api/update/events", port_));
    EXPECT_TRUE(stream->WaitFor("event: snapshot\n"));
    EXPECT_TRUE(Eventually([&] { return server_->UpdateClientCount() == before + 1; }));
    return stream;
  }

  HttpReply Post(const std::string& path) { return Exchange(port_, BuildRequest("POST", path, port_, "", "{}")); }

  std::shared_ptr<platform::FakeRuntime> server_runtime_ = std::make_shared<platform::FakeRuntime>();
  std::unique_ptr<Brenmoor::UpdateManager> manager_;
  std::unique_ptr<service::HttpServer> server_;
  int port_ = 0;
};

TEST_F(UpdateRoutesTest, CheckThenApplyUpdatesTheUiAndTellsTheBrowser) {
  tools::WriteFeed(feed_, {UiComponent()}, {.channel = "stable", .timestamp_unix = 1700000000});
  LoopbackHttpServer feed_server;
  feed_server.ServeFolder("/feed", feed_.string());
  StartServer(feed_server.Url("/feed/"));
  auto stream = OpenStream();
  EXPECT_NE(stream->seen.find("\"installed\":{\"Desktop\":\"\",\"Service\":\"\",\"LHM\":\"\",\"UI\":\"\",\"Updater\":\"\""),
            std::string::npos);

  const HttpReply check = Post("/api/update/check");
  EXPECT_EQ(check.status, 200);
  EXPECT_NE(check.body.find(R"({"updates":{"channel":"stable","timestampUnix":1700000000,"components":[{"name":"UI",)"
                            R"("installedVersion":"","availableVersion":"2.0.0","packageUrl":"ui-2.0.0.zip",)"
                            R"("installType":"unzip-replace","reloadUi":true}]}})"),
            std::string::npos)
      << check.body;
  EXPECT_TRUE(stream->WaitFor("\"message\":\"Updates available\""));

  const HttpReply apply = Post("/api/update/apply");
  EXPECT_EQ(apply.status, 200);
  EXPECT_EQ(apply.body.rfind(R"({"status":"started","updates":{"channel":"stable")", 0), 0u) << apply.body;
  EXPECT_TRUE(stream->WaitFor("\"stage\":\"completed\""));
  EXPECT_TRUE(stream->WaitFor("event: control\ndata: {\"type\":\"uiReload\",\"cacheBust\":\""));
  EXPECT_NE(stream->seen.find("Manual update requested"), std::string::npos);
  EXPECT_NE(stream->seen.find("\"stage\":\"downloading\""), std::string::npos);
  EXPECT_NE(stream->seen.find("\"stage\":\"applying\""), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return !manager_->updateInProgress.load(); }));
  EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "new page 2.0.0");
  EXPECT_EQ(ReadFile(install_ / "ui.bak" / "index.html"), "old page");
  EXPECT_EQ(Installed(brenmoor::update::UI), "2.0.0");
  // The new page reaches the data folder's copy of the UI.
  EXPECT_EQ(ReadFile(data_ / "ui" / "index.html"), "new page 2.0.0");

  const HttpReply version = Exchange(port_, BuildRequest("GET", "/api/version", port_));
  EXPECT_EQ(version.status, 200);
  EXPECT_NE(version.body.find(R"("ui":{"installed":"2.0.0","isLatest":false})"), std::string::npos) << version.body;
  EXPECT_NE(version.body.find(R"("service":{"installed":"","isLatest":true})"), std::string::npos);

  // A client that connects now gets the latest events replayed after its snapshot.
  auto late = OpenStream();
  EXPECT_TRUE(late->WaitFor("\"stage\":\"completed\""));
}

// The page is served from the program folder's "ui" (<install root>/bin/ui
// on this layout). After a UI update, wherever its target, the same server
// answers with the new page at once, and the old files are kept.
TEST_F(UpdateRoutesTest, AfterAUiUpdateThePageIsServedFromTheNewFiles) {
  struct Case {
    const char* target;
    fs::path backup;  // where the old page must still be
  };
  const Case cases[] = {
      {"bin/ui", install_ / "bin" / "ui.bak"},
      {"ui", install_ / "bin" / "ui"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const fs::path served = install_ / "bin" / "ui";
    fs::remove_all(served);
    fs::remove_all(install_ / "bin" / "ui.bak");
    const fs::path build = root_.path() / "page-build";
    fs::remove_all(build);
    TempFolder feed;
    tools::WriteFeed(feed.path(), {PageUpdate(served, build, c.target)}, {});
    registry_ = platform::Registry(std::make_shared<platform::FakeRegistryStore>());

    StartServer(feed.path().string(), served);
    EXPECT_EQ(Exchange(port_, BuildRequest("GET", "/", port_)).body, Page("old page"));

    auto stream = OpenStream();
    EXPECT_EQ(Post("/api/update/apply").status, 200);
    EXPECT_TRUE(stream->WaitFor("\"stage\":\"completed\""));
    EXPECT_TRUE(Eventually([&] { return !manager_->updateInProgress.load(); }));
    EXPECT_EQ(Installed(brenmoor::update::UI), "2.0.0");

    const HttpReply index = Exchange(port_, BuildRequest("GET", "/", port_));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, Page("new page"));
    EXPECT_EQ(Exchange(port_, BuildRequest("GET", "/assets/app.js", port_)).body, "new script");
    EXPECT_EQ(ReadFile(c.backup / "index.html"), Page("old page"));
    EXPECT_EQ(ReadFile(c.backup / "assets" / "app.js"), "old script");

    server_->Stop();
    EXPECT_TRUE(server_runtime_->AwaitAllThreadsEnded());
    server_.reset();
  }
}

// The folder a UI update installs is served only when it passes the rule the
// start applies: here a folder above it is open to every account, which
// could swap the page, so the page served before stays, and nothing of it is
// copied into the data folder.
TEST_F(UpdateRoutesTest, AnInstalledPageFolderOthersCouldChangeIsNotServed) {
  const fs::path served = install_ / "ui";
  tools::WriteFeed(feed_, {PageUpdate(served, root_.path() / "page-build", "bin/ui")}, {});
  fs::create_directories(install_ / "bin");
  fs::permissions(install_ / "bin", fs::perms(0777));

  StartServer(feed_.string(), served);
  auto stream = OpenStream();
  EXPECT_EQ(Post("/api/update/apply").status, 200);
  EXPECT_TRUE(stream->WaitFor("event: control\ndata: {\"type\":\"uiReload\""));
  EXPECT_TRUE(Eventually([&] { return !manager_->updateInProgress.load(); }));
  EXPECT_EQ(ReadFile(install_ / "bin" / "ui" / "index.html"), Page("new page"));

  EXPECT_EQ(Exchange(port_, BuildRequest("GET", "/", port_)).body, Page("old page"));
  EXPECT_EQ(Exchange(port_, BuildRequest("GET", "/assets/app.js", port_)).body, "old script");
  EXPECT_FALSE(fs::exists(data_ / "ui" / "index.html"));
  fs::permissions(install_ / "bin", fs::perms(0755));
}

// The folder served since the start passed the rule then. A folder above
// it becomes writable by others, and an update writes into the served
// folder: once the run ends the folder is judged again, is no longer served,
// and the log says why.
TEST_F(UpdateRoutesTest, AServedPageFolderThatNoLongerPassesTheRuleIsNoLongerServed) {
  Brenmoor::Logging::SetLogRoot(root_.path() / "logs");
  const fs::path served = install_ / "bin" / "ui";
  tools::WriteFeed(feed_, {PageUpdate(served, root_.path() / "page-build", "bin/ui")}, {});

  StartServer(feed_.string(), served);
  EXPECT_EQ(Exchange(port_, BuildRequest("GET", "/", port_)).body, Page("old page"));

  fs::permissions(install_ / "bin", fs::perms(0777));
  auto stream = OpenStream();
  EXPECT_EQ(Post("/api/update/apply").status, 200);
  EXPECT_TRUE(stream->WaitFor("\"stage\":\"completed\""));
  // The listener has run to its end once the run has.
  EXPECT_TRUE(Eventually([&] { return !manager_->updateInProgress.load(); }));
  EXPECT_EQ(ReadFile(served / "index.html"), Page("new page"));

  EXPECT_EQ(Exchange(port_, BuildRequest("GET", "/", port_)).status, 404);
  EXPECT_EQ(Exchange(port_, BuildRequest("GET", "/assets/app.js", port_)).status, 404);
  EXPECT_NE(ReadFile(root_.path() / "logs" / "log" / "http_server.log")
                .find("[HTTP] No longer serving UI from " + served.string() + ": the folder '" +
                      (install_ / "bin").string() + "' is writable by others"),
            std::string::npos);
  fs::permissions(install_ / "bin", fs::perms(0755));
}

// An administrator's chmod of a folder above the served one takes effect
// at the next request, with no update run: a folder that others could
// write is not served from then on, and not again when the mode is put
// back (what others wrote meanwhile is still there). A sticky folder above
// it passes, as at the start.
TEST_F(UpdateRoutesTest, AFolderAboveThePageMadeWritableByOthersEndsItsServingAtTheNextRequest) {
  Brenmoor::Logging::SetLogRoot(root_.path() / "logs");
  const fs::path served = install_ / "bin" / "ui";
  tools::WriteFeed(feed_, {PageUpdate(served, root_.path() / "page-build", "bin/ui")}, {});
  struct Case {
    const char* name;
    fs::path folder;  // made `mode` while the page is served
    fs::perms mode;
    bool served;
  };
  const Case cases[] = {
      {"the folder above, writable by all", install_ / "bin", fs::perms(0777), false},
      {"the folder above, writable by its group", install_ / "bin", fs::perms(0775), false},
      {"the install root, writable by all", install_, fs::perms(0777), false},
      {"the page folder itself, sticky and writable by all", served, fs::perms(01777), false},
      {"the folder above, sticky and writable by all", install_ / "bin", fs::perms(01777), true},
      {"the folder above, closed further", install_ / "bin", fs::perms(0700), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(feed_.string(), served);
    ASSERT_EQ(Exchange(port_, BuildRequest("GET", "/", port_)).body, Page("old page"));
    const fs::perms before = fs::status(c.folder).permissions();
    fs::permissions(c.folder, c.mode);
    const HttpReply page = Exchange(port_, BuildRequest("GET", "/", port_));
    const HttpReply script = Exchange(port_, BuildRequest("GET", "/assets/app.js", port_));
    fs::permissions(c.folder, before);
    const HttpReply after = Exchange(port_, BuildRequest("GET", "/", port_));
    if (c.served) {
      EXPECT_EQ(page.body, Page("old page"));
      EXPECT_EQ(script.body, "old script");
      EXPECT_EQ(after.body, Page("old page"));
    } else {
      EXPECT_EQ(page.status, 404);
      EXPECT_EQ(script.status, 404);
      EXPECT_EQ(after.status, 404);
      EXPECT_NE(ReadFile(root_.path() / "logs" / "log" / "http_server.log")
                    .find("[HTTP] No longer serving UI from " + served.string() + ": the folder '" +
                          c.folder.string() + "' is writable by others"),
                std::string::npos);
    }
    server_->Stop();
  }
}

// A new stream client is replayed the events of the current check or run
// only: an earlier run's failure is not shown as if it were news.
TEST_F(UpdateRoutesTest, ANewStreamClientIsReplayedOnlyTheCurrentRunsEvents) {
  StartServer("");
  const auto publish = [&](UpdateStage stage, const std::string& message, const std::string& component, bool terminal) {
    Brenmoor::UpdateEvent event;
    event.stage = stage;
    event.message = message;
    event.componentId = component;
    event.terminal = terminal;
    manager_->Publish(event);
  };
  // An earlier run: it failed on the page.
  publish(UpdateStage::Preparing, "Preparing manual update", "", false);
  publish(UpdateStage::Failed, "Earlier failure of the page", "UI", true);
  // The current one: the updater, still under way.
  publish(UpdateStage::Checking, "Updates available", "", false);
  publish(UpdateStage::Downloading, "Validating update package (Updater)", "Updater", false);

  const auto block = [](const std::string& json) {
    return "event: update\ndata: " + json + "\n\ndata: " + json + "\n\n";
  };
  const std::string run =
      R"({"stage":"checking","message":"Updates available","progress":0,"terminal":false,)"
      R"("timestamp":"1970-01-01T00:00:00.000Z"})";
  const std::string updater =
      R"j({"stage":"downloading","message":"Validating update package (Updater)","progress":0,"terminal":false,)j"
      R"j("timestamp":"1970-01-01T00:00:00.000Z","componentId":"Updater"})j";
  auto stream = OpenStream();
  // The replay, whole and in order: the run's latest event, each
  // component's latest, and the latest of all again.
  EXPECT_TRUE(stream->WaitFor(block(run) + block(updater) + block(updater))) << stream->seen;
  EXPECT_EQ(stream->seen.find("Earlier failure of the page"), std::string::npos) << stream->seen;
  EXPECT_EQ(stream->seen.find("Preparing manual update"), std::string::npos) << stream->seen;
}

// A plan from a feed that the last check could no longer read is not
// applied: the apply asks the feed again, refuses with the reason while it
// cannot be read, and applies what it offers once it can.
TEST_F(UpdateRoutesTest, AnApplyAfterAFailedCheckPlansAfresh) {
  tools::WriteFeed(feed_, {UiComponent("2.0.0")}, {});
  StartServer(feed_.string());
  EXPECT_EQ(Post("/api/update/check").status, 200);
  fs::remove(feed_ / "manifest.pb");
  EXPECT_EQ(Post("/api/update/check").status, 502);

  const HttpReply refused = Post("/api/update/apply");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"No update plan available","reason":"Manifest not found at )" +
                              (feed_ / "manifest.pb").string() + R"("})");
  ExpectUiUnchanged();
  EXPECT_EQ(Installed(brenmoor::update::UI), "");

  tools::WriteFeed(feed_, {UiComponent("3.0.0")}, {});
  auto stream = OpenStream();
  const HttpReply apply = Post("/api/update/apply");
  EXPECT_EQ(apply.status, 200);
  EXPECT_NE(apply.body.find(R"("availableVersion":"3.0.0")"), std::string::npos) << apply.body;
  EXPECT_TRUE(stream->WaitFor("\"stage\":\"completed\""));
  EXPECT_TRUE(Eventually([&] { return !manager_->updateInProgress.load(); }));
  EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "new page 3.0.0");
  EXPECT_EQ(Installed(brenmoor::update::UI), "3.0.0");
}

// The answer to an apply says whether it started the run: while one runs,
// another is refused with the reason, and nothing else is started.
TEST_F(UpdateRoutesTest, AnApplyWhileOneRunsIsRefusedWithTheReason) {
  tools::WriteFeed(feed_, {UiComponent()}, {});
  StartServer(feed_.string());
  // The first run waits in its first step until the test lets it go on.
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
  const std::uint64_t gate = manager_->Subscribe([&](const Brenmoor::UpdateEvent& event) {
    if (event.message.rfind("Validating update package", 0) != 0) return;
    std::unique_lock held(lock);
    reached = true;
    changed.notify_all();
    changed.wait(held, [&] { return released; });
  });
  EXPECT_EQ(Post("/api/update/apply").status, 200);
  {
    std::unique_lock held(lock);
    ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(10), [&] { return reached; }));
  }
  const HttpReply second = Post("/api/update/apply");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"Update already running","reason":"Another update is already running"})");
  {
    std::lock_guard held(lock);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(Eventually([&] { return !manager_->updateInProgress.load(); }));
  manager_->Unsubscribe(gate);
  EXPECT_EQ(Installed(brenmoor::update::UI), "2.0.0");
  EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "new page 2.0.0");
}

// A feed that could not be read is not a feed without updates: the answer is
// the failure and its reason, never the empty list "no updates" gives.
TEST_F(UpdateRoutesTest, UnreadableFeedAnswersTheFailureWithItsReasonAndStreamsIt) {
  LoopbackHttpServer feed_server;
  StartServer(feed_server.Url("/missing"));
  auto stream = OpenStream();
  const HttpReply check = Post("/api/update/check");
  EXPECT_EQ(check.status, 502);
  EXPECT_EQ(check.body, R"({"error":"Update check failed","reason":"Failed to download manifest from )" +
                            feed_server.Url("/missing/manifest.pb") +
                            R"(: The requested URL returned error: 404"})");
  EXPECT_TRUE(stream->WaitFor("\"stage\":\"failed\",\"message\":\"Failed to load update manifest\""));
  ExpectUiUnchanged();

  const HttpReply apply = Post("/api/update/apply");
  EXPECT_EQ(apply.status, 400);
  EXPECT_EQ(apply.body, R"({"error":"No update plan available","reason":"Failed to download manifest from )" +
                            feed_server.Url("/missing/manifest.pb") +
                            R"(: The requested URL returned error: 404"})");
}

TEST_F(UpdateRoutesTest, ApplyWithNothingNewerIsRefused) {
  tools::WriteFeed(feed_, {UiComponent("1.0.0")}, {});
  Brenmoor::WriteInstalledVersion(registry_, brenmoor::update::UI, "1.0.0+4");
  StartServer(feed_.string());
  const HttpReply apply = Post("/api/update/apply");
  EXPECT_EQ(apply.status, 400);
  EXPECT_EQ(apply.body, R"({"error":"No update plan available"})");
  const HttpReply wrong = Exchange(port_, BuildRequest("GET", "/api/update/apply", port_));
  EXPECT_EQ(wrong.status, 405);
  const HttpReply version = Exchange(port_, BuildRequest("GET", "/api/version", port_));
  EXPECT_NE(version.body.find(R"("ui":{"installed":"1.0.0","isLatest":true})"), std::string::npos) << version.body;
}

TEST_F(UpdateRoutesTest, AServiceUpdateIsHandedToTheUpdaterAndStreamed) {
  tools::FeedComponent updater;
  updater.name = brenmoor::update::UPDATER;
  updater.version = "3.0.0";
  updater.source = BRENMOOR_FAKE_UPDATER;
  updater.package_name = "BrenmoorUpdater";
  updater.target = "Service/BrenmoorUpdater";
  WriteFile(root_.path() / "build" / "BrenmoorService", "#!/bin/sh\necho service\n");
  tools::FeedComponent service_component;
  service_component.name = brenmoor::update::SERVICE;
  service_component.version = "3.0.0";
  service_component.source = root_.path() / "build" / "BrenmoorService";
  service_component.target = "Service/BrenmoorService";
  tools::WriteFeed(feed_, {updater, service_component}, {});
  StartServer(feed_.string());
  auto stream = OpenStream();
  EXPECT_EQ(Post("/api/update/apply").status, 200);
  EXPECT_TRUE(stream->WaitFor("Delegated update to helper"));
  EXPECT_TRUE(Eventually([&] { return fs::exists(data_ / "log" / "updater.log.blob"); }));
  EXPECT_EQ(ReadFile(data_ / "log" / "updater.log.blob").substr(0, 4), "BRMQ");
}

}  // namespace
}  // namespace brenmoor::testing
