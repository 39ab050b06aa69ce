#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/runtime/runtime.h"
#include "telemetry.pb.h"

namespace brenmoor::service {

// A complete snapshot as one collection produced it, handed to every
// request and stream tick that shares it. Never changed after it is made, so
// any number of threads read it at once; its JSON text is printed by the
// first reader that needs it and kept for the others.
class FreshSnapshot {
 public:
  explicit FreshSnapshot(brenmoor::TelemetrySnapshot message) : message_(std::move(message)) {}

  const brenmoor::TelemetrySnapshot& message() const { return message_; }
  // The JSON text of the message; empty, with the printer's reason in
  // *error, when the printer refused it.
  const std::optional<std::string>& Json(std::string* error = nullptr) const;

 private:
  const brenmoor::TelemetrySnapshot message_;
  mutable std::once_flag printed_;
  mutable std::optional<std::string> json_;
  mutable std::string json_error_;
};

// Shares full collections between the callers that want a fresh snapshot:
// a caller that arrives while a collection runs waits for that one, and one
// that arrives within `reuse` after it ended takes its result; only a caller
// that finds neither collects. So however many requests and streams ask,
// the machine is read at most once per collection time plus `reuse`, and no
// caller gets a snapshot older than that.
class FreshSnapshotSharer {
 public:
  static constexpr std::chrono::milliseconds kDefaultReuse{250};

  using Collect = std::function<brenmoor::TelemetrySnapshot()>;

  FreshSnapshotSharer(std::shared_ptr<platform::Runtime> runtime, Collect collect,
                      std::chrono::nanoseconds reuse = kDefaultReuse);

  // What `collect` throws passes to the callers that waited for it too;
  // the next caller collects again.
  std::shared_ptr<const FreshSnapshot> Get();
  // Collections made so far (tests, diagnostics).
  std::uint64_t collections() const;

 private:
  const std::shared_ptr<platform::Runtime> runtime_;
  const Collect collect_;
  const std::chrono::nanoseconds reuse_;

  mutable std::mutex lock_;
  std::condition_variable finished_;
  bool collecting_ = false;
  std::uint64_t collections_ = 0;  // ended collections, failed ones too
  std::shared_ptr<const FreshSnapshot> latest_;  // null after a failed collection
  std::exception_ptr latest_failure_;
  platform::SteadyTime latest_end_{};
};

}  // namespace brenmoor::service
