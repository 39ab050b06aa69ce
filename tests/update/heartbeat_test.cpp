#include <gtest/gtest.h>

#include <thread>

#include "tests/support/eventually.h"
#include "tests/update/update_fixture.h"

namespace brenmoor::testing {
namespace {

using Brenmoor::UpdateStage;

// A service that takes `pending_queries` status queries to come up.
class SlowStartControl final : public Brenmoor::UpdateServiceControl {
 public:
  explicit SlowStartControl(int pending_queries) : pending_(pending_queries) {}
  Answer Query(const std::string&, platform::ServiceStatus& status) override {
    status = platform::ServiceStatus();
    if (!started_) return Answer::Ok;
    status.state = pending_-- > 0 ? platform::ServiceState::StartPending : platform::ServiceState::Running;
    ++queries_;
    return Answer::Ok;
  }
  Answer RequestStop(const std::string&) override { return Answer::NotActive; }
  Answer Start(const std::string&) override {
    started_ = true;
    return Answer::Ok;
  }
  bool KillProcess(pid_t, std::chrono::milliseconds) override { return true; }
  std::vector<pid_t> ProcessesNamed(const std::string&) override { return {}; }

 private:
  std::atomic<bool> started_{false};
  std::atomic<int> pending_;

 public:
  std::atomic<int> queries_{0};  // since the start
};

// A slow start publishes a heartbeat once a second, even when a
// listener throws on every one of them.
TEST(UpdateServiceSteps, StartPublishesHeartbeatsThatAThrowingListenerCannotStop) {
  auto runtime = std::make_shared<platform::FakeRuntime>();
  std::mutex lock;
  std::vector<Brenmoor::UpdateEvent> heartbeats;
  int thrown = 0;
  auto control = std::make_shared<SlowStartControl>(47);
  Brenmoor::UpdateServiceSteps steps(control, runtime,
                                     [&](const Brenmoor::UpdateEvent& event) {
                                       std::lock_guard guard(lock);
                                       heartbeats.push_back(event);
                                       ++thrown;
                                       throw std::runtime_error("listener broke");
                                     },
                                     "BrenmoorService");
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread run([&] {
    started = steps.StartServiceList({"", "sensors"}, std::chrono::seconds(60), "LHM");
    finished = true;
  });
  // Both the start's poll and the heartbeat wait 200 ms at a time. The clock
  // moves on only once the start has polled and parked again, so the start
  // takes exactly its 48 polls (9.6 s) on the fake clock.
  for (int poll = 1; poll <= 48 && !finished; ++poll) {
    ASSERT_TRUE(runtime->AwaitBlockedWaits(2));
    runtime->Advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(Eventually([&] { return control->queries_ >= poll || finished; }));
  }
  run.join();
  EXPECT_TRUE(started);
  std::lock_guard guard(lock);
  // One a second for 9.6 s: at 1 s, 2 s, ... 9 s of the fake clock, every
  // one after the first after a listener had thrown.
  EXPECT_EQ(heartbeats.size(), 9u);
  EXPECT_EQ(thrown, 9);
  for (const auto& event : heartbeats) {
    EXPECT_EQ(event.stage, UpdateStage::RestartingServices);
    EXPECT_EQ(event.message, "Restarting service sensors (LHM)");
    EXPECT_EQ(event.componentId, "LHM");
    EXPECT_DOUBLE_EQ(event.progress, 0.9);
  }
  EXPECT_TRUE(runtime->AwaitAllThreadsEnded());
  EXPECT_TRUE(runtime->Escapes().empty());
}

TEST(UpdateServiceSteps, StopListStopsAtTheFirstFailureAndNeverStopsItsOwnService) {
  auto runtime = std::make_shared<platform::FakeRuntime>(platform::FakeRuntime::Waits::ReturnAtOnce);
  auto control = std::make_shared<FakeServiceControl>();
  control->Add("first");
  control->Add("second", {platform::ServiceState::Running, false, true});
  control->Add("third");
  control->Add("BrenmoorService");
  Brenmoor::UpdateServiceSteps steps(control, runtime, [](const Brenmoor::UpdateEvent&) {}, "BrenmoorService");
  std::vector<std::string> stopped;
  EXPECT_FALSE(steps.StopServiceList({"BrenmoorService", "missing", "first", "second", "third"},
                                     std::chrono::seconds(60), "UI", &stopped));
  EXPECT_EQ(stopped, std::vector<std::string>{"first"});
  EXPECT_EQ(control->StateOf("third"), platform::ServiceState::Running);
  EXPECT_EQ(control->StateOf("BrenmoorService"), platform::ServiceState::Running);
  EXPECT_EQ(control->Calls(), (std::vector<std::string>{"stop first", "stop second"}));
}

}  // namespace
}  // namespace brenmoor::testing
