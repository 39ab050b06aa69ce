#include "Bridge/browser/grpc-server/fresh_snapshot.h"

#include <exception>
#include <utility>

#include "proto/direct_json.h"
#include "proto/message_json.h"

namespace brenmoor::service {

const std::optional<std::string>& FreshSnapshot::Json(std::string* error) const {
  std::call_once(printed_, [this] {
    // The library's printer only where the direct one cannot promise its text.
    json_ = brenmoor::DirectMessageToJson(message_);
    if (!json_) json_ = brenmoor::MessageToJson(message_, &json_error_);
  });
  if (!json_ && error != nullptr) *error = json_error_;
  return json_;
}

FreshSnapshotSharer::FreshSnapshotSharer(std::shared_ptr<platform::Runtime> runtime, Collect collect,
                                         std::chrono::nanoseconds reuse)
    : runtime_(runtime ? std::move(runtime) : platform::SystemRuntime()),
      collect_(std::move(collect)),
      reuse_(reuse) {}

std::shared_ptr<const FreshSnapshot> FreshSnapshotSharer::Get() {
  std::unique_lock lock(lock_);
  if (collecting_) {
    // Joins the collection under way: it began before this call, so its
    // result is as fresh as one this caller would start now would be at
    // best; a failure is passed on to everyone who waited for it.
    const std::uint64_t joined = collections_;
    finished_.wait(lock, [&] { return collections_ != joined; });
    if (latest_failure_) std::rethrow_exception(latest_failure_);
    return latest_;
  }
  if (latest_ && runtime_->SteadyNow() - latest_end_ <= reuse_) return latest_;

  collecting_ = true;
  lock.unlock();
  std::shared_ptr<const FreshSnapshot> fresh;
  std::exception_ptr failure;
  try {
    fresh = std::make_shared<const FreshSnapshot>(collect_());
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  latest_ = fresh;
  latest_failure_ = failure;
  latest_end_ = runtime_->SteadyNow();
  collecting_ = false;
  ++collections_;
  finished_.notify_all();
  if (failure) std::rethrow_exception(failure);
  return fresh;
}

std::uint64_t FreshSnapshotSharer::collections() const {
  std::lock_guard lock(lock_);
  return collections_;
}

}  // namespace brenmoor::service
