// brenmoor-cloud: the backend a fleet of Brenmoor services reports to.

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CloudBackend/cloud_server.h"
#include "CloudBackend/cloud_store.h"
#include "Core/shared-utils/src/command_line/command_line.h"

namespace {

constexpr brenmoor::command_line::Program kProgram{
    "brenmoor-cloud",
    "usage: brenmoor-cloud --cert FILE --key FILE [--listen ADDRESS] [--port N]\n"
    "                      [--store PATH|CONNINFO] [--threads N]\n"
    "       brenmoor-cloud --help | --version\n"
    "  --cert, --key  PEM certificate (chain) and private key for HTTPS\n"
    "  --listen       address to listen on (default 127.0.0.1)\n"
    "  --port         port to listen on (default 8443; 0 takes a free one)\n"
    "  --store        a SQLite file (default brenmoor-cloud.db), or a PostgreSQL\n"
    "                 connection string (postgresql://... or key=value pairs)\n"
    "  --threads      requests handled at once (default 16)\n"
    "Rollups older than 90 days are deleted hourly; one machine may send 30\n"
    "rollups an hour (more are answered 429 with Retry-After).\n"};

bool ReadNumber(const char* text, int low, int high, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  brenmoor::cloud::CloudServerOptions options;
  std::string store = "brenmoor-cloud.db";
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name != "--cert" && name != "--key" && name != "--listen" && name != "--port" && name != "--store" &&
        name != "--threads") {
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
    } else {  // --threads
      good = ReadNumber(value, 1, 256, options.threads);
    }
    if (!good || std::strlen(value) == 0) {
      return brenmoor::command_line::RefuseArguments(kProgram, "bad value for " + name + ": " + value);
    }
  }
  if (options.certificate_file.empty() || options.key_file.empty()) {
    return brenmoor::command_line::RefuseArguments(kProgram, "--cert and --key are required");
  }

  // Stop signals are taken by sigwait below, on this thread alone; the
  // server's threads, started afterwards, inherit the blocked mask.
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

  try {
    options.store = brenmoor::cloud::OpenStore(store);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brenmoor-cloud: %s\n", e.what());
    return 1;
  }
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

  int received = 0;
  sigwait(&stop_signals, &received);
  server.Stop();
  std::printf("brenmoor-cloud: stopped\n");
  return 0;
}
