#include "Bridge/browser/grpc-server/cached_snapshot.h"

#include <utility>

namespace brenmoor::service {

CachedSnapshot::~CachedSnapshot() { WaitForBackgroundUpdate(); }

void CachedSnapshot::StartBackgroundUpdate(std::function<void()> task) {
  std::lock_guard pending(pending_lock_);
  if (pending_update_.valid()) pending_update_.wait();
  pending_update_ = std::async(std::launch::async, std::move(task));
}

void CachedSnapshot::WaitForBackgroundUpdate() {
  std::lock_guard pending(pending_lock_);
  if (pending_update_.valid()) pending_update_.wait();
}

}  // namespace brenmoor::service
