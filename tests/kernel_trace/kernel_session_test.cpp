/*
 * Checks the control side of tracing: how status codes become exceptions, how a session routes
 * records to sources, and how it picks a collector. Records enter through on_record or through a
 * backend's process, the session hands them to a source matching their provider, and the source
 * runs its callbacks and then its filters. Sources are added before run, which blocks while a
 * collector is processing, so the fallback test runs it on a separate thread and ends it with
 * stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <typeinfo>

#include "Platform/kernel_trace/kernel_trace.h"
#include "Platform/kernel_trace/tcpip_events.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/eventually.h"

namespace krabs {
namespace {

using brenmoor::testing::Eventually;

TEST(CheckStatus, MapsEachStatusToItsExceptionAndMessage) {
  // One row per status. The type test is a dynamic_cast, so it would also accept a class derived
  // from the expected one.
  struct Case {
    std::uint32_t status;
    std::function<bool(const std::exception&)> is_type;
    std::string message;
  };
  // EACCES and EPERM share one exception and message; EIO stands for statuses without a mapping of
  // their own, whose message carries the number.
  const Case cases[] = {
      {EACCES, [](const std::exception& e) { return dynamic_cast<const need_to_be_admin_failure*>(&e) != nullptr; },
       "Need to be an admin"},
      {EPERM, [](const std::exception& e) { return dynamic_cast<const need_to_be_admin_failure*>(&e) != nullptr; },
       "Need to be an admin"},
      {EOPNOTSUPP, [](const std::exception& e) { return dynamic_cast<const function_not_supported*>(&e) != nullptr; },
       "This function is not supported on this system."},
      {EINVAL, [](const std::exception& e) { return dynamic_cast<const invalid_parameter*>(&e) != nullptr; },
       "Invalid parameter given"},
      {EEXIST, [](const std::exception& e) { return dynamic_cast<const trace_already_registered*>(&e) != nullptr; },
       "The trace session has already been registered"},
      {ENOENT, [](const std::exception& e) { return dynamic_cast<const could_not_find_schema*>(&e) != nullptr; },
       "Could not find the schema"},
      {ENOSPC, [](const std::exception& e) { return dynamic_cast<const no_trace_sessions_remaining*>(&e) != nullptr; },
       "No more trace sessions available."},
      {EIO, [](const std::exception& e) { return dynamic_cast<const unexpected_error*>(&e) != nullptr; },
       "An unexpected error occurred: status_code=5"},
  };
  // Zero means success and is the one status here that must not throw.
  EXPECT_NO_THROW(check_status(0));
  for (const Case& c : cases) {
    try {
      check_status(c.status);
      ADD_FAILURE() << c.status << " must throw";
    } catch (const std::exception& e) {
      // typeid on the reference names the thrown object's dynamic type, which tells the reader
      // what arrived instead of the expected class.
      EXPECT_TRUE(c.is_type(e)) << c.status << ": " << typeid(e).name();
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Builds a valid network payload and then overwrites only the provider, so tests can steer the
// routing while the rest of the record stays the same.
event_record Record(const guid& provider, tcpip::payload_buffer& buffer) {
  tcpip::network_event event;
  event.pid = 10;
  event.size = 1;
  event_record record = tcpip::make_record(event, buffer);
  record.header.provider_id = provider;
  return record;
}

TEST(KernelEventSource, DispatchesToTheFirstSourceOfTheRecordsClassOnly) {
  // No backend is needed because the test calls on_record itself and never calls run.
  kernel_session session("dispatch", {.runtime = std::make_shared<brenmoor::platform::FakeRuntime>(),
                                      .backends = {}, .on_started = {}});
  kernel_event_source tcp(tcpip::kEnableFlag, tcpip::tcp_provider());
  kernel_event_source also_tcp(tcpip::kEnableFlag, tcpip::tcp_provider());
  std::vector<std::string> seen;
  tcp.add_event_callback([&](const event_record&, trace_context&) { seen.push_back("tcp"); });
  also_tcp.add_event_callback([&](const event_record&, trace_context&) { seen.push_back("also"); });
  session.add_source(tcp);
  // Both sources have the same flag and provider, so only the order of adding separates them.
  session.add_source(also_tcp);

  tcpip::payload_buffer buffer;
  session.on_record(Record(tcpip::tcp_provider(), buffer));
  session.on_record(Record(tcpip::udp_provider(), buffer));  // no source, no default: dropped
  // The default callback is set after the first UDP record, so that record leaves no entry and
  // only the second one adds "default".
  session.default_callback = [&](const event_record&, trace_context&) { seen.push_back("default"); };
  session.on_record(Record(tcpip::udp_provider(), buffer));
  // "also" is missing because a record goes to the first matching source and stops there.
  EXPECT_EQ(seen, (std::vector<std::string>{"tcp", "default"}));
}

TEST(KernelEventSource, UnknownShapeSkipsTheRestOfItsGroupAndIsReported) {
  kernel_event_source source(tcpip::kEnableFlag, tcpip::tcp_provider());
  std::vector<std::string> seen;
  // Throws before the second callback gets its turn. Neither "second" nor "filter" may then
  // appear, only the message passed to the error callback.
  source.add_event_callback([&](const event_record&, trace_context&) { throw could_not_find_schema("x"); });
  source.add_event_callback([&](const event_record&, trace_context&) { seen.push_back("second"); });
  source.add_error_callback([&](const event_record&, const std::string& message) { seen.push_back(message); });
  source.add_filter({{[&](const event_record&, trace_context&) { seen.push_back("filter"); }}, {}, {}});

  trace_context context(tcpip::lookup_schema);
  tcpip::payload_buffer buffer;
  // There is no try block here: dispatch has to catch the schema failure itself and report it, or
  // the test would fail on the escaping exception.
  source.dispatch(Record(tcpip::tcp_provider(), buffer), context);
  EXPECT_EQ(seen, (std::vector<std::string>{"Could not find the schema: x"}));
}

TEST(KernelEventSource, FiltersRunWhenTheirPredicateAgreesAndHandleTheirOwnFailures) {
  kernel_event_source source(tcpip::kEnableFlag, tcpip::tcp_provider());
  std::vector<std::string> seen;
  source.add_event_callback([&](const event_record&, trace_context&) { seen.push_back("main"); });
  // A filter is built from callbacks, error callbacks and a predicate, in that order. This
  // predicate refuses, so its callback must not run.
  source.add_filter({{[&](const event_record&, trace_context&) { seen.push_back("refused"); }},
                     {},
                     [](const event_record&, trace_context&) { return false; }});
  // An empty predicate lets each record through. The failure goes to this filter's own error
  // callback, and the next filter still runs.
  source.add_filter({{[&](const event_record&, trace_context&) { throw could_not_find_schema(); }},
                     {[&](const event_record&, const std::string&) { seen.push_back("filter error"); }},
                     {}});
  // The header's process id is the pid that Record put into the event, 10, so this predicate
  // accepts.
  source.add_filter({{[&](const event_record&, trace_context&) { seen.push_back("accepted"); }},
                     {},
                     [](const event_record& record, trace_context&) { return record.header.process_id == 10; }});
  trace_context context(tcpip::lookup_schema);
  tcpip::payload_buffer buffer;
  source.dispatch(Record(tcpip::tcp_provider(), buffer), context);
  EXPECT_EQ(seen, (std::vector<std::string>{"main", "filter error", "accepted"}));
}

// A collector that fails to start with a fixed status, or delivers the
// records it is given and then waits for stop().
class FakeBackend final : public trace_backend {
 public:
  FakeBackend(std::string name, std::uint32_t start_status) : name_(std::move(name)), start_status_(start_status) {}
  std::string describe() const override { return name_; }
  // Stores the flags before returning the status, so a test can see that even a refusing collector
  // was asked to start.
  std::uint32_t start(std::uint32_t flags) override {
    started_flags = flags;
    return start_status_;
  }
  // Delivers the queued events on the calling thread, and only then raises `processing`. A test
  // that sees the flag set therefore knows that the callbacks for those events have finished.
  std::uint32_t process(const std::function<void(const event_record&)>& deliver) override {
    for (const auto& event : events) {
      // The buffer lives for one delivery only, so a receiver must not keep pointers into the
      // record's payload.
      tcpip::payload_buffer buffer;
      deliver(tcpip::make_record(event, buffer));
    }
    std::unique_lock lock(mutex_);
    processing = true;
    // The predicate covers a stop that came before the wait: `stopped_` is already true and the
    // call returns at once.
    changed_.wait(lock, [this] { return stopped_; });
    return 0;
  }
  void stop() override {
    // Setting the flag under the same mutex as the wait keeps the wake-up from falling between the
    // waiter's check and its sleep.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  // Not guarded by the mutex, so it must be filled before the session runs.
  std::vector<tcpip::network_event> events;
  // Atomic, like `processing`, because the trace thread writes it while the test thread reads it.
  std::atomic<std::uint32_t> started_flags{0};
  std::atomic<bool> processing{false};

 private:
  std::string name_;
  std::uint32_t start_status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

TEST(KernelSession, FallsBackToTheNextCollectorAndSaysWhy) {
  auto runtime = std::make_shared<brenmoor::platform::FakeRuntime>();
  auto refused = std::make_shared<FakeBackend>("eBPF ring buffer", EPERM);
  auto counters = std::make_shared<FakeBackend>("socket byte counters", 0);
  tcpip::network_event event;
  event.pid = 321;
  event.size = 99;
  counters->events = {event};
  // Filled through on_started and read by the test only once `processing` has turned true.
  std::string reported_collector, reported_reason;
  kernel_session session("fallback", {.runtime = runtime,
                                      .backends = {refused, counters},
                                      .on_started = [&](const std::string& collector, const std::string& reason) {
                                        reported_collector = collector;
                                        reported_reason = reason;
                                      }});
  kernel_event_source source(tcpip::kEnableFlag, tcpip::tcp_provider());
  std::atomic<std::uint32_t> pid_seen{0};
  source.add_event_callback([&](const event_record& record, trace_context& context) {
    event_schema schema(record, context);
    property_reader reader(schema);
    pid_seen = reader.read_u32("PID");
  });
  session.add_source(source);

  // run blocks inside the fake's process until stop, so it needs its own thread.
  auto thread = runtime->StartThread("trace", [&] { session.run(); });
  ASSERT_TRUE(Eventually([&] { return counters->processing.load(); }));
  // No further waiting is needed, since the record was delivered before `processing` was raised.
  EXPECT_EQ(pid_seen.load(), 321u);
  EXPECT_EQ(refused->started_flags.load(), tcpip::kEnableFlag);
  EXPECT_EQ(reported_collector, "socket byte counters");
  // The reason joins the refusing collector's description with the system text for its status,
  // here EPERM.
  EXPECT_EQ(reported_reason, "eBPF ring buffer: Operation not permitted");
  EXPECT_EQ(session.collector(), "socket byte counters");
  // Stop has to come before Join, because the trace thread is waiting for it.
  session.stop();
  thread.Join();
}

TEST(KernelSession, NoCollectorStartingThrowsTheLastStatus) {
  // The two statuses map to different exceptions, so the type thrown tells which one was kept:
  // EACCES, from the last collector, gives need_to_be_admin_failure.
  kernel_session session("none", {.runtime = std::make_shared<brenmoor::platform::FakeRuntime>(),
                                  .backends = {std::make_shared<FakeBackend>("a", EOPNOTSUPP),
                                               std::make_shared<FakeBackend>("b", EACCES)},
                                  .on_started = {}});
  EXPECT_THROW(session.run(), need_to_be_admin_failure);
}

TEST(KernelSession, StopBeforeRunEndsRunAtOnce) {
  auto backend = std::make_shared<FakeBackend>("a", 0);
  kernel_session session("early", {.runtime = std::make_shared<brenmoor::platform::FakeRuntime>(),
                                   .backends = {backend},
                                   .on_started = {}});
  session.stop();
  // Runs on the test's own thread, so nobody is left to call stop later; the earlier stop must be
  // remembered for this call to return.
  session.run();
  EXPECT_EQ(backend->started_flags.load(), 0u);
}

TEST(KernelSession, EmptyNameBecomesARandomIdInBraces) {
  kernel_session session("", {.runtime = std::make_shared<brenmoor::platform::FakeRuntime>(),
                              .backends = {std::make_shared<FakeBackend>("a", 0)},
                              .on_started = {}});
  // 36 characters of guid text plus the two braces.
  ASSERT_EQ(session.name().size(), 38u);
  EXPECT_EQ(session.name().front(), '{');
  EXPECT_EQ(session.name().back(), '}');
  EXPECT_EQ(guid::parse(session.name()).str().size(), 36u);
  // parse returns guid{} for text it cannot read, so a different value shows that the name is a
  // well-formed id.
  EXPECT_NE(guid::parse(session.name()), guid{});
  kernel_session named("BrenmoorNetworkMonitor", {.runtime = std::make_shared<brenmoor::platform::FakeRuntime>(),
                                                  .backends = {std::make_shared<FakeBackend>("a", 0)},
                                                  .on_started = {}});
  EXPECT_EQ(named.name(), "BrenmoorNetworkMonitor");
}

}  // namespace
}  // namespace krabs
