#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenmoor::testing {

// A one-request-per-connection HTTP server on 127.0.0.1 and an ephemeral
// port, for feed tests. Each path answers as configured; unknown paths 404.
class LoopbackHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // The Content-Length sent; unset: the body's size. A larger value with
    // the connection closed after the body makes a truncated download.
    std::optional<std::size_t> content_length;
    bool send_length = true;
  };

  LoopbackHttpServer();
  ~LoopbackHttpServer();

  void Serve(const std::string& path, Answer answer);
  // Serves every file of `folder` under "/<prefix>/<name>".
  void ServeFolder(const std::string& prefix, const std::string& folder);
  std::string Url(const std::string& path = "") const;
  std::vector<std::string> RequestedPaths() const;

 private:
  void Loop();

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

}  // namespace brenmoor::testing
