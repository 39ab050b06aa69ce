// Without libcurl (this program is built to look for it where there is none)
// the HTTP client and the downloader fail with the reason and make nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/download/download.h"
#include "Platform/http/http_client.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

constexpr char kWhy[] =
    "/nonexistent/libcurl.so.4 cannot be loaded: '/nonexistent/libcurl.so.4' cannot be resolved: No such file or "
    "directory";

TEST(CurlMissing, TransfersFailWithTheReason) {
  HttpRequest request;
  request.url = "https://192.0.2.1/rollups";
  const HttpResponse response = MakeCurlHttpClient()->Send(request);
  EXPECT_FALSE(response.answered);
  EXPECT_FALSE(response.Ok());
  EXPECT_EQ(response.error, std::string("cannot start a transfer: ") + kWhy);

  testing::TempFolder folder;
  const DownloadOutcome outcome =
      DownloadUrlToFile("https://updates.example.org/feed/manifest.pb", folder.path() / "manifest", {});
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.refused);
  EXPECT_EQ(outcome.detail, std::string("cannot start a transfer: ") + kWhy);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

  EXPECT_EQ(DownloadRefusal("https://updates.example.org/feed/"), std::string("cannot check the URL: ") + kWhy);
}

// A name that does not resolve fails before libcurl is needed, as libcurl
// itself would have failed it; a reserved name never resolves.
TEST(CurlMissing, ANameThatDoesNotResolveFailsWithoutLibcurl) {
  HttpRequest request;
  request.url = "https://cloud.invalid/rollups";
  const HttpResponse response = MakeCurlHttpClient()->Send(request);
  EXPECT_FALSE(response.answered);
  EXPECT_EQ(response.error, "Could not resolve host: cloud.invalid");
}

}  // namespace
}  // namespace brenmoor::platform
