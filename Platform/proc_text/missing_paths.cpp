/*
 * Decides whether a path that was missing is worth opening again: callers ask Skip first, try the
 * file when it returns false, then report the outcome to Record.
 */
#include "Platform/proc_text/missing_paths.h"

namespace brenmoor::platform::proc_text {

bool MissingPaths::Skip(const std::filesystem::path& path) {
  std::lock_guard lock(lock_);
  const auto known = missing_.find(path.native());
  if (known == missing_.end()) return false;
  Miss& miss = known->second;
  if (runtime_) {
    const SteadyTime now = runtime_->SteadyNow();
    if (now - miss.tried < retry_after_) return true;
    miss.tried = now;
    return false;
  }
  // With skips_ at 30, thirty asks are skipped and the 31st returns false, which starts the count
  // again.
  if (miss.skipped >= skips_) {
    miss.skipped = 0;
    return false;
  }
  ++miss.skipped;
  return true;
}

void MissingPaths::Record(const std::filesystem::path& path, bool found) {
  std::lock_guard lock(lock_);
  if (found) {
    missing_.erase(path.native());
    return;
  }
  // An entry already there keeps its time, since Skip set it when it allowed the retry.
  const auto [entry, added] = missing_.try_emplace(path.native());
  if (added && runtime_) entry->second.tried = runtime_->SteadyNow();
}

MissingPaths& SharedMissingPaths() {
  static MissingPaths paths(SystemRuntime(), std::chrono::seconds(30));
  return paths;
}

}  // namespace brenmoor::platform::proc_text
