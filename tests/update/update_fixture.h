/*
 * Gives update tests a whole install inside a temporary folder, with the registry, the services
 * and the runtime replaced by fakes. SetUp lays out the old page and the services, UiComponent
 * describes a newer page for a feed, and MakeManager builds an update manager over the fixture's
 * members and routes its events into the log. Manager and fixture share the same fakes, so a test
 * sets them up beforehand and reads the outcome back from them and from the files. The service
 * fake and the event log lock around their stored data, because update work can run on other
 * threads than the test's.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_registry.h"
#include "Platform/registry/fake_registry.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"
#include "tools/update-feed/feed_writer.h"

namespace brenmoor::testing {

// Services and processes in memory: a stop takes effect at once, a start
// too unless the service is marked to fail it.
class FakeServiceControl final : public Brenmoor::UpdateServiceControl {
 public:
  // Starts out running and obedient. A set flag makes the matching request answer Failed and
  // leaves the state as it was.
  struct Service {
    platform::ServiceState state = platform::ServiceState::Running;
    bool fail_start = false;
    bool fail_stop = false;
  };

  void Add(const std::string& name) { Add(name, Service()); }
  // Replaces an entry of the same name, so a test can add a service from SetUp again with a flag
  // set; the calls noted so far stay.
  void Add(const std::string& name, Service service) {
    std::lock_guard lock(mutex_);
    services_[name] = service;
  }
  // Throws std::out_of_range for a name that was not added.
  platform::ServiceState StateOf(const std::string& name) {
    std::lock_guard lock(mutex_);
    return services_.at(name).state;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Leaves no trace in the call list, and answers Missing for an unknown name where a stop or
  // start would throw.
  Answer Query(const std::string& name, platform::ServiceStatus& status) override {
    std::lock_guard lock(mutex_);
    const auto found = services_.find(name);
    if (found == services_.end()) return Answer::Missing;
    status = platform::ServiceStatus();
    status.state = found->second.state;
    // A state other than Stopped gets the same made-up nonzero pid; no real process stands behind
    // it.
    status.pid = found->second.state == platform::ServiceState::Stopped ? 0 : 4242;
    return Answer::Ok;
  }
  Answer RequestStop(const std::string& name) override {
    std::lock_guard lock(mutex_);
    // Noted before the outcome is decided, so failed and needless requests show up in Calls() too.
    calls_.push_back("stop " + name);
    auto& service = services_.at(name);
    // Tested before the state: a service that is already stopped still answers Failed when marked
    // so.
    if (service.fail_stop) return Answer::Failed;
    if (service.state == platform::ServiceState::Stopped) return Answer::NotActive;
    service.state = platform::ServiceState::Stopped;
    return Answer::Ok;
  }
  Answer Start(const std::string& name) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("start " + name);
    auto& service = services_.at(name);
    if (service.fail_start) return Answer::Failed;
    // Starting a service that already runs answers Ok as well.
    service.state = platform::ServiceState::Running;
    return Answer::Ok;
  }
  bool KillProcess(pid_t, std::chrono::milliseconds) override { return true; }
  std::vector<pid_t> ProcessesNamed(const std::string&) override { return {}; }

 private:
  // Guards both the services and the call list. It is not recursive, so a method holding it must
  // not call another that locks.
  std::mutex mutex_;
  std::map<std::string, Service> services_;
  std::vector<std::string> calls_;
};

// Collects the events a listener receives.
class EventLog {
 public:
  void Add(const Brenmoor::UpdateEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Brenmoor::UpdateEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Works on the copy Events() returns; taking the lock here as well would deadlock.
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const auto& event : Events()) messages.push_back(event.message);
    return messages;
  }
  // Matches the whole message, not a part of it, and both values must belong to the same event.
  bool Has(Brenmoor::UpdateStage stage, const std::string& message) {
    for (const auto& event : Events()) {
      if (event.stage == stage && event.message == message) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Brenmoor::UpdateEvent> events_;
};

// A temporary install root with a UI folder, a data folder, a feed folder
// and a manager over them, with an in-memory registry and services.
class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = root_.path() / "install";
    exe_ = install_ / "Service";
    data_ = root_.path() / "data";
    feed_ = root_.path() / "feed";
    // Only the program folder is made here; the data and feed folders are just names until
    // something writes to them.
    std::filesystem::create_directories(exe_);
    WriteFile(install_ / "ui" / "index.html", "old page");
    WriteFile(install_ / "ui" / "assets" / "app.js", "old script");
    services_->Add("BrenmoorLHMService");
    services_->Add("BrenmoorService");
  }

  Brenmoor::UpdateManagerOptions Options(const std::string& feed_root) {
    Brenmoor::UpdateManagerOptions options;
    options.runtime = runtime_;
    options.exeDirectory = exe_;
    options.installRoot = install_;
    options.dataDirectory = data_;
    options.feedRoot = feed_root;
    options.registry = registry_;
    options.services = services_;
    options.config = [] {
      Brenmoor::ConfigSnapshot config;
      config.updateDirectory = "";
      return config;
    };
    return options;
  }

  std::unique_ptr<Brenmoor::UpdateManager> MakeManager(const std::string& feed_root) {
    auto manager = std::make_unique<Brenmoor::UpdateManager>(Options(feed_root));
    // The listener holds a bare pointer to the fixture, so the manager must stop publishing before
    // the fixture goes.
    manager->Subscribe([this](const Brenmoor::UpdateEvent& event) { events_.Add(event); });
    return manager;
  }

  // A UI update of the folder "ui" to version 2.0.0, from a new page.
  tools::FeedComponent UiComponent(const std::string& version = "2.0.0") {
    // The same folder serves each version, so a second call overwrites the page an earlier
    // component points to. Write the feed before asking for the next component.
    const auto source = root_.path() / "build" / "ui";
    WriteFile(source / "index.html", "new page " + version);
    WriteFile(source / "assets" / "app.js", "new script");
    tools::FeedComponent ui;
    ui.name = brenmoor::update::UI;
    ui.version = version;
    ui.source = source;
    ui.package_name = "ui-" + version + ".zip";
    ui.target = "ui";
    ui.type = "unzip-replace";
    ui.reload_ui = true;
    return ui;
  }

  // Reads the registry afresh on each call. A component without an entry and one recorded with an
  // empty version both come back as an empty string.
  std::string Installed(brenmoor::update::ComponentName name) {
    Brenmoor::InstalledVersions versions;
    Brenmoor::ReadInstalledVersions(registry_, versions);
    const auto found = versions.versions.find(name);
    return found == versions.versions.end() ? std::string() : found->second;
  }

  void ExpectUiUnchanged() {
    EXPECT_EQ(ReadFile(install_ / "ui" / "index.html"), "old page");
    EXPECT_EQ(ReadFile(install_ / "ui" / "assets" / "app.js"), "old script");
  }

  TempFolder root_;
  std::filesystem::path install_, exe_, data_, feed_;
  // Copies of this object reach the same store, which is how Installed() sees what the manager
  // wrote.
  platform::Registry registry_{std::make_shared<platform::FakeRegistryStore>()};
  std::shared_ptr<FakeServiceControl> services_ = std::make_shared<FakeServiceControl>();
  std::shared_ptr<platform::FakeRuntime> runtime_ =
      std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  EventLog events_;
};

}  // namespace brenmoor::testing
