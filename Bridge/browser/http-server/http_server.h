#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace brenmoor::service {

class GrpcBridge;

// The loopback web server. Until it is built it opens no port: every Start
// fails, so the service runs without the web API.
class HttpServer {
 public:
  HttpServer() = default;
  ~HttpServer();

  // False when the server could not listen on 127.0.0.1:`port`.
  bool Start(int port, const std::string& ui_folder);
  void Stop();

  // The bridge must outlive the server.
  void SetGrpcBridge(GrpcBridge* bridge);

  // The view last posted before a bridge existed; empty when none.
  std::string GetPendingActiveView();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  // Connection threads read the bridge while the host installs it.
  std::atomic<GrpcBridge*> bridge_{nullptr};
  std::mutex view_mutex_;
  std::string pending_active_view_;
};

}  // namespace brenmoor::service
