// brenmoor-cloud: the backend a fleet of Brenmoor services reports to.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "CloudBackend/cloud_server.h"
#include "CloudBackend/cloud_store.h"
#include "Core/shared-utils/src/command_line/command_line.h"
#include "Platform/runtime/runtime.h"

namespace {

constexpr brenmoor::command_line::Program kProgram{
    "brenmoor-cloud",
    "usage: brenmoor-cloud --cert FILE --key FILE [--listen ADDRESS] [--port N]\n"
    "                      [--store PATH|CONNINFO] [--threads N] [--pg-connections N]\n"
    "                      [--store-timeout-ms N]\n"
    "       brenmoor-cloud --help | --version\n"
    "  --cert, --key  PEM certificate (chain) and private key for HTTPS\n"
    "  --listen       address to listen on (default 127.0.0.1)\n"
    "  --port         port to listen on (default 8443; 0 takes a free one)\n"
    "  --store        a SQLite file (default brenmoor-cloud.db), or a PostgreSQL\n"
    "                 connection string (postgresql://... or key=value pairs)\n"
    "  --threads      requests handled at once (default 16)\n"
    "  --pg-connections  PostgreSQL connections (default: as many as --threads)\n"
    "  --store-timeout-ms  the longest one store operation may take (default 1000);\n"
    "                 past it the request is answered 503\n"
    "  --connections-per-address N, --new-machines-per-address N  taken and ignored\n"
    "                 (said so on standard error), so that older command lines start:\n"
    "                 connections are shared out by network and address, and every\n"
    "                 sound rollup is stored whatever address brings it\n"
    "Rollups older than 90 days are deleted hourly; one machine may send 30\n"
    "rollups an hour (more are answered 429 with Retry-After).\n"};

bool ReadNumber(const char* text, int low, int high, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

// SIGINT and SIGTERM, taken by sigwait on a thread of their own. Until the
// store is open nothing has been served or written (a store being made or
// migrated is one transaction, which the database or the file's journal
// undoes), so a stop then ends the process at once, however long a try of
// the database takes. Once the store is open, a stop is handed to the main
// thread, which ends the server.
class StopSignals {
 public:
  // `signals` must be blocked in every thread already.
  StopSignals(brenmoor::platform::Runtime& runtime, const sigset_t& signals) : signals_(signals) {
    thread_ = runtime.StartThread("cloud-signals", [this] { Take(); });
  }
  // A thread that has taken no signal yet is sent one of its own to end.
  ~StopSignals() {
    bool waiting = false;
    {
      std::lock_guard lock(mutex_);
      phase_ = Phase::kEnding;
      waiting = !taken_;
    }
    if (waiting) ::kill(::getpid(), SIGTERM);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void StoreOpen() {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kStoreOpen;
  }
  const brenmoor::platform::StopSignal& stop() const { return stop_; }

 private:
  enum class Phase { kOpening, kStoreOpen, kEnding };

  void Take() {
    int received = 0;
    sigwait(&signals_, &received);
    std::lock_guard lock(mutex_);
    taken_ = true;
    if (phase_ == Phase::kOpening) {
      std::printf("brenmoor-cloud: stopped before the store was open\n");
      std::fflush(stdout);
      std::_Exit(0);
    }
    stop_.Request();
  }

  const sigset_t signals_;
  const brenmoor::platform::StopSignal stop_;
  std::mutex mutex_;
  Phase phase_ = Phase::kOpening;  // under mutex_
  bool taken_ = false;             // under mutex_
  brenmoor::platform::RuntimeThread thread_;  // last: joined before the members it uses go
};

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  brenmoor::cloud::CloudServerOptions options;
  std::string store = "brenmoor-cloud.db";
  brenmoor::cloud::StoreSettings store_settings;
  int pg_connections = 0;
  int store_timeout_ms = static_cast<int>(store_settings.timeout.count());
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name != "--cert" && name != "--key" && name != "--listen" && name != "--port" && name != "--store" &&
        name != "--threads" && name != "--pg-connections" && name != "--store-timeout-ms" &&
        name != "--connections-per-address" && name != "--new-machines-per-address") {
      return brenmoor::command_line::RefuseArguments(kProgram, "unknown option " + name);
    }
    if (i + 1 >= argc) return brenmoor::command_line::RefuseArguments(kProgram, name + " needs a value");
    const char* value = argv[++i];
    bool good = true;
    if (name == "--cert") {
      options.certificate_file = value;
    } else if (name == "--key") {
      options.key_file = value;
    } else if (name == "--listen") {
      options.listen_address = value;
    } else if (name == "--port") {
      good = ReadNumber(value, 0, 65535, options.port);
    } else if (name == "--store") {
      store = value;
    } else if (name == "--threads") {
      good = ReadNumber(value, 1, 256, options.threads);
    } else if (name == "--pg-connections") {
      good = ReadNumber(value, 1, 256, pg_connections);
    } else if (name == "--store-timeout-ms") {
      good = ReadNumber(value, 100, 60000, store_timeout_ms);
    } else {  // --connections-per-address, --new-machines-per-address: limits of earlier versions
      int ignored = 0;
      good = ReadNumber(value, 1, 1000000, ignored);
      if (good) {
        std::fprintf(stderr, "brenmoor-cloud: %s is ignored: %s\n", name.c_str(),
                     name == "--connections-per-address"
                         ? "connections are shared out by network and then by address"
                         : "every sound rollup is stored; a machine counts in its bucket's figures once it has "
                           "reported in four hours over a day, and until its first hour there is two days back "
                           "a network's new machines weigh at most what the other networks' settled machines "
                           "weigh, or 60 less that");
      }
    }
    if (!good || std::strlen(value) == 0) {
      return brenmoor::command_line::RefuseArguments(kProgram, "bad value for " + name + ": " + value);
    }
  }
  if (options.certificate_file.empty() || options.key_file.empty()) {
    return brenmoor::command_line::RefuseArguments(kProgram, "--cert and --key are required");
  }

  // The front makes and frees thousands of TLS states a second under a
  // flood, on several threads; with an allocator arena per thread, what one
  // thread freed was not reused by another and the process grew past its
  // memory bound by half (some 115 KB a state held, and rising). One arena
  // holds it at some 75 KB a state, and was no slower.
  mallopt(M_ARENA_MAX, 1);

  // Stop signals are taken by StopSignals below; the threads started
  // afterwards inherit the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A machine that hangs up mid-answer must not end the backend.
  signal(SIGPIPE, SIG_IGN);

  // Each connection waiting for its handshake or request is a descriptor;
  // the soft limit (often 1024) would cap them far below what the front holds.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  StopSignals stop_signals_taken(*runtime, stop_signals);
  const brenmoor::platform::StopSignal& stop = stop_signals_taken.stop();

  try {
    store_settings.connections = pg_connections > 0 ? pg_connections : options.threads;
    store_settings.timeout = std::chrono::milliseconds(store_timeout_ms);
    // A database that is not there yet (starting with the host, hung, too
    // busy to take a connection within the time-out) is waited for, as a
    // running backend waits for it; one that refuses is not.
    options.store = brenmoor::cloud::OpenStoreWhenReachable(
        store, store_settings, stop, [](const std::string& reason, std::chrono::milliseconds next_try) {
          std::fprintf(stderr, "brenmoor-cloud: waiting for the database (%s); trying again in %lld ms\n",
                       reason.c_str(), static_cast<long long>(next_try.count()));
        });
  } catch (const brenmoor::cloud::StoreRefused& e) {
    std::fprintf(stderr, "brenmoor-cloud: the database refused the backend, which waiting does not mend: %s\n",
                 e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brenmoor-cloud: %s\n", e.what());
    return 1;
  }
  stop_signals_taken.StoreOpen();
  const std::string kind = options.store->Kind();
  brenmoor::cloud::CloudServer server(options);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "brenmoor-cloud: %s\n", error.c_str());
    return 1;
  }
  std::printf("brenmoor-cloud: listening on https://%s:%d (store: %s)\n", options.listen_address.c_str(),
              server.port(), kind.c_str());
  std::fflush(stdout);

  while (!stop.Requested()) runtime->WaitFor(std::chrono::hours(1), stop);
  std::printf("brenmoor-cloud: stopping\n");
  std::fflush(stdout);
  // Requests in hand end within the store's time-out and answers are given
  // a second; should anything still hold on, the alarm's default action
  // ends the process at 9 s.
  alarm(9);
  server.Stop();
  std::printf("brenmoor-cloud: stopped\n");
  return 0;
}
