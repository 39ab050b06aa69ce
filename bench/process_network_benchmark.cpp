// The process monitor's update cycle over this machine's /proc with N extra
// sleeping processes, and the per-process network monitor's handling of
// 100 000 send/receive records of the kernel trace (decoding, schema look-up,
// property reads and the per-process sums).
//
// The cycle runs its CPU, memory and graphics passes on threads of their
// own, so wall-clock time is reported. The clock the monitor sees is moved
// by 2 s before each cycle, so that every pass (table refresh included) runs.

#include <benchmark/benchmark.h>

#include "bench/benchmark_arguments.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Core/hardware-monitoring/network/network_process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Platform/kernel_trace/tcpip_events.h"
#include "Platform/net_tables/fake_net_tables.h"
#include "Platform/process_table/process_table.h"
#include "Platform/runtime/fake_runtime.h"

namespace {

using brenmoor::hardware::ExecutableCheckSources;
using brenmoor::hardware::NetworkProcessMonitor;
using brenmoor::hardware::NetworkProcessMonitorOptions;
using brenmoor::hardware::ProcessMonitor;
using brenmoor::platform::FakeRuntime;

// N child processes that sleep until they are killed.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> pids_;
};

void ProcessUpdateCycle(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  auto runtime = std::make_shared<FakeRuntime>(FakeRuntime::Waits::ReturnAtOnce);
  ProcessMonitor::Options options;
  options.runtime = runtime;
  options.processes = brenmoor::platform::MachineProcessTable();
  // Network figures are the other benchmark's; the executable checks run
  // on the verifier's thread, not in the cycle.
  options.make_network_monitor = [] { return std::unique_ptr<brenmoor::hardware::ProcessNetworkSource>(); };
  options.checks = ExecutableCheckSources{};
  ProcessMonitor monitor(options);
  monitor.Initialize();
  for (auto _ : state) {
    state.PauseTiming();
    runtime->Advance(std::chrono::seconds(2));
    state.ResumeTiming();
    monitor.Update();
  }
  state.counters["processes"] = static_cast<double>(monitor.GetTopCpuProcesses(100000).size());
  monitor.Shutdown();
}
BENCHMARK(ProcessUpdateCycle)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void TraceEvents(benchmark::State& state) {
  constexpr int kEvents = 100000;
  constexpr int kProcesses = 50;
  auto runtime = std::make_shared<FakeRuntime>();
  NetworkProcessMonitorOptions options;
  options.runtime = runtime;
  options.tables = std::make_shared<brenmoor::platform::FakeNetTables>();
  options.enable_trace = false;
  options.process_start_time = [](std::uint32_t) { return std::optional<std::uint64_t>(1); };
  NetworkProcessMonitor monitor(options);
  krabs::trace_context context{krabs::tcpip::lookup_schema};

  // The records as the collector hands them over: sends and receives, IPv4
  // and IPv6, of 50 processes.
  std::vector<krabs::tcpip::payload_buffer> buffers(kEvents);
  std::vector<krabs::event_record> records;
  records.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    krabs::tcpip::network_event event;
    event.pid = 1000 + static_cast<std::uint32_t>(i % kProcesses);
    event.size = 100 + static_cast<std::uint32_t>(i % 1400);
    event.ipv6 = (i % 4) == 0;
    event.what = (i % 2) == 0 ? krabs::tcpip::network_event::send : krabs::tcpip::network_event::receive;
    records.push_back(krabs::tcpip::make_record(event, buffers[i]));
  }
  for (auto _ : state) {
    for (const auto& record : records) monitor.OnTraceEvent(record, context);
  }
  state.SetLabel("per 100000 events");
  monitor.Shutdown();
}
BENCHMARK(TraceEvents)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

constexpr brenmoor::command_line::Program kProgram{"process_network_benchmark", BRENMOOR_BENCHMARK_USAGE("process_network_benchmark")
    "One process-monitor update cycle at 100, 1 000 and 5 000 extra processes, and the\n"
    "per-process network monitor's cost per 100 000 trace records.\n"};

}  // namespace

int main(int argc, char** argv) { return brenmoor::bench::RunBenchmarkProgram(kProgram, argc, argv); }
