// The process monitor's network view on this machine during a loopback
// transfer: a child process sends over TCP to this process, and both show
// with their rates and connections, once with the eBPF trace and once with
// the socket byte counters it falls back to.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "Core/hardware-monitoring/process-monitoring/network_process_source.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Platform/kernel_trace/kernel_trace.h"
#include "Platform/kernel_trace/trace_backends.h"
#include "Platform/process_table/process_table.h"

namespace brenmoor::hardware {
namespace {

std::optional<ProcessInfo> Find(const std::vector<ProcessInfo>& view, std::uint32_t pid) {
  const auto found = std::find_if(view.begin(), view.end(), [pid](const ProcessInfo& p) { return p.pid == pid; });
  if (found == view.end()) return std::nullopt;
  return *found;
}

// A child that sends to a listener of this process for at most 60 s, and
// the thread here that reads it all.
class Transfer {
 public:
  Transfer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    sender_ = ::fork();
    if (sender_ == 0) {
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
      static char chunk[32 * 1024];
      for (int i = 0; i < 6000; ++i) {  // 60 s at most
        if (::send(out, chunk, sizeof chunk, MSG_NOSIGNAL) <= 0) ::_exit(0);
        ::usleep(10'000);
      }
      ::_exit(0);
    }
    connection_ = ::accept(listener_, nullptr, nullptr);
    reader_ = std::thread([this] {
      char buffer[64 * 1024];
      while (::recv(connection_, buffer, sizeof buffer, 0) > 0) {
      }
    });
  }
  ~Transfer() {
    if (sender_ > 0) {
      ::kill(sender_, SIGKILL);
      ::waitpid(sender_, nullptr, 0);
    }
    if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    for (const int fd : {connection_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool Running() const { return sender_ > 0 && connection_ >= 0; }
  std::uint32_t sender() const { return static_cast<std::uint32_t>(sender_); }

 private:
  int listener_ = -1;
  int connection_ = -1;
  pid_t sender_ = -1;
  std::thread reader_;
};

struct Collector {
  const char* name;
  std::function<std::shared_ptr<krabs::trace_backend>()> make;
};

class LiveNetworkView : public ::testing::TestWithParam<Collector> {};

TEST_P(LiveNetworkView, SenderAndReceiverShowWithRatesAndConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "the kernel trace needs root";
  const auto backend = GetParam().make();
  if (!backend) GTEST_SKIP() << GetParam().name << " is not built in";

  std::atomic<bool> started{false};
  std::string fallback_reason;
  NetworkProcessMonitorOptions network;
  network.runtime = platform::SystemRuntime();
  network.enable_trace = true;
  network.poll_interval = std::chrono::milliseconds(250);
  network.make_session = [&](const std::string& name) {
    krabs::session_options session;
    session.backends = {backend};
    session.on_started = [&](const std::string&, const std::string& reason) {
      fallback_reason = reason;
      started = true;
    };
    return std::make_unique<krabs::kernel_session>(name, std::move(session));
  };
  ProcessMonitor::Options options;
  options.runtime = platform::SystemRuntime();
  options.processes = platform::MachineProcessTable();
  options.checks = ExecutableCheckSources{};
  options.make_network_monitor = [network] { return MakeNetworkProcessSource(network); };
  ProcessMonitor monitor(options);
  ASSERT_TRUE(monitor.Initialize());

  Transfer transfer;
  ASSERT_TRUE(transfer.Running());
  const auto receiver = static_cast<std::uint32_t>(::getpid());
  std::optional<ProcessInfo> sent, received;
  // A loaded machine starves the sender for whole windows and lags the
  // socket table, so the view is read until it shows everything checked
  // below, for as long as the sender sends (60 s at the least).
  for (int cycle = 0; cycle < 50; ++cycle) {
    platform::SystemRuntime()->Sleep(std::chrono::milliseconds(1100));
    monitor.Update();
    const auto view = monitor.GetTopNetworkProcesses(100);
    sent = Find(view, transfer.sender());
    received = Find(view, receiver);
    if (!started && cycle >= 11) break;  // a collector that cannot start here
    if (sent && received && sent->net_send_bytes_per_sec > 100'000.0 &&
        received->net_recv_bytes_per_sec > 100'000.0 && sent->connections >= 1 && received->connections >= 2)
      break;
  }
  if (!started) GTEST_SKIP() << GetParam().name << " could not start here";
  ASSERT_TRUE(sent) << "the sender is not in the network view";
  ASSERT_TRUE(received) << "the receiver is not in the network view";
  // About 3 MB/s are sent; the window only has to show them.
  EXPECT_GT(sent->net_send_bytes_per_sec, 100'000.0);
  EXPECT_GT(received->net_recv_bytes_per_sec, 100'000.0);
  EXPECT_DOUBLE_EQ(sent->net_bytes_per_sec, sent->net_send_bytes_per_sec + sent->net_recv_bytes_per_sec);
  EXPECT_GT(sent->net_total_send_bytes, 0u);
  EXPECT_GT(received->net_total_recv_bytes, 0u);
  EXPECT_GE(sent->connections, 1u);
  EXPECT_GE(received->connections, 2u);  // the listener and the accepted connection
  monitor.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, LiveNetworkView,
    ::testing::Values(Collector{"ebpf", [] { return krabs::make_bpf_backend(); }},
                      Collector{"socket_counters",
                                [] {
                                  return krabs::make_socket_counter_backend(platform::SystemRuntime(), "/proc",
                                                                            std::chrono::milliseconds(250));
                                }}),
    [](const ::testing::TestParamInfo<Collector>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenmoor::hardware
