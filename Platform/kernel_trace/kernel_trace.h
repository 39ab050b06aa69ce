#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/kernel_trace/event_schema.h"
#include "Platform/runtime/runtime.h"

// The kernel event trace: one session that collects the kernel's network
// events of this machine in real time and hands every record to the
// callbacks of the event source it belongs to. The layer logs nothing; it
// reports every failure by one of the exception types below.

namespace krabs {

// Status codes are errno values (0 = success).
[[noreturn]] void throw_status(std::uint32_t status);
// Returns for 0, otherwise throws by the table of exception types.
void check_status(std::uint32_t status);

struct need_to_be_admin_failure : std::runtime_error {
  need_to_be_admin_failure() : std::runtime_error("Need to be an admin") {}
};
struct function_not_supported : std::runtime_error {
  function_not_supported() : std::runtime_error("This function is not supported on this system.") {}
};
struct invalid_parameter : std::logic_error {
  invalid_parameter() : std::logic_error("Invalid parameter given") {}
};
struct trace_already_registered : std::runtime_error {
  trace_already_registered() : std::runtime_error("The trace session has already been registered") {}
};
struct could_not_find_schema : std::runtime_error {
  could_not_find_schema() : std::runtime_error("Could not find the schema") {}
  explicit could_not_find_schema(const std::string& detail)
      : std::runtime_error("Could not find the schema: " + detail) {}
};
struct no_trace_sessions_remaining : std::runtime_error {
  no_trace_sessions_remaining() : std::runtime_error("No more trace sessions available.") {}
};
struct unexpected_error : std::runtime_error {
  explicit unexpected_error(const std::string& detail) : std::runtime_error("An unexpected error occurred: " + detail) {}
};
struct open_trace_failure : std::runtime_error {
  open_trace_failure() : std::runtime_error("Failure to open trace") {}
};

using event_callback = std::function<void(const event_record&, trace_context&)>;
using error_callback = std::function<void(const event_record&, const std::string&)>;

struct source_filter {
  std::vector<event_callback> event_callbacks;
  std::vector<error_callback> error_callbacks;
  std::function<bool(const event_record&, trace_context&)> predicate;  // empty: every record
};

// One kernel event class, chosen by its enable flags and identified by the
// class id its records carry.
class kernel_event_source {
 public:
  kernel_event_source() = default;
  kernel_event_source(std::uint32_t flags, const guid& provider) : enable_flags(flags), provider_id(provider) {}

  void add_event_callback(event_callback callback) { event_callbacks.push_back(std::move(callback)); }
  void add_error_callback(error_callback callback) { error_callbacks.push_back(std::move(callback)); }
  void add_filter(source_filter filter) { filters.push_back(std::move(filter)); }

  // Every event callback in order, then every filter. A callback that meets
  // a record of unknown shape ends the record's turn in its group; the
  // group's error callbacks hear of it.
  void dispatch(const event_record& record, trace_context& context) const;

  std::vector<event_callback> event_callbacks;
  std::vector<error_callback> error_callbacks;
  std::vector<source_filter> filters;
  std::uint32_t enable_flags = 0;
  guid provider_id{};
};

// Where a session's records come from on this machine.
class trace_backend {
 public:
  virtual ~trace_backend() = default;
  // A few words on the collector ("eBPF ring buffer").
  virtual std::string describe() const = 0;
  // Starts collecting what `enable_flags` ask for: 0 or an errno value.
  virtual std::uint32_t start(std::uint32_t enable_flags) = 0;
  // Hands records to `deliver` on the calling thread until stop(): 0 or an
  // errno value.
  virtual std::uint32_t process(const std::function<void(const event_record&)>& deliver) = 0;
  // Ends process() at once, from any thread; also before process() began.
  virtual void stop() = 0;
};

struct session_options {
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // Tried in order; the first that starts serves. Empty: the machine's
  // (the eBPF trace where it loads, else socket byte counters).
  std::vector<std::shared_ptr<trace_backend>> backends;
  // Told once, on the thread of run(), which collector serves and why the
  // better ones did not (empty when the first one served).
  std::function<void(const std::string& collector, const std::string& fallback_reason)> on_started;
};

// The collectors of this machine, best first.
std::vector<std::shared_ptr<trace_backend>> default_backends(const std::shared_ptr<brenmoor::platform::Runtime>& runtime);

// One kernel trace session, consumed in real time on the thread that calls
// run(). Neither copied nor moved.
class kernel_session {
 public:
  // An empty name is replaced by a new random id in braces.
  explicit kernel_session(const std::string& name, session_options options = {});
  ~kernel_session();
  kernel_session(const kernel_session&) = delete;
  kernel_session& operator=(const kernel_session&) = delete;

  const std::string& name() const { return name_; }

  // Sources are added before run(); each must outlive the run.
  void add_source(kernel_event_source& source) { sources_.push_back(&source); }

  // Starts the collector when needed, then delivers records on this thread
  // until stop(). Throws by check_status.
  void run();
  // Ends run() at once; safe from any thread, also before run().
  void stop();

  // The collector that serves, and why better ones did not (empty when the
  // first one served). Set once run() has started one.
  std::string collector() const;
  std::string fallback_reason() const;

  // Hands one record to the first source of its class (and drops it when
  // there is none and no default callback).
  void on_record(const event_record& record);
  event_callback default_callback;

  trace_context& context() { return context_; }

 private:
  std::string name_;
  session_options options_;
  std::deque<kernel_event_source*> sources_;
  trace_context context_;
  mutable std::mutex mutex_;  // guards the fields below against stop() and the getters
  std::shared_ptr<trace_backend> active_;
  bool stopped_ = false;
  std::string collector_;
  std::string fallback_reason_;
};

}  // namespace krabs
