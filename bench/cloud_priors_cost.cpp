// What a priors request costs brenmoor-cloud on a large bucket: N machines
// (four to a /24) that have reported for a day, and signature payloads of 20
// processes each, all fed through the backend's own request handling on a
// clock of the program's own; then the CPU and wall time of one request
// whose figures must be worked out (none kept), of one served from the
// figures kept, and of readers asking every `days` from 1 to 90 with each
// `top` within one minute, as they may.
//
//   cloud_priors_cost [--machines 20000] [--signatures 100000] [--store sqlite|postgresql]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CloudBackend/cloud_server.h"
#include "CloudBackend/cloud_store.h"
#include "CloudBackend/payloads.h"
#include "CloudBackend/testing/throwaway_postgres.h"
#include "Core/shared-utils/src/command_line/command_line.h"

namespace {

using namespace brenmoor::cloud;
using Clock = std::chrono::steady_clock;

constexpr brenmoor::command_line::Program kProgram{
    "cloud_priors_cost",
    "usage: cloud_priors_cost [--machines N] [--signatures N] [--store sqlite|postgresql]\n"
    "       cloud_priors_cost --help | --version\n"
    "  --machines    machines of the bucket, each established (default 20000)\n"
    "  --signatures  signature rows, 20 to a payload (default 100000)\n"
    "  --store       sqlite (default) or postgresql (a throwaway cluster)\n"};

// Rollups, signatures and priors queries all name this one bucket, so a request has to deal with
// everything fed in rather than a share of it.
constexpr const char* kBucket = "cpu_intelr_coret_gpu_nvidia_gefor_ssd";
constexpr std::int64_t kHourMs = 3600000;
// 2025-12-13 00:00 UTC: any fixed hour serves.
constexpr std::int64_t kStartMs = 1765584000000;

// User and system time of the whole process, every thread included. RUSAGE_SELF leaves out other
// processes, so with --store postgresql the database server's own work shows in the wall times but
// not in the CPU figures.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

std::string AddressOf(int machine) {
  const int network = machine / 4;
  return "10." + std::to_string(network / 256 % 256) + "." + std::to_string(network % 256) + "." +
         std::to_string(machine % 4 + 1);
}

// The remainders spread machines over a range while each p95 stays above its p50: cpu_p95 runs
// from 20 to 79 with cpu_p50 at half of it, ram_p95 from 48 to 87, and cpu_temp_c_p95 from 60 to
// 89. Machine 75 reports 35, 83 and 75. The values depend on the machine alone, so it repeats them
// in each hour it reports.
std::string RollupBody(int machine, std::int64_t hour_ms) {
  Json::Value rollup(Json::objectValue);
  rollup["machine_hash"] = "machine-" + std::to_string(machine);
  rollup["bucket_key"] = kBucket;
  rollup["ts_hour"] = Json::Int64{hour_ms};
  rollup["state"] = "Working";
  const double cpu = 20 + machine % 60;
  rollup["cpu_p50"] = cpu / 2;
  rollup["cpu_p95"] = cpu;
  rollup["gpu_p50"] = 30.0;
  rollup["gpu_p95"] = 55.5;
  rollup["ram_p50"] = 41.0;
  rollup["ram_p95"] = 48.0 + machine % 40;
  rollup["disk_r_mb_p95"] = 12.5;
  rollup["disk_w_mb_p95"] = 12.5;
  rollup["net_up_mb_p95"] = 0.75;
  rollup["net_dn_mb_p95"] = 0.75;
  rollup["cpu_temp_c_p50"] = 52.0;
  rollup["cpu_temp_c_p95"] = 60.0 + machine % 30;
  rollup["sample_count"] = 360;
  return WriteCompactJson(rollup);
}

// Payloads walk through 2000 program names, 20 at a time: payload 99 ends at app1999.exe and
// payload 100 starts again at app0.exe. With the default 5000 payloads each name therefore comes
// from 50 different machines. Bucket and state are those of the rollup the same machine sends.
std::string SignaturesBody(int payload) {
  Json::Value signatures(Json::arrayValue);
  for (int i = 0; i < 20; ++i) {
    Json::Value signature(Json::objectValue);
    signature["executable"] = "app" + std::to_string((payload * 20 + i) % 2000) + ".exe";
    signature["bucket_key"] = kBucket;
    signature["state"] = "Working";
    for (const char* name : kSignatureMetrics) signature[name] = 1.5;
    signature["support_count"] = 3;
    signatures.append(std::move(signature));
  }
  return WriteCompactJson(signatures);
}

// The query goes in without its question mark, apart from the path. The address is whatever the
// caller claims, which lets one process pose as a whole fleet and as many separate readers.
HttpRequest Request(const std::string& method, const std::string& path, const std::string& query,
                    const std::string& body, const std::string& address) {
  HttpRequest request;
  request.method = method;
  request.path = "/functions/v1/" + path;
  request.query = query;
  request.body = body;
  request.client_address = address;
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  int machines = 20000;
  int signatures = 100000;
  std::string kind = "sqlite";
  // Options come in pairs, so the body advances i a second time to take the value. A --store value
  // other than the two known ones fails that branch and ends in the refusal.
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return brenmoor::command_line::RefuseArguments(kProgram, name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--machines") {
      machines = std::atoi(value.c_str());
    } else if (name == "--signatures") {
      signatures = std::atoi(value.c_str());
    } else if (name == "--store" && (value == "sqlite" || value == "postgresql")) {
      kind = value;
    } else {
      return brenmoor::command_line::RefuseArguments(kProgram, "bad option " + name + " " + value);
    }
  }
  // A machine sends at most one signatures payload, so there must be a machine for each. The
  // division drops a remainder: 50 signatures mean 2 payloads, 40 rows.
  if (machines < 1 || signatures < 0 || signatures / 20 > machines) {
    return brenmoor::command_line::RefuseArguments(kProgram, "need machines >= 1 and signatures <= 20 x machines");
  }

  // The process id keeps runs going on at the same time in separate folders. Either store puts its
  // data here.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("cloud_priors_cost." + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::unique_ptr<testing::ThrowawayPostgres> postgres;
  std::shared_ptr<CloudStore> store;
  if (kind == "postgresql") {
    const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
    if (!binaries) {
      std::fprintf(stderr, "cloud_priors_cost: %s\n", testing::kPostgresMissing);
      return 1;
    }
    postgres = std::make_unique<testing::ThrowawayPostgres>(*binaries, folder);
    store = OpenPostgresStore(postgres->ConnectionString(), 2);
  } else {
    store = OpenSqliteStore((folder / "fleet.db").string());
  }

  std::int64_t now_ms = kStartMs;
  CloudServerOptions options;
  options.store = store;
  // The clock is captured by reference: assigning now_ms below moves the time the server sees. The
  // later servers are built from the same options, so now_ms has to outlive them all.
  options.now_ms = [&now_ms] { return now_ms; };
  options.figures_max_age_ms = 0;  // every request works its figures out
  auto server = std::make_unique<CloudServer>(options);

  // Each machine reports in four hours over a day; the first machines send
  // a signatures payload after their last rollup.
  const auto fill_start = Clock::now();
  const std::int64_t reading_ms = kStartMs + 31 * kHourMs;
  int refused = 0;
  // Hours before the reading time, largest first, so that the clock only moves forward while the
  // store fills. They fall 1, 2, 3 and 30 hours after kStartMs.
  for (const int back : {30, 29, 28, 1}) {
    now_ms = reading_ms - back * kHourMs;
    const std::int64_t hour_ms = now_ms / kHourMs * kHourMs;
    for (int machine = 0; machine < machines; ++machine) {
      const std::string address = AddressOf(machine);
      if (server->Handle(Request("POST", "ingest-rollup", "", RollupBody(machine, hour_ms), address)).status != 200) {
        ++refused;
      }
      // The signatures follow the same machine's rollup in the last round only. By default
      // machines 0 to 4999 send one each; the others stop at the second test and build no payload.
      if (back == 1 && machine < signatures / 20 &&
          server->Handle(Request("POST", "ingest-signatures", "", SignaturesBody(machine), address)).status != 200) {
        ++refused;
      }
    }
  }
  // From here the program's clock stands still, however long the measurements really take.
  now_ms = reading_ms;
  // The row count is what was sent; refused payloads are reported beside it, not taken off.
  std::printf("store %s: %d machines, %d signature rows fed in %.1f s (%d refused)\n", store->Kind().c_str(),
              machines, signatures / 20 * 20, Seconds(Clock::now() - fill_start), refused);

  // Seven days reach back well past the first rollup, 30 hours before the reading, so the window
  // covers the whole fill.
  const std::string query = std::string("bucket_key=") + kBucket + "&days=7&top=20";
  std::vector<double> cpu;
  std::vector<double> wall;
  for (int i = 0; i < 5; ++i) {
    const double cpu_before = CpuSeconds();
    const auto wall_before = Clock::now();
    // Each request has an address of its own, so that nothing counted per address adds up over the
    // run.
    const HttpAnswer answer = server->Handle(Request("GET", "priors", query, "", "10.200.0." + std::to_string(i)));
    wall.push_back(Seconds(Clock::now() - wall_before));
    cpu.push_back(CpuSeconds() - cpu_before);
    if (answer.status != 200) std::fprintf(stderr, "priors: %d %s\n", answer.status, answer.body.c_str());
  }
  // CPU and wall times are sorted apart, so the two medians, at index 2 of 5, may belong to
  // different requests.
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  std::printf("one uncached priors request: CPU %.3f s (median of 5; least %.3f), wall %.3f s\n", cpu[2], cpu[0],
              wall[2]);

  // The two store reads an uncached request makes, each on its own.
  {
    // The same seven days as the query above, so these reads cover the same window as the requests
    // just timed.
    const std::int64_t since = reading_ms - 7 * 24 * kHourMs;
    double before = CpuSeconds();
    auto start = Clock::now();
    // The read is a statement of its own because printf's arguments are evaluated in no fixed
    // order: inside the call, the clocks might be read before the store was.
    const std::size_t rows = store->LoadCountedRollups(kBucket, since, 20000).size();
    std::printf("  of which the counted rollups (%zu rows): CPU %.3f s, wall %.3f s\n", rows, CpuSeconds() - before,
                Seconds(Clock::now() - start));
    before = CpuSeconds();
    start = Clock::now();
    const std::size_t processes = store->LoadKnownProcesses(kBucket, since, 100).size();
    std::printf("  and the known processes (%zu): CPU %.3f s, wall %.3f s\n", processes, CpuSeconds() - before,
                Seconds(Clock::now() - start));
  }

  // Figures kept for a minute, as the backend runs: the first request works
  // them out, the rest are served from memory.
  options.figures_max_age_ms = CloudServerOptions().figures_max_age_ms;
  server = std::make_unique<CloudServer>(options);
  // Sent before the CPU reading below, so working the figures out is not charged to the requests
  // served from them.
  server->Handle(Request("GET", "priors", query, "", "10.201.0.1"));
  const double cached_before = CpuSeconds();
  constexpr int kCached = 100;
  // The figure printed is the mean over all 100, not a median as above.
  for (int i = 0; i < kCached; ++i) server->Handle(Request("GET", "priors", query, "", "10.202.0." + std::to_string(i)));
  std::printf("one priors request served from the kept figures: CPU %.6f s\n",
              (CpuSeconds() - cached_before) / kCached);

  // Readers asking every days and top within the minute the figures last.
  server = std::make_unique<CloudServer>(options);
  // The server was made anew just above, so the sweep does not start with the 7-day figures left
  // by the previous measurement.
  const double sweep_cpu = CpuSeconds();
  const auto sweep_wall = Clock::now();
  int answered = 0;
  for (int days = 1; days <= 90; ++days) {
    for (const int top : {1, 20, 100}) {
      const std::string sweep = std::string("bucket_key=") + kBucket + "&days=" + std::to_string(days) +
                                "&top=" + std::to_string(top);
      // Days and top form the last two bytes of the address, so all 270 requests come from
      // different readers; days 7 with top 20 asks from 10.203.7.20.
      if (server->Handle(Request("GET", "priors", sweep, "", "10.203." + std::to_string(days) + "." +
                                                                 std::to_string(top)))
              .status == 200) {
        ++answered;
      }
    }
  }
  std::printf("days 1..90 x top 1, 20, 100 (%d requests, %d answered): CPU %.3f s, wall %.3f s\n", 270, answered,
              CpuSeconds() - sweep_cpu, Seconds(Clock::now() - sweep_wall));

  server.reset();
  store.reset();
  postgres.reset();
  std::filesystem::remove_all(folder);
  return 0;
}
