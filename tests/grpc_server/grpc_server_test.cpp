#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/fsuid.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <future>
#include <sstream>
#include <thread>

#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Bridge/browser/grpc-server/machine_hardware_source.h"
#include "Bridge/browser/grpc-server/stream_monitor.h"
#include "Bridge/browser/grpc-server/stream_places.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "hardware_service.grpc.pb.h"
#include "tests/support/eventually.h"
#include "tests/support/owned_sockets.h"
#include "tests/support/temp_folder.h"
#include "tests/telemetry_service/fixture_machine.h"
#include "tests/telemetry_service/service_fixture.h"

namespace brenmoor::service {
namespace {

using namespace std::chrono_literals;
using testing::ServiceParts;
using brenmoor::testing::ConnectAs;
using brenmoor::testing::Endpoint;
using brenmoor::testing::LengthOf;

std::vector<hardware::ProcessInfo> Processes(int count, std::uint32_t first_pid) {
  std::vector<hardware::ProcessInfo> list(count);
  for (int i = 0; i < count; ++i) {
    list[i].pid = first_pid + i;
    list[i].name = "process" + std::to_string(i);
  }
  return list;
}

constexpr uid_t kNobody = 65534;

sockaddr_storage LocalEnd(int fd) {
  sockaddr_storage end{};
  socklen_t length = sizeof end;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&end), &length), 0);
  return end;
}

// Every address of this machine's interfaces but loopback, a link-local one
// with its zone, and the first link-local one apart (none: family 0).
struct MachineAddresses {
  std::vector<sockaddr_storage> all;
  sockaddr_storage link_local{};
};

MachineAddresses ListMachineAddresses(int port) {
  MachineAddresses found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (item->ifa_addr == nullptr || (item->ifa_flags & IFF_LOOPBACK) != 0) continue;
    sockaddr_storage address{};
    if (item->ifa_addr->sa_family == AF_INET) {
      std::memcpy(&address, item->ifa_addr, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in&>(address).sin_port = htons(static_cast<std::uint16_t>(port));
    } else if (item->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(&address, item->ifa_addr, sizeof(sockaddr_in6));
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_port = htons(static_cast<std::uint16_t>(port));
      if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr) && found.link_local.ss_family == 0) found.link_local = address;
    } else {
      continue;
    }
    found.all.push_back(address);
  }
  ::freeifaddrs(list);
  return found;
}

// The fake runtime, recording the waits of the threads it did not start:
// those are the gRPC library's threads serving the streams.
class StreamWaitRecorder final : public platform::Runtime {
 public:
  explicit StreamWaitRecorder(std::shared_ptr<platform::FakeRuntime> fake) : fake_(std::move(fake)) {}

  platform::SteadyTime SteadyNow() const override { return fake_->SteadyNow(); }
  platform::SystemTime SystemNow() const override { return fake_->SystemNow(); }
  bool WaitFor(std::chrono::nanoseconds duration, const platform::StopSignal& stop) override {
    if (!on_runtime_thread_) {
      std::lock_guard lock(mutex_);
      stream_waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    }
    return fake_->WaitFor(duration, stop);
  }
  platform::RuntimeThread StartThread(std::string name, std::function<void()> body) override {
    return fake_->StartThread(std::move(name), [body = std::move(body)] {
      on_runtime_thread_ = true;
      body();
    });
  }

  std::vector<std::chrono::milliseconds> StreamWaits() const {
    std::lock_guard lock(mutex_);
    return stream_waits_;
  }

 private:
  static inline thread_local bool on_runtime_thread_ = false;
  std::shared_ptr<platform::FakeRuntime> fake_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> stream_waits_;
};

// A telemetry host over a fake hardware source and the fake runtime,
// listening on an ephemeral loopback port, and a client stub for it.
class GrpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parts_.runtime = recorder_;
    StartServer();
  }

  void StartServer(const std::string& address = "127.0.0.1:0") {
    server_.reset();
    server_ = std::make_unique<GrpcServer>([this] { return parts_.MakeService(); });
    hardware::CpuInfo cpu;
    cpu.core_usages = {5, 15};
    source().SetCpu(cpu);
    ASSERT_TRUE(server_->Start(address));
    ASSERT_GT(server_->BoundPort(), 0);
    stub_ = brenmoor::HardwareMonitorService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->BoundPort()), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override { server_.reset(); }

  FakeHardwareSource& source() { return *parts_.source; }

  // Waits until the collector, the stream watcher (started with the first
  // stream), the port's preface clock and `streams` open streams wait on the
  // fake clock. Call it only
  // after a read that followed the last move of the clock, so that no wait
  // it counts has ended already.
  void AwaitParked(int streams = 1) { ASSERT_TRUE(parts_.fake->AwaitBlockedWaits(3 + streams)); }
  void AdvanceWhenParked(std::chrono::nanoseconds step, int streams = 1) {
    AwaitParked(streams);
    parts_.fake->Advance(step);
  }
  // A cancellation reaches the server a moment after the client sent it;
  // the streams look for it once per check, which the clock moves on to.
  bool CancelledStreamsEnd(int remaining = 0) {
    return brenmoor::testing::Eventually([this, remaining] {
      parts_.fake->Advance(100ms);
      return monitoring::StreamMonitor::ActiveStreams() == remaining;
    });
  }

  ServiceParts parts_;
  std::shared_ptr<StreamWaitRecorder> recorder_ = std::make_shared<StreamWaitRecorder>(parts_.fake);
  std::unique_ptr<GrpcServer> server_;
  std::unique_ptr<brenmoor::HardwareMonitorService::Stub> stub_;
};

TEST_F(GrpcServerTest, HealthCheckAnswersServingWithVersionAndUptime) {
  grpc::ClientContext context;
  brenmoor::HealthCheckResponse response;
  ASSERT_TRUE(stub_->HealthCheck(&context, brenmoor::HealthCheckRequest{}, &response).ok());
  EXPECT_EQ(response.status(), brenmoor::HealthCheckResponse::SERVING);
  EXPECT_EQ(response.version(), "1.0.0");
  EXPECT_EQ(response.uptime_seconds(), 0u);

  parts_.fake->Advance(125s);
  grpc::ClientContext later;
  ASSERT_TRUE(stub_->HealthCheck(&later, brenmoor::HealthCheckRequest{}, &response).ok());
  EXPECT_EQ(response.uptime_seconds(), 125u);
}

// A connection that never says a word is closed once the preface time-out
// has passed on the service's clock, so silent clients cannot pile up and
// take the service's descriptors; a gRPC client beside it is served.
TEST_F(GrpcServerTest, ASilentConnectionIsClosedAfterThePrefaceTimeOut) {
  const sockaddr_storage port = Endpoint("127.0.0.1", server_->BoundPort());
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&port), LengthOf(port)), 0);
  grpc::ClientContext context;
  brenmoor::HealthCheckResponse response;
  ASSERT_TRUE(stub_->HealthCheck(&context, brenmoor::HealthCheckRequest{}, &response).ok());
  // The clock moves on until the listener, which took the connection at
  // some moment of it, lets it go.
  const auto closed = [silent] {
    char byte = 0;
    const ssize_t got = ::recv(silent, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  };
  EXPECT_TRUE(brenmoor::testing::Eventually([&] {
    parts_.fake->Advance(1s);
    return closed();
  }));
  grpc::ClientContext later;
  EXPECT_TRUE(stub_->HealthCheck(&later, brenmoor::HealthCheckRequest{}, &response).ok());
  ::close(silent);
}

TEST_F(GrpcServerTest, ProcessListsAnswerOkAndEmptyWithoutAProcessMonitor) {
  const auto check = [](const grpc::Status& status, int size, std::uint64_t stamp) {
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(size, 0);
    EXPECT_GT(stamp, 0u);
  };
  {
    grpc::ClientContext c;
    brenmoor::GetCpuProcessesResponse r;
    const auto status = stub_->GetCpuProcesses(&c, {}, &r);
    check(status, r.processes_size(), r.timestamp_ms());
  }
  {
    grpc::ClientContext c;
    brenmoor::GetMemoryProcessesResponse r;
    const auto status = stub_->GetMemoryProcesses(&c, {}, &r);
    check(status, r.processes_size(), r.timestamp_ms());
  }
  {
    grpc::ClientContext c;
    brenmoor::GetGpuProcessesResponse r;
    const auto status = stub_->GetGpuProcesses(&c, {}, &r);
    check(status, r.processes_size(), r.timestamp_ms());
  }
  {
    grpc::ClientContext c;
    brenmoor::GetDiskProcessesResponse r;
    const auto status = stub_->GetDiskProcesses(&c, {}, &r);
    check(status, r.processes_size(), r.timestamp_ms());
  }
  {
    grpc::ClientContext c;
    brenmoor::GetNetworkProcessesResponse r;
    const auto status = stub_->GetNetworkProcesses(&c, {}, &r);
    check(status, r.processes_size(), r.timestamp_ms());
  }
  grpc::ClientContext c;
  brenmoor::GetHistoricalTelemetryResponse history;
  EXPECT_TRUE(stub_->GetHistoricalTelemetry(&c, {}, &history).ok());
  EXPECT_EQ(history.snapshots_size(), 0);
  grpc::ClientContext d;
  brenmoor::ListDecisionRecordsRequest include_resolved;
  include_resolved.set_include_resolved(true);
  brenmoor::ListDecisionRecordsResponse records;
  EXPECT_TRUE(stub_->GetDecisionRecords(&d, include_resolved, &records).ok());
  EXPECT_EQ(records.early_warnings_size() + records.alarms_size(), 0);
}

TEST_F(GrpcServerTest, ProcessListLimitsDefaultToTen) {
  source().SetProcesses(0, Processes(40, 100));
  const std::pair<int, int> cases[] = {{0, 10}, {3, 3}, {500, 40}};
  for (const auto& [limit, expected] : cases) {
    EXPECT_EQ(server_->GetCpuProcesses(limit).processes_size(), expected) << limit;
  }
  grpc::ClientContext context;
  brenmoor::GetCpuProcessesResponse response;
  ASSERT_TRUE(stub_->GetCpuProcesses(&context, {}, &response).ok());
  EXPECT_EQ(response.processes_size(), 10);
  EXPECT_EQ(response.processes(0).pid(), 100u);
}

TEST_F(GrpcServerTest, DiskAndNetworkListsUseTheirOwnUnits) {
  auto network = Processes(1, 7);
  network[0].net_recv_bytes_per_sec = 1'250'000.0;
  network[0].uptime_seconds = 99;
  network[0].gpu_percent = 12.0;
  network[0].state = "Running";
  source().SetProcesses(4, network);
  auto disk = Processes(1, 8);
  disk[0].disk_bytes_per_sec = 2097152.0;
  disk[0].state = "Running";
  source().SetProcesses(3, disk);

  const auto net = server_->GetNetworkProcesses(10);
  ASSERT_EQ(net.processes_size(), 1);
  EXPECT_DOUBLE_EQ(net.processes(0).network_recv_mbps(), 10.0);
  EXPECT_DOUBLE_EQ(net.processes(0).network_send_mbps(), 0.0);
  EXPECT_DOUBLE_EQ(net.processes(0).network_io_mbps(), 10.0);
  EXPECT_EQ(net.processes(0).uptime_seconds(), 0u);
  EXPECT_DOUBLE_EQ(net.processes(0).gpu_percent(), 0.0);
  EXPECT_EQ(net.processes(0).state(), "Running");

  const auto disks = server_->GetDiskProcesses(10);
  ASSERT_EQ(disks.processes_size(), 1);
  EXPECT_DOUBLE_EQ(disks.processes(0).disk_io_mbps(), 2.0);
  EXPECT_EQ(disks.processes(0).state(), "");
}

TEST_F(GrpcServerTest, SetActiveViewAnswersKnownAndUnknownViews) {
  struct Case {
    const char* view;
    bool success;
    const char* message;
    const char* active;
  };
  const Case cases[] = {
      {"disk", true, "View set to: disk", "disk"},
      {"Disk", false, "Unknown view: Disk", "disk"},  // unchanged
      {"motherboard", true, "View set to: motherboard", "motherboard"},
      {"", false, "Unknown view: ", "motherboard"},
      {"dashboard", true, "View set to: dashboard", "dashboard"},
  };
  for (const auto& c : cases) {
    grpc::ClientContext context;
    brenmoor::SetActiveViewRequest request;
    request.set_view(c.view);
    brenmoor::SetActiveViewResponse response;
    ASSERT_TRUE(stub_->SetActiveView(&context, request, &response).ok());
    EXPECT_EQ(response.success(), c.success) << c.view;
    EXPECT_EQ(response.message(), c.message);
    EXPECT_EQ(server_->service()->GetActiveViewName(), c.active);
  }
}

TEST_F(GrpcServerTest, StreamDeliversSnapshotsUntilTheClientCancels) {
  grpc::ClientContext context;
  brenmoor::StreamTelemetryRequest request;
  request.set_interval_ms(100);
  auto reader = stub_->StreamTelemetry(&context, request);
  brenmoor::TelemetrySnapshot snapshot;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) AdvanceWhenParked(100ms);
    ASSERT_TRUE(reader->Read(&snapshot));
    EXPECT_EQ(snapshot.cpu().core_usages_size(), 2);
    EXPECT_DOUBLE_EQ(snapshot.cpu().utilization_percent(), 10.0);
    EXPECT_EQ(snapshot.gpus_size(), 1);
    EXPECT_TRUE(snapshot.has_ram());
  }
  AwaitParked();
  context.TryCancel();
  while (reader->Read(&snapshot)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(CancelledStreamsEnd());
}

TEST_F(GrpcServerTest, CancelledClientIsNoticedDuringALongInterval) {
  grpc::ClientContext context;
  brenmoor::StreamTelemetryRequest request;
  request.set_interval_ms(600'000);
  auto reader = stub_->StreamTelemetry(&context, request);
  brenmoor::TelemetrySnapshot snapshot;
  ASSERT_TRUE(reader->Read(&snapshot));
  const auto read_at = parts_.fake->SteadyNow();
  ASSERT_EQ(monitoring::StreamMonitor::ActiveStreams(), 1);
  context.TryCancel();
  reader->Finish();
  // Cancellation checks only, far less than the interval: the handler must
  // not wait it out.
  EXPECT_TRUE(CancelledStreamsEnd());
  EXPECT_LT(parts_.fake->SteadyNow() - read_at, 60s);
}

TEST_F(GrpcServerTest, StreamIntervalHasAFloor) {
  grpc::ClientContext context;
  brenmoor::StreamTelemetryRequest request;
  request.set_interval_ms(10);
  auto reader = stub_->StreamTelemetry(&context, request);
  brenmoor::TelemetrySnapshot snapshot;
  ASSERT_TRUE(reader->Read(&snapshot));
  AwaitParked();
  EXPECT_EQ(recorder_->StreamWaits(), std::vector<std::chrono::milliseconds>{100ms});
  context.TryCancel();
  reader->Finish();
  EXPECT_TRUE(CancelledStreamsEnd());
}

TEST_F(GrpcServerTest, ZeroIntervalStreamsAtTheConfiguredPace) {
  parts_.ChangeConfig([](auto& config) { config.hardwarePollMs = 300; });
  StartServer();
  grpc::ClientContext context;
  auto reader = stub_->StreamTelemetry(&context, brenmoor::StreamTelemetryRequest{});
  brenmoor::TelemetrySnapshot snapshot;
  ASSERT_TRUE(reader->Read(&snapshot));
  // One pause of the whole interval: the stream looks for a cancellation
  // before its next write.
  AdvanceWhenParked(250ms);
  EXPECT_EQ(recorder_->StreamWaits(), (std::vector<std::chrono::milliseconds>{300ms}));
  AdvanceWhenParked(50ms);
  ASSERT_TRUE(reader->Read(&snapshot));
  context.TryCancel();
  reader->Finish();
  EXPECT_TRUE(CancelledStreamsEnd());
}

TEST_F(GrpcServerTest, StreamsBeyondTheLimitAreRefusedUntilAPlaceIsFree) {
  parts_.max_streams = 2;
  StartServer();
  const auto open_stream = [this](grpc::ClientContext* context) {
    brenmoor::StreamTelemetryRequest request;
    request.set_interval_ms(600'000);
    return stub_->StreamTelemetry(context, request);
  };
  brenmoor::TelemetrySnapshot snapshot;
  grpc::ClientContext first_context;
  auto first = open_stream(&first_context);
  ASSERT_TRUE(first->Read(&snapshot));
  grpc::ClientContext second_context;
  auto second = open_stream(&second_context);
  ASSERT_TRUE(second->Read(&snapshot));

  grpc::ClientContext refused_context;
  auto refused = open_stream(&refused_context);
  EXPECT_FALSE(refused->Read(&snapshot));
  const grpc::Status status = refused->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "Too many telemetry streams: at most 2 may be open at once");
  EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), 2);

  first_context.TryCancel();
  first->Finish();
  ASSERT_TRUE(CancelledStreamsEnd(1));
  grpc::ClientContext third_context;
  auto third = open_stream(&third_context);
  EXPECT_TRUE(third->Read(&snapshot));

  server_->Stop();
  for (auto* reader : {second.get(), third.get()}) {
    while (reader->Read(&snapshot)) {
    }
    EXPECT_TRUE(reader->Finish().ok());
  }
  EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), 0);
}

// Any local account may connect: sixteen streams of another account (a
// connection of its own) take that account's four places and no more, and
// the desktop host's stream is served beside them.
TEST_F(GrpcServerTest, AnotherAccountsStreamsLeaveTheDesktopHostItsPlace) {
  // Accounts told by connection: the first one is nobody's, the next root's.
  auto accounts = std::make_shared<std::map<std::string, uid_t>>();
  auto accounts_mutex = std::make_shared<std::mutex>();
  parts_.peer_account = [accounts, accounts_mutex](const std::string& peer) -> std::optional<uid_t> {
    std::lock_guard lock(*accounts_mutex);
    return accounts->emplace(peer, accounts->empty() ? 65534u : 0u).first->second;
  };
  StartServer();
  const auto connection = [this] {
    // A channel of its own, not one sharing the other's connection.
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return brenmoor::HardwareMonitorService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server_->BoundPort()), grpc::InsecureChannelCredentials(), arguments));
  };
  const auto open_stream = [](brenmoor::HardwareMonitorService::Stub& stub, grpc::ClientContext* context) {
    brenmoor::StreamTelemetryRequest request;
    request.set_interval_ms(600'000);
    return stub.StreamTelemetry(context, request);
  };
  auto nobody = connection();
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<brenmoor::TelemetrySnapshot>>> streaming;
  int refused = 0;
  brenmoor::TelemetrySnapshot snapshot;
  for (int i = 0; i < 16; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    auto reader = open_stream(*nobody, contexts.back().get());
    if (reader->Read(&snapshot)) {
      streaming.push_back(std::move(reader));
      continue;
    }
    ++refused;
    const grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(),
              "Too many telemetry streams of this account: at most 4 may be open for one local account");
  }
  EXPECT_EQ(streaming.size(), 4u);
  EXPECT_EQ(refused, 12);

  auto desktop_host = connection();
  grpc::ClientContext host_context;
  auto host = open_stream(*desktop_host, &host_context);
  EXPECT_TRUE(host->Read(&snapshot));
  EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), 5);
  {
    std::lock_guard lock(*accounts_mutex);
    EXPECT_EQ(accounts->size(), 2u);
  }

  server_->Stop();
  streaming.push_back(std::move(host));
  for (auto& reader : streaming) {
    while (reader->Read(&snapshot)) {
    }
    EXPECT_TRUE(reader->Finish().ok());
  }
}

// The account behind a connection is looked up once, as it is accepted:
// every stream on it is that account's, and no stream looks it up again.
TEST_F(GrpcServerTest, AConnectionsAccountIsFoundOnceAtItsAccept) {
  auto lookups = std::make_shared<std::atomic<int>>(0);
  parts_.connection_limits.peer_account = [lookups](const sockaddr_storage&,
                                                    const sockaddr_storage&) -> std::optional<uid_t> {
    ++*lookups;
    return kNobody;
  };
  StartServer();
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<brenmoor::TelemetrySnapshot>>> streaming;
  brenmoor::TelemetrySnapshot snapshot;
  int refused = 0;
  for (int i = 0; i < 5; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    brenmoor::StreamTelemetryRequest request;
    request.set_interval_ms(600'000);
    auto reader = stub_->StreamTelemetry(contexts.back().get(), request);
    if (reader->Read(&snapshot)) {
      streaming.push_back(std::move(reader));
      continue;
    }
    ++refused;
    const grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_message(),
              "Too many telemetry streams of this account: at most 4 may be open for one local account");
  }
  EXPECT_EQ(streaming.size(), 4u);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(lookups->load(), 1);

  server_->Stop();
  for (auto& reader : streaming) {
    while (reader->Read(&snapshot)) {
    }
    EXPECT_TRUE(reader->Finish().ok());
  }
}

// Another account on this machine reaches the port over every address it
// has (loopback of both families, another loopback address, each interface's
// address, a link-local one with its zone) and over a socket of its own
// bound to the desktop host's end and connected to another address of the
// port: each of its streams counts toward its one share, and root's stream
// on the connection it shares an end with is served. The service's own
// accounting is used, as in production.
TEST_F(GrpcServerTest, AnotherAccountHoldsOneShareOverEveryAddressOfTheMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "sockets of another account need root";
  StartServer("0.0.0.0:0");
  const int port = server_->BoundPort();
  const auto open_stream = [](grpc::Channel& channel, grpc::ClientContext* context) {
    brenmoor::StreamTelemetryRequest request;
    request.set_interval_ms(600'000);
    return brenmoor::HardwareMonitorService::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](auto*) {}))
        ->StreamTelemetry(context, request);
  };
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<brenmoor::TelemetrySnapshot>>> streaming;
  brenmoor::TelemetrySnapshot snapshot;
  // Up to four streams on `fd`'s connection; how many were served.
  const auto stream_over = [&](int fd, const std::string& through) {
    if (fd < 0) {
      ADD_FAILURE() << "no connection through " << through;
      return 0;
    }
    channels.push_back(grpc::CreateInsecureChannelFromFd("stream", fd));
    int served = 0;
    for (int i = 0; i < 4; ++i) {
      contexts.push_back(std::make_unique<grpc::ClientContext>());
      auto reader = open_stream(*channels.back(), contexts.back().get());
      if (reader->Read(&snapshot)) {
        streaming.push_back(std::move(reader));
        ++served;
        continue;
      }
      const grpc::Status status = reader->Finish();
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << through;
      EXPECT_EQ(status.error_message(),
                "Too many telemetry streams of this account: at most 4 may be open for one local account")
          << through;
    }
    return served;
  };

  // The desktop host's connection comes first; the twin bound to its end
  // goes to 127.0.0.3, another address of the same port.
  const int host_fd = ConnectAs(0, Endpoint("127.0.0.1", port));
  ASSERT_GE(host_fd, 0);
  const sockaddr_storage host_end = LocalEnd(host_fd);
  const auto host_channel = grpc::CreateInsecureChannelFromFd("desktop host", host_fd);

  int nobody_served = 0;
  nobody_served += stream_over(ConnectAs(kNobody, Endpoint("127.0.0.1", port)), "127.0.0.1");
  nobody_served += stream_over(ConnectAs(kNobody, Endpoint("::1", port)), "::1");
  nobody_served += stream_over(ConnectAs(kNobody, Endpoint("127.0.0.2", port)), "127.0.0.2");
  nobody_served += stream_over(ConnectAs(kNobody, Endpoint("127.0.0.3", port), &host_end), "a twin of the host's end");
  const MachineAddresses machine = ListMachineAddresses(port);
  for (const sockaddr_storage& address : machine.all) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.ss_family,
                address.ss_family == AF_INET
                    ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                    : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr),
                text, sizeof text);
    nobody_served += stream_over(ConnectAs(kNobody, address), text);
  }
  EXPECT_EQ(nobody_served, 4);
  if (machine.link_local.ss_family == 0) std::cout << "[ NOTE     ] no link-local address on this machine\n";

  grpc::ClientContext host_context;
  auto host = open_stream(*host_channel, &host_context);
  EXPECT_TRUE(host->Read(&snapshot));
  EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), 5);

  server_->Stop();
  streaming.push_back(std::move(host));
  for (auto& reader : streaming) {
    while (reader->Read(&snapshot)) {
    }
    EXPECT_TRUE(reader->Finish().ok());
  }
}

TEST_F(GrpcServerTest, StopEndsOpenStreamsWithoutWaitingForTheirInterval) {
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<brenmoor::TelemetrySnapshot>>> readers;
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    brenmoor::StreamTelemetryRequest request;
    request.set_interval_ms(600'000);
    readers.push_back(stub_->StreamTelemetry(contexts.back().get(), request));
    brenmoor::TelemetrySnapshot snapshot;
    ASSERT_TRUE(readers.back()->Read(&snapshot));
  }
  auto stopped = std::async(std::launch::async, [this] { server_->Stop(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  for (auto& reader : readers) {
    brenmoor::TelemetrySnapshot snapshot;
    EXPECT_FALSE(reader->Read(&snapshot));
    EXPECT_TRUE(reader->Finish().ok());
  }
  EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), 0);
  server_->Stop();  // a second stop is harmless
}

// The host stops the server and then releases it, which stops it and its
// service again: the log says each wait of that stop once, in its order,
// not once per pass.
TEST_F(GrpcServerTest, AStopAndTheReleaseSayEachWaitOnce) {
  namespace Logging = ::Brenmoor::Logging;
  brenmoor::testing::TempFolder logs;
  Logging::SetLogRoot(logs.path());
  Logging::SetFileLoggingEnabled(true);
  Logging::SetConsoleMirror(false);
  Logging::SetComponentLevel(static_cast<std::int32_t>(Logging::LogComponent::GrpcServer),
                             static_cast<std::int32_t>(Logging::LogLevel::Info));
  server_->Stop();
  server_.reset();
  Logging::ResetComponentLevels();
  Logging::SetFileLoggingEnabled(false);

  std::vector<std::string> waits;
  std::istringstream log(brenmoor::testing::ReadFile(logs.path() / "log" / "grpc_server.log"));
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("] Stopping: waiting for ");
    if (at != std::string::npos) waits.push_back(line.substr(at + 24));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"the stream watcher", "the collector thread (its current cycle)",
                                             "the process refresh thread and the cycle's drive read",
                                             "the calls in progress (those left after 5000 ms are cancelled)",
                                             "the release of the telemetry service and its hardware monitor",
                                             "the background refreshes (drives, board, network, processes)"}));
}

TEST_F(GrpcServerTest, StopIsNotHeldUpByAClientThatStopsReading) {
  // The windows fill in real time, so the service runs on the real clock.
  parts_.runtime = platform::SystemRuntime();
  StartServer();
  // Large snapshots fill the flow-control windows after a few writes; from
  // then on the handler's write waits for a client that never reads.
  hardware::CpuInfo cpu;
  cpu.core_usages.assign(50'000, 1.0);
  source().SetCpu(cpu);
  grpc::ClientContext context;
  brenmoor::StreamTelemetryRequest request;
  request.set_interval_ms(1);
  auto reader = stub_->StreamTelemetry(&context, request);
  // Each snapshot reads the adapters once: the count stands still once the
  // handler is stuck in its write.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int before = -1;
  while (source().network_reads() != before && std::chrono::steady_clock::now() < deadline) {
    before = source().network_reads();
    std::this_thread::sleep_for(300ms);
  }
  // A short grace: what is shown is that the stuck write is cancelled, not
  // how long the service grants it.
  auto stopped = std::async(std::launch::async, [this] { server_->Stop(100ms); });
  const bool stopped_in_time = stopped.wait_for(30s) == std::future_status::ready;
  // Going away frees a stuck write, so a failure here does not hang the test.
  context.TryCancel();
  stopped.wait();
  reader->Finish();
  EXPECT_TRUE(stopped_in_time);
  EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), 0);
}

TEST_F(GrpcServerTest, SecondServerOnATakenPortFailsAndStillAnswersInProcess) {
  testing::ScopedCurrentFolder folder;
  ServiceParts other_parts;
  GrpcServer second([&other_parts] { return other_parts.MakeService(); });
  const std::string address = "127.0.0.1:" + std::to_string(server_->BoundPort());
  EXPECT_FALSE(second.Start(address));
  EXPECT_EQ(second.BoundPort(), 0);
  EXPECT_NE(brenmoor::testing::ReadFile(folder.path() / "Brenmoor_crash.log").find("Failed to start gRPC server on " + address),
            std::string::npos);
  // The service runs on without the remote face.
  EXPECT_TRUE(second.service()->IsRunning());
  EXPECT_TRUE(second.GetCurrentSensors().has_cpu());
  EXPECT_TRUE(second.GetCurrentTelemetry().has_ram());
  // The first server is untouched.
  grpc::ClientContext context;
  brenmoor::HealthCheckResponse response;
  EXPECT_TRUE(stub_->HealthCheck(&context, {}, &response).ok());
}

TEST_F(GrpcServerTest, InProcessForwardersReachTheService) {
  // The health engine's views, each its own object.
  EXPECT_EQ(server_->GetCHEStatus().rfind("{\"phase\":", 0), 0u);
  EXPECT_EQ(server_->GetCHEStatistics().rfind("{\"totalSamplesProcessed\":", 0), 0u);
  EXPECT_EQ(server_->GetCHELearningProgress().rfind("{\"stages\":", 0), 0u);
  EXPECT_EQ(server_->GetCHEv2Ensemble().rfind("{\"models\":", 0), 0u);
  EXPECT_EQ(server_->GetCHEv2Feedback().rfind("{\"totalFeedback\":", 0), 0u);
  EXPECT_EQ(server_->GetCHEv2Thresholds().rfind("{\"currentState\":", 0), 0u);
  EXPECT_NE(server_->GetCHESummary().find("\"decisionRecords\":"), std::string::npos);
  EXPECT_NE(server_->GetNetworkTelemetryJson().find("networkAdapters"), std::string::npos);
  EXPECT_TRUE(server_->GetCurrentProcesses().has_timestamp());
  server_->SetActiveView("network");
  EXPECT_EQ(server_->service()->GetActiveViewName(), "network");
  server_->RefreshDiskDataWithReset();
  EXPECT_EQ(source().disk_resets(), 1);
  const auto inventory = server_->GetHardwareInventory();
  EXPECT_GE(inventory.components_size(), 3);
}

TEST_F(GrpcServerTest, CapabilitiesReportTheSensorServiceAndDcmSensors) {
  auto capabilities = server_->GetSensorCapabilities();
  EXPECT_FALSE(capabilities.lhmAvailable);
  EXPECT_FALSE(capabilities.dcm);
  source().SetLHMReady(true);
  source().SetDcmSensors(true);
  capabilities = server_->GetSensorCapabilities();
  EXPECT_TRUE(capabilities.lhmAvailable);
  EXPECT_TRUE(capabilities.dcm);
}

TEST(GrpcServerLifecycleTest, StartFailsWhenTheHardwareMonitorIsNotInitialised) {
  testing::ScopedCurrentFolder folder;
  ServiceParts parts;
  GrpcServer server([&parts] {
    auto service = parts.MakeService();
    parts.source->SetInitialized(false);
    return service;
  });
  EXPECT_FALSE(server.Start("127.0.0.1:0"));
  EXPECT_EQ(server.BoundPort(), 0);
  EXPECT_NE(brenmoor::testing::ReadFile(folder.path() / "Brenmoor_crash.log")
                .find("Failed to initialize hardware monitor service"),
            std::string::npos);
  EXPECT_TRUE(server.GetCurrentSensors().has_cpu());
  server.Stop();
  server.Stop();
}

TEST(GrpcServerLifecycleTest, ConstructionFailureIsRethrown) {
  EXPECT_THROW(GrpcServer([]() -> std::unique_ptr<HardwareMonitorServiceImpl> {
                 throw std::runtime_error("no hardware monitor");
               }),
               std::runtime_error);
}

// A program named with bytes that are not UTF-8 runs while a stream is
// open. Protobuf writes only UTF-8 into a text field: the name must reach
// the stream with U+FFFD for each such byte, and the stream must go on.
TEST(GrpcServerSystemTextTest, ProcessNamedWithInvalidUtf8KeepsTheStreamGoing) {
  testing::FixtureMachine machine;
  machine.AddProcess(4242, "/opt/tools/bad\xff\xfename", 409600);
  const auto fake = machine.runtime;
  hardware::HardwareMonitorSources sources = machine.Sources();

  TelemetryServiceOptions options;
  options.runtime = fake;
  options.database = std::make_shared<FakeInventoryDatabase>();
  options.read_config = [] { return Brenmoor::ConfigSnapshot{}; };
  options.read_os_version = [] { return OsVersion{"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "x64"}; };
  GrpcServer server([&] {
    return std::make_unique<HardwareMonitorServiceImpl>(
        [&] { return std::make_unique<MachineHardwareSource>(std::move(sources)); }, std::move(options));
  });
  ASSERT_TRUE(server.Start("127.0.0.1:0"));
  auto stub = brenmoor::HardwareMonitorService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server.BoundPort()), grpc::InsecureChannelCredentials()));

  grpc::ClientContext context;
  brenmoor::StreamTelemetryRequest request;
  request.set_interval_ms(1000);
  auto reader = stub->StreamTelemetry(&context, request);
  brenmoor::TelemetrySnapshot snapshot;
  for (int i = 0; i < 3; ++i) {
    // The stream, the collector, the stream watcher and the port's preface
    // clock wait on the clock.
    if (i > 0) {
      ASSERT_TRUE(fake->AwaitBlockedWaits(4));
      fake->Advance(1s);
    }
    ASSERT_TRUE(reader->Read(&snapshot)) << "snapshot " << i;
    const auto& processes = snapshot.top_processes();
    EXPECT_TRUE(std::any_of(processes.begin(), processes.end(), [](const brenmoor::ProcessMetrics& p) {
      return p.name() == "bad\xef\xbf\xbd\xef\xbf\xbdname";
    })) << "snapshot " << i;
  }
  context.TryCancel();
  while (reader->Read(&snapshot)) {
  }
  reader->Finish();
  server.Stop();
}

TEST(StreamPlacesTest, PeerAddressesAsGrpcNamesThem) {
  struct Case {
    const char* peer;
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"ipv4:127.0.0.1:50000", "127.0.0.1", true},   {"ipv4:127.9.9.9:1", "127.9.9.9", true},
      {"ipv6:[::1]:50000", "::1", true},             {"ipv6:%5B::1%5D:50000", "::1", true},             {"ipv6:[::ffff:127.0.0.1]:5", "::ffff:127.0.0.1", true},
      {"unix:/run/brenmoor/x.sock", "unix", true},   {"ipv4:192.168.1.20:40000", "192.168.1.20", false},
      {"ipv6:[fe80::1]:40000", "fe80::1", false},    {"ipv6:[::ffff:10.0.0.1]:5", "::ffff:10.0.0.1", false},
      // A link-local peer carries its zone, whose sign a URI writes %25.
      {"ipv6:[fe80::1%eth0]:40000", "fe80::1%eth0", false},
      {"ipv6:%5Bfe80::1%25eth0%5D:40000", "fe80::1%eth0", false},
      {"ipv6:[::1%lo]:40000", "::1%lo", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeerAddress(c.peer), c.address) << c.peer;
    EXPECT_EQ(IsLoopbackPeer(c.peer), c.loopback) << c.peer;
  }
}

// Sixteen places, four per remote address, four kept for this machine: one
// remote machine cannot lock the desktop host out, nor can many together.
TEST(StreamPlacesTest, EachRemoteAddressHasItsShareAndLoopbackKeepsItsRoom) {
  using Refusal = StreamPlaces::Refusal;
  StreamPlaces places(16, 4, 4, 4);
  StreamPlaces::Holder holder;
  const std::string attacker = "ipv4:10.0.0.5:";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(places.Take(attacker + std::to_string(40000 + i), std::nullopt, holder), Refusal::kNone) << i;
  }
  const StreamPlaces::Holder attackers_first = holder;
  // Another connection from the same address, whatever its port.
  EXPECT_EQ(places.Take(attacker + "49999", std::nullopt, holder), Refusal::kPeerShareTaken);
  // Two more remote machines fill the remote places (12 of 16).
  for (const char* other : {"ipv4:10.0.0.6:1", "ipv6:[fe80::2]:1"}) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(places.Take(other, std::nullopt, holder), Refusal::kNone) << other << i;
  }
  EXPECT_EQ(places.Take("ipv4:10.0.0.7:1", std::nullopt, holder), Refusal::kRemoteShareTaken);
  // The desktop host still gets the places kept for it, and no more.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(places.Take("ipv4:127.0.0.1:5000", 0u, holder), Refusal::kNone) << i;
  EXPECT_EQ(places.Take("ipv4:127.0.0.1:5001", 1000u, holder), Refusal::kAllTaken);
  EXPECT_EQ(places.Open(), 16);
  // A place given back goes to whoever asks first, within the shares.
  places.Give(attackers_first);
  EXPECT_EQ(places.Take("ipv4:10.0.0.7:1", std::nullopt, holder), Refusal::kNone);
  EXPECT_EQ(places.Open(), 16);
}

// Any local account may connect. Each holds a share of its own, whatever
// address it connects from (a socket of this machine on its network
// address is still that account's), so another account's streams leave
// the desktop host its place.
TEST(StreamPlacesTest, EachLocalAccountHasItsShare) {
  using Refusal = StreamPlaces::Refusal;
  StreamPlaces places(16, 4, 4, 4);
  StreamPlaces::Holder holder;
  constexpr uid_t kNobody = 65534;
  int taken = 0;
  for (int i = 0; i < 16; ++i) taken += places.Take("ipv4:127.0.0.1:40000", kNobody, holder) == Refusal::kNone;
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(places.Take("ipv4:192.168.1.20:40000", kNobody, holder), Refusal::kAccountShareTaken);
  EXPECT_EQ(places.Take("ipv6:[::1]:40000", kNobody, holder), Refusal::kAccountShareTaken);
  EXPECT_EQ(places.Take("ipv4:127.0.0.1:50000", 0u, holder), Refusal::kNone);
  // A loopback peer whose account cannot be told shares one account's room.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(places.Take("ipv4:127.0.0.1:1", std::nullopt, holder), Refusal::kNone) << i;
  EXPECT_EQ(places.Take("ipv4:127.0.0.1:2", std::nullopt, holder), Refusal::kUnknownShareTaken);
  EXPECT_EQ(places.Open(), 9);
  // Given back, the place is the account's again.
  const StreamPlaces::Holder given = holder;
  places.Give(given);
  EXPECT_EQ(places.Take("ipv4:127.0.0.1:2", std::nullopt, holder), Refusal::kNone);
}

// Sixteen places, four per account: three other accounts together leave
// four places free, which are kept for root and the service's own account;
// neither a fourth account, a remote machine nor a client whose account
// cannot be told takes them.
TEST(StreamPlacesTest, PlacesAreKeptForRootAndTheServiceAccount) {
  using Refusal = StreamPlaces::Refusal;
  constexpr uid_t kService = 990;
  StreamPlaces places(16, 4, 4, 4, 4, {0, kService});
  StreamPlaces::Holder holder;
  for (const uid_t account : {1000u, 1001u, 1002u}) {
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(places.Take(StreamPeer{"127.0.0.1", true, account}, holder), Refusal::kNone) << account << " " << i;
    }
  }
  const StreamPlaces::Holder another_accounts = holder;
  struct Case {
    const char* name;
    StreamPeer peer;
    Refusal refusal;
  };
  const Case cases[] = {
      {"a fourth account", {"127.0.0.1", true, 1003u}, Refusal::kKeptForServiceAccounts},
      {"a client whose account cannot be told", {"127.0.0.1", true, std::nullopt}, Refusal::kKeptForServiceAccounts},
      {"a remote machine", {"10.0.0.5", false, std::nullopt}, Refusal::kKeptForServiceAccounts},
      {"root", {"::1", true, 0u}, Refusal::kNone},
      {"the service's account", {"fe80::1%eth0", true, kService}, Refusal::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(places.Take(c.peer, holder), c.refusal) << c.name;
  // The kept accounts take the last places between them.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(places.Take(StreamPeer{"127.0.0.1", true, 0u}, holder), Refusal::kNone);
  EXPECT_EQ(places.Take(StreamPeer{"127.0.0.1", true, 0u}, holder), Refusal::kAllTaken);
  EXPECT_EQ(places.Open(), 16);
  // A place another account gives back is anyone's but the kept ones.
  places.Give(another_accounts);
  EXPECT_EQ(places.Take(StreamPeer{"127.0.0.1", true, 1003u}, holder), Refusal::kNone);
}

// The peer of a call is the socket connected from its end to ours, found in
// the kernel's tables by both ends, on whichever address of this machine it
// reached the port: another account's socket bound to the same end (as
// SO_REUSEADDR allows), connected elsewhere or to another address of the
// port, is never taken for it, and a link-local client is a local one.
TEST(StreamPeerTest, APeerIsTheSocketConnectedFromItsEndToOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "sockets of another account need root";
  // The port, on every address of both families, and another port.
  const int listener = brenmoor::testing::ListenOn(Endpoint("::", 0));
  const int elsewhere = brenmoor::testing::ListenOn(Endpoint("127.0.0.1", 0));
  const sockaddr_storage listening = LocalEnd(listener);
  const sockaddr_storage listening_elsewhere = LocalEnd(elsewhere);
  const int port = ntohs(reinterpret_cast<const sockaddr_in6&>(listening).sin6_port);
  const int other_port = ntohs(reinterpret_cast<const sockaddr_in&>(listening_elsewhere).sin_port);
  std::vector<int> open;
  // The served end of a connection as its call names it.
  const auto served = [&](int client) {
    EXPECT_GE(client, 0);
    open.push_back(client);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    open.push_back(fd);
    return "fd:" + std::to_string(fd);
  };

  const int host = ConnectAs(0, Endpoint("127.0.0.1", port));
  const std::string host_peer = served(host);
  const sockaddr_storage host_end = LocalEnd(host);
  // Twins of the host's end: one connected to another port, one to this
  // port at another address.
  open.push_back(ConnectAs(kNobody, Endpoint("127.0.0.1", other_port), &host_end));
  ASSERT_GE(open.back(), 0);
  const std::string twin_peer = served(ConnectAs(kNobody, Endpoint("127.0.0.3", port), &host_end));

  struct Case {
    std::string name;
    std::string peer;
    StreamPeer expected;
  };
  std::vector<Case> cases = {
      {"the host, beside two twins", host_peer, {"127.0.0.1", true, 0u}},
      {"the twin on another address", twin_peer, {"127.0.0.1", true, kNobody}},
      {"IPv6 loopback", served(ConnectAs(kNobody, Endpoint("::1", port))), {"::1", true, kNobody}},
      {"another loopback address", served(ConnectAs(kNobody, Endpoint("127.0.0.2", port))),
       {"127.0.0.1", true, kNobody}},
      {"no socket", "fd:" + std::to_string(::fileno(stdin)), {"unknown", false, std::nullopt}},
      {"no descriptor", "fd:999999", {"unknown", false, std::nullopt}},
  };
  const MachineAddresses machine = ListMachineAddresses(port);
  if (machine.link_local.ss_family != 0) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(machine.link_local);
    char text[INET6_ADDRSTRLEN] = {};
    char zone[IF_NAMESIZE] = {};
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    ::if_indextoname(v6.sin6_scope_id, zone);
    const int client = ConnectAs(kNobody, machine.link_local);
    // The client's end is the link-local address too, on the same interface.
    cases.push_back({"link-local", served(client), {std::string(text) + "%" + zone, true, kNobody}});
  } else {
    std::cout << "[ NOTE     ] no link-local address on this machine\n";
  }
  for (const Case& c : cases) {
    const StreamPeer peer = DescribeStreamPeer(c.peer);
    EXPECT_EQ(peer.address, c.expected.address) << c.name;
    EXPECT_EQ(peer.local, c.expected.local) << c.name;
    EXPECT_EQ(peer.account, c.expected.account) << c.name;
  }
  for (const int fd : open) ::close(fd);
  ::close(elsewhere);
  ::close(listener);
}

// What gRPC names its peers: the address and port are read back for the
// look-up of the socket's owner.
TEST(StreamPlacesTest, PeerSocketAddressesAsGrpcNamesThem) {
  struct Case {
    const char* peer;
    int family;  // 0: none
    const char* address;
    int port;
  };
  const Case cases[] = {
      {"ipv4:127.0.0.1:50000", AF_INET, "127.0.0.1", 50000},
      {"ipv6:[::1]:40000", AF_INET6, "::1", 40000},
      {"ipv6:%5B::ffff:127.0.0.1%5D:5", AF_INET6, "::ffff:127.0.0.1", 5},
      {"unix:/run/brenmoor/x.sock", 0, "", 0},
      {"ipv6:[fe80::fc:ff:fe00:1%lo]:40000", AF_INET6, "fe80::fc:ff:fe00:1", 40000},
      {"ipv4:127.0.0.1%lo:40000", 0, "", 0},
      {"ipv4:127.0.0.1", 0, "", 0},
      {"ipv4:127.0.0.1:70000", 0, "", 0},
  };
  // A zone names its interface's index.
  const auto zoned = PeerSocketAddress("ipv6:%5Bfe80::fc:ff:fe00:1%25lo%5D:40000");
  ASSERT_TRUE(zoned.has_value());
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(*zoned).sin6_scope_id, ::if_nametoindex("lo"));
  for (const Case& c : cases) {
    const auto address = PeerSocketAddress(c.peer);
    ASSERT_EQ(address.has_value(), c.family != 0) << c.peer;
    if (!address) continue;
    EXPECT_EQ(address->ss_family, c.family) << c.peer;
    char text[64] = {};
    if (c.family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(*address);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      EXPECT_EQ(ntohs(v4.sin_port), c.port) << c.peer;
    } else {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(*address);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      EXPECT_EQ(ntohs(v6.sin6_port), c.port) << c.peer;
    }
    EXPECT_STREQ(text, c.address) << c.peer;
  }
}

}  // namespace
}  // namespace brenmoor::service
