#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <mutex>
#include <string>

#include "Platform/system_log/system_log.h"

namespace brenmoor::platform {
namespace {

class SyslogSystemLog final : public SystemLog {
 public:
  void Report(std::string_view source, SystemLogType type, std::string_view text) override {
    // Without a syslog daemon the C library would fall back to the console;
    // the service must stay quiet instead.
    struct stat st {};
    if (::stat("/dev/log", &st) != 0) return;

    // openlog keeps the identity pointer, so it must outlive the call; the
    // mutex keeps concurrent reports from mixing their identities.
    std::lock_guard lock(mutex_);
    identity_.assign(source);
    const int priority = type == SystemLogType::Error ? LOG_ERR : LOG_WARNING;
    ::openlog(identity_.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());
    ::closelog();
  }

 private:
  std::mutex mutex_;
  std::string identity_;
};

std::atomic<SystemLog*> test_override{nullptr};

}  // namespace

SystemLog& GetSystemLog() {
  if (SystemLog* log = test_override.load()) return *log;
  static SyslogSystemLog syslog_log;
  return syslog_log;
}

void SetSystemLogForTesting(SystemLog* log) { test_override.store(log); }

}  // namespace brenmoor::platform
