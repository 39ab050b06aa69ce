/*
 * Writes log lines to one file per component, and optionally to the console, and passes warnings
 * and errors on to the system log. A message goes through the level filter, is formatted once, and
 * is then appended under the lock of its component's sink, which opens its file on the first line
 * and rotates it once it has reached the size limit. Folders and sinks are set up lazily by the
 * first accepted message, from settings kept under their own mutex. A failed open or write puts
 * that sink alone into a timed back-off, and the failure is reported once rather than for each
 * line. The log root and a custom instance have to be set before other threads log.
 */
#include "Core/shared-utils/src/logging/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "Core/shared-utils/src/text/text.h"
#include "Platform/files/trusted_files.h"
#include "Platform/paths/paths.h"
#include "Platform/system_log/system_log.h"

namespace {

// Uses localtime_r, which fills the caller's structure; plain localtime shares one static buffer
// between threads.
std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

// The remainder within the current second, 0 to 999 for times from the epoch on: 5123 ms since the
// epoch gives 123.
int MillisecondsOf(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  return static_cast<int>(since_epoch.count() % 1000);
}

}  // namespace

// Day first, as dd.dd.dddd dd:dd:dd.ddd. Put in square brackets, this is the very shape that
// StripLegacyTimestampPrefix removes from messages, so the two have to change together.
std::string GetCurrentTimestamp() {
  const auto now = brenmoor::platform::SystemRuntime()->SystemNow();
  const std::tm local = LocalTime(std::chrono::system_clock::to_time_t(now));
  char text[64];
  // tm_mon counts from 0 and tm_year from 1900, hence the two additions.
  std::snprintf(text, sizeof(text), "%02d.%02d.%04d %02d:%02d:%02d.%03d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, MillisecondsOf(now));
  return text;
}

namespace Brenmoor::Logging {
namespace {

// Serves both waits of a sink: before a failed file is tried again and before a failed rotation is
// repeated.
constexpr auto kBackOff = std::chrono::seconds(10);
constexpr std::uint64_t kDefaultMaxFileSize = 2 * 1024 * 1024;
constexpr std::uint64_t kDefaultMaxArchives = 10;
// ReportEvent turns this value into an error entry and any other type into a warning.
constexpr int kErrorEvent = 1;
constexpr int kWarningEvent = 2;

struct ComponentRow {
  LogComponent id;
  std::string_view name;
};

// The position of a row has to equal the number of its LogComponent, because ComponentName and Log
// index the table, and sinks_ built from it, by that number. The name appears in the lines and is
// also the stem of the component's file name.
constexpr std::array<ComponentRow, kComponentCount> kComponents{{
    {LogComponent::ServiceMain, "service_main"},
    {LogComponent::ServiceEngine, "service_engine"},
    {LogComponent::CheEngine, "che_engine"},
    {LogComponent::Database, "database"},
    {LogComponent::Sensors, "sensors"},
    {LogComponent::HttpServer, "http_server"},
    {LogComponent::GrpcServer, "grpc_server"},
    {LogComponent::Network, "network"},
}};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string LineTime(std::chrono::system_clock::time_point now) {
  const std::tm local = LocalTime(std::chrono::system_clock::to_time_t(now));
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, MillisecondsOf(now));
  return text;
}

// Cuts at either kind of slash, so "a/b\c.cpp" gives "c.cpp"; a null path gives an empty text. The
// result is a view into `path` and lives no longer than it.
std::string_view BaseName(const char* path) {
  std::string_view text = path != nullptr ? path : "";
  const auto slash = text.find_last_of("/\\");
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Day and month come before the year, so these stamps do not sort by time as text; PruneArchives
// therefore goes by the write time first.
std::string RotationStamp(std::chrono::system_clock::time_point now) {
  const std::tm local = LocalTime(std::chrono::system_clock::to_time_t(now));
  char text[32];
  std::snprintf(text, sizeof(text), "%02d%02d%04d-%02d%02d%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// Two rotations within one second share a time stamp; a counter before
// ".txt" keeps the second from overwriting the first archive.
std::filesystem::path UniqueArchivePath(const std::filesystem::path& archive_dir, const std::string& name_stem,
                                        std::chrono::system_clock::time_point now) {
  const std::string base = name_stem + ".log." + RotationStamp(now);
  std::error_code ec;
  auto candidate = archive_dir / (base + ".txt");
  // For the stem "database" the names tried are "database.log.<stamp>.txt", then
  // "database.log.<stamp>.1.txt" and so on. When the test itself fails, exists returns false and
  // the loop ends with the current candidate.
  for (int n = 1; std::filesystem::exists(candidate, ec); ++n) {
    candidate = archive_dir / (base + "." + std::to_string(n) + ".txt");
  }
  return candidate;
}

// True means that the whole content is now in the archive; on false the current file is still in
// its place and can be appended to.
bool MoveIntoArchive(const std::filesystem::path& current, const std::filesystem::path& archive) {
  std::error_code ec;
  std::filesystem::rename(current, archive, ec);
  if (!ec) return true;
  // Across file systems a rename fails; copy, then drop the original.
  if (!std::filesystem::copy_file(current, archive, ec) || ec) {
    // A partial copy would pass for an archive and push a whole one out.
    std::error_code ignored;
    // With file_exists, copy_file refused to overwrite a file that was already there. That file is
    // a whole archive and not our partial copy, so it is kept.
    if (ec != std::errc::file_exists) std::filesystem::remove(archive, ignored);
    return false;
  }
  std::filesystem::remove(current, ec);
  return true;
}

// Keeps the newest `max_archives` archives of one stem and removes the others. With 12 archives
// and a limit of 10, the entries at index 10 and 11 of the sorted list go.
void PruneArchives(const std::filesystem::path& archive_dir, const std::string& name_stem,
                   std::uint64_t max_archives) {
  try {
    struct Archive {
      std::filesystem::path path;
      std::optional<std::filesystem::file_time_type> written;
    };
    // The ".log." after the stem keeps families apart: "database.log." does not match archives of
    // "database_4321", so a process that logs under its own id prunes just its own archives.
    const std::string prefix = name_stem + ".log.";
    std::vector<Archive> archives;
    for (const auto& entry : std::filesystem::directory_iterator(archive_dir)) {
      std::error_code ec;
      if (!entry.is_regular_file(ec)) continue;
      const std::string name = entry.path().filename().string();
      // The length is tested first, so that the prefix and the four characters of ".txt" cannot
      // overlap and the last comparison starts inside the name.
      if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - 4, 4, ".txt") != 0) {
        continue;
      }
      Archive archive{entry.path(), std::nullopt};
      const auto written = std::filesystem::last_write_time(entry.path(), ec);
      if (!ec) archive.written = written;
      archives.push_back(std::move(archive));
    }
    // Mixing times with names when a time cannot be read is no strict weak
    // order; std::sort may then run past the range, a stable sort cannot.
    std::stable_sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) {
      // Newest first. Equal or unreadable times fall back to the path text, in descending order.
      if (a.written && b.written && *a.written != *b.written) return *a.written > *b.written;
      return a.path.string() > b.path.string();
    });
    // A limit of 0 would remove all matching archives; Log replaces 0 by the default before it
    // gets here, while RotateLogFile passes its argument on as it is.
    for (std::size_t i = max_archives; i < archives.size(); ++i) {
      std::error_code ec;
      std::filesystem::remove(archives[i].path, ec);
    }
  } catch (...) {
    // Pruning is best effort: the archives already present stay.
  }
}

// Log lines tell what the service did and where: for its own user and its
// group (administrators reading logs), not for every account.
constexpr mode_t kLogFileMode = 0640;

// The group may enter and list the folder but not create or remove files in it; other accounts
// have no access.
constexpr mode_t kLogFolderMode = 0750;

// Opens `path` to append, creating it with the log files' mode. The service
// writes as root into a folder that may have been shared: a link (symbolic,
// or a second name of another file) or a device in the log file's place is
// removed and a plain file made instead, so that no line ever lands in
// another file. -1 when no file could be opened.
int OpenLogFile(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP instead of opening its target. O_NONBLOCK
  // keeps the open from waiting on a pipe without a reader, O_NOCTTY keeps a terminal from
  // becoming the controlling one, and O_CLOEXEC closes the file in programs the process starts.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The first pass may find an obstacle and remove it; the second then creates the plain file. If
  // something unsuitable is there again, the result is -1.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int descriptor = ::open(path.c_str(), kFlags, kLogFileMode);
    struct stat info {};
    // Asks about the open descriptor and not the path, so the answer describes the object that
    // would be written to even if the name has changed hands since.
    const bool described = descriptor >= 0 && ::fstat(descriptor, &info) == 0;
    if (described && S_ISREG(info.st_mode) && info.st_nlink == 1) {
      // Whatever the umask was when it was made.
      if ((info.st_mode & 07777) == kLogFileMode || ::fchmod(descriptor, kLogFileMode) == 0) return descriptor;
    }
    // A pipe that root put in the (root-only) log folder to read the lines as
    // they come leads to no other file: it is written to, and blocks as a
    // pipe does. The open did not wait for a reader, so none means no file.
    if (described && S_ISFIFO(info.st_mode)) {
      const int flags = ::fcntl(descriptor, F_GETFL);
      if (flags >= 0 && ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0) return descriptor;
    }
    // errno is read before close, which could overwrite it. Other open errors, such as a missing
    // permission or a pipe without a reader, say nothing about a wrong object, so nothing is
    // removed for them.
    const bool replaceable = descriptor >= 0 || errno == ELOOP;
    if (descriptor >= 0) ::close(descriptor);
    struct stat link {};
    // lstat describes a link itself, not its target. A folder in the file's place is left alone
    // and the open is given up.
    if (!replaceable || ::lstat(path.c_str(), &link) != 0 || S_ISDIR(link.st_mode)) return -1;
    if (::unlink(path.c_str()) != 0) return -1;
  }
  return -1;
}

// Writes all of `text`; on failure `written` tells how much of it went out.
bool WriteAllTo(int descriptor, std::string_view text, std::size_t& written) {
  written = 0;
  while (!text.empty()) {
    const ssize_t count = ::write(descriptor, text.data(), text.size());
    if (count < 0 && errno == EINTR) continue;
    // A count of 0 is treated as a failure too, since repeating it could loop without end.
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
    text.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

// Takes the `written` bytes of a line that could not be finished (a full
// disk) off the end of the file again. False when they cannot be: the file
// is a pipe, another process has appended behind them, or the cut failed.
bool CutUnfinishedLine(int descriptor, std::size_t written) {
  // After an append the descriptor's offset stands right behind its own bytes, so a different file
  // size means that someone else has appended since. If 40 bytes went into a file of 1000, both
  // values are 1040 and the file is cut back to 1000. On a pipe lseek fails.
  const off_t end = ::lseek(descriptor, 0, SEEK_CUR);
  struct stat info {};
  if (end < 0 || ::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (info.st_size != end || static_cast<std::uint64_t>(end) < written) return false;
  return ::ftruncate(descriptor, end - static_cast<off_t>(written)) == 0;
}

// Resets the caller's variable to -1, the mark of a sink without an open file, so a second call
// does nothing and cannot close a number that has been reused meanwhile.
void CloseLogFile(int& descriptor) {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

// Declared ahead of its body so that Logger::Log can rotate with the time of its own line.
bool RotateLogFileAt(const std::filesystem::path& archive_dir, const std::filesystem::path& current,
                     const std::string& name_stem, std::uint64_t max_archives,
                     std::chrono::system_clock::time_point now);

}  // namespace

namespace {
// Per thread, so one thread's quiet section does not mute the failures of the others.
thread_local bool t_quiet_failures = false;
}  // namespace

// Remembers the earlier state, so the end of a nested scope does not end the quiet of the scope
// around it.
ScopedQuietFailures::ScopedQuietFailures() : previous_(t_quiet_failures) { t_quiet_failures = true; }
ScopedQuietFailures::~ScopedQuietFailures() { t_quiet_failures = previous_; }

// Tells whether the level is one a message can carry at all; the thresholds are the business of
// Logger::Accepts.
bool ShouldLog(LogLevel level) {
  const auto value = static_cast<std::int32_t>(level);
  return value >= 0 && level != LogLevel::Off;
}

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Fatal: return "FATAL";
    default: return "UNK";
  }
}

// An unknown component gives an empty view; the range test has to come before the table is
// indexed.
std::string_view ComponentName(LogComponent component) {
  const auto id = static_cast<std::int32_t>(component);
  if (id < 0 || id >= static_cast<std::int32_t>(kComponentCount)) return {};
  return kComponents[id].name;
}

// Opens nothing; the file is first opened by OpenSink when a line is to be written.
LogSink::LogSink(std::uint32_t id, std::string name, std::string stem)
    : component_id_(id), component_name_(std::move(name)), file_stem_(std::move(stem)) {}

LogSink::~LogSink() { CloseLogFile(descriptor_); }

namespace {

std::mutex instance_lock;
// Lets GetInstance skip the mutex once an instance exists. The owning pointer is in HeldInstance
// and is read and changed under instance_lock.
std::atomic<Logger*> current_instance{nullptr};

// Never destroyed: threads may still log while the process exits.
std::shared_ptr<Logger>& HeldInstance() {
  static auto* held = new std::shared_ptr<Logger>();
  return *held;
}

}  // namespace

Logger& Logger::GetInstance() {
  if (Logger* logger = current_instance.load(std::memory_order_acquire)) return *logger;
  std::lock_guard lock(instance_lock);
  // Tested again under the lock, because another thread may have created or set the instance since
  // the load above.
  if (!HeldInstance()) HeldInstance() = std::make_shared<Logger>();
  current_instance.store(HeldInstance().get(), std::memory_order_release);
  return *HeldInstance();
}

// Works just once, and not after a GetInstance call has created the default logger. An instance is
// thus not replaced while references to it are in use.
bool Logger::SetInstance(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(instance_lock);
  if (!logger || HeldInstance()) return false;
  HeldInstance() = std::move(logger);
  current_instance.store(HeldInstance().get(), std::memory_order_release);
  return true;
}

Logger::Logger(LoggerOptions options)
    : runtime_(options.runtime ? std::move(options.runtime) : brenmoor::platform::SystemRuntime()),
      log_root_(std::move(options.root)) {
  // -1 stands for "no level of its own": Accepts then falls back to the global level.
  for (auto& level : component_levels_) level.store(-1, std::memory_order_relaxed);
}

Logger::~Logger() = default;

std::string Logger::ApplicationName() {
  std::lock_guard lock(init_mutex_);
  return application_name_;
}

// ApplicationName takes init_mutex_, so a thread that already holds that mutex must not call this.
void Logger::ReportEvent(int type, const std::string& text) {
  brenmoor::platform::GetSystemLog().Report(
      ApplicationName(), type == kErrorEvent ? brenmoor::platform::SystemLogType::Error
                                             : brenmoor::platform::SystemLogType::Warning,
      text);
}

// The exchange lets one thread win when several sinks fail together. The flag is cleared when a
// back-off ends, when file logging is switched on and when the log root changes, so a later
// failure is reported again.
void Logger::ReportFailureOnce(const std::string& text) {
  if (!report_once_.exchange(true)) ReportEvent(kErrorEvent, text);
}

// Tests the flag once without the lock, for speed, and once under it, so that a single thread does
// the set-up. init_mutex_ is taken before settings_mutex_ here and in SetApplicationName; taking
// them the other way round elsewhere could deadlock.
void Logger::EnsureInitialized() {
  if (initialized_.load(std::memory_order_acquire)) return;
  std::lock_guard init_lock(init_mutex_);
  if (initialized_.load(std::memory_order_relaxed)) return;
  if (application_name_.empty()) application_name_ = "Brenmoor";

  std::filesystem::path root;
  bool file_logging = false;
  {
    std::lock_guard settings_lock(settings_mutex_);
    root = log_root_;
    file_logging = file_logging_enabled_;
  }
  if (root.empty()) root = GetDefaultLogRoot();
  log_directory_ = root / "log";
  archive_directory_ = log_directory_ / "archived";

  // With file logging off no folder is made here; OpenSink creates them later if it is switched
  // on.
  if (file_logging) {
    // The init mutex is held, so the report goes straight to the system log
    // rather than through ReportEvent, which would take it again.
    const auto create = [&](const std::filesystem::path& dir, const char* what) {
      const std::error_code ec = brenmoor::platform::CreateFolderWithMode(dir, kLogFolderMode);
      if (!ec) return;
      if (!report_once_.exchange(true)) {
        brenmoor::platform::GetSystemLog().Report(
            application_name_, brenmoor::platform::SystemLogType::Error,
            std::string("Failed to create ") + what + " '" + dir.string() + "': " + ec.message());
      }
      // Stops further attempts to write files; the console and system log still get their lines.
      // SetFileLoggingEnabled(true) turns it on again.
      std::lock_guard settings_lock(settings_mutex_);
      file_logging_enabled_ = false;
    };
    create(log_directory_, "log directory");
    create(archive_directory_, "log archive directory");
  }

  sinks_.clear();
  sinks_.reserve(kComponentCount);
  for (const auto& row : kComponents) {
    sinks_.push_back(std::make_unique<LogSink>(static_cast<std::uint32_t>(row.id), std::string(row.name),
                                               std::string(row.name)));
  }
  // Set last and with release order, so a thread that sees the flag also sees the finished folders
  // and sinks.
  initialized_.store(true, std::memory_order_release);
}

std::filesystem::path Logger::GetLogDirectory() {
  EnsureInitialized();
  std::lock_guard lock(init_mutex_);
  return log_directory_;
}

bool Logger::IsFileLoggingEnabled() {
  std::lock_guard lock(settings_mutex_);
  return file_logging_enabled_;
}

bool Logger::IsConsoleMirrorEnabled() {
  std::lock_guard lock(settings_mutex_);
  return console_mirror_enabled_;
}

// Uses the steady clock, so setting the system time neither lengthens nor shortens the wait.
void Logger::StartBackOff(LogSink& sink) {
  sink.backing_off_ = true;
  sink.retry_deadline_ = runtime_->SteadyNow() + kBackOff;
}

// Called with the sink's mutex held. Tries the plain name first and then one with the process id.
// The sink remembers the second choice, so later opens use that name directly until SetLogRoot
// discards the sinks.
bool Logger::OpenSink(LogSink& sink, const std::filesystem::path& log_dir, const std::filesystem::path& archive_dir) {
  // The results are not looked at, since a missing folder shows up as a failed open just below.
  brenmoor::platform::CreateFolderWithMode(log_dir, kLogFolderMode);
  brenmoor::platform::CreateFolderWithMode(archive_dir, kLogFolderMode);

  const auto try_open = [&sink]() {
    CloseLogFile(sink.descriptor_);
    sink.descriptor_ = OpenLogFile(sink.current_path_);
    return sink.descriptor_ >= 0;
  };
  sink.current_path_ = BuildLogFileName(log_dir, sink.file_stem_, sink.use_process_id_name_);
  if (try_open()) return true;
  sink.use_process_id_name_ = true;
  sink.current_path_ = BuildLogFileName(log_dir, sink.file_stem_, true);
  if (try_open()) return true;

  StartBackOff(sink);
  ReportFailureOnce("Failed to open log file '" + sink.current_path_.string() + "'.");
  return false;
}

// A component's own level replaces the global one, whether stricter or looser. With a global level
// of 3 and an own level of 1, a message of level 2 passes; with an own level of -1 it is dropped.
// An unknown component is measured against the global level here and dropped later by Log.
bool Logger::Accepts(LogComponent component, LogLevel level) const {
  if (level == LogLevel::Off) return false;
  const auto component_id = static_cast<std::int32_t>(component);
  std::int32_t threshold = global_level_.load(std::memory_order_relaxed);
  if (component_id >= 0 && component_id < static_cast<std::int32_t>(kComponentCount)) {
    const std::int32_t own = component_levels_[component_id].load(std::memory_order_relaxed);
    if (own >= 0) threshold = own;
  }
  return static_cast<std::int32_t>(level) >= threshold;
}

void Logger::Log(LogComponent component, LogLevel level, std::string_view message,
                 const std::source_location& location) {
  // Lowered before the filter, so such a message is written just where Debug is accepted and does
  // not reach the system log. Fatal keeps its level.
  if (t_quiet_failures && (level == LogLevel::Warn || level == LogLevel::Error)) level = LogLevel::Debug;
  const auto level_value = static_cast<std::int32_t>(level);
  const auto component_id = static_cast<std::int32_t>(component);
  if (!Accepts(component, level)) return;

  EnsureInitialized();
  if (component_id < 0 || component_id >= static_cast<std::int32_t>(sinks_.size())) return;

  bool file_logging = false;
  bool console = false;
  std::uint64_t max_size = 0;
  std::uint64_t max_archives = 0;
  {
    // Copies the settings so that the mutex is not held during any output.
    std::lock_guard lock(settings_mutex_);
    file_logging = file_logging_enabled_;
    console = console_mirror_enabled_;
    max_size = max_file_size_ != 0 ? max_file_size_ : kDefaultMaxFileSize;
    max_archives = max_archives_ != 0 ? max_archives_ : kDefaultMaxArchives;
  }

  const std::string text = brenmoor::text::EscapeControlBytes(StripLegacyTimestampPrefix(message));
  // One reading of the clock serves both the line and the name of an archive that this line may
  // cause.
  const auto now = runtime_->SystemNow();
  std::string line;
  line.reserve(text.size() + 96);
  line.append("[").append(LineTime(now)).append("] [").append(LevelName(level)).append("] [");
  line.append(kComponents[component_id].name).append("] [").append(BaseName(location.file_name()));
  line.append(":").append(std::to_string(location.line())).append("] ").append(text);

  // The mirror shows what the files get: every line that passed its
  // component's level above.
  if (console) {
    // The line and its end go out in a single call, so that lines of several threads do not mix.
    const std::string console_line = line + "\n";
    std::fwrite(console_line.data(), 1, console_line.size(), stdout);
    std::fflush(stdout);
  }

  // Comes before the test for file logging, so warnings and worse reach the system log even when
  // no files are written.
  if (level_value >= static_cast<std::int32_t>(LogLevel::Error)) {
    ReportEvent(kErrorEvent, text);
  } else if (level == LogLevel::Warn) {
    ReportEvent(kWarningEvent, text);
  }

  if (!file_logging) return;

  // The directories were fixed at initialisation; SetLogRoot, the only thing
  // that changes them, runs before any other thread logs.
  const std::filesystem::path& log_dir = log_directory_;
  const std::filesystem::path& archive_dir = archive_directory_;
  LogSink& sink = *sinks_[component_id];
  // One mutex per component: a slow file holds up just the threads that log to the same component.
  std::lock_guard sink_lock(sink.mutex_);

  if (sink.backing_off_) {
    // Lines that arrive during the back-off are missing from the file; they are not queued.
    if (runtime_->SteadyNow() < sink.retry_deadline_) return;
    sink.backing_off_ = false;
    report_once_.store(false);
    CloseLogFile(sink.descriptor_);
  }

  if (sink.descriptor_ < 0 && !OpenSink(sink, log_dir, archive_dir)) return;

  sink.retry_deadline_ = {};
  // A line cut short by an earlier failure that could not be taken back
  // ends here, so that this line starts on a line of its own.
  const std::string text_out = (sink.unfinished_line_ ? "\n" : "") + line + '\n';
  std::size_t written = 0;
  // A full disk shows as a failed write, not as an exception.
  if (!WriteAllTo(sink.descriptor_, text_out, written)) {
    // When nothing went out, the flag keeps its value, because a fragment from an earlier failure
    // may still be waiting for its line end.
    if (written > 0 && !CutUnfinishedLine(sink.descriptor_, written)) sink.unfinished_line_ = true;
    ReportFailureOnce("Failed writing to log file '" + sink.current_path_.string() + "'.");
    StartBackOff(sink);
    CloseLogFile(sink.descriptor_);
    return;
  }
  sink.unfinished_line_ = false;

  std::error_code ec;
  const auto size = std::filesystem::file_size(sink.current_path_, ec);
  // Tested after the write, so a file can pass the limit by part of its last line. With a limit of
  // 1000, a file of 999 bytes stays and one of 1000 is rotated.
  if (ec || size < max_size) return;
  if (runtime_->SteadyNow() < sink.rotation_retry_deadline_) return;

  // Closed before the move, since an open descriptor would follow the renamed file and later lines
  // would land in the archive.
  CloseLogFile(sink.descriptor_);
  const std::string name_stem =
      sink.use_process_id_name_ ? sink.file_stem_ + "_" + std::to_string(::getpid()) : sink.file_stem_;
  if (!RotateLogFileAt(archive_dir, sink.current_path_, name_stem, max_archives, now)) {
    // The file could not be archived: its content stays, the sink goes on
    // appending to it and tries the rotation again a little later.
    sink.rotation_retry_deadline_ = runtime_->SteadyNow() + kBackOff;
  }
  // Creates a fresh file after a successful move and opens the old one again after a failed one.
  sink.descriptor_ = OpenLogFile(sink.current_path_);
  if (sink.descriptor_ < 0) {
    ReportFailureOnce("Failed to reopen log file '" + sink.current_path_.string() + "' after rotation.");
    StartBackOff(sink);
  }
}

// Discards the sinks, which closes their files; the next use sets everything up under the new
// root. The settings lock is released before init_mutex_ is taken, so the two are not nested in
// the reverse order.
void Logger::SetLogRoot(const std::filesystem::path& root) {
  {
    std::lock_guard lock(settings_mutex_);
    log_root_ = root;
  }
  std::lock_guard lock(init_mutex_);
  sinks_.clear();
  log_directory_.clear();
  archive_directory_.clear();
  report_once_.store(false);
  initialized_.store(false);
}

void Logger::SetApplicationName(const std::string& name) {
  std::lock_guard lock(init_mutex_);
  application_name_ = name.empty() ? "Brenmoor" : name;
  // The environment variable can switch the console mirror on but not off; any other value leaves
  // the setting as it is.
  const char* verbose = std::getenv("DEV_VERBOSE_CONSOLE");
  if (verbose == nullptr) return;
  const std::string value = brenmoor::text::ToLower(verbose);
  if (value == "1" || value == "true" || value == "yes" || value == "on") {
    std::lock_guard settings_lock(settings_mutex_);
    console_mirror_enabled_ = true;
  }
}

void Logger::SetFileLoggingEnabled(bool enabled) {
  std::lock_guard lock(settings_mutex_);
  file_logging_enabled_ = enabled;
  if (enabled) report_once_.store(false);
}

void Logger::SetConsoleMirror(bool enabled) {
  std::lock_guard lock(settings_mutex_);
  console_mirror_enabled_ = enabled;
}

void Logger::SetGlobalLevel(std::int32_t level) { global_level_.store(level); }

// No value means that the component inherits the global level again. Unknown component numbers are
// ignored.
void Logger::SetComponentLevel(std::int32_t component, std::optional<std::int32_t> level) {
  if (component < 0 || component >= static_cast<std::int32_t>(kComponentCount)) return;
  component_levels_[component].store(level.value_or(-1));
}

void Logger::ResetComponentLevels() {
  for (auto& level : component_levels_) level.store(-1);
}

// Each limit is taken separately, and a 0 leaves the one in force unchanged.
void Logger::SetRotationLimits(std::uint64_t max_bytes, std::uint64_t max_archives) {
  std::lock_guard lock(settings_mutex_);
  if (max_bytes != 0) max_file_size_ = max_bytes;
  if (max_archives != 0) max_archives_ = max_archives;
}

// This and the functions after it forward to the process-wide logger and create it if needed, so
// SetInstance has to run before the first of them.
void SetLogRoot(const std::filesystem::path& root) { Logger::GetInstance().SetLogRoot(root); }
void SetApplicationName(const std::string& name) { Logger::GetInstance().SetApplicationName(name); }
void SetFileLoggingEnabled(bool enabled) { Logger::GetInstance().SetFileLoggingEnabled(enabled); }
void SetConsoleMirror(bool enabled) { Logger::GetInstance().SetConsoleMirror(enabled); }
void SetGlobalLevel(std::int32_t level) { Logger::GetInstance().SetGlobalLevel(level); }
void SetComponentLevel(std::int32_t component, std::optional<std::int32_t> level) {
  Logger::GetInstance().SetComponentLevel(component, level);
}
void ResetComponentLevels() { Logger::GetInstance().ResetComponentLevels(); }
void SetRotationLimits(std::uint64_t max_bytes, std::uint64_t max_archives) {
  Logger::GetInstance().SetRotationLimits(max_bytes, max_archives);
}

// Removes a leading bracketed time stamp, since the line gets its own. Blanks before the stamp are
// kept and those after it dropped. Just the shape is compared, with 'd' for any digit, so
// impossible dates match as well; a message without the shape comes back unchanged.
std::string StripLegacyTimestampPrefix(std::string_view message) {
  std::size_t i = 0;
  while (i < message.size() && IsBlank(message[i])) ++i;
  static constexpr std::string_view kShape = "[dd.dd.dddd dd:dd:dd.ddd]";
  // The shape is 25 characters long; a shorter rest cannot match and would be read past its end by
  // the loop.
  if (message.size() - i < kShape.size()) return std::string(message);
  for (std::size_t k = 0; k < kShape.size(); ++k) {
    const char c = message[i + k];
    const bool ok = kShape[k] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == kShape[k];
    if (!ok) return std::string(message);
  }
  std::size_t rest = i + kShape.size();
  while (rest < message.size() && IsBlank(message[rest])) ++rest;
  std::string result(message.substr(0, i));
  result.append(message.substr(rest));
  return result;
}

// For the stem "database" this gives "database.log", or "database_4321.log" in process 4321, which
// keeps two running processes out of each other's file.
std::filesystem::path BuildLogFileName(const std::filesystem::path& log_dir, const std::string& stem,
                                       bool use_process_id) {
  if (!use_process_id) return log_dir / (stem + ".log");
  return log_dir / (stem + "_" + std::to_string(::getpid()) + ".log");
}

namespace {

bool RotateLogFileAt(const std::filesystem::path& archive_dir, const std::filesystem::path& current,
                     const std::string& name_stem, std::uint64_t max_archives,
                     std::chrono::system_clock::time_point now) {
  const auto archive = UniqueArchivePath(archive_dir, name_stem, now);
  // Old archives are pruned just after a successful move, so a failed rotation costs none of them.
  if (!MoveIntoArchive(current, archive)) return false;
  PruneArchives(archive_dir, name_stem, max_archives);
  return true;
}

}  // namespace

bool RotateLogFile(const std::filesystem::path& archive_dir, const std::filesystem::path& current,
                   const std::string& name_stem, std::uint64_t max_archives) {
  return RotateLogFileAt(archive_dir, current, name_stem, max_archives,
                         brenmoor::platform::SystemRuntime()->SystemNow());
}

// Tries the data folder, then the folder of the executable, then the current directory. If even
// that cannot be read, the result is an empty path, not an exception.
std::filesystem::path GetDefaultLogRoot() {
  auto root = brenmoor::platform::DataFolder();
  if (!root.empty()) return root;
  auto exe_folder = brenmoor::platform::ExecutableFolder();
  if (!exe_folder.empty()) return exe_folder;
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

}  // namespace Brenmoor::Logging
