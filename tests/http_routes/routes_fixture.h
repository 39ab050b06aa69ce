#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "tests/http_server/http_client.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service {

using testing::Eventually;

// A server on a loopback ephemeral port with its own data folder, and a
// bridge whose retrievers each test installs before it hands the bridge over.
class RoutesTest : public ::testing::Test {
 protected:
  static HttpServerOptions ShortOptions() {
    HttpServerOptions options;
    options.receive_timeout = std::chrono::seconds(2);
    options.send_timeout = std::chrono::seconds(2);
    options.stop_wait = std::chrono::seconds(5);
    return options;
  }

  RoutesTest() : bridge_(CreateGrpcBridge()), server_(ShortOptions()) {}

  void SetUp() override {
    ASSERT_TRUE(server_.Start(0, (data_.program_data() / "ui").string()));
    port_ = server_.BoundPort();
    ASSERT_GT(port_, 0);
  }

  void InstallBridge() { server_.SetGrpcBridge(bridge_.get()); }

  testing::HttpReply Send(const std::string& method, const std::string& target, const std::string& body = "") {
    const std::string headers = body.empty() ? "" : "Content-Type: application/json\r\n";
    return testing::Exchange(port_, testing::BuildRequest(method, target, port_, headers, body));
  }

  // First, so that the environment is set before the server's threads start
  // and restored only after they have ended.
  testing::TempDataFolder data_;
  std::unique_ptr<GrpcBridge> bridge_;  // outlives the server, as in the service
  HttpServer server_;
  int port_ = 0;
};

}  // namespace brenmoor::service
