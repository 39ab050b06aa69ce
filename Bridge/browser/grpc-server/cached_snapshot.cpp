/*
 * Keeps a slot's background refreshes from overlapping: starting, waiting and stopping all take
 * pending_lock_ and wait for the previous task before going on.
 */
#include "Bridge/browser/grpc-server/cached_snapshot.h"

#include <utility>

namespace brenmoor::service {

CachedSnapshot::~CachedSnapshot() { WaitForBackgroundUpdate(); }

void CachedSnapshot::StartBackgroundUpdate(platform::Runtime& runtime, std::string name, std::function<void()> task) {
  std::lock_guard pending(pending_lock_);
  // Waits with the lock held, so a second trigger queues here. The task must not call these
  // methods itself: it would wait for its own end.
  pending_update_.Wait();
  if (refreshes_ == Refreshes::kThreadEach) {
    pending_update_ = platform::RunInBackground(runtime, std::move(name), std::move(task));
    return;
  }
  if (!worker_) worker_ = std::make_unique<platform::RuntimeWorker>(runtime, std::move(name));
  pending_update_ = worker_->Run(std::move(task));
}

void CachedSnapshot::WaitForBackgroundUpdate() {
  std::lock_guard pending(pending_lock_);
  pending_update_.Wait();
}

void CachedSnapshot::StopLastingThread() {
  std::lock_guard pending(pending_lock_);
  pending_update_.Wait();
  if (worker_) worker_->Stop();
}

}  // namespace brenmoor::service
