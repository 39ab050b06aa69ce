// The generated service base: the eleven methods in their declared order, and
// the default answer of every method that a derived service leaves alone.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>

#include "hardware_service.grpc.pb.h"

namespace {

using brenmoor::HardwareMonitorService;
using Stub = HardwareMonitorService::Stub;

// A call that never gets an answer must not hang the test run.
constexpr auto kCallGuard = std::chrono::seconds(30);

// One result shape for streaming and unary calls alike, so the tests can run the whole method
// table in a single loop and check the same two members.
struct Reply {
  grpc::Status status;
  int messages = 0;  // responses received (streamed snapshots or the one reply)
};

// Wraps a synchronous unary stub method in the common call form. Request and Response are deduced
// from the member pointer, so a table row needs no more than &Stub::Name, and the request is sent
// with its defaults.
template <class Request, class Response>
std::function<Reply(Stub&)> Unary(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&,
                                                                 Response*)) {
  return [method](Stub& stub) {
    // A ClientContext serves one RPC, so each invocation of the lambda makes its own.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallGuard);
    Request request;
    Response response;
    Reply reply;
    reply.status = (stub.*method)(&context, request, &response);
    // A unary call reports no count, so success stands for one message and a failure for none,
    // which matches what the streaming call counts.
    reply.messages = reply.status.ok() ? 1 : 0;
    return reply;
  };
}

// Matches the form that Unary produces. A streaming call returns no status when it starts: a
// refused call shows up as a first Read that returns false, and the reason comes from Finish.
Reply StreamTelemetry(Stub& stub) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallGuard);
  brenmoor::StreamTelemetryRequest request;
  request.set_interval_ms(100);
  auto reader = stub.StreamTelemetry(&context, request);
  Reply reply;
  brenmoor::TelemetrySnapshot snapshot;
  while (reader->Read(&snapshot)) ++reply.messages;
  // Finish comes after Read has returned false, when the stream is drained and the final status
  // can be collected.
  reply.status = reader->Finish();
  return reply;
}

// One row per RPC. The type names leave out the package, which the descriptor test puts in front;
// call is what the two server tests run.
struct Method {
  const char* name;
  const char* request;
  const char* response;
  bool server_streaming;
  std::function<Reply(Stub&)> call;
};

const std::vector<Method>& Methods() {
  // Row order matters: DeclaresElevenMethodsInOrder compares row i with declared method i. The
  // last row shows why the type names are spelled out, as GetDecisionRecords uses
  // ListDecisionRecords messages.
  static const std::vector<Method> methods = {
      {"StreamTelemetry", "StreamTelemetryRequest", "TelemetrySnapshot", true, StreamTelemetry},
      {"GetHardwareInventory", "GetHardwareInventoryRequest", "GetHardwareInventoryResponse", false,
       Unary(&Stub::GetHardwareInventory)},
      {"GetHistoricalTelemetry", "GetHistoricalTelemetryRequest", "GetHistoricalTelemetryResponse",
       false, Unary(&Stub::GetHistoricalTelemetry)},
      {"HealthCheck", "HealthCheckRequest", "HealthCheckResponse", false, Unary(&Stub::HealthCheck)},
      {"GetCpuProcesses", "GetCpuProcessesRequest", "GetCpuProcessesResponse", false,
       Unary(&Stub::GetCpuProcesses)},
      {"GetMemoryProcesses", "GetMemoryProcessesRequest", "GetMemoryProcessesResponse", false,
       Unary(&Stub::GetMemoryProcesses)},
      {"GetGpuProcesses", "GetGpuProcessesRequest", "GetGpuProcessesResponse", false,
       Unary(&Stub::GetGpuProcesses)},
      {"GetDiskProcesses", "GetDiskProcessesRequest", "GetDiskProcessesResponse", false,
       Unary(&Stub::GetDiskProcesses)},
      {"GetNetworkProcesses", "GetNetworkProcessesRequest", "GetNetworkProcessesResponse", false,
       Unary(&Stub::GetNetworkProcesses)},
      {"SetActiveView", "SetActiveViewRequest", "SetActiveViewResponse", false,
       Unary(&Stub::SetActiveView)},
      {"GetDecisionRecords", "ListDecisionRecordsRequest", "ListDecisionRecordsResponse", false,
       Unary(&Stub::GetDecisionRecords)},
  };
  return methods;
}

// A server on an ephemeral loopback port, shut down with the object.
class LoopbackServer {
 public:
  // The service is not owned and must outlive this object; the tests declare it before the server,
  // so it is destroyed after it.
  explicit LoopbackServer(grpc::Service* service) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, and the number is written to port_ during
    // BuildAndStart, so port_ has no use before that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
  }
  ~LoopbackServer() {
    // The pointer is null when BuildAndStart failed.
    if (server_) server_->Shutdown();
  }

  bool started() const { return server_ != nullptr && port_ > 0; }

  std::unique_ptr<Stub> NewStub() const {
    return HardwareMonitorService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST(HardwareMonitorService, DeclaresElevenMethodsInOrder) {
  EXPECT_STREQ(HardwareMonitorService::service_full_name(), "brenmoor.HardwareMonitorService");
  // The generated pool holds the descriptors linked into this binary; an unknown name gives null,
  // hence the assertion before the first use.
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      "brenmoor.HardwareMonitorService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), "hardware_service.proto");
  EXPECT_EQ(service->file()->service_count(), 1);
  // An options message of zero bytes has no option set.
  EXPECT_EQ(service->options().ByteSizeLong(), 0u);
  // Fatal on a mismatch, because the loop below indexes Methods() by the service's own method
  // count.
  ASSERT_EQ(service->method_count(), static_cast<int>(Methods().size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto& declared = *service->method(i);
    const Method& expected = Methods()[i];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(declared.name(), expected.name);
    EXPECT_EQ(declared.input_type()->full_name(), std::string("brenmoor.") + expected.request);
    EXPECT_EQ(declared.output_type()->full_name(), std::string("brenmoor.") + expected.response);
    EXPECT_EQ(declared.server_streaming(), expected.server_streaming);
    EXPECT_FALSE(declared.client_streaming());
  }
}

// Registers the generated base class as it is and calls each row, expecting a bare UNIMPLEMENTED
// with no text, no details and no message.
TEST(HardwareMonitorService, BaseAnswersEveryMethodUnimplemented) {
  HardwareMonitorService::Service base;
  LoopbackServer server(&base);
  ASSERT_TRUE(server.started());
  const auto stub = server.NewStub();
  for (const Method& method : Methods()) {
    SCOPED_TRACE(method.name);
    const Reply reply = method.call(*stub);
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(reply.status.error_message(), "");
    EXPECT_EQ(reply.status.error_details(), "");
    EXPECT_EQ(reply.messages, 0);
  }
}

TEST(HardwareMonitorService, OverrideIsReachedAndTheRestStayUnimplemented) {
  // Overrides a single method; the other ten are inherited from the generated base.
  class HealthOnly : public HardwareMonitorService::Service {
   public:
    grpc::Status HealthCheck(grpc::ServerContext*, const brenmoor::HealthCheckRequest*,
                             brenmoor::HealthCheckResponse* response) override {
      response->set_status(brenmoor::HealthCheckResponse::SERVING);
      response->set_version("1.0.0");
      return grpc::Status::OK;
    }
  };
  HealthOnly service;
  LoopbackServer server(&service);
  ASSERT_TRUE(server.started());
  const auto stub = server.NewStub();
  for (const Method& method : Methods()) {
    SCOPED_TRACE(method.name);
    const Reply reply = method.call(*stub);
    // The std::string makes this a comparison of text; two const char pointers would compare
    // addresses.
    if (std::string(method.name) == "HealthCheck") {
      EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
      EXPECT_EQ(reply.messages, 1);
    } else {
      EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(reply.messages, 0);
    }
  }

  // Reply drops the response body, so one more direct call, with a context of its own, checks that
  // the values set by the override arrive.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallGuard);
  brenmoor::HealthCheckResponse response;
  ASSERT_TRUE(stub->HealthCheck(&context, brenmoor::HealthCheckRequest(), &response).ok());
  EXPECT_EQ(response.status(), brenmoor::HealthCheckResponse::SERVING);
  EXPECT_EQ(response.version(), "1.0.0");
}

}  // namespace
