#include "Platform/proc_text/missing_paths.h"

namespace brenmoor::platform::proc_text {

bool MissingPaths::Skip(const std::filesystem::path& path) {
  std::lock_guard lock(lock_);
  const auto known = skipped_.find(path.native());
  if (known == skipped_.end()) return false;
  if (known->second >= skips_) {
    known->second = 0;
    return false;
  }
  ++known->second;
  return true;
}

void MissingPaths::Record(const std::filesystem::path& path, bool found) {
  std::lock_guard lock(lock_);
  if (found) {
    skipped_.erase(path.native());
  } else {
    skipped_.try_emplace(path.native(), 0);
  }
}

MissingPaths& SharedMissingPaths() {
  static MissingPaths paths;
  return paths;
}

}  // namespace brenmoor::platform::proc_text
