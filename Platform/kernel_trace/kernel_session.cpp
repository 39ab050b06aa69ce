/*
 * Runs a trace session: it starts the first collector that works, pulls records on the caller's
 * thread and routes each to the source with its provider id. Collector statuses are errno values,
 * which check_status turns into exceptions. The mutex guards the active collector, the stop flag
 * and the texts for the getters, but is not held while records are processed, so stop() can get in
 * from another thread.
 */
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include "Platform/kernel_trace/kernel_trace.h"
#include "Platform/kernel_trace/tcpip_events.h"
#include "Platform/kernel_trace/trace_backends.h"

namespace krabs {
namespace {

std::string RandomSessionName() {
  std::random_device source;
  guid id;
  for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(source());
  std::string text = id.str();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "{" + text + "}";
}

// Runs `callbacks` in order; a record of unknown shape ends the turn and is
// reported to `errors`. True when every callback ran.
bool RunGroup(const std::vector<event_callback>& callbacks, const std::vector<error_callback>& errors,
              const event_record& record, trace_context& context) {
  try {
    for (const auto& callback : callbacks) callback(record, context);
    return true;
  } catch (const could_not_find_schema& failure) {
    for (const auto& report : errors) report(record, failure.what());
    return false;
  }
}

}  // namespace

void throw_status(std::uint32_t status) {
  switch (status) {
    case EACCES:
    case EPERM: throw need_to_be_admin_failure();
    case EOPNOTSUPP:
    case ENOSYS: throw function_not_supported();
    case EINVAL: throw invalid_parameter();
    case EEXIST: throw trace_already_registered();
    case ENOENT: throw could_not_find_schema();
    case ENOMEM:
    case ENOSPC: throw no_trace_sessions_remaining();
    default: throw unexpected_error("status_code=" + std::to_string(status));
  }
}

void check_status(std::uint32_t status) {
  if (status != 0) throw_status(status);
}

// An unknown shape in the source's own callbacks also skips its filters, whereas one inside a
// filter ends only that filter's turn.
void kernel_event_source::dispatch(const event_record& record, trace_context& context) const {
  if (!RunGroup(event_callbacks, error_callbacks, record, context)) return;
  for (const auto& filter : filters) {
    if (filter.event_callbacks.empty()) continue;
    if (filter.predicate && !filter.predicate(record, context)) continue;
    RunGroup(filter.event_callbacks, filter.error_callbacks, record, context);
  }
}

kernel_session::kernel_session(const std::string& name, session_options options)
    : name_(name.empty() ? RandomSessionName() : name), options_(std::move(options)), context_(tcpip::lookup_schema) {
  // The runtime must be settled first, because the default collectors are built with it. This
  // covers a caller who passed a null one.
  if (!options_.runtime) options_.runtime = brenmoor::platform::SystemRuntime();
  if (options_.backends.empty()) options_.backends = default_backends(options_.runtime);
}

kernel_session::~kernel_session() {
  try {
    stop();
  } catch (...) {
    // A destructor reports nothing; the collector goes with its object.
  }
}

// A collector already active is used again without a second start. The stop flag is not reset, so
// after stop() a new run() returns at once.
void kernel_session::run() {
  std::shared_ptr<trace_backend> backend;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    backend = active_;
  }
  if (!backend) {
    std::uint32_t enable_flags = 0;
    for (const auto* source : sources_) enable_flags |= source->enable_flags;
    std::uint32_t status = EOPNOTSUPP;
    std::string reasons;
    for (const auto& candidate : options_.backends) {
      status = candidate->start(enable_flags);
      if (status == 0) {
        backend = candidate;
        break;
      }
      if (!reasons.empty()) reasons += "; ";
      // Failures pile up as "collector: reason" joined by "; ", and become the fallback reason if
      // a later candidate starts.
      reasons += candidate->describe() + ": " + std::strerror(static_cast<int>(status));
    }
    // When none starts, the status of the last candidate tried decides the exception.
    if (!backend) check_status(status);
    {
      // Publishing the collector and testing the flag under one lock leaves no gap: either stop()
      // finds the collector, or this thread finds the flag.
      std::lock_guard lock(mutex_);
      active_ = backend;
      collector_ = backend->describe();
      fallback_reason_ = reasons;
      // A stop that came while the collector started must still end it.
      if (stopped_) {
        backend->stop();
        return;
      }
    }
    // Called without the lock, so the callback may itself use collector() or stop().
    if (options_.on_started) options_.on_started(backend->describe(), reasons);
  }
  check_status(backend->process([this](const event_record& record) { on_record(record); }));
}

void kernel_session::stop() {
  std::shared_ptr<trace_backend> backend;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    backend = active_;
  }
  // The copied pointer keeps the collector alive for this call, which is made after the lock is
  // released.
  if (backend) backend->stop();
}

std::string kernel_session::collector() const {
  std::lock_guard lock(mutex_);
  return collector_;
}

std::string kernel_session::fallback_reason() const {
  std::lock_guard lock(mutex_);
  return fallback_reason_;
}

void kernel_session::on_record(const event_record& record) {
  for (const auto* source : sources_) {
    // The first match ends the search, so a second source with the same provider id gets no
    // records.
    if (source->provider_id == record.header.provider_id) {
      source->dispatch(record, context_);
      return;
    }
  }
  if (default_callback) default_callback(record, context_);
}

}  // namespace krabs
