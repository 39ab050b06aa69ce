#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/database/database_startup.h"
#include "Core/shared-utils/src/command_line/command_line.h"
#include "Core/service-engine/crash/crash_protection.h"
#include "Core/service-engine/host/bridge_retrievers.h"
#include "Core/service-engine/host/hand_run.h"
#include "Core/service-engine/host/service_host.h"
#include "Core/service-engine/service_manager.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/block_devices/block_devices.h"
#include "Platform/files/files.h"
#include "Platform/files/trusted_files.h"
#include "Platform/net_tables/net_tables.h"
#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Platform/runtime/runtime.h"
#include "Platform/service_control/service_dispatcher.h"

namespace {

void LogFatal(const std::string& message) {
  Brenmoor::Logging::Logger::GetInstance().Log(Brenmoor::Logging::LogComponent::ServiceMain,
                                               Brenmoor::Logging::LogLevel::Fatal, message);
}

// Whether a file can be made in `folder`: a folder that exists on a
// read-only mount, or that belongs to someone else, takes no log, no
// database and no model, though it is there. Root passes every permission
// check, so only a real write tells.
std::error_code FolderWriteError(const std::filesystem::path& folder) {
  std::string probe = (folder / ".write-check-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::error_code(errno, std::generic_category());
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// Why the log folder takes no file ("" when it does): a folder of its own
// below the data folder, which may be a read-only mount or belong to
// another account while the data folder takes files.
std::string LogFolderFailure() {
  const std::filesystem::path log_folder = Brenmoor::Logging::Logger::GetInstance().GetLogDirectory();
  std::error_code error;
  std::filesystem::create_directories(log_folder, error);
  if (!error) error = FolderWriteError(log_folder);
  return error ? error.message() : std::string();
}

// Returns why the data folder cannot be made or written; empty when it is
// there and takes files.
std::string PrepareDataFolders() {
  std::string failure;
  try {
    const auto data_folder = Brenmoor::GetProgramDataPath("Brenmoor");
    const auto crash_folder = Brenmoor::GetProgramDataPath("Brenmoor/crash-dumps");
    // Modes set whatever umask the service was started with: the data folder
    // may be listed by others, since the page's copy lives in it; crash dumps
    // hold registers and memory maps and are for root and its group only.
    if (const auto error = brenmoor::platform::CreateFolderWithMode(data_folder, 0755)) {
      failure = "its data folder " + data_folder.string() + " cannot be made: " + error.message();
    } else if (const auto write_error = FolderWriteError(data_folder)) {
      failure = "its data folder " + data_folder.string() + " cannot be written: " + write_error.message();
    }
    brenmoor::platform::CreateFolderWithMode(crash_folder, 0750);
    Brenmoor::SetCrashDumpDirectory(crash_folder);
    Brenmoor::Logging::SetLogRoot(data_folder);
    Brenmoor::RefreshCrashLogTargets(true);
  } catch (const std::exception& e) {
    // The logger and the crash handlers fall back to their default folders.
    if (failure.empty()) failure = std::string("its data folder cannot be made: ") + e.what();
  }
  return failure;
}

// Before any thread exists. glibc gives each thread that allocates an arena
// of its own, up to eight per core, and an arena keeps what was freed in it:
// after a burst of requests and streams the service would stay as large as
// at its peak. Two arenas are plenty for its few busy threads, and freed
// memory beyond a small margin goes back to the system.
void BoundMemoryAndDescriptors() {
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // A web client that is slow to send its request holds a descriptor while
  // it does; the usual soft limit of 1 024 would let a thousand of them
  // starve the service of descriptors for everything else.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const rlim_t wanted = files.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(files.rlim_max, 65536);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
      files.rlim_cur = wanted;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
  }
}

// Debian's build of the RPC library's base library leaves its debug-mode
// lock-order check on: every lock an RPC thread takes is entered in a graph,
// with a stack trace, on every timer tick and streamed message. The check is
// for the library's own tests, not for a service that runs for months.
void QuietLibraryLockChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

// How long a run by hand waits for the service it started to take a port
// for its page: the database and the servers come up first.
constexpr auto kPageWait = std::chrono::seconds(30);

constexpr brenmoor::command_line::Program kProgram{
    "BrenmoorService",
    "usage: BrenmoorService [--help | --version]\n"
    "Run by hand, it installs the service BrenmoorService (once), starts it in the\n"
    "background and prints its process id, data folder, log and page address.\n"
    "Started as that service (by the service manager, or in the foreground by\n"
    "`make run`), it is the service. It takes no other arguments.\n"
    "  --help     this text\n"
    "  --version  the version of the program\n"};

// An environment switch: 1, true, yes or on, in any case.
bool IsSet(const char* value) {
  if (value == nullptr) return false;
  std::string lower(value);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

void PrintToTerminal(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Before the libraries' own initialisers, which take seconds on a busy
// machine: a stop signal that comes then must wait for the service to take
// it, not end the process by the signal. Entries of .preinit_array run
// first of all code of the program and its libraries, on the only thread.
void BlockStopSignalsFirst(int, char**, char**) { brenmoor::platform::BlockStopSignals(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*const kBlockStopSignalsFirst)(int, char**, char**) =
    BlockStopSignalsFirst;

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a mistyped flag must not install and start the
  // service.
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  if (argc > 1) return brenmoor::command_line::RefuseArguments(kProgram, std::string("unknown argument ") + argv[1]);

  // Before any thread exists, so that the environment may still change:
  // every part of the service and every program it starts (the sensor
  // service runs in the program's folder) must find the same folders.
  brenmoor::platform::ResolveRelativeFolderVariables();
  BoundMemoryAndDescriptors();
  QuietLibraryLockChecks();
  try {
    // Before any thread exists: stop signals must reach the dispatcher's
    // control thread, and a closed socket must not kill the service.
    brenmoor::platform::BlockStopSignals();
    brenmoor::platform::IgnoreBrokenPipeSignal();

    // The process-wide instances, made once here before anything uses them.
    const auto runtime = brenmoor::platform::SystemRuntime();
    Brenmoor::Logging::Logger::SetInstance(std::make_shared<Brenmoor::Logging::Logger>(
        Brenmoor::Logging::LoggerOptions{runtime, Brenmoor::GetProgramDataPath("Brenmoor")}));
    Brenmoor::CHE::CHEEngine::SetInstance(
        std::make_shared<Brenmoor::CHE::CHEEngine>(Brenmoor::CHE::CHEEngine::Options{runtime, {}}));
    Brenmoor::UpdateManager::SetInstance(
        std::make_shared<Brenmoor::UpdateManager>(Brenmoor::UpdateManagerOptions{.runtime = runtime}));

    Brenmoor::InstallCrashProtection();
    Brenmoor::InstallCrashHandlers();
    const std::string data_folder_failure = PrepareDataFolders();
    // A log folder that takes no file while the data folder does: the
    // service runs on, since its database, models and configuration are
    // kept and the machine stays watched, but it says so on standard error,
    // on the console's banner and in the system log (where its warnings and
    // errors still go), instead of running on in silence.
    const std::string log_folder_failure = data_folder_failure.empty() ? LogFolderFailure() : std::string();
    if (!log_folder_failure.empty()) {
      const std::string folder = Brenmoor::Logging::Logger::GetInstance().GetLogDirectory().string();
      PrintError("BrenmoorService: its log folder " + folder + " cannot be written: " + log_folder_failure +
                 "; it runs on without log files (warnings and errors go to the system log)\n");
      BRENMOOR_LOG(ServiceMain, Warn,
                   "Log folder " + folder + " cannot be written: " + log_folder_failure + "; no log file is kept");
    }
    // An update killed while it unpacked left its staging folder behind.
    Brenmoor::UpdateManager::GetInstance().RemoveLeftoverStaging();
    brenmoor::platform::SetThreadEscapeReporter([](std::string_view thread, std::string_view what) {
      LogFatal("Thread " + std::string(thread) + " ended by an exception: " + std::string(what));
    });
    brenmoor::platform::SetLockWaitReporter([](const std::filesystem::path& lock, std::chrono::milliseconds waited) {
      BRENMOOR_LOG(ServiceMain, Warn,
                   "The lock " + lock.string() + " was still held by another process after " +
                       std::to_string(waited.count()) + " ms; gave up waiting for it");
    });

    // Someone watches the service run in the foreground when `make run`
    // started it (BRENMOOR_FOREGROUND), when its output is a terminal, or
    // when its log lines are mirrored there (DEV_VERBOSE_CONSOLE): they are
    // told where the page is, where its data is and how to stop it, whatever
    // the log level hides. The service manager gives the service none of
    // these.
    const bool watched = ::isatty(STDOUT_FILENO) == 1 || IsSet(std::getenv("BRENMOOR_FOREGROUND"));
    const auto console_watched = [watched] {
      return watched || Brenmoor::Logging::Logger::GetInstance().IsConsoleMirrorEnabled();
    };
    Brenmoor::ServiceHostOptions options;
    options.runtime = runtime;
    // The telemetry service listens on its fixed address unless the
    // service's environment names another: a test runs the program on a
    // loopback port of its own ("127.0.0.1:0" for any free one).
    if (const char* grpc_address = std::getenv("BRENMOOR_GRPC_ADDRESS");
        grpc_address != nullptr && *grpc_address != '\0') {
      options.grpc_address = grpc_address;
    }
    options.web_server_started = [console_watched, log_folder_failure](const std::string& address) {
      if (!console_watched()) return;
      Brenmoor::ForegroundStart start;
      start.data_folder = brenmoor::platform::DataFolder();
      start.log_folder = Brenmoor::Logging::Logger::GetInstance().GetLogDirectory();
      start.address = address;
      start.pid = static_cast<int>(::getpid());
      start.names_asked = !address.empty() && Brenmoor::PageAsksForNames();
      start.log_mirrored = Brenmoor::Logging::Logger::GetInstance().IsConsoleMirrorEnabled();
      start.log_failure = log_folder_failure;
      const Brenmoor::Database::DatabaseState database = Brenmoor::Database::DatabaseStartup::GetInstance().State();
      start.database_set_aside = database.set_aside;
      // A full disk at start, as the log and the system status tell it.
      if (!database.open) start.database_error = database.error;
      if (const auto space = brenmoor::platform::QueryVolumeSpace(start.data_folder)) {
        const std::uint64_t free_bytes = brenmoor::platform::WritableBytes(*space);
        if (free_bytes < Brenmoor::kDataFolderFullBelowBytes) start.data_folder_full_free = free_bytes;
      }
      PrintToTerminal(Brenmoor::ForegroundStartText(start));
    };
    options.stopping = [console_watched] {
      if (console_watched()) PrintToTerminal(Brenmoor::ForegroundStoppingText());
    };
    // A stop that outlasts its limit ends the process without releasing
    // the objects its unfinished steps still use (quick_exit runs no
    // destructor; the sensor service is still killed).
    options.end_process = [](int status) {
      std::fflush(stdout);
      std::fflush(stderr);
      const std::string self_stop = Brenmoor::SelfStopReason();
      const int code = status == 0 && !self_stop.empty() ? 1 : status;
      // The status file must not keep the last report (stop pending, 0) as
      // the run's end.
      Brenmoor::ServiceManager::ReportEnded(
          static_cast<std::uint32_t>(code),
          !self_stop.empty() ? self_stop
          : code != 0        ? "the stop did not end within its time; the models, session and database were NOT all "
                               "saved"
                             : std::string());
      std::quick_exit(code);
    };
    // The sensor service never came: said at once, since the stop's
    // saves take a while, and the run ends with 1 below.
    options.self_stopping = [](const std::string& why) { PrintError("BrenmoorService stops: " + why + "\n"); };
    Brenmoor::SetServiceHostOptions(std::move(options));

    // A run by hand, or one in the foreground that someone watches, without
    // its data folder would keep nothing it learns and write no log: it
    // fails at once with the reason. Started by the service manager, the
    // service goes on without it, as it always has.
    const char* service_marker = std::getenv(brenmoor::platform::kServiceNameVariable);
    const bool by_hand = service_marker == nullptr || std::string(service_marker) != "BrenmoorService";
    if (!data_folder_failure.empty() && (by_hand || watched)) {
      PrintError("BrenmoorService does not run: " + data_folder_failure + "\n");
      return 1;
    }

    const int dispatched = Brenmoor::ServiceManager::Run("BrenmoorService");
    if (dispatched == 0) {
      Brenmoor::ServiceManager::WaitForWorkerThread();
      if (console_watched()) PrintToTerminal(Brenmoor::ForegroundStoppedText());
      // The last line of a run: what follows it is only the release of the
      // process-wide objects, whose threads have all been stopped, so the
      // time from "Service stopped" to the exit is accounted for in the log.
      Brenmoor::Logging::Logger::GetInstance().Log(Brenmoor::Logging::LogComponent::ServiceEngine,
                                                   Brenmoor::Logging::LogLevel::Info, "Process exiting");
      // A stop the service made itself, because it could not do its work,
      // is a failed run.
      const int status = Brenmoor::SelfStopReason().empty() ? 0 : 1;
      if (Brenmoor::StopLeftThreadsRunning()) {
        // A step of the stop still runs and uses the process-wide objects:
        // they are not released under it. Everything was saved before.
        std::fflush(stdout);
        std::quick_exit(status);
      }
      Brenmoor::EndStopGuard();
      return status;
    }
    // Started as the service and unable to be it: installing and starting
    // another copy in the background is not what was asked for.
    if (dispatched == Brenmoor::ServiceManager::kRunFailed) {
      PrintError("BrenmoorService cannot run as the service: " + Brenmoor::ServiceManager::RunFailure() + "\n");
      return 1;
    }
    const bool installed = Brenmoor::ServiceManager::Install("BrenmoorService", "Brenmoor Service",
                                                             "Brenmoor background monitoring service");
    auto started = Brenmoor::StartAndWaitForService("BrenmoorService", 30000, *runtime);
    // Not installed now and not installed before: the start could only fail,
    // and the reason is the install's.
    if (!started.running && !installed && !Brenmoor::ServiceManager::InstallFailure().empty()) {
      started.failure = Brenmoor::ServiceManager::InstallFailure();
    }
    Brenmoor::ServicePlaces places = Brenmoor::DescribeServicePlaces();
    if (started.running) {
      // The service reports that it runs before its web server has a port;
      // the page's address is the port it listens on, not the one the
      // configuration asked it to try first.
      const auto tables = brenmoor::platform::MakeLinuxNetTables({.runtime = runtime});
      const std::vector<int> ports = Brenmoor::HttpPortSequence(places.http_port);
      places.page_port = Brenmoor::WaitForServedPagePort(*tables, *runtime, started.pid, ports, kPageWait);
      if (!places.page_port && Brenmoor::PagePortsTakenByOthers(*tables, started.pid, ports)) {
        places.page_ports_taken = std::pair{*std::min_element(ports.begin(), ports.end()),
                                            *std::max_element(ports.begin(), ports.end())};
      }
    }
    // A start that failed is a failure of this run, said on standard error.
    const std::string report = Brenmoor::HandRunReport(installed, started, places);
    if (!started.running) {
      PrintError(report);
      return 1;
    }
    PrintToTerminal(report);
    return 0;
  } catch (const std::exception& e) {
    LogFatal(std::string("\n[FATAL] Application crashed during initialization: ") + e.what());
    LogFatal("[FATAL] Please report this error!");
    return -3;
  } catch (...) {
    LogFatal("\n[FATAL] Application crashed with unknown exception during initialization!");
    LogFatal("[FATAL] This should never happen - please report!");
    return -4;
  }
}
