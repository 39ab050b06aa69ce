// The web API over this machine: the telemetry service on the real hardware
// monitor (no sensor service), the web server on a loopback ephemeral port
// and the retrievers the service host installs. The network latency echo
// goes to loopback only (the test programs' BRENMOOR_LATENCY_HOSTS).

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Bridge/browser/grpc-server/fake_inventory_database.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/machine_hardware_source.h"
#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/service-engine/host/bridge_retrievers.h"
#include "Core/service-engine/host/service_host.h"
#include "Platform/dns/dns.h"
#include "Platform/net_tables/net_tables.h"
#include "Platform/process/unique_fd.h"
#include "tests/http_server/http_client.h"
#include "tests/bridge_retrievers/offline_resolver.h"
#include "tests/support/temp_folder.h"

namespace {

using brenmoor::service::GrpcServer;

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << errors << "\n" << text;
  return value;
}

// The first adapter other than loopback that is up, from the kernel's own
// tables: what the page should list.
std::optional<brenmoor::platform::InterfaceDescription> UpAdapter() {
  for (const auto& item : brenmoor::platform::MakeLinuxNetTables()->ListInterfaces()) {
    if (item.kind == brenmoor::platform::InterfaceKind::kLoopback || !item.ipv4_address) continue;
    if (item.counters && item.counters->state == brenmoor::platform::OperationalState::kUp) return item;
  }
  return std::nullopt;
}

class MachineRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brenmoor::service::TelemetryServiceOptions options;
    options.database = std::make_shared<brenmoor::service::FakeInventoryDatabase>();
    options.read_config = [] { return Brenmoor::ConfigSnapshot{}; };
    options.read_os_version = [] { return brenmoor::service::OsVersion{"Debian GNU/Linux 12", "6.1.0", "x64"}; };
    server_ = std::make_shared<GrpcServer>([options] {
      return std::make_unique<brenmoor::service::HardwareMonitorServiceImpl>(
          [] {
            brenmoor::hardware::HardwareMonitorSources sources;
            sources.make_sensor_client = [] { return std::unique_ptr<brenmoor::hardware::ILHMWrapper>(); };
            return std::make_unique<brenmoor::service::MachineHardwareSource>(std::move(sources));
          },
          options);
    });
    Brenmoor::GrpcServerInstance.Set(server_);
    Brenmoor::InstallTelemetryRetrievers(*bridge_);
    ASSERT_TRUE(web_.Start(0, (data_.program_data() / "ui").string()));
    web_.SetGrpcBridge(bridge_.get());
  }
  void TearDown() override {
    web_.Stop();
    Brenmoor::GrpcServerInstance.Take();
  }

  brenmoor::testing::HttpReply Send(const std::string& method, const std::string& target,
                                    const std::string& body = "") {
    const int port = web_.BoundPort();
    const std::string headers = body.empty() ? "" : "Content-Type: application/json\r\n";
    return brenmoor::testing::Exchange(port, brenmoor::testing::BuildRequest(method, target, port, headers, body));
  }

  brenmoor::testing::TempDataFolder data_;
  std::unique_ptr<brenmoor::service::GrpcBridge> bridge_ = brenmoor::service::CreateGrpcBridge();
  std::shared_ptr<GrpcServer> server_;
  brenmoor::service::HttpServer web_;
};

TEST_F(MachineRoutesTest, NetworkListsThisMachinesAdapterAndNeverLoopback) {
  const auto expected = UpAdapter();
  if (!expected) GTEST_SKIP() << "no adapter other than loopback is up here";
  Json::Value adapters;
  // The first listing starts the rate window; a later one has a rate.
  for (int round = 0; round < 2; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto reply = Send("GET", "/api/network");
    ASSERT_EQ(reply.status, 200) << reply.body;
    adapters = Parse(reply.body)["networkAdapters"];
  }
  ASSERT_GE(adapters.size(), 1u) << adapters.toStyledString();
  const Json::Value* found = nullptr;
  for (const auto& adapter : adapters) {
    EXPECT_NE(adapter["adapterName"].asString(), "lo");
    EXPECT_NE(adapter["connectionType"].asString(), "Loopback");
    if (adapter["adapterName"].asString() == expected->name) found = &adapter;
  }
  ASSERT_NE(found, nullptr) << adapters.toStyledString();
  EXPECT_EQ((*found)["macAddress"].asString(), expected->mac_address);
  EXPECT_EQ((*found)["ipAddress"].asString(), *expected->ipv4_address);
  EXPECT_EQ((*found)["defaultGateway"].asString(), expected->ipv4_gateway.value_or("Not assigned"));
  EXPECT_TRUE((*found)["isConnected"].asBool());
  // The rates are live figures of the adapter's counters: present, never
  // negative (an idle adapter reads 0).
  for (const char* rate : {"downloadMbps", "uploadMbps", "throughputMbps"}) {
    EXPECT_GE((*found).get(rate, 0.0).asDouble(), 0.0) << rate;
  }
  EXPECT_GT(std::stoull((*found)["bytesReceived"].asString()) + std::stoull((*found)["bytesSent"].asString()), 0u);
}

// The service runs as root and any local account may post a path: with the
// retrievers the service host installs, no verifier judges (and so opens)
// the file named; the route answers the bridge's own text.
TEST_F(MachineRoutesTest, VerifyProcessOpensNothingAndSaysNoVerifierIsSet) {
  brenmoor::testing::TempFolder folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
  const auto file = folder.path() / "tool";
  brenmoor::testing::WriteFile(file, "a program anyone may read");
  std::filesystem::permissions(file, std::filesystem::perms(0755));
  const brenmoor::platform::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), file.c_str(), IN_OPEN | IN_ACCESS), 0);

  for (const std::string& path : {file.string(), std::string("/usr/bin/env"), std::string()}) {
    const auto reply =
        Send("POST", "/api/verify-process", R"({"process_name":"tool","file_path":")" + path + R"("})");
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, R"({"error":"Process verifier not set"})") << path;
  }
  char events[4096];
  EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the named file was opened";
}

}  // namespace
