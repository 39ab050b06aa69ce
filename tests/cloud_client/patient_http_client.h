#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "Platform/http/http_client.h"

namespace Brenmoor::CHE::testing {

inline Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << "\n" << text;
  return value;
}

// The callers' time-outs are a second or less per phase; on a machine busy
// with other work a TLS handshake on loopback can take longer, and the tests
// that expect an answer are about what is said, not how fast: every phase
// gets ten seconds.
class PatientHttpClient final : public brenmoor::platform::HttpClient {
 public:
  explicit PatientHttpClient(std::shared_ptr<brenmoor::platform::HttpClient> inner) : inner_(std::move(inner)) {}
  brenmoor::platform::HttpResponse Send(const brenmoor::platform::HttpRequest& request) override {
    using namespace std::chrono_literals;
    brenmoor::platform::HttpRequest patient = request;
    patient.timeouts = {10s, 10s, 10s, 10s};
    return inner_->Send(patient);
  }

 private:
  std::shared_ptr<brenmoor::platform::HttpClient> inner_;
};

}  // namespace Brenmoor::CHE::testing
