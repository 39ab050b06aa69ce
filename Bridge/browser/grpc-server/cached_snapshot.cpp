#include "Bridge/browser/grpc-server/cached_snapshot.h"

#include <utility>

namespace brenmoor::service {

CachedSnapshot::~CachedSnapshot() { WaitForBackgroundUpdate(); }

void CachedSnapshot::StartBackgroundUpdate(platform::Runtime& runtime, std::string name, std::function<void()> task) {
  std::lock_guard pending(pending_lock_);
  pending_update_.Wait();
  pending_update_ = platform::RunInBackground(runtime, std::move(name), std::move(task));
}

void CachedSnapshot::WaitForBackgroundUpdate() {
  std::lock_guard pending(pending_lock_);
  pending_update_.Wait();
}

}  // namespace brenmoor::service
