#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "Bridge/browser/grpc-server/fake_hardware_source.h"
#include "Bridge/browser/grpc-server/fake_inventory_database.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service::testing {

// A telemetry service over a fake hardware source, a fake runtime and a fake
// inventory database. The collector thread runs only when a test calls
// Initialize; most tests drive the cycles by hand. Time moves only when the
// test advances `fake`, and a wait of the service's ends then or on a stop.
struct ServiceParts {
  std::shared_ptr<platform::FakeRuntime> fake = std::make_shared<platform::FakeRuntime>();
  // What the service is given; `fake` unless a test wraps or replaces it.
  std::shared_ptr<platform::Runtime> runtime = fake;
  std::shared_ptr<FakeInventoryDatabase> database = std::make_shared<FakeInventoryDatabase>();
  FakeHardwareSource* source = nullptr;  // owned by the service
  std::chrono::milliseconds disk_task_wait{500};
  Brenmoor::CHE::CHEEngine* health_engine = nullptr;
  int max_streams = kDefaultMaxTelemetryStreams;
  std::function<std::optional<uid_t>(const std::string& peer)> peer_account;  // unset: the service's own
  std::vector<BrowserEventSource> browser_events;
  ConnectionLimits connection_limits;

  std::unique_ptr<HardwareMonitorServiceImpl> MakeService() {
    TelemetryServiceOptions options;
    options.runtime = runtime;
    options.database = database;
    options.read_config = [this] {
      std::lock_guard lock(config_mutex);
      return config;
    };
    options.read_os_version = [] { return OsVersion{"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "x64"}; };
    options.disk_task_wait = disk_task_wait;
    options.health_engine = health_engine;
    options.max_streams = max_streams;
    options.peer_account = peer_account;
    options.browser_events = browser_events;
    options.connection_limits = connection_limits;
    return std::make_unique<HardwareMonitorServiceImpl>(
        [this] {
          auto fake = std::make_unique<FakeHardwareSource>();
          source = fake.get();
          return fake;
        },
        options);
  }

  // The service's threads read the configuration while a test changes it.
  template <typename Change>
  void ChangeConfig(Change change) {
    std::lock_guard lock(config_mutex);
    change(config);
  }

 private:
  std::mutex config_mutex;
  Brenmoor::ConfigSnapshot config;
};

// The crash note goes to the current folder: tests that provoke one run in
// a temporary folder instead of the build tree. Construct it before any
// thread starts.
class ScopedCurrentFolder {
 public:
  ScopedCurrentFolder() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(folder_.path()); }
  ~ScopedCurrentFolder() { std::filesystem::current_path(previous_); }
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  brenmoor::testing::TempFolder folder_;
  std::filesystem::path previous_;
};

}  // namespace brenmoor::service::testing
