#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

// An HTTPS server on 127.0.0.1 (ephemeral port) with a self-signed
// certificate made when it starts; it records every request and answers
// each with what the test set for its path.
class LoopbackHttpsServer {
 public:
  struct Request {
    std::string method;
    std::string path;  // without the query
    std::string query_bucket_key;
    std::string user_agent;
    std::string content_type;
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  LoopbackHttpsServer();
  ~LoopbackHttpsServer();

  // The answer for every later request to `path` (any method).
  void SetAnswer(const std::string& path, Answer answer);
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(const std::string& path) const;

  std::string BaseUrl() const;  // "https://127.0.0.1:<port>"
  const std::filesystem::path& CertificateFile() const { return certificate_; }

 private:
  struct Impl;
  TempFolder folder_;
  std::filesystem::path certificate_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;                           // under mutex_
  std::vector<std::pair<std::string, Answer>> answers_;     // under mutex_
};

// A loopback port on which nothing listens, for as long as the object
// lives: it holds the port bound without listening, so connections are
// refused and nothing else can take the port meanwhile (a number whose
// socket was closed could be handed to anyone at once).
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that listens and never accepts, for as long as the object
// lives: a connection is taken by the kernel and then hears nothing, and
// accept() on fd() (non-blocking) tells whether anyone called at all.
class SilentLoopbackListener {
 public:
  SilentLoopbackListener();
  ~SilentLoopbackListener();
  SilentLoopbackListener(const SilentLoopbackListener&) = delete;
  SilentLoopbackListener& operator=(const SilentLoopbackListener&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace brenmoor::testing
