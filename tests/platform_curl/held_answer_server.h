#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenmoor::testing {

// An HTTP server on 127.0.0.1 (ephemeral port) that holds every request
// until `hold_count` of them have arrived and then answers them all, 200 with
// the body "answer to <path>": the transfers that asked are all in flight at
// the same time. `on_request` runs on the server's thread as each request
// arrives, while its transfer waits.
class HeldAnswerServer {
 public:
  HeldAnswerServer(std::size_t hold_count, std::function<void()> on_request = {});
  ~HeldAnswerServer();
  HeldAnswerServer(const HeldAnswerServer&) = delete;
  HeldAnswerServer& operator=(const HeldAnswerServer&) = delete;

  std::string Url(const std::string& path) const;
  std::vector<std::string> RequestedPaths() const;

 private:
  void Loop();

  std::size_t hold_count_;
  std::function<void()> on_request_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requested_;  // under mutex_
  std::thread thread_;
};

}  // namespace brenmoor::testing
