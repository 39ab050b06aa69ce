// The engine's status route over an engine of the test's own.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>

#include "Bridge/browser/http-server/http_server.h"
#include "Core/che/che_engine.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/http_server/http_client.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
  return value;
}

class CheRoutesTest : public ::testing::Test {
 protected:
  CheRoutesTest()
      : engine_(Brenmoor::CHE::CHEEngine::Options{std::make_shared<platform::FakeRuntime>(),
                                                  (data_.program_data() / "models").string()}) {}

  void SetUp() override {
    HttpServerOptions options;
    options.receive_timeout = std::chrono::seconds(2);
    options.send_timeout = std::chrono::seconds(2);
    options.stop_wait = std::chrono::seconds(5);
    options.health_engine = &engine_;
    server_ = std::make_unique<HttpServer>(options);
    ASSERT_TRUE(server_->Start(0, (data_.program_data() / "ui").string()));
    port_ = server_->BoundPort();
  }

  void TearDown() override { server_->Stop(); }

  testing::HttpReply Get(const std::string& target) {
    return testing::Exchange(port_, testing::BuildRequest("GET", target, port_, "", ""));
  }

  testing::TempDataFolder data_;
  Brenmoor::CHE::CHEEngine engine_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(CheRoutesTest, StatusOfAStoppedEngineHasEveryMemberInOrder) {
  const auto reply = Get("/api/che/status");
  ASSERT_EQ(reply.status, 200);
  const Json::Value doc = Parse(reply.body);
  EXPECT_EQ(doc["phase"].asString(), "Initial Learning");
  EXPECT_EQ(doc["phaseNumber"].asInt(), 0);
  EXPECT_FALSE(doc["isActive"].asBool());
  EXPECT_TRUE(doc["pipelineEnabled"].asBool());
  EXPECT_EQ(doc.getMemberNames().size(), 11u);
  EXPECT_NE(reply.body.find(",\"evolution\":{\"growthThreshold\":0.22,\"pruneThreshold\":0.01,"
                            "\"growthCooldownMs\":5000,\"minNeuronAgeCycles\":500,\"warmupPredictions\":500,"
                            "\"tuningEnabled\":false}}"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(reply.body.rfind("{\"phase\":", 0), 0u);
}

}  // namespace
}  // namespace brenmoor::service
