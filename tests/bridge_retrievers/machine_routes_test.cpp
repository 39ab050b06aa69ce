// The web API over this machine: the telemetry service on the real hardware
// monitor (no sensor service), the web server on a loopback ephemeral port
// and the retrievers the service host installs. The network latency echo
// goes to loopback only (the test programs' BRENMOOR_LATENCY_HOSTS).

#include <gtest/gtest.h>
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

TEST_F(MachineRoutesTest, VerifyProcessJudgesAPackagedBinaryAndATemporaryCopy) {
  const std::filesystem::path packaged = "/usr/bin/env";
  if (!std::filesystem::exists(packaged)) GTEST_SKIP() << packaged << " is missing here";
  brenmoor::testing::TempFolder folder;
  // Open to every account, as a shared temporary folder is: the copy may be
  // described.
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
  const auto copy = folder.path() / "env";
  std::filesystem::copy_file(packaged, copy);
  // This machine's checks, but no look-up reaches a real resolver.
  brenmoor::hardware::ExecutableCheckSources checks =
      brenmoor::hardware::MachineExecutableCheckSources(brenmoor::platform::SystemRuntime());
  checks.resolver = std::make_shared<brenmoor::testing::OfflineResolver>();
  bridge_->SetProcessVerifier(Brenmoor::MakeProcessVerifier(checks));
  // The packaged binary passes every check; its copy fails the signature
  // and vendor checks, two of the five that remain when the hash cannot be
  // asked.
  const std::pair<std::filesystem::path, const char*> cases[] = {{packaged, "SAFE"}, {copy, "SUSPICIOUS"}};
  for (const auto& [path, status] : cases) {
    const auto reply =
        Send("POST", "/api/verify-process", R"({"process_name":"env","file_path":")" + path.string() + R"("})");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    const Json::Value verdict = Parse(reply.body);
    EXPECT_EQ(verdict["status"].asString(), status) << reply.body;
    EXPECT_EQ(verdict["file_path"].asString(), path.string());
  }
}

}  // namespace
