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

// The ceiling of a download that names no size of its own.
inline constexpr std::uint64_t kDefaultMaxDownloadBytes = 512ull * 1024 * 1024;
// The slowest a transfer may be, averaged over the window: a server that
// trickles a byte now and then holds nothing for long.
inline constexpr long kMinimumDownloadBytesPerSecond = 4096;
inline constexpr std::chrono::seconds kSlowDownloadWindow{30};
// The longest any transfer may take, connection included.
inline constexpr std::chrono::seconds kDefaultDownloadDeadline{30 * 60};

struct DownloadOptions {
  std::string user_agent = "BrenmoorService/1.0";
  // A server that does not answer the connection within this time fails it.
  std::chrono::seconds connect_timeout{15};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time`
  // fails, so that a stalled feed cannot hold an update run forever.
  long low_speed_bytes = kMinimumDownloadBytesPerSecond;
  std::chrono::seconds low_speed_time = kSlowDownloadWindow;
  // Certificates that https servers are checked against; empty: the
  // system's store.
  std::string ca_file;
  // The most bytes the body may have: a server that announces more is not
  // read, one that sends more is cut off and the transfer fails, so that no
  // feed can fill the disk.
  std::uint64_t max_bytes = kDefaultMaxDownloadBytes;
  // The whole transfer, connection included, must end within this time, so
  // that a server sending just fast enough cannot hold it forever either; a
  // value that is not positive stands for the default.
  std::chrono::seconds total_timeout = kDefaultDownloadDeadline;
};

struct DownloadOutcome {
  bool ok = false;
  // The URL was not fetched at all: its scheme or host is not one a package
  // may come from (see DownloadRefusal).
  bool refused = false;
  long http_status = 0;  // 0 when no answer arrived
  std::string detail;    // what failed, for the caller's log
};

// Why `url` may not be fetched, or empty when it may. Whatever is fetched is
// installed by a root service, so it must come over a channel nobody on the
// way can change: https, with the server's certificate and host name
// verified; plain http only to a literal loopback address (127.0.0.0/8 or
// [::1]), where the traffic never leaves this machine. A name such as
// "localhost" is not taken on trust: what it resolves to is not ours to fix.
std::string DownloadRefusal(const std::string& url);

// GETs `url` into `file`, when DownloadRefusal lets it through (else
// `refused` is set and nothing is sent). Redirects are followed to https
// addresses only, and a loopback http transfer never goes through a proxy. Only a 2xx answer whose body
// arrived whole (as long as its Content-Length, when one was sent) succeeds.
// The body is written to a temporary file of its own beside `file` and
// renamed onto it only on success, so that two downloads of the same name
// never read each other's partial data and a failure leaves `file` as it was.
// The file is made 0600 whatever the umask: it is for the service alone.
// Progress is reported between chunks: with a known length when the received
// fraction grew by at least 1 % or the end is reached, else after every chunk.
DownloadOutcome DownloadUrlToFile(const std::string& url, const std::filesystem::path& file,
                                  const TransferProgress& progress, const DownloadOptions& options = {});

}  // namespace brenmoor::platform
