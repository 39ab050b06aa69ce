// brenmoor-telemetry-client [--address HOST:PORT] [--interval MS] [--seconds N] [--health | --processes]
//
// Connects to brenmoor.HardwareMonitorService like the desktop host does.
// With --health it prints the health check and exits; with --processes it
// asks for the whole CPU and memory process lists one after the other, as
// fast as they come, for the given time (0: until interrupted or the
// service is gone), and prints how many it read; otherwise it streams
// snapshots for the given time and prints one summary line per snapshot.
// Exits non-zero when the service cannot be reached.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Core/shared-utils/src/command_line/command_line.h"
#include "hardware_service.grpc.pb.h"

namespace {

constexpr brenmoor::command_line::Program kProgram{
    "brenmoor-telemetry-client",
    "usage: brenmoor-telemetry-client [--address HOST:PORT] [--interval MS] [--seconds N] [--health | --processes]\n"
    "       brenmoor-telemetry-client --help | --version\n"
    "Connects to the service's telemetry (gRPC) like the desktop host does.\n"
    "  --address   the service's address (default 127.0.0.1:50051)\n"
    "  --interval  milliseconds between snapshots (default 1000)\n"
    "  --seconds   how long to stream (default 0: until interrupted)\n"
    "  --health    print the health check and exit\n"
    "  --processes read the whole CPU and memory process lists over and over\n"
    "Exits non-zero when the service cannot be reached.\n"};

// Polled by the loops below, so a signal takes effect at their next check. Stream also sets it
// itself to release its watcher thread.
volatile std::sig_atomic_t interrupted = 0;

// Only sets the flag; cancelling a call or printing is left to ordinary code, because a signal
// handler may do very little.
void OnSignal(int) { interrupted = 1; }

struct Options {
  std::string address = "127.0.0.1:50051";
  unsigned interval_ms = 1000;
  unsigned seconds = 0;
  bool health = false;
  bool processes = false;
};

// Prints the refusal itself and returns false, so the caller only has to exit. When an option is
// repeated, the last value counts.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but stands last matches none of the value branches and ends in
    // the final else, which is why that message names both causes.
    const bool has_value = i + 1 < argc;
    if (arg == "--address" && has_value) {
      options.address = argv[++i];
    } else if (arg == "--interval" && has_value) {
      options.interval_ms = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--seconds" && has_value) {
      options.seconds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--health") {
      options.health = true;
    } else if (arg == "--processes") {
      options.processes = true;
    } else {
      brenmoor::command_line::RefuseArguments(kProgram, "unknown argument, or one without its value: " + arg);
      return false;
    }
  }
  return true;
}

int CheckHealth(brenmoor::HardwareMonitorService::Stub& stub) {
  grpc::ClientContext context;
  // Without a deadline the call could wait without end on a service that accepts the connection
  // but does not answer.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  brenmoor::HealthCheckResponse response;
  const grpc::Status status = stub.HealthCheck(&context, brenmoor::HealthCheckRequest{}, &response);
  if (!status.ok()) {
    std::fprintf(stderr, "health check failed: %s\n", status.error_message().c_str());
    return 1;
  }
  std::printf("status=%s version=%s uptime=%llus\n", brenmoor::HealthCheckResponse::ServingStatus_Name(response.status()).c_str(),
              response.version().c_str(), static_cast<unsigned long long>(response.uptime_seconds()));
  // A service that answers but reports another state than SERVING also gives exit code 1, so a
  // script can rely on the code alone.
  return response.status() == brenmoor::HealthCheckResponse::SERVING ? 0 : 1;
}

int Stream(brenmoor::HardwareMonitorService::Stub& stub, const Options& options) {
  grpc::ClientContext context;
  brenmoor::StreamTelemetryRequest request;
  request.set_interval_ms(options.interval_ms);
  auto reader = stub.StreamTelemetry(&context, request);
  // The steady clock keeps the duration right when the system time is changed during the run. With
  // 0 seconds this end is already reached, so the loops test for 0 before they compare it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
  // The reads block; a watcher cancels the call at the end or on a signal.
  std::thread watcher([&] {
    // Checks every 50 ms, so the stream ends up to about that much after the time is over or a
    // signal came.
    while (!interrupted && (options.seconds == 0 || std::chrono::steady_clock::now() < end)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Cancelling makes a blocked Read return false, which is how the loop below gets out when no
    // snapshot arrives.
    context.TryCancel();
  });
  brenmoor::TelemetrySnapshot snapshot;
  int received = 0;
  while (reader->Read(&snapshot)) {
    ++received;
    const double gpu = snapshot.gpus_size() > 0 ? snapshot.gpus(0).utilization_percent() : 0.0;
    std::printf("#%d t=%lld cpu=%.1f%% cores=%d ram=%llu/%lluMB gpu=%.1f%% disks=%d adapters=%d\n", received,
                static_cast<long long>(snapshot.timestamp().seconds()), snapshot.cpu().utilization_percent(),
                snapshot.cpu().core_usages_size(), static_cast<unsigned long long>(snapshot.ram().used_mb()),
                static_cast<unsigned long long>(snapshot.ram().total_mb()), gpu, snapshot.storage_devices_size(),
                snapshot.network_adapters_size());
    // Output to a pipe or file is buffered in blocks; flushing shows a line as soon as its
    // snapshot came.
    std::fflush(stdout);
  }
  // Finish gives the final status and belongs after Read has returned false.
  const grpc::Status status = reader->Finish();
  // When the service ends the stream first, the watcher is still waiting, and with 0 seconds it
  // would wait until a signal; setting the flag lets join return. The join must come before the
  // context goes out of scope, since the watcher uses it.
  interrupted = 1;
  watcher.join();
  // Success is judged by the snapshots and not by the status, because a run that ends on time ends
  // with a cancelled call.
  if (received == 0) {
    std::fprintf(stderr, "no snapshot received: %s\n", status.error_message().c_str());
    return 1;
  }
  return 0;
}

// A process list "as long as it is": far more than any machine runs.
constexpr std::uint32_t kWholeList = 1'000'000;

int ReadProcessLists(brenmoor::HardwareMonitorService::Stub& stub, const Options& options) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
  unsigned long long lists = 0;
  unsigned long long rows = 0;
  grpc::Status status;
  using Stub = brenmoor::HardwareMonitorService::Stub;
  // One list, whole, with the call's own deadline.
  const auto whole_list = [&stub](auto method, auto request, auto& response) {
    // A gRPC client context serves one call, so it is made anew for each list. The request is
    // taken by value, and setting the limit changes this copy.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    request.set_limit(kWholeList);
    return (stub.*method)(&context, request, &response);
  };
  // The time and the flag are looked at between rounds of two calls, so a call under way is not
  // cut off and may still run to its 30-second deadline.
  while (!interrupted && (options.seconds == 0 || std::chrono::steady_clock::now() < end)) {
    brenmoor::GetCpuProcessesResponse cpu;
    status = whole_list(&Stub::GetCpuProcesses, brenmoor::GetCpuProcessesRequest(), cpu);
    if (!status.ok()) break;
    brenmoor::GetMemoryProcessesResponse memory;
    status = whole_list(&Stub::GetMemoryProcesses, brenmoor::GetMemoryProcessesRequest(), memory);
    if (!status.ok()) break;
    // Counted only when both lists arrived: if the memory list fails, the CPU list read just
    // before it is left out of the totals as well.
    lists += 2;
    rows += static_cast<unsigned long long>(cpu.processes_size() + memory.processes_size());
  }
  std::printf("lists=%llu processes=%llu\n", lists, rows);
  // A service that goes away after at least one full round still gives exit code 0; an error is
  // reported only when no round was completed.
  if (lists == 0) {
    std::fprintf(stderr, "no process list received: %s\n", status.error_message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  // Installed before any call starts, so an interrupt from here on sets the flag instead of ending
  // the process.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Creating the channel does not wait for a connection; an address that cannot be reached shows
  // up as the failed status of the first call.
  auto stub = brenmoor::HardwareMonitorService::NewStub(
      grpc::CreateChannel(options.address, grpc::InsecureChannelCredentials()));
  // The health check comes first, so it wins when --processes is given as well.
  if (options.health) return CheckHealth(*stub);
  return options.processes ? ReadProcessLists(*stub, options) : Stream(*stub, options);
}
