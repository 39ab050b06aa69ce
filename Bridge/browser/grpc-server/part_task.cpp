#include "Bridge/browser/grpc-server/part_task.h"

#include <utility>

namespace brenmoor::service {
namespace {

// Announces the end of the work also when it throws.
struct AnnounceEnd {
  platform::StopSignal finished;
  ~AnnounceEnd() { finished.Request(); }
};

}  // namespace

PartTask::PartTask(platform::Runtime& runtime, std::string name, std::function<brenmoor::TelemetrySnapshot()> collect) {
  task_ = platform::RunInBackground(runtime, std::move(name), [finished = finished_, collect = std::move(collect)] {
    AnnounceEnd announce{finished};
    return collect();
  });
}

PartTask::PartTask(platform::RuntimeWorker& worker, std::function<brenmoor::TelemetrySnapshot()> collect) {
  task_ = worker.Run([finished = finished_, collect = std::move(collect)] {
    AnnounceEnd announce{finished};
    return collect();
  });
}

bool PartTask::WaitAtMost(platform::Runtime& runtime, std::chrono::nanoseconds limit) {
  if (!task_.Valid()) return false;
  // The wait reports a "stop" when the work announced its end.
  return !runtime.WaitFor(limit, finished_);
}

}  // namespace brenmoor::service
