#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

// Fetching one URL into one file, for the self-updater's feed.

namespace brenmoor::platform {

// Bytes received so far and bytes announced (0 when the server sent no length).
using TransferProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct DownloadOptions {
  std::string user_agent = "BrenmoorService/1.0";
  // A server that does not answer the connection within this time fails it.
  std::chrono::seconds connect_timeout{15};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time`
  // fails, so that a stalled feed cannot hold an update run forever.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
};

struct DownloadOutcome {
  bool ok = false;
  long http_status = 0;  // 0 when no answer arrived
  std::string detail;    // what failed, for the caller's log
};

// GETs `url` (http or https) into `file`. Only a 2xx answer whose body
// arrived whole (as long as its Content-Length, when one was sent) succeeds.
// The body is written to a temporary file of its own beside `file` and
// renamed onto it only on success, so that two downloads of the same name
// never read each other's partial data and a failure leaves `file` as it was.
// Progress is reported between chunks: with a known length when the received
// fraction grew by at least 1 % or the end is reached, else after every chunk.
DownloadOutcome DownloadUrlToFile(const std::string& url, const std::filesystem::path& file,
                                  const TransferProgress& progress, const DownloadOptions& options = {});

}  // namespace brenmoor::platform
