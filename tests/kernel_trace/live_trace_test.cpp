/*
 * Runs sessions against the real kernel and checks that they report the bytes of a loopback
 * connection made by this process. One test uses the eBPF collector in real time; the others use
 * the socket counters, whose interval is driven by a fake clock. In each case a trace thread feeds
 * records to OwnBytes while the test thread makes traffic and polls the totals. A collector that
 * is unavailable leads to a skip, except in the unprivileged run.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "Platform/kernel_trace/kernel_trace.h"
#include "Platform/kernel_trace/tcpip_events.h"
#include "Platform/kernel_trace/trace_backends.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/kernel_trace/loopback_traffic.h"
#include "tests/support/eventually.h"

namespace krabs {
namespace {

using brenmoor::testing::Eventually;
using brenmoor::testing::kPayload;
using brenmoor::testing::LoopbackTraffic;

// Sums this process's TCP bytes as the session reports them.
struct OwnBytes {
  // Atomic because the trace thread adds to the totals while the test thread polls them.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};

  // The callback keeps a pointer to this object, so the object must stay alive until the trace
  // thread has been joined.
  void Watch(kernel_event_source& source) {
    source.add_event_callback([this](const event_record& record, trace_context& context) {
      event_schema schema(record, context);
      property_reader reader(schema);
      // Other processes' traffic may be reported too, and counting it could satisfy the check
      // wrongly.
      if (reader.read_u32("PID") != static_cast<std::uint32_t>(getpid())) return;
      const auto opcode = record.header.descriptor.opcode;
      if (opcode == tcpip::kSendV4 || opcode == tcpip::kSendV6) sent += reader.read_u32("size");
      if (opcode == tcpip::kReceiveV4 || opcode == tcpip::kReceiveV6) received += reader.read_u32("size");
    });
  }
};

TEST(LiveTrace, EbpfTraceSeesThisProcessesLoopbackBytes) {
  auto backend = make_bpf_backend();
  if (!backend) GTEST_SKIP() << "built without the eBPF collector";
  auto runtime = brenmoor::platform::SystemRuntime();
  std::atomic<bool> started{false};
  kernel_session session("BrenmoorNetworkMonitorTest",
                         {.runtime = runtime, .backends = {backend}, .on_started = [&](auto&, auto&) { started = true; }});
  kernel_event_source source(tcpip::kEnableFlag, tcpip::tcp_provider());
  OwnBytes own;
  own.Watch(source);
  session.add_source(source);

  std::atomic<bool> failed{false};
  // Written before `failed` is set and read only after `failed` is seen, so the plain string needs
  // no lock.
  std::string failure;
  auto thread = runtime->StartThread("trace-test", [&] {
    try {
      session.run();
    } catch (const std::exception& e) {
      failure = e.what();
      failed = true;
    }
  });
  // Waits for either outcome, so a collector that cannot load ends the wait early instead of using
  // up the timeout.
  ASSERT_TRUE(Eventually([&] { return started.load() || failed.load(); }));
  if (failed) {
    thread.Join();
    GTEST_SKIP() << "eBPF cannot load here: " << failure;
  }

  LoopbackTraffic traffic;
  ASSERT_TRUE(traffic.Exchange());
  // Both ends belong to this process and the payload travels there and back, so each total must
  // reach 2 * 49152 = 98304 bytes.
  EXPECT_TRUE(Eventually([&] { return own.sent.load() >= 2 * kPayload && own.received.load() >= 2 * kPayload; }))
      << "sent " << own.sent << " received " << own.received;
  session.stop();
  thread.Join();
}

// What the socket-counter collector, run on a fake clock, made of the bytes
// of a loopback connection this process opened after its baseline reading.
enum class CounterRun { kSeen = 0, kNoCollector = 4, kNoTraffic = 5, kNotSeen = 6 };

// Returns a code instead of asserting, because a forked child also calls it and can only pass its
// result on as an exit status.
CounterRun CountOwnLoopbackBytes() {
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  auto backend = make_socket_counter_backend(runtime, "/proc", std::chrono::seconds(1));
  kernel_session session("counters", {.runtime = runtime, .backends = {backend}, .on_started = {}});
  kernel_event_source source(tcpip::kEnableFlag, tcpip::tcp_provider());
  OwnBytes own;
  own.Watch(source);
  session.add_source(source);

  std::atomic<bool> failed{false};
  auto thread = runtime->StartThread("counters-test", [&] {
    try {
      session.run();
    } catch (const std::exception&) {
      failed = true;
    }
  });
  CounterRun result = CounterRun::kNoCollector;
  // A blocked wait on the fake clock means the collector has taken its baseline and is sleeping.
  // Opening the connection before that point would put its bytes into the baseline.
  if (runtime->AwaitBlockedWaits(1) && !failed.load()) {
    LoopbackTraffic traffic;
    if (!traffic.Exchange()) {
      result = CounterRun::kNoTraffic;
    } else {
      // Advances by exactly the polling interval, while `traffic` is still in scope and its
      // sockets are open to be read.
      runtime->Advance(std::chrono::seconds(1));
      result = Eventually([&] { return own.sent.load() >= 2 * kPayload && own.received.load() >= 2 * kPayload; })
                   ? CounterRun::kSeen
                   : CounterRun::kNotSeen;
    }
  }
  // Reached on every path, a failed run included, so the thread is joined before the locals it
  // refers to go away.
  session.stop();
  thread.Join();
  return result;
}

TEST(LiveTrace, SocketCountersSeeBytesOfAConnectionOpenedAfterTheBaseline) {
  const CounterRun result = CountOwnLoopbackBytes();
  if (result == CounterRun::kNoCollector) GTEST_SKIP() << "socket diagnostics unavailable here";
  EXPECT_EQ(result, CounterRun::kSeen);
}

// The fallback needs no privilege: an account without any (nobody) sees the
// bytes of its own connections. The account is taken in a child process,
// which reports by its exit status.
TEST(LiveTrace, SocketCountersServeAnAccountWithoutPrivileges) {
  if (geteuid() != 0) GTEST_SKIP() << "taking another account needs root";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The order matters: groups and group id are changed while the process is still root, since
  // giving up the user id also gives up the right to change them. The prctl call comes last
  // because the id changes would reset the flag.
  if (child == 0) {
    // Changing the account clears the process's dumpable flag, which would
    // hide its own /proc/<pid>/fd (the socket owners) from it.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
        prctl(PR_SET_DUMPABLE, 1) != 0) {
      _exit(3);
    }
    // _exit ends the child here, without running the parent's exit handlers or the remaining tests
    // a second time.
    _exit(static_cast<int>(CountOwnLoopbackBytes()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so that is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no account change, 4: no collector, 5: no traffic, 6: no bytes seen";
}

}  // namespace
}  // namespace krabs
