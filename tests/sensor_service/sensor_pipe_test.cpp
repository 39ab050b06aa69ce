#include "Platform/sensor_pipe/sensor_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWait{2000};
constexpr milliseconds kNoWait{0};

// A server and one connected client on a socket in a fresh folder.
struct ConnectedPair {
  testing::TempFolder folder;
  std::filesystem::path path = folder.path() / "pipe" / "BrenmoorLHMService";
  std::unique_ptr<SensorPipeServer> server = SensorPipeServer::Listen(path);
  std::unique_ptr<SensorPipeConnection> client = OpenSensorPipe(path);
  std::unique_ptr<SensorPipeConnection> served = server ? server->Accept(kWait) : nullptr;

  bool ok() const { return server && client && served; }
};

// Leaves a socket file behind the way a crashed server does: bound, never
// unlinked.
void LeaveStaleSocket(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(SensorPipeTest, PathLiesInThePipeFolderOfTheRunFolder) {
  testing::TempDataFolder data;
  EXPECT_EQ(SensorPipePath("BrenmoorLHMService"), data.run_folder() / "pipe" / "BrenmoorLHMService");
}

TEST(SensorPipeTest, EachSendArrivesAsOneWholeMessage) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(pair.client->Send("BATCH:ALL\n", kWait), PipeError::None);
  ASSERT_EQ(pair.client->Send("SHUTDOWN\n", kWait), PipeError::None);
  std::string message;
  ASSERT_EQ(pair.served->Receive(message, 256, kWait), PipeError::None);
  EXPECT_EQ(message, "BATCH:ALL\n");
  ASSERT_EQ(pair.served->Receive(message, 256, kWait), PipeError::None);
  EXPECT_EQ(message, "SHUTDOWN\n");

  // A reply of the full allowed size arrives in one receive.
  std::string reply(65535, 'x');
  reply.front() = 'C';
  reply.back() = 'Z';
  ASSERT_EQ(pair.served->Send(reply, kWait), PipeError::None);
  ASSERT_EQ(pair.client->Receive(message, 65535, kWait), PipeError::None);
  EXPECT_EQ(message, reply);
}

TEST(SensorPipeTest, TooLongMessageIsDroppedWholeAndTheNextOneStillArrives) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(pair.served->Send(std::string(100, 'a'), kWait), PipeError::None);
  ASSERT_EQ(pair.served->Send("next", kWait), PipeError::None);
  std::string message = "unchanged";
  EXPECT_EQ(pair.client->Receive(message, 99, kWait), PipeError::TooLarge);
  EXPECT_EQ(message, "unchanged");
  ASSERT_EQ(pair.client->Receive(message, 99, kWait), PipeError::None);
  EXPECT_EQ(message, "next");
}

TEST(SensorPipeTest, WaitsEndWhenNothingComes) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  std::string message;
  EXPECT_EQ(pair.client->Receive(message, 256, milliseconds(20)), PipeError::TimedOut);
  EXPECT_EQ(pair.served->Receive(message, 256, kNoWait), PipeError::TimedOut);
  EXPECT_EQ(pair.served->Receive(message, 256, milliseconds(-5)), PipeError::TimedOut);
  EXPECT_EQ(pair.server->Accept(milliseconds(20)), nullptr);
}

TEST(SensorPipeTest, ClosedPeerIsReportedAsBrokenOnBothCalls) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(pair.client->Send("BATCH:ALL\n", kWait), PipeError::None);
  pair.client.reset();
  std::string message;
  // What was sent before the close is still delivered.
  ASSERT_EQ(pair.served->Receive(message, 256, kWait), PipeError::None);
  EXPECT_EQ(pair.served->Receive(message, 256, kWait), PipeError::Broken);
  // No SIGPIPE: the test process lives on to see the result.
  EXPECT_EQ(pair.served->Send("reply", kWait), PipeError::Broken);
}

TEST(SensorPipeTest, EmptyMessageIsNotSent) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair.client->Send("", kWait), PipeError::Failed);
}

TEST(SensorPipeTest, OpeningWithoutServerReportsNotFound) {
  testing::TempFolder folder;
  PipeError error = PipeError::None;
  EXPECT_EQ(OpenSensorPipe(folder.path() / "nobody", &error), nullptr);
  EXPECT_EQ(error, PipeError::NotFound);

  // A socket file nobody listens on any more is no server either.
  LeaveStaleSocket(folder.path() / "stale");
  EXPECT_EQ(OpenSensorPipe(folder.path() / "stale", &error), nullptr);
  EXPECT_EQ(error, PipeError::NotFound);
}

TEST(SensorPipeTest, ListenReplacesStaleSocketFile) {
  testing::TempFolder folder;
  const auto path = folder.path() / "pipe" / "BrenmoorLHMService";
  LeaveStaleSocket(path);
  auto server = SensorPipeServer::Listen(path);
  ASSERT_NE(server, nullptr) << std::strerror(errno);
  auto client = OpenSensorPipe(path);
  ASSERT_NE(client, nullptr);
  EXPECT_NE(server->Accept(kWait), nullptr);
}

TEST(SensorPipeTest, ListenLeavesLiveServerAndOtherFilesAlone) {
  testing::TempFolder folder;
  const auto path = folder.path() / "pipe" / "BrenmoorLHMService";
  auto first = SensorPipeServer::Listen(path);
  ASSERT_NE(first, nullptr);
  PipeError error = PipeError::None;
  EXPECT_EQ(SensorPipeServer::Listen(path, &error), nullptr);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(error, PipeError::Failed);
  // The first server still serves.
  auto client = OpenSensorPipe(path);
  ASSERT_NE(client, nullptr);
  // The probe of the refused Listen came first; the test client after it.
  auto probe = first->Accept(kWait);
  ASSERT_NE(probe, nullptr);
  auto served = first->Accept(kWait);
  ASSERT_NE(served, nullptr);
  ASSERT_EQ(client->Send("BATCH:ALL\n", kWait), PipeError::None);
  std::string message;
  EXPECT_EQ(served->Receive(message, 256, kWait), PipeError::None);

  const auto file = folder.path() / "pipe" / "notes";
  testing::WriteFile(file, "not a socket");
  EXPECT_EQ(SensorPipeServer::Listen(file), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testing::ReadFile(file), "not a socket");
}

TEST(SensorPipeTest, FolderIsMadeOwnerOnly) {
  testing::TempFolder folder;
  const auto pipe_folder = folder.path() / "run" / "pipe";
  std::filesystem::create_directories(pipe_folder);
  ::chmod(pipe_folder.c_str(), 0777);
  auto server = SensorPipeServer::Listen(pipe_folder / "BrenmoorLHMService");
  ASSERT_NE(server, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(pipe_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(SensorPipeTest, ServerRemovesOnlyItsOwnSocketFile) {
  testing::TempFolder folder;
  const auto path = folder.path() / "pipe" / "BrenmoorLHMService";
  auto old_server = SensorPipeServer::Listen(path);
  ASSERT_NE(old_server, nullptr);
  // Another server took the name over (after removing the file by hand).
  std::filesystem::remove(path);
  auto new_server = SensorPipeServer::Listen(path);
  ASSERT_NE(new_server, nullptr);
  old_server.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_NE(OpenSensorPipe(path), nullptr);
  new_server.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SensorPipeTest, PathTooLongForASocketIsRefused) {
  testing::TempFolder folder;
  const auto path = folder.path() / std::string(120, 'p') / "BrenmoorLHMService";
  PipeError error = PipeError::None;
  EXPECT_EQ(SensorPipeServer::Listen(path, &error), nullptr);
  EXPECT_EQ(error, PipeError::Failed);
  EXPECT_EQ(OpenSensorPipe(path, &error), nullptr);
  EXPECT_EQ(error, PipeError::Failed);
}

// Two copies of the sensor service started at once (a restart racing a
// leftover start) must not both believe they serve the pipe: the one whose
// socket file the other replaced would wait for clients that never come.
TEST(SensorPipeTest, OfServersStartedTogetherExactlyOneServesThePipe) {
  testing::TempFolder folder;
  const auto path = folder.path() / "pipe" / "BrenmoorLHMService";
  constexpr int kRounds = 200;
  constexpr int kStarters = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<SensorPipeServer>> servers(kStarters);
    std::atomic<int> ready{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i) {
      starters.emplace_back([&, i] {
        // All start together; a starter that waits gives its core away, so
        // that on a machine with fewer cores than starters the others get
        // to run at all.
        ready.fetch_add(1);
        while (ready.load() < kStarters) std::this_thread::yield();
        servers[i] = SensorPipeServer::Listen(path);
      });
    }
    for (auto& starter : starters) starter.join();

    int serving = 0;
    for (const auto& server : servers) serving += server != nullptr;
    ASSERT_EQ(serving, 1) << "round " << round;
    auto client = OpenSensorPipe(path);
    ASSERT_NE(client, nullptr) << "round " << round;
    // Servers end in any order; the last one leaves no file behind.
    servers.clear();
    ASSERT_FALSE(std::filesystem::exists(path)) << "round " << round;
  }
}

}  // namespace
}  // namespace brenmoor::platform
