#pragma once

#include <string_view>

namespace brenmoor::platform {

// A file written from a crash handler: plain open/write/close, no buffering,
// no allocation, non-blocking (a full pipe or FIFO loses the text rather
// than hanging the dying process).
class CrashFile {
 public:
  enum class Mode {
    CreateNew,        // fails when the file exists
    CreateOrReplace,  // truncates an existing file
    Append,           // creates when missing, always writes at the end
  };

  CrashFile() = default;
  CrashFile(const char* path, Mode mode);
  ~CrashFile();
  CrashFile(CrashFile&& other) noexcept;
  CrashFile& operator=(CrashFile&& other) noexcept;
  CrashFile(const CrashFile&) = delete;
  CrashFile& operator=(const CrashFile&) = delete;

  bool is_open() const { return descriptor_ >= 0; }
  // Writes all of `text`; false when the file is not open or a write failed.
  bool Write(std::string_view text);
  // Copies the whole content of the file at `path` (e.g. /proc/self/maps).
  bool CopyFrom(const char* path);
  // Closes the file; false when the close reported an error.
  bool Close();

 private:
  int descriptor_ = -1;
};

// Creates `path` and its missing parents; errors are ignored (the file
// creation that follows fails and is skipped). Async-signal-safe.
void CreateFolderTree(const char* path);

// Writes to the standard error stream, bypassing the C and C++ streams.
void WriteToStandardError(std::string_view text);

}  // namespace brenmoor::platform
