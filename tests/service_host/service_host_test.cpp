#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "Core/service-engine/flags/service_flags.h"
#include "Core/service-engine/host/service_host.h"
#include "Core/service-engine/service_manager.h"
#include "Core/shared-utils/src/config/config_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/service_control/service_dispatcher.h"
#include "tests/service_host/log_lines.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor {
namespace {

using brenmoor::testing::ContainsInOrder;
using brenmoor::testing::LogMessages;
using brenmoor::testing::ReadFile;
using brenmoor::testing::TempDataFolder;
using brenmoor::testing::WaitForMessage;
using brenmoor::testing::WriteFile;

std::vector<int> Range(int first, int last) {
  std::vector<int> ports;
  for (int p = first; p <= last; ++p) ports.push_back(p);
  return ports;
}

std::vector<int> Join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HttpPortSequenceTest, TriesEighteenPortsWrappingAbove8140) {
  struct Case {
    int preferred;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {8123, Range(8123, 8140)},
      {8130, Join(Range(8130, 8140), Range(8123, 8129))},
      {8140, Join({8140}, Range(8123, 8139))},
      {9000, Range(8123, 8140)},
      {3000, Range(3000, 3017)},
      {8120, Range(8120, 8137)},  // below the range: 18 tries end before any wrap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpPortSequence(c.preferred), c.expected) << c.preferred;
  }
}

TEST(GetPreferredHttpPortTest, AcceptsOnlyPortsFrom1024To65535) {
  struct Case {
    const char* line;  // the HTTP_PORT line of the file, or nothing
    int expected;
  };
  const Case cases[] = {{"HTTP_PORT=8130", 8130}, {"HTTP_PORT=9000", 9000}, {"HTTP_PORT=3000", 3000},
                        {"", 8123},               {"HTTP_PORT=abc", 8123},  {"HTTP_PORT=80", 8123},
                        {"HTTP_PORT=70000", 8123}, {"HTTP_PORT=1024", 1024}, {"HTTP_PORT=65535", 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDataFolder data;
    WriteFile(data.data_folder() / "config" / "brenmoor.conf", std::string(c.line) + "\n");
    ConfigManager::GetInstance().Initialize(data.data_folder() / "config");
    EXPECT_EQ(GetPreferredHttpPort(), c.expected);
  }
}

// Runs the whole start-up with the stop already requested, so that the main
// loop and the worker threads end at once, then the shut-down.
void RunHostOnce() {
  StopRequested.store(true);
  StartServices();
  StopServices();
}

// The health engine is missing in this build: its step must log and let the
// next one run; the database opens in the temporary data folder with its
// session; and the shut-down must run every step in order.
TEST(ServiceHostTest, StartsAndStopsEveryPartInOrderWhenPartsFail) {
  TempDataFolder data;
  WriteFile(data.data_folder() / "config" / "brenmoor.conf", "LOG_LEVEL=DEBUG\nCUSTOM_KEY=kept\n");
  Logging::SetLogRoot(data.data_folder());
  const auto log = data.data_folder() / "log" / "service_main.log";

  RunHostOnce();
  StopServices();

  const auto messages = LogMessages(log);
  EXPECT_TRUE(ContainsInOrder(messages, {
                                            "Initializing SQLite database...",
                                            "Database initialized successfully.",
                                            "Database tables created successfully.",
                                            "Started machine session tracking",
                                            "HTTP server listening on port ",
                                            "Service is running. Press Ctrl+C to stop.",
                                            "[CHE] Initializing Computer Help Engine...",
                                            "[CHE] CHE Engine started successfully",
                                            "[CHE] Learning phase: ",
                                            "StopServices requested; beginning shutdown sequence...",
                                            "Stopping gRPC server...",
                                            "gRPC server stopped",
                                            "Stopping HTTP server...",
                                            "HTTP server stopped",
                                            "Stopping CHE and saving neural models...",
                                            "CHE processed 0 anomalies, confidence: 0",
                                            "CHE stopped and models saved successfully.",
                                            "Database shutdown complete.",
                                            "StopServices completed.",
                                            "StopServices already executed; skipping duplicate call",
                                        }))
      << ReadFile(log);
  // The gRPC start-up runs on a thread of its own, beside the steps after it.
  EXPECT_TRUE(ContainsInOrder(messages, {"Starting gRPC server on localhost:50051...", "Stopping gRPC server..."}));

  // The configuration was rewritten in canonical form, keeping what the user set.
  const std::string config = ReadFile(data.data_folder() / "config" / "brenmoor.conf");
  EXPECT_EQ(config.rfind("# Brenmoor configuration file\n", 0), 0u);
  EXPECT_NE(config.find("\nLOG_LEVEL=DEBUG\n"), std::string::npos);
  EXPECT_NE(config.find("\nCUSTOM_KEY=kept\n"), std::string::npos);
}

TEST(ServiceHostTest, SecondStartIsRefused) {
  TempDataFolder data;
  Logging::SetLogRoot(data.data_folder());
  ServicesStarted.store(true);
  StartServices();  // returns at once instead of entering the main loop
  EXPECT_TRUE(ContainsInOrder(LogMessages(data.data_folder() / "log" / "service_main.log"),
                              {"StartServices already running; ignoring duplicate call"}));
}

TEST(ServiceHostTest, ExistingFileThatCannotBeReadIsNotReplaced) {
  TempDataFolder data;
  Logging::SetLogRoot(data.data_folder());
  // A folder where the file should be: it exists but cannot be read.
  const auto config = data.data_folder() / "config" / "brenmoor.conf";
  std::filesystem::create_directories(config);
  RunHostOnce();
  EXPECT_TRUE(std::filesystem::is_directory(config));
}

// A stop that is already waiting when the service starts is handed over right
// after the running report, while the worker thread is only just starting:
// the stop must not be lost, and the worker must still run the whole
// shut-down and end, or the process would wait for it for ever.
TEST(ServiceManagerTest, StopWaitingAtStartStillShutsDownAndEndsTheWorker) {
  // Before any thread exists, so that every later thread inherits the block.
  brenmoor::platform::BlockStopSignals();
  TempDataFolder data;
  WriteFile(data.data_folder() / "config" / "brenmoor.conf", "LOG_LEVEL=INFO\n");
  Logging::SetLogRoot(data.data_folder());
  ::setenv("BRENMOOR_SERVICE_NAME", "BrenmoorService", 1);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);  // waits, blocked, for the dispatcher

  ASSERT_EQ(ServiceManager::Run("BrenmoorService"), 0);
  ::unsetenv("BRENMOOR_SERVICE_NAME");

  const auto engine_log = data.data_folder() / "log" / "service_engine.log";
  if (!WaitForMessage(engine_log, "Worker thread stopped", std::chrono::seconds(120))) {
    // The worker is stuck for good; joining it would hang the test run.
    ADD_FAILURE() << ReadFile(engine_log);
    std::_Exit(1);
  }
  ServiceManager::WaitForWorkerThread();
  EXPECT_TRUE(ContainsInOrder(LogMessages(engine_log), {"SERVICE_CONTROL_STOP received", "Service stopped"}))
      << ReadFile(engine_log);
  EXPECT_TRUE(ContainsInOrder(LogMessages(data.data_folder() / "log" / "service_main.log"),
                              {"StopServices requested; beginning shutdown sequence...", "StopServices completed."}));
}

}  // namespace
}  // namespace Brenmoor
