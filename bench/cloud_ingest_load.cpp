// Rollups ingested per second by brenmoor-cloud from a simulated fleet: N
// machines on loopback post their hourly rollups at once, each on a new
// TLS connection as the service does, against each store in turn. Beside
// them, --idle N connections are opened and left silent for the whole run
// (one the backend closes is opened again at once), as a careless or hostile
// client would; the machines give up on a phase after 1.2 s, so the report
// counts the rollups that took longer than 1 s and than 1.2 s.
//
// --slow N opens N connections that trickle instead, one byte each every
// 1.5 s: half of them a TLS ClientHello, half (after a whole handshake) a
// request head; each one the backend closes is opened again at once. With
// --interval MS between one machine's rollups the machines keep posting
// while the backend closes and the clients reopen.
//
//   cloud_ingest_load [--machines 100] [--rollups 20] [--threads N] [--idle 0]
//                     [--slow 0] [--interval 0] [--store sqlite|postgresql|both]
//                     [--idle-networks 0] [--hello 0] [--budget-mib 256]
//                     [--kind rollup|probe|signatures]
//
// The slow clients, e.g.:  cloud_ingest_load --machines 1 --rollups 30 --interval 500 --slow 500
//
// --idle-networks K spreads the idle connections over K addresses of as many
// /24s of loopback (127.1.k.1), as a crowd of hosts would hold them.
// --hello N opens N connections that each send the first byte of a TLS
// ClientHello and nothing more, before the machines post, and reports the
// process's resident memory before and after them: what a TLS state costs.
// --budget-mib M sets the bodies and TLS states the backend holds at once.
// --kind probe sends the connectivity probe (OPTIONS) instead of rollups;
// --kind signatures sends each rollup's 20-process signatures payload after
// it (an answer counts for each): CPU per request of either.

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CloudBackend/cloud_server.h"
#include "CloudBackend/cloud_store.h"
#include "CloudBackend/payloads.h"
#include "CloudBackend/testing/self_signed_certificate.h"
#include "CloudBackend/testing/throwaway_postgres.h"
#include "Core/shared-utils/src/command_line/command_line.h"
#include "bench/loopback_load.h"

namespace {

using namespace brenmoor::cloud;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeLimit = std::chrono::seconds(120);

struct Settings {
  int machines = 100;
  int rollups = 20;  // per machine
  int threads = CloudServerOptions().threads;
  int idle = 0;
  int slow = 0;
  int interval_ms = 0;
  std::string store = "both";
  int idle_networks = 0;
  int hello = 0;
  int budget_mib = 256;
  std::string kind = "rollup";  // rollup, probe or signatures
};

// A signatures payload of 20 processes, as the exporter sends after a rollup
// of the same bucket and state.
std::string SignaturesBody(const std::string& rollup) {
  Json::Value parsed;
  Json::Reader().parse(rollup, parsed);
  Json::Value payload(Json::arrayValue);
  for (int p = 0; p < 20; ++p) {
    Json::Value signature(Json::objectValue);
    signature["executable"] = "program-" + std::to_string(p) + ".exe";
    signature["bucket_key"] = parsed["bucket_key"];
    signature["state"] = parsed["state"];
    for (const char* name : kSignatureMetrics) signature[name] = 1.5 + p;
    signature["support_count"] = 3;
    payload.append(signature);
  }
  return WriteCompactJson(payload);
}

// The loopback source address of idle connection `i`: 127.0.0.1, or one of
// `networks` addresses each in a /24 of its own.
std::string IdleSource(int i, int networks) {
  if (networks <= 0) return "127.0.0.1";
  const int k = i % networks;
  return "127." + std::to_string(1 + k / 250) + "." + std::to_string(k % 250) + ".1";
}

int ConnectFrom(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// This process's resident memory, in MiB.
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::string RollupBody(int machine, int hour) {
  static const char* const kStates[] = {"Idle", "Working", "Gaming", "Conferencing"};
  Json::Value rollup(Json::objectValue);
  rollup["machine_hash"] = "bench-machine-" + std::to_string(machine);
  rollup["bucket_key"] = machine % 2 ? "cpu_intelr_coret_gpu_nvidia_gefor_ssd" : "cpu_amd_ryzen_7__gpu_unk_hdd";
  // The backend takes only hours near its own clock: the last day's.
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  rollup["ts_hour"] = Json::Int64{now_ms / 3600000 * 3600000 - (hour % 24) * Json::Int64{3600000}};
  rollup["state"] = kStates[(machine + hour) % 4];
  int i = 0;
  for (const char* name : kRollupMetrics) rollup[name] = 10.0 + (machine * 7 + hour * 3 + i++) % 80;
  rollup["sample_count"] = 360;
  return WriteCompactJson(rollup);
}

struct Outcome {
  double seconds = 0;
  int accepted = 0;
  int failed = 0;
  std::vector<double> latencies_ms;
  int idle_reopened = 0;
  int slow_reopened = 0;
  double rss_before_hello_mib = 0;
  double rss_after_hello_mib = 0;
  double rss_end_mib = 0;
  int hello_open = 0;
};

// The first bytes a TLS client sends: its ClientHello, as OpenSSL writes one.
std::string ClientHello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

// One trickling client: a socket, and for the request kind its TLS session.
struct SlowConnection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::size_t sent = 0;
  bool request_kind = false;
};

void CloseSlow(SlowConnection& connection) {
  if (connection.ssl) SSL_free(connection.ssl);
  if (connection.fd >= 0) ::close(connection.fd);
  connection.ssl = nullptr;
  connection.fd = -1;
  connection.sent = 0;
}

bool OpenSlow(SlowConnection& connection, int port, SSL_CTX* context) {
  connection.fd = brenmoor::bench::ConnectLoopback(port);
  if (connection.fd < 0) return false;
  if (!connection.request_kind) return true;
  connection.ssl = SSL_new(context);
  SSL_set_fd(connection.ssl, connection.fd);
  if (SSL_connect(connection.ssl) != 1) {
    CloseSlow(connection);
    return false;
  }
  return true;
}

// Whether the backend has closed it (what it sent before is dropped).
bool SlowClosed(const SlowConnection& connection) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) continue;
    return got == 0 || (errno != EAGAIN && errno != EINTR);
  }
}

// Trickles a byte on every slow connection every 1.5 s until `done`,
// opening again each one the backend has closed; returns how many it did.
int TrickleSlowConnections(int count, int port, const std::atomic<bool>& done) {
  static const std::string hello = ClientHello();
  static const std::string head =
      "POST /functions/v1/ingest-rollup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 600\r\n\r\n" + std::string(600, ' ');
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  std::vector<SlowConnection> connections(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < connections.size(); ++i) {
    connections[i].request_kind = i % 2 == 1;
    OpenSlow(connections[i], port, context);
  }
  int reopened = 0;
  Clock::time_point next = Clock::now();
  while (!done.load()) {
    if (Clock::now() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    next += std::chrono::milliseconds(1500);
    for (SlowConnection& connection : connections) {
      if (connection.fd >= 0 && SlowClosed(connection)) CloseSlow(connection);
      if (connection.fd < 0) {
        ++reopened;
        if (!OpenSlow(connection, port, context)) continue;
      }
      const std::string& bytes = connection.request_kind ? head : hello;
      const char byte = bytes[std::min(connection.sent, bytes.size() - 2)];
      const bool sent = connection.request_kind ? SSL_write(connection.ssl, &byte, 1) == 1
                                                : ::send(connection.fd, &byte, 1, MSG_NOSIGNAL) == 1;
      if (sent) ++connection.sent;
    }
  }
  for (SlowConnection& connection : connections) CloseSlow(connection);
  SSL_CTX_free(context);
  return reopened;
}

// Holds the silent connections open until `done`, opening again each one
// the backend closes.
int HoldIdleConnections(std::vector<pollfd> sockets, int networks, int port, const std::atomic<bool>& done) {
  int reopened = 0;
  while (!done.load()) {
    if (::poll(sockets.data(), sockets.size(), 20) <= 0) continue;
    for (pollfd& socket : sockets) {
      if (socket.revents == 0) continue;
      char byte;
      if (::recv(socket.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;  // never expected: nothing was asked
      ::close(socket.fd);
      socket.fd = ConnectFrom(IdleSource(static_cast<int>(&socket - sockets.data()), networks), port);
      socket.revents = 0;
      ++reopened;
    }
  }
  for (pollfd& socket : sockets) {
    if (socket.fd >= 0) ::close(socket.fd);
  }
  return reopened;
}

Outcome RunFleet(const Settings& settings, int port, const std::string& ca_file) {
  std::atomic<int> accepted{0};
  std::atomic<int> failed{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(settings.machines));
  // Connected before the first machine: the backend takes connections in
  // the order they came, so the idle ones are ahead of every rollup.
  std::vector<pollfd> idle_sockets;
  for (int i = 0; i < settings.idle; ++i) {
    idle_sockets.push_back({ConnectFrom(IdleSource(i, settings.idle_networks), port), POLLIN, 0});
  }
  Outcome outcome;
  outcome.rss_before_hello_mib = ResidentMiB();
  std::vector<int> hello;
  for (int i = 0; i < settings.hello; ++i) {
    const int fd = brenmoor::bench::ConnectLoopback(port);
    if (fd >= 0 && ::send(fd, "\x16", 1, MSG_NOSIGNAL) == 1) hello.push_back(fd);
  }
  if (settings.hello > 0) {
    // The backend reads each first byte and makes its TLS state.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    outcome.rss_after_hello_mib = ResidentMiB();
  }
  std::atomic<bool> done{false};
  int idle_reopened = 0;
  std::thread idle([&] {
    idle_reopened = HoldIdleConnections(std::move(idle_sockets), settings.idle_networks, port, done);
  });
  int slow_reopened = 0;
  std::thread slow([&] { slow_reopened = TrickleSlowConnections(settings.slow, port, done); });
  // The slow clients are connected (and, those that trickle a request, past
  // their handshakes) before the first machine posts.
  if (settings.slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500 + settings.slow * 2));
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> machines;
  for (int m = 0; m < settings.machines; ++m) {
    machines.emplace_back([&, m] {
      for (int hour = 0; hour < settings.rollups && Clock::now() - start < kTimeLimit; ++hour) {
        if (hour > 0 && settings.interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settings.interval_ms));
        const std::string body = RollupBody(m, hour);
        const Clock::time_point sent = Clock::now();
        httplib::SSLClient client("127.0.0.1", port);
        client.set_ca_cert_path(ca_file.c_str());
        client.enable_server_certificate_verification(true);
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(30, 0);
        if (settings.kind == "probe") {
          // Any answer at all is what the probe looks for.
          httplib::Result result = client.Options("/functions/v1/ingest-rollup");
          if (result) ++accepted; else ++failed;
        } else {
          httplib::Result result = client.Post("/functions/v1/ingest-rollup", body, "application/json; charset=utf-8");
          if (result && result->status == 200 && result->body.find("\"ok\":true") != std::string::npos) {
            ++accepted;
          } else {
            ++failed;
          }
          if (settings.kind == "signatures") {
            httplib::SSLClient second("127.0.0.1", port);
            second.set_ca_cert_path(ca_file.c_str());
            second.enable_server_certificate_verification(true);
            second.set_connection_timeout(10, 0);
            second.set_read_timeout(30, 0);
            httplib::Result signatures = second.Post("/functions/v1/ingest-signatures", SignaturesBody(body),
                                                     "application/json; charset=utf-8");
            if (signatures && signatures->status == 200 && signatures->body.find("\"ok\":true") != std::string::npos) {
              ++accepted;
            } else {
              ++failed;
            }
          }
        }
        latencies[static_cast<std::size_t>(m)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
    });
  }
  for (std::thread& machine : machines) machine.join();
  outcome.rss_end_mib = ResidentMiB();
  for (int fd : hello) {
    char byte;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == -1 && errno == EAGAIN) ++outcome.hello_open;
    ::close(fd);
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  idle.join();
  slow.join();
  outcome.idle_reopened = idle_reopened;
  outcome.slow_reopened = slow_reopened;
  outcome.accepted = accepted;
  outcome.failed = failed;
  for (const auto& list : latencies) outcome.latencies_ms.insert(outcome.latencies_ms.end(), list.begin(), list.end());
  std::sort(outcome.latencies_ms.begin(), outcome.latencies_ms.end());
  return outcome;
}

// CPU seconds (user and system) of this process's threads whose name
// starts with "cloud-" (the backend's), and of the throwaway cluster's
// server and its processes (while their connections are open).
double ThreadCpuSeconds(const std::filesystem::path& stat) { return brenmoor::bench::CpuSecondsOfStat(stat.string()); }

std::string CommOf(const std::filesystem::path& folder) {
  std::ifstream in(folder / "comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

double BackendCpuSeconds() {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (CommOf(task.path()).rfind("cloud-", 0) == 0) total += ThreadCpuSeconds(task.path() / "stat");
  }
  return total;
}

// The throwaway cluster's server and its own processes only: other
// clusters on the machine (other tests, other work) are not ours to count.
int PostmasterOf(const std::string& connection) {
  const std::size_t host = connection.find("host=");
  if (host == std::string::npos) return 0;
  const std::string folder = connection.substr(host + 5, connection.find(' ', host) - host - 5);
  std::ifstream pid_file(std::filesystem::path(folder) / "data" / "postmaster.pid");
  int pid = 0;
  pid_file >> pid;
  return pid;
}

int ParentOf(const std::filesystem::path& folder) {
  std::ifstream in(folder / "stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

double DatabaseCpuSeconds(int postmaster) {
  double total = 0;
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(name) == postmaster || ParentOf(process.path()) == postmaster) {
      total += ThreadCpuSeconds(process.path() / "stat");
    }
  }
  return total;
}

double At(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(static_cast<double>(sorted.size() - 1) * q)];
}

bool RunOne(const Settings& settings, const std::string& kind, const std::filesystem::path& folder) {
  std::unique_ptr<testing::ThrowawayPostgres> postgres;
  std::shared_ptr<CloudStore> store;
  if (kind == "postgresql") {
    const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
    if (!binaries) {
      std::printf("postgresql: skipped: %s\n", testing::kPostgresMissing);
      return true;
    }
    postgres = std::make_unique<testing::ThrowawayPostgres>(*binaries);
    StoreSettings store_settings;
    store_settings.connections = settings.threads;
    store = OpenPostgresStore(postgres->ConnectionString(), store_settings);
  } else {
    store = OpenSqliteStore((folder / "fleet.db").string());
  }
  const CertificateFiles certificate = MakeSelfSignedCertificate(folder);
  CloudServerOptions options;
  options.port = 0;
  options.certificate_file = certificate.certificate.string();
  options.key_file = certificate.key.string();
  options.store = store;
  options.threads = settings.threads;
  options.max_held_body_bytes = static_cast<std::size_t>(settings.budget_mib) * 1024 * 1024;
  // The whole fleet comes from loopback here: one address stands for all.
  options.signatures_per_address_per_hour = 1000000;
  CloudServer server(options);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "%s: %s\n", kind.c_str(), error.c_str());
    return false;
  }
  const int postmaster = postgres ? PostmasterOf(postgres->ConnectionString()) : 0;
  const double backend_before = BackendCpuSeconds();
  const double database_before = postmaster ? DatabaseCpuSeconds(postmaster) : 0;
  const Outcome outcome = RunFleet(settings, server.port(), certificate.certificate.string());
  const double backend_cpu = BackendCpuSeconds() - backend_before;
  const double database_cpu = postmaster ? DatabaseCpuSeconds(postmaster) - database_before : 0;
  server.Stop();
  const std::size_t stored = store->LoadRollups("cpu_intelr_coret_gpu_nvidia_gefor_ssd", 0, 1000000).size() +
                             store->LoadRollups("cpu_amd_ryzen_7__gpu_unk_hdd", 0, 1000000).size();
  const auto over = [&](double limit) {
    return static_cast<long>(std::count_if(outcome.latencies_ms.begin(), outcome.latencies_ms.end(),
                                           [limit](double ms) { return ms > limit; }));
  };
  std::printf("%-10s machines=%d rollups=%d threads=%d idle=%d slow=%d accepted=%d failed=%d stored=%zu  "
              "%.1f rollups/s  latency ms p50=%.1f p95=%.1f max=%.1f  over 1 s=%ld  over 1.2 s=%ld  "
              "idle reopened=%d  slow reopened=%d  cpu ms per rollup: backend %.3f database %.3f\n",
              kind.c_str(), settings.machines, settings.machines * settings.rollups, settings.threads,
              settings.idle, settings.slow, outcome.accepted, outcome.failed, stored,
              outcome.accepted / outcome.seconds, At(outcome.latencies_ms, 0.5), At(outcome.latencies_ms, 0.95),
              At(outcome.latencies_ms, 1.0), over(1000.0), over(1200.0), outcome.idle_reopened,
              outcome.slow_reopened, 1000 * backend_cpu / std::max(outcome.accepted, 1),
              1000 * database_cpu / std::max(outcome.accepted, 1));
  if (settings.hello > 0) {
    std::printf("%-10s hello=%d still open=%d  resident MiB: before %.1f, after the first bytes %.1f (%.1f KiB "
                "each), at the end %.1f\n",
                kind.c_str(), settings.hello, outcome.hello_open, outcome.rss_before_hello_mib,
                outcome.rss_after_hello_mib,
                1024 * (outcome.rss_after_hello_mib - outcome.rss_before_hello_mib) / settings.hello,
                outcome.rss_end_mib);
  }
  return outcome.failed == 0;
}

constexpr brenmoor::command_line::Program kProgram{
    "cloud_ingest_load",
    "usage: cloud_ingest_load [--machines 100] [--rollups 20] [--threads N] [--idle 0]\n"
    "                         [--slow 0] [--interval 0] [--store sqlite|postgresql|both]\n"
    "                         [--idle-networks 0] [--hello 0] [--budget-mib 256]\n"
    "                         [--kind rollup|probe|signatures]\n"
    "       cloud_ingest_load --help | --version\n"
    "Rollups per second that brenmoor-cloud ingests from a simulated fleet on\n"
    "loopback, and how soon it answers them while other clients idle or trickle.\n"};

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  Settings settings;
  if (argc % 2 == 0) {
    return brenmoor::command_line::RefuseArguments(kProgram, std::string("an option without its value: ") + argv[argc - 1]);
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--machines") settings.machines = brenmoor::bench::OptionNumber(argv[i + 1], 1, 1000);
    else if (name == "--rollups") settings.rollups = brenmoor::bench::OptionNumber(argv[i + 1], 1, 10000);
    else if (name == "--threads") settings.threads = brenmoor::bench::OptionNumber(argv[i + 1], 1, 256);
    else if (name == "--idle") settings.idle = brenmoor::bench::OptionNumber(argv[i + 1], 0, 20000);
    else if (name == "--idle-networks") settings.idle_networks = brenmoor::bench::OptionNumber(argv[i + 1], 0, 2000);
    else if (name == "--hello") settings.hello = brenmoor::bench::OptionNumber(argv[i + 1], 0, 20000);
    else if (name == "--budget-mib") settings.budget_mib = brenmoor::bench::OptionNumber(argv[i + 1], 1, 65536);
    else if (name == "--kind") settings.kind = argv[i + 1];
    else if (name == "--slow") settings.slow = brenmoor::bench::OptionNumber(argv[i + 1], 0, 5000);
    else if (name == "--interval") settings.interval_ms = brenmoor::bench::OptionNumber(argv[i + 1], 0, 60000);
    else if (name == "--store") settings.store = argv[i + 1];
    else {
      return brenmoor::command_line::RefuseArguments(kProgram, "unknown option " + name);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Both ends of every slow connection live in this process.
  brenmoor::bench::RaiseOpenFileLimit();
  std::string pattern = (std::filesystem::temp_directory_path() / "brenmoor-cloud-load-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path folder = pattern;
  bool ok = true;
  try {
    for (const char* kind : {"sqlite", "postgresql"}) {
      if (settings.store == "both" || settings.store == kind) ok = RunOne(settings, kind, folder) && ok;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cloud_ingest_load: %s\n", e.what());
    ok = false;
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return ok ? 0 : 1;
}
