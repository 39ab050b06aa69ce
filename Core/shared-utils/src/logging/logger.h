#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/runtime/runtime.h"

// The local time as "dd.mm.yyyy hh:mm:ss.mmm", the text callers put in
// brackets at the head of their messages; the logger strips it again.
std::string GetCurrentTimestamp();

namespace Brenmoor::Logging {

enum class LogLevel : std::int32_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Fatal = 5, Off = 6 };

enum class LogComponent : std::int32_t {
  ServiceMain = 0,
  ServiceEngine = 1,
  CheEngine = 2,
  Database = 3,
  Sensors = 4,
  HttpServer = 5,
  GrpcServer = 6,
  Network = 7,
};

inline constexpr std::size_t kComponentCount = 8;

// Callers test this before composing a message; it rules out only Off and
// negative levels, the configured thresholds are applied inside Log.
bool ShouldLog(LogLevel level);

// The printed name of a level: "TRACE".."FATAL", "UNK" for anything else.
std::string_view LevelName(LogLevel level);

// While one lives on a thread, that thread's WARN and ERROR lines are logged
// at DEBUG: for a step tried again and again whose failure has already been
// reported once, so that an outage is told once and not at every try.
class ScopedQuietFailures {
 public:
  ScopedQuietFailures();
  ~ScopedQuietFailures();
  ScopedQuietFailures(const ScopedQuietFailures&) = delete;
  ScopedQuietFailures& operator=(const ScopedQuietFailures&) = delete;

 private:
  bool previous_;
};

// The printed name (and file stem) of a component; empty when unknown.
std::string_view ComponentName(LogComponent component);

// One component's log file, opened lazily by its first line.
class LogSink {
 public:
  LogSink(std::uint32_t id, std::string name, std::string stem);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

 private:
  friend class Logger;

  std::uint32_t component_id_;
  std::string component_name_;
  std::string file_stem_;
  std::filesystem::path current_path_;
  // The open log file, appended to; -1 when closed.
  int descriptor_ = -1;
  std::mutex mutex_;
  bool use_process_id_name_ = false;
  bool backing_off_ = false;
  // The file ends in a piece of a line that a failed write left and that
  // could not be taken off again.
  bool unfinished_line_ = false;
  brenmoor::platform::SteadyTime retry_deadline_{};
  // Set when a rotation could not archive the file, to retry it later.
  brenmoor::platform::SteadyTime rotation_retry_deadline_{};
};

struct LoggerOptions {
  // The back-off and rotation clocks and the lines' time stamps.
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // The folder whose "log" subfolder holds the files; empty: the data folder.
  std::filesystem::path root;
};

class Logger {
 public:
  explicit Logger(LoggerOptions options = {});
  ~Logger();

  // The process-wide logger: the one SetInstance gave, else one with the
  // default options, created on first use. It lives until the process ends,
  // so that a line logged during exit still has its logger.
  static Logger& GetInstance();
  // Makes `logger` the process-wide one; false (and nothing changes) once
  // GetInstance has handed one out or another was set.
  static bool SetInstance(std::shared_ptr<Logger> logger);

  // Whether a line of `level` for `component` passes the configured
  // thresholds: callers test it before composing a message, so a line that
  // would be dropped costs no formatting.
  bool Accepts(LogComponent component, LogLevel level) const;

  // Filters, formats and writes one line for `component`.
  void Log(LogComponent component, LogLevel level, std::string_view message,
           const std::source_location& location = std::source_location::current());

  std::filesystem::path GetLogDirectory();
  bool IsFileLoggingEnabled();
  // Whether lines go to standard output as well (DEV_VERBOSE_CONSOLE): every
  // line that passes its component's level.
  bool IsConsoleMirrorEnabled();
  std::int32_t GetGlobalLevel() const { return global_level_.load(std::memory_order_relaxed); }

  // Settings; the free functions below change the process-wide logger's.
  void SetLogRoot(const std::filesystem::path& root);
  void SetApplicationName(const std::string& name);
  void SetFileLoggingEnabled(bool enabled);
  void SetConsoleMirror(bool enabled);
  void SetGlobalLevel(std::int32_t level);
  void SetComponentLevel(std::int32_t component, std::optional<std::int32_t> level);
  void ResetComponentLevels();
  // A zero argument keeps the current limit.
  void SetRotationLimits(std::uint64_t max_bytes, std::uint64_t max_archives);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  void EnsureInitialized();
  void ReportEvent(int type, const std::string& text);
  // Reports a failure of the logger itself, once until the flag is cleared.
  void ReportFailureOnce(const std::string& text);
  bool OpenSink(LogSink& sink, const std::filesystem::path& log_dir, const std::filesystem::path& archive_dir);
  void StartBackOff(LogSink& sink);
  std::string ApplicationName();

  const std::shared_ptr<brenmoor::platform::Runtime> runtime_;
  std::string application_name_;
  std::mutex init_mutex_;
  std::atomic<bool> initialized_{false};
  std::atomic<std::int32_t> global_level_{static_cast<std::int32_t>(LogLevel::Info)};
  std::filesystem::path log_root_;
  bool file_logging_enabled_ = true;
  bool console_mirror_enabled_ = false;
  std::uint64_t max_file_size_ = 2 * 1024 * 1024;
  std::uint64_t max_archives_ = 10;
  std::mutex settings_mutex_;
  std::vector<std::unique_ptr<LogSink>> sinks_;
  std::atomic<std::int32_t> component_levels_[kComponentCount];
  std::filesystem::path log_directory_;
  std::filesystem::path archive_directory_;
  std::atomic<bool> report_once_{false};
};

// Configuration of the process-wide logger (process entry and start-up).
void SetLogRoot(const std::filesystem::path& root);
void SetApplicationName(const std::string& name);
void SetFileLoggingEnabled(bool enabled);
void SetConsoleMirror(bool enabled);
void SetGlobalLevel(std::int32_t level);
void SetComponentLevel(std::int32_t component, std::optional<std::int32_t> level);
void ResetComponentLevels();
// A zero argument keeps the current limit.
void SetRotationLimits(std::uint64_t max_bytes, std::uint64_t max_archives);

// Removes a leading "[dd.mm.yyyy hh:mm:ss.mmm]" and the blanks after it.
std::string StripLegacyTimestampPrefix(std::string_view message);

// "<dir>/<stem>.log", or "<dir>/<stem>_<pid>.log" with the process-id name.
std::filesystem::path BuildLogFileName(const std::filesystem::path& log_dir, const std::string& stem,
                                       bool use_process_id);

// Moves `current` into `archive_dir` as "<name_stem>.log.<ddmmyyyy-hhmmss>[.N].txt"
// and keeps only the `max_archives` newest archives of that name stem.
// Returns false, leaving `current` where it was, when it could not be archived.
bool RotateLogFile(const std::filesystem::path& archive_dir, const std::filesystem::path& current,
                   const std::string& name_stem, std::uint64_t max_archives);

// The data folder (the root the logger uses when none was set).
std::filesystem::path GetDefaultLogRoot();

}  // namespace Brenmoor::Logging

// Logs `message` with the caller's source location:
//   BRENMOOR_LOG(Sensors, Warn, "[LHM] pipe closed");
#define BRENMOOR_LOG(component, level, message)                                                      \
  do {                                                                                               \
    if (::Brenmoor::Logging::ShouldLog(::Brenmoor::Logging::LogLevel::level)) {                      \
      auto& brenmoor_logger_ = ::Brenmoor::Logging::Logger::GetInstance();                           \
      if (brenmoor_logger_.Accepts(::Brenmoor::Logging::LogComponent::component,                     \
                                   ::Brenmoor::Logging::LogLevel::level)) {                          \
        brenmoor_logger_.Log(::Brenmoor::Logging::LogComponent::component,                           \
                             ::Brenmoor::Logging::LogLevel::level, (message));                       \
      }                                                                                              \
    }                                                                                                \
  } while (0)
