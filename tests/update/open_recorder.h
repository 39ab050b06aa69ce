#pragma once

#include <filesystem>

namespace brenmoor::testing {

// Records, while it lives, every name this process opens with open(2) to
// read or write it; a look-up with O_PATH opens nothing (no fifo's writer
// wakes, no device's driver runs) and is not recorded. One at a time.
class OpenRecorder {
 public:
  OpenRecorder();
  ~OpenRecorder();
  OpenRecorder(const OpenRecorder&) = delete;
  OpenRecorder& operator=(const OpenRecorder&) = delete;

  // Whether `path` was opened, as it was written.
  bool Opened(const std::filesystem::path& path) const;
};

}  // namespace brenmoor::testing
