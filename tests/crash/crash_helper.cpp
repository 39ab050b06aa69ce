// Installs crash protection the way the service's process entry does and
// then crashes the way its first argument asks:
//   crash_helper <mode> [options]
// Modes: abort, terminate, terminate-plain (no exception in flight),
// segfault, overflow, early-segfault (before the final handlers are in),
// abort-two-threads and segfault-two-threads (both at the same moment),
// overflow-on-thread (a thread that prepared its own crash stack),
// overflow-on-runtime-thread (a thread the system runtime started).
// Options:
//   --syslog=<socket>     send system-log reports to this datagram socket
//   --stopping            set StopRequested before crashing
//   --shutting-down       clear KeepRunning before crashing
//   --no-file-logging     switch the logger's file logging off
//   --no-log-to-files     LOG_TO_FILES=false
//   --block-logger        park another thread inside the logger, holding
//                         the ServiceMain file's lock, before crashing
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "Core/service-engine/crash/crash_protection.h"
#include "Core/service-engine/flags/service_flags.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/crash/crash_signals.h"
#include "Platform/crash/crash_system_log.h"
#include "Platform/paths/paths.h"
#include "Platform/runtime/runtime.h"

namespace {

volatile std::uintptr_t low_address = 0x10;
volatile bool keep_recursing = true;

// Makes the logger's ServiceMain file a FIFO that nobody reads, and has a
// thread log a line too long for the pipe: that thread then sits in write()
// with the file's lock held, for good. Returns once the pipe is full.
void BlockLoggerInWrite() {
  const std::filesystem::path log_folder = Brenmoor::Logging::Logger::GetInstance().GetLogDirectory();
  const std::filesystem::path fifo = log_folder / "service_main.log";
  std::filesystem::remove(fifo);
  if (::mkfifo(fifo.c_str(), 0600) != 0) std::exit(90);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (reader < 0) std::exit(91);
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  std::thread([] { BRENMOOR_LOG(ServiceMain, Info, std::string(4 * 1024 * 1024, 'x')); }).detach();
  for (;;) {
    int pending = 0;
    if (::ioctl(reader, FIONREAD, &pending) == 0 && pending >= capacity) return;
    ::usleep(1000);
  }
}

// Two threads released together both crash: only one may report, and the
// other must neither cut the report short nor change how the process ends.
void CrashOnTwoThreads(void (*crash)()) {
  std::atomic<int> ready{0};
  const auto body = [&ready, crash] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    crash();
  };
  std::thread first(body);
  std::thread second(body);
  first.join();
  second.join();
}

}  // namespace

extern "C" __attribute__((noinline)) void BrenmoorHelperWriteToLowAddress() {
  *reinterpret_cast<volatile int*>(low_address) = 42;
}

extern "C" __attribute__((noinline)) int BrenmoorHelperRecurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (!keep_recursing) return frame[0];
  return BrenmoorHelperRecurse(depth + 1) + frame[0];
}

extern "C" __attribute__((noinline)) void BrenmoorHelperAbort() { std::abort(); }

extern "C" __attribute__((noinline)) void BrenmoorHelperThrow() { throw std::runtime_error("helper boom"); }

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string_view mode = argv[1];
  bool stopping = false, shutting_down = false, file_logging = true, log_to_files = true, block_logger = false;
  const char* syslog_socket = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--stopping") stopping = true;
    else if (option == "--shutting-down") shutting_down = true;
    else if (option == "--no-file-logging") file_logging = false;
    else if (option == "--no-log-to-files") log_to_files = false;
    else if (option == "--block-logger") block_logger = true;
    else if (option.starts_with("--syslog=")) syslog_socket = argv[i] + 9;
    else return 64;
  }

  Brenmoor::InstallCrashProtection();
  if (syslog_socket != nullptr) brenmoor::platform::OpenCrashSystemLog(syslog_socket);
  if (mode == "early-segfault") BrenmoorHelperWriteToLowAddress();
  Brenmoor::InstallCrashHandlers();

  const std::filesystem::path data_folder = brenmoor::platform::DataFolder();
  const std::filesystem::path crash_folder = data_folder / "crash-dumps";
  std::error_code ec;
  std::filesystem::create_directories(crash_folder, ec);
  Brenmoor::SetCrashDumpDirectory(crash_folder);
  Brenmoor::Logging::SetLogRoot(data_folder);
  Brenmoor::Logging::SetFileLoggingEnabled(file_logging);
  Brenmoor::RefreshCrashLogTargets(log_to_files);

  if (block_logger) BlockLoggerInWrite();
  if (stopping) Brenmoor::StopRequested.store(true);
  if (shutting_down) Brenmoor::KeepRunning.store(false);

  if (mode == "abort") BrenmoorHelperAbort();
  if (mode == "terminate") BrenmoorHelperThrow();
  if (mode == "terminate-plain") std::terminate();
  if (mode == "segfault") BrenmoorHelperWriteToLowAddress();
  if (mode == "abort-two-threads") CrashOnTwoThreads(&BrenmoorHelperAbort);
  if (mode == "segfault-two-threads") CrashOnTwoThreads(&BrenmoorHelperWriteToLowAddress);
  if (mode == "overflow") return BrenmoorHelperRecurse(0);
  if (mode == "overflow-on-thread") {
    std::thread([] {
      brenmoor::platform::PrepareThreadCrashStack();
      BrenmoorHelperRecurse(0);
    }).join();
  }
  if (mode == "overflow-on-runtime-thread") {
    brenmoor::platform::SystemRuntime()->StartThread("overflowing", [] { BrenmoorHelperRecurse(0); }).Join();
  }
  return 65;
}
