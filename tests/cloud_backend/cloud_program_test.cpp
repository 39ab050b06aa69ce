// brenmoor-cloud as an operator runs it: started with a free port, fed one
// rollup, stopped with SIGTERM, its SQLite file still holding the rollup.

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "CloudBackend/cloud_store.h"
#include "CloudBackend/testing/self_signed_certificate.h"
#include "CloudBackend/testing/throwaway_postgres.h"
#include "Platform/process/process.h"
#include "Platform/process/unique_fd.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads the child's output until `marker` has appeared or the pipe closes;
// the child is the clock here, so the wait is bounded by poll's time-out.
std::string ReadUntil(int fd, const std::string& marker) {
  std::string text;
  // Generous: a loaded machine may take many seconds to start a cluster
  // and the program; the bound only says when a test gives up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 1000) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

struct Started {
  platform::ChildProcess child;
  platform::UniqueFd output;

  // A test that fails half-way leaves no backend running behind it.
  ~Started() {
    if (child.Signal(SIGKILL)) child.Wait();
  }
};

Started StartProgram(const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  platform::UniqueFd read_end(pipe_fds[0]);
  platform::UniqueFd write_end(pipe_fds[1]);
  platform::SpawnOptions options;
  options.arguments = arguments;
  options.descriptors = {{1, write_end.get()}, {2, write_end.get()}};
  platform::SpawnResult spawned = platform::SpawnProcess(BRENMOOR_CLOUD_PROGRAM, options);
  EXPECT_TRUE(spawned.ok()) << spawned.detail;
  return {std::move(spawned.child), std::move(read_end)};
}

// One machine's rollup of the current hour, over TLS to the program on
// `port`: the body of the answer, or "" when none came. The program keeps
// the system's time, and takes only hours near it.
std::string PostOneRollup(int port, const CertificateFiles& certificate) {
  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(certificate.certificate.c_str());
  client.enable_server_certificate_verification(true);
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const std::string rollup =
      "{\"machine_hash\":\"m1\",\"bucket_key\":\"cpu_unk_gpu_unk_unk\",\"ts_hour\":" +
      std::to_string(now_ms / 3600000 * 3600000) + ","
      "\"state\":\"Idle\",\"cpu_p50\":3,\"cpu_p95\":9,\"gpu_p50\":0,\"gpu_p95\":0,\"ram_p50\":30,\"ram_p95\":31,"
      "\"disk_r_mb_p95\":0.5,\"disk_w_mb_p95\":0.5,\"net_up_mb_p95\":0.1,\"net_dn_mb_p95\":0.1,"
      "\"cpu_temp_c_p50\":45,\"cpu_temp_c_p95\":50,\"sample_count\":1}";
  httplib::Result answer = client.Post("/functions/v1/ingest-rollup", rollup, "application/json; charset=utf-8");
  return answer ? answer->body : std::string();
}

TEST(CloudProgram, ServesOnAFreePortAndStopsCleanlyOnSigterm) {
  brenmoor::testing::TempFolder folder;
  const CertificateFiles certificate = MakeSelfSignedCertificate(folder.path());
  const std::string store = (folder.path() / "fleet.db").string();
  Started program = StartProgram({"--cert", certificate.certificate.string(), "--key", certificate.key.string(),
                                  "--listen", "127.0.0.1", "--port", "0", "--store", store});
  const std::string banner = ReadUntil(program.output.get(), "(store: sqlite)");
  ASSERT_THAT(banner, HasSubstr("listening on https://127.0.0.1:"));
  const int port = std::stoi(banner.substr(banner.find("127.0.0.1:") + 10));

  EXPECT_EQ(PostOneRollup(port, certificate), "{\"ok\":true}");

  ASSERT_TRUE(program.child.Signal(SIGTERM));
  EXPECT_THAT(ReadUntil(program.output.get(), "stopped"), HasSubstr("brenmoor-cloud: stopped"));
  const std::optional<platform::ExitStatus> status = program.child.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Succeeded());
  EXPECT_EQ(OpenSqliteStore(store)->LoadRollups("cpu_unk_gpu_unk_unk", 0, 10).size(), 1u);
}

TEST(CloudProgram, RefusesBadOptionsWithUsage) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--port", "0"}, 2, "--cert and --key are required"},
      {{"--cert", "c", "--key", "k", "--port", "70000"}, 2, "bad value for --port"},
      {{"--cert", "c", "--key", "k", "--colour", "blue"}, 2, "unknown option --colour"},
      {{"--cert", "c", "--key", "k", "--new-machines-per-address", "many"}, 2,
       "bad value for --new-machines-per-address"},
      {{"--cert", "/nonexistent/c.pem", "--key", "/nonexistent/k.pem", "--port", "0", "--store", ":memory:"}, 1,
       "cannot load the certificate"},
  };
  for (const Case& c : cases) {
    Started program = StartProgram(c.arguments);
    const std::string output = ReadUntil(program.output.get(), "\x01");  // everything, until it exits
    const std::optional<platform::ExitStatus> status = program.child.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, c.code) << output;
    EXPECT_THAT(output, HasSubstr(c.says));
  }
}

// Command lines written for earlier versions name limits that are gone: the
// backend starts with them, and says on standard error that it ignores them.
TEST(CloudProgram, StartsWithTheLimitsOfEarlierVersionsAndSaysItIgnoresThem) {
  brenmoor::testing::TempFolder folder;
  const CertificateFiles certificate = MakeSelfSignedCertificate(folder.path());
  Started program = StartProgram({"--cert", certificate.certificate.string(), "--key", certificate.key.string(),
                                  "--port", "0", "--store", (folder.path() / "fleet.db").string(),
                                  "--new-machines-per-address", "20", "--connections-per-address", "64"});
  const std::string output = ReadUntil(program.output.get(), "(store: sqlite)");
  EXPECT_THAT(output, HasSubstr("--new-machines-per-address is ignored"));
  // What bounds new machines now: standing, and the weight of the others.
  EXPECT_THAT(output, HasSubstr("a machine counts in its bucket's figures once it has reported in four hours over a "
                                "day, and until its first hour there is two days back a network's new machines "
                                "weigh at most what the other networks' settled machines weigh, or 60 less that"));
  EXPECT_THAT(output, HasSubstr("--connections-per-address is ignored"));
  EXPECT_THAT(output, HasSubstr("listening on https://127.0.0.1:"));
  ASSERT_TRUE(program.child.Signal(SIGTERM));
  const std::optional<platform::ExitStatus> status = program.child.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Succeeded());
}

// A backend started while its PostgreSQL does not answer (hung here; as
// well starting with the host, or too busy to take a connection within the
// time-out) says what it waits for and serves once the database answers.
TEST(CloudProgram, WaitsForADatabaseThatDoesNotAnswerAtStartAndServesOnceItDoes) {
  const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
  if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
  testing::ThrowawayPostgres postgres(*binaries, brenmoor::testing::TestCacheFolder());
  brenmoor::testing::TempFolder folder;
  const CertificateFiles certificate = MakeSelfSignedCertificate(folder.path());
  postgres.Freeze();
  Started program = StartProgram({"--cert", certificate.certificate.string(), "--key", certificate.key.string(),
                                  "--port", "0", "--store", postgres.ConnectionString(), "--pg-connections", "2"});
  const std::string waiting = ReadUntil(program.output.get(), "trying again in");
  EXPECT_THAT(waiting, HasSubstr("waiting for the database (postgresql: the database did not take the connection "
                                 "within the time-out)"));
  postgres.Thaw();
  const std::string banner = ReadUntil(program.output.get(), "(store: postgresql)");
  ASSERT_THAT(banner, HasSubstr("listening on https://127.0.0.1:"));
  const int port = std::stoi(banner.substr(banner.find("127.0.0.1:") + 10));

  EXPECT_EQ(PostOneRollup(port, certificate), "{\"ok\":true}");
  ASSERT_TRUE(program.child.Signal(SIGTERM));
  const std::optional<platform::ExitStatus> status = program.child.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Succeeded());
}

// A stop while the backend waits for its database ends it at once, without
// waiting for the database's answer.
TEST(CloudProgram, StopsAtOnceWhileWaitingForTheDatabase) {
  const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
  if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
  testing::ThrowawayPostgres postgres(*binaries, brenmoor::testing::TestCacheFolder());
  brenmoor::testing::TempFolder folder;
  const CertificateFiles certificate = MakeSelfSignedCertificate(folder.path());
  postgres.Freeze();
  Started program = StartProgram({"--cert", certificate.certificate.string(), "--key", certificate.key.string(),
                                  "--port", "0", "--store", postgres.ConnectionString(), "--store-timeout-ms",
                                  "300"});
  ASSERT_THAT(ReadUntil(program.output.get(), "trying again in"), HasSubstr("waiting for the database"));
  ASSERT_TRUE(program.child.Signal(SIGTERM));
  EXPECT_THAT(ReadUntil(program.output.get(), "stopped"),
              HasSubstr("brenmoor-cloud: stopped before the store was open"));
  const std::optional<platform::ExitStatus> status = program.child.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Succeeded());
  postgres.Thaw();
}

// A refusal that no wait mends ends the backend at once, saying so and why.
TEST(CloudProgram, ExitsAtOnceWhenTheDatabaseRefusesIt) {
  const auto binaries = testing::ThrowawayPostgres::FindServerBinaries();
  if (!binaries) GTEST_SKIP() << testing::kPostgresMissing;
  testing::ThrowawayPostgres postgres(*binaries, brenmoor::testing::TestCacheFolder());
  postgres.RequirePasswordsOfOtherRoles();
  brenmoor::testing::TempFolder folder;
  const CertificateFiles certificate = MakeSelfSignedCertificate(folder.path());
  struct Case {
    std::string store;
    const char* reason;
  };
  // The cluster's own string names user postgres; a later keyword wins.
  const std::vector<Case> cases = {
      {postgres.ConnectionString() + " user=nobody password=wrong", "28P01: password authentication failed"},
      {postgres.ConnectionString() + " dbname=no_such_fleet", "3D000: database \"no_such_fleet\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    Started program = StartProgram({"--cert", certificate.certificate.string(), "--key",
                                    certificate.key.string(), "--port", "0", "--store", c.store});
    const std::string output = ReadUntil(program.output.get(), "\x01");  // everything, until it exits
    const std::optional<platform::ExitStatus> status = program.child.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1) << output;
    EXPECT_THAT(output, HasSubstr("the database refused the backend, which waiting does not mend"));
    EXPECT_THAT(output, HasSubstr(c.reason));
    EXPECT_THAT(output, Not(HasSubstr("waiting for the database")));
  }
}

}  // namespace
}  // namespace brenmoor::cloud
