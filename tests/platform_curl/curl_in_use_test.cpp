// libcurl and the libraries it brings in are mapped only while a transfer
// runs: the HTTP client's requests and the downloads each open it, share it
// when they overlap, and the last one to end closes it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "Platform/download/download.h"
#include "Platform/http/http_client.h"
#include "tests/update/loopback_http_server.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;

// libcurl and libraries that only it brings into this test program.
const char* const kCurlChain[] = {"/libcurl.so.4",     "/librtmp.so.1",  "/libgnutls.so.30", "/libssh2.so.1",
                                  "/libldap-2.5.so.0", "/libkrb5.so.3",  "/libnghttp2.so.14"};

// The ones of kCurlChain that this process maps now.
std::set<std::string> MappedCurlChain() {
  std::set<std::string> mapped;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    for (const char* library : kCurlChain) {
      if (line.find(library) != std::string::npos) mapped.insert(library);
    }
  }
  return mapped;
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

HttpRequest RequestFor(const std::string& url) {
  HttpRequest request;
  request.url = url;
  // Generous: on a busy machine the second transfer of a pair may start late.
  request.timeouts = {30s, 30s, 30s, 30s};
  return request;
}

// Each of `paths` answers "answer to <path>".
void ServeEcho(LoopbackHttpServer& server, std::initializer_list<std::string> paths) {
  for (const std::string& path : paths) {
    LoopbackHttpServer::Answer answer;
    answer.body = "answer to " + path;
    server.Serve(path, answer);
  }
}

const std::set<std::string> kWholeChain(std::begin(kCurlChain), std::end(kCurlChain));

TEST(CurlInUse, LibcurlIsMappedOnlyWhileATransferRuns) {
  ASSERT_EQ(MappedCurlChain(), std::set<std::string>{});

  std::atomic<int> requests{0};
  std::set<std::string> mapped_during_request;  // written by the server before it answers
  LoopbackHttpServer server(1, [&] {
    mapped_during_request = MappedCurlChain();
    ++requests;
  });
  ServeEcho(server, {"/summary", "/feed/manifest.pb"});

  const HttpResponse response = MakeCurlHttpClient()->Send(RequestFor(server.Url("/summary")));
  EXPECT_TRUE(response.Ok()) << response.error;
  EXPECT_EQ(response.body, "answer to /summary");
  ASSERT_EQ(requests.load(), 1);
  EXPECT_EQ(mapped_during_request, kWholeChain);
  EXPECT_EQ(MappedCurlChain(), std::set<std::string>{});

  // The next transfer loads it again, and lets it go again.
  testing::TempFolder folder;
  const DownloadOutcome outcome = DownloadUrlToFile(server.Url("/feed/manifest.pb"), folder.path() / "manifest", {});
  EXPECT_TRUE(outcome.ok) << outcome.detail;
  EXPECT_EQ(ReadFile(folder.path() / "manifest"), "answer to /feed/manifest.pb");
  ASSERT_EQ(requests.load(), 2);
  EXPECT_EQ(mapped_during_request, kWholeChain);
  EXPECT_EQ(MappedCurlChain(), std::set<std::string>{});

  // Checking a URL needs libcurl's parser for as long as the check takes.
  EXPECT_EQ(DownloadRefusal("http://10.0.0.1/feed/"),
            "plain http is accepted only to a loopback address (127.0.0.1 or [::1]); use https");
  EXPECT_EQ(MappedCurlChain(), std::set<std::string>{});
}

// The cloud exporter's request and an update's download at once: the server
// answers neither before both have arrived, so both run on the one load.
TEST(CurlInUse, OverlappingTransfersBothComplete) {
  LoopbackHttpServer server(2);
  ServeEcho(server, {"/rollup", "/package.zip"});
  testing::TempFolder folder;

  HttpResponse response;
  std::thread request([&] { response = MakeCurlHttpClient()->Send(RequestFor(server.Url("/rollup"))); });
  DownloadOutcome outcome;
  std::thread download([&] { outcome = DownloadUrlToFile(server.Url("/package.zip"), folder.path() / "package", {}); });
  request.join();
  download.join();

  EXPECT_TRUE(response.Ok()) << response.error;
  EXPECT_EQ(response.body, "answer to /rollup");
  EXPECT_TRUE(outcome.ok) << outcome.detail;
  EXPECT_EQ(ReadFile(folder.path() / "package"), "answer to /package.zip");
  const std::vector<std::string> asked = server.RequestedPaths();
  EXPECT_EQ(std::multiset<std::string>(asked.begin(), asked.end()),
            std::multiset<std::string>({"/rollup", "/package.zip"}));
  EXPECT_EQ(MappedCurlChain(), std::set<std::string>{});
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// libcurl looks names up on a thread of its own. A transfer that gives up
// during a lookup must not leave that thread behind: it would return into
// libcurl's code after libcurl was closed.
TEST(CurlInUse, ATransferCancelledDuringItsLookupLeavesNoThreadBehind) {
  // Through a proxy libcurl looks up the proxy's name itself.
  ASSERT_EQ(::setenv("https_proxy", "http://proxy.invalid:3128", 1), 0);
  const int threads_before = ThreadCount();
  HttpRequest request = RequestFor("https://cloud.invalid/rollups");
  // Seen by libcurl right after it has started the lookup.
  request.cancel.Request();

  const HttpResponse response = MakeCurlHttpClient()->Send(request);
  EXPECT_FALSE(response.answered);
  ::unsetenv("https_proxy");
  EXPECT_EQ(response.error, "Callback aborted");
  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_EQ(MappedCurlChain(), std::set<std::string>{});
}

}  // namespace
}  // namespace brenmoor::platform
