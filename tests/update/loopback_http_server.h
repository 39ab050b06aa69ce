#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenmoor::testing {

// A one-request-per-connection HTTP server on 127.0.0.1 and an ephemeral
// port, for feed tests. Each path answers as configured; unknown paths 404.
// With a `hold_count` above one, requests are answered only once that many
// have arrived, all together: the transfers that asked are then all in
// flight at the same time. `on_request` runs on the server's thread as each
// request arrives, while its transfer waits.
class LoopbackHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // The Content-Length sent; unset: the body's size. A larger value with
    // the connection closed after the body makes a truncated download.
    std::optional<std::size_t> content_length;
    bool send_length = true;
    // The connection stays open after the body, sending nothing more, until
    // the server goes away: with a larger `content_length`, a transfer that
    // never ends.
    bool hold_open = false;
    // With `hold_open`: one more byte of the body ('x') every this long, for
    // as long as the server lives; zero: nothing more.
    std::chrono::milliseconds drip_every{0};
  };

  explicit LoopbackHttpServer(std::size_t hold_count = 1, std::function<void()> on_request = {});
  ~LoopbackHttpServer();

  void Serve(const std::string& path, Answer answer);
  // Serves every file of `folder` under "/<prefix>/<name>".
  void ServeFolder(const std::string& prefix, const std::string& folder);
  std::string Url(const std::string& path = "") const;
  std::vector<std::string> RequestedPaths() const;

 private:
  void Loop();

  std::size_t hold_count_;
  std::function<void()> on_request_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requested_;
  // Connections held open, closed by the destructor, and when each sends
  // its next byte.
  struct OpenConnection {
    int fd;
    std::chrono::milliseconds drip_every;
    std::chrono::steady_clock::time_point next_drip;
  };
  std::vector<OpenConnection> open_;
  std::thread thread_;
};

}  // namespace brenmoor::testing
