#pragma once

#include <initializer_list>
#include <string>

#include "Core/shared-utils/src/logging/logger.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

// The log lines of some components, at `level` and above, written to the
// files of a folder of the test's own, and nowhere else, while it lasts.
// Stop (or the end of its scope) puts the levels back and closes the file
// log, after which the files are whole.
class LogCapture {
 public:
  LogCapture(std::initializer_list<Brenmoor::Logging::LogComponent> components, Brenmoor::Logging::LogLevel level) {
    Brenmoor::Logging::SetLogRoot(folder_.path());
    Brenmoor::Logging::SetFileLoggingEnabled(true);
    Brenmoor::Logging::SetConsoleMirror(false);
    for (const auto component : components) {
      Brenmoor::Logging::SetComponentLevel(static_cast<std::int32_t>(component), static_cast<std::int32_t>(level));
    }
  }
  ~LogCapture() { Stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    Brenmoor::Logging::ResetComponentLevels();
    Brenmoor::Logging::SetFileLoggingEnabled(false);
  }
  // The text of one log file ("che_engine.log"), as far as it is written.
  std::string Read(const std::string& file) const { return ReadFile(folder_.path() / "log" / file); }

 private:
  TempFolder folder_;
  bool stopped_ = false;
};

}  // namespace brenmoor::testing
