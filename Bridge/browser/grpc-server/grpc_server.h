#pragma once

#include <atomic>
#include <string>

namespace brenmoor::service {

class HttpServer;

// Which sensor sources this machine offers.
struct SensorCapabilities {
  bool adminRights = false;
  bool lhmAvailable = false;
  bool smartmonAvailable = false;
  bool cdiAvailable = false;
  bool adv = false;
  bool r0 = false;
  bool dcm = false;
};

// The telemetry host. Until the telemetry service is built, creating it
// fails with an exception, so the service host runs without it (and its
// sensor-service watchdog stops the service after the grace period).
class GrpcServer {
 public:
  GrpcServer();
  ~GrpcServer();

  // `address` is "host:port"; false when the server could not be started.
  bool Start(const std::string& address);
  void Stop();

  SensorCapabilities GetSensorCapabilities();

  // Hands the web server to the collector for its pushes to the browser.
  void SetHttpServer(HttpServer* server);

  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

 private:
  std::atomic<HttpServer*> http_server_{nullptr};
};

}  // namespace brenmoor::service
