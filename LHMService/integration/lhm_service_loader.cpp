#include "LHMService/integration/lhm_service_loader.h"

#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"
#include "LHMService/integration/child_environment.h"
#include "Platform/files/trusted_files.h"
#include "Platform/paths/paths.h"

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;
using platform::PipeError;

using platform::sensor_protocol::kBatchRequest;
using platform::sensor_protocol::kMaxReplyBytes;
using platform::sensor_protocol::kPlaceholder;
using platform::sensor_protocol::kSectionCount;
using platform::sensor_protocol::kSectionTags;
using platform::sensor_protocol::kShutdownRequest;

constexpr int kConnectAttempts = 100;
constexpr int kExitCheckEvery = 10;
constexpr auto kFirstConnectPause = std::chrono::milliseconds(50);
constexpr auto kConnectRetryPause = std::chrono::milliseconds(75);
constexpr auto kStaleStopPause = std::chrono::milliseconds(250);
constexpr int kStaleProbes = 20;
constexpr auto kStaleProbePause = std::chrono::milliseconds(50);
constexpr auto kStopRequestPause = std::chrono::milliseconds(100);
// A late reply is already queued when it is discarded; do not wait for more.
constexpr auto kDiscardWait = std::chrono::milliseconds(0);
// More queued replies than requests ever sent means the sibling misbehaves;
// stop discarding rather than loop on it.
constexpr int kMaxDiscardedReplies = 16;

// The siblings this process started and connected to. The set is created
// before the exit hook is registered, so the hook runs while it still exists.
struct TrackedProcesses {
  std::mutex mutex;  // guards `children` and every signal or reap of a tracked child
  std::map<pid_t, std::shared_ptr<platform::ChildProcess>> children;
};

TrackedProcesses g_tracked;

// What the last start found; read by whoever must tell a person why no
// sensor service answered.
struct StartRecord {
  std::mutex mutex;
  std::string text;  // under `mutex`
};

StartRecord g_last_start;

void RecordStart(std::string text) {
  std::lock_guard lock(g_last_start.mutex);
  g_last_start.text = std::move(text);
}

std::string Joined(const std::vector<fs::path>& paths) {
  std::string text;
  for (const auto& path : paths) text += (text.empty() ? "" : ", ") + path.string();
  return text;
}

// Connect attempts after the sibling's start: the fast hundred, and more at
// the same pace while `window` is not yet used up. Counted rather than read
// off the clock, so the waits add up to the window however long each open
// takes on a busy machine.
int ConnectAttempts(std::chrono::milliseconds window) {
  const auto left = window - kFirstConnectPause;
  const long long within = left.count() <= 0 ? 0 : (left + kConnectRetryPause - std::chrono::milliseconds(1)) / kConnectRetryPause;
  return static_cast<int>(std::max<long long>(kConnectAttempts, within));
}

[[maybe_unused]] const bool g_exit_hook_registered = [] {
  std::atexit(TerminateTrackedLHMProcesses);
  // A stop that ran out of time ends the process without its destructors;
  // the sibling still goes with it.
  std::at_quick_exit(TerminateTrackedLHMProcesses);
  return true;
}();

// Reaps `child` once it ends; false when it still runs after `limit`.
bool WaitForExit(platform::Runtime& runtime, platform::ChildProcess& child, std::chrono::milliseconds limit,
                 bool tracked) {
  const auto deadline = runtime.SteadyNow() + limit;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(g_tracked.mutex, std::defer_lock);
      if (tracked) lock.lock();
      if (child.TryWait()) return true;
    }
    if (runtime.SteadyNow() >= deadline) return false;
    runtime.Sleep(kLHMExitPollInterval);
  }
}

// True when `path` names something; an error other than absence (no access,
// a link loop) also counts as absent, since nothing could be started from it.
bool CandidateExists(const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) {
    BRENMOOR_LOG(Sensors, Debug, "[LHM] Cannot check " + path.string() + ": " + ec.message());
    return false;
  }
  return exists;
}

std::string NotFoundMessage(const fs::path& executable_folder) {
  const std::string folder = executable_folder.string();
  return std::string("LibreHardwareMonitor service not found!\n\n") + "Please ensure " +
         kLHMExecutableName + " is located in one of these locations:\n" + "1. " + folder +
         "/LHM/ (recommended)\n" + "2. " + folder + "/\n\n" +
         "Without this service, temperature and advanced sensor data will not be available.";
}

bool IsAccessDenied(int error) { return error == EACCES || error == EPERM; }

std::string StartFailureMessage(int first_error, int second_error, const fs::path& path) {
  std::string message = "Failed to start LibreHardwareMonitor service!\n\n";
  if (IsAccessDenied(first_error) || IsAccessDenied(second_error)) {
    message +=
        "Access denied - Please run Brenmoor as Administrator for full sensor support.\n\n"
        "Without administrator privileges, temperature and voltage sensors will not be available.";
  } else {
    message += "First error: " + std::to_string(first_error) + "\n" + "Second error: " +
               std::to_string(second_error) + "\n" + "Path: " + path.string() + "\n\n" +
               "Please check that the file is not corrupted and has proper permissions.";
  }
  return message;
}

int ExitCodeOf(const platform::ExitStatus& status) {
  // A shell reports a death by signal as 128 + the signal; do the same.
  return status.exited ? status.code : 128 + status.signal;
}

// Text from `start` up to, not including, `end`; empty when the tags stand
// in the wrong order or touch, rather than running on to the end of the text.
std::string_view Cut(std::string_view text, std::size_t start, std::size_t end) {
  end = std::min(end, text.size());
  if (start >= end) return {};
  return text.substr(start, end - start);
}

std::string_view WithoutTrailingLineEnds(std::string_view text) {
  const std::size_t last = text.find_last_not_of("\r\n");
  if (last == std::string_view::npos) return text;  // only line ends: the parser ignores them
  return text.substr(0, last + 1);
}

}  // namespace

void ShowLHMServiceError(const std::string& message) {
  BRENMOOR_LOG(Sensors, Error, "[LHM Service Error] " + message);
}

void TerminateTrackedLHMProcesses() {
  std::lock_guard lock(g_tracked.mutex);
  // Signal only refuses a child that is already reaped, whose pid may belong
  // to another process by now.
  for (auto& [pid, child] : g_tracked.children) child->Signal(SIGKILL);
  g_tracked.children.clear();
}

std::string LastLHMServiceStart() {
  std::lock_guard lock(g_last_start.mutex);
  return g_last_start.text;
}

std::vector<pid_t> TrackedLHMProcessIds() {
  std::lock_guard lock(g_tracked.mutex);
  std::vector<pid_t> ids;
  for (const auto& entry : g_tracked.children) ids.push_back(entry.first);
  return ids;
}

LHMServiceWrapper::LHMServiceWrapper() : LHMServiceWrapper(LHMServiceOptions{}) {}

LHMServiceWrapper::LHMServiceWrapper(LHMServiceOptions options) : options_(std::move(options)) {
  if (options_.pipe_path.empty()) options_.pipe_path = platform::SensorPipePath(kLHMPipeName);
  if (!options_.open_pipe) options_.open_pipe = platform::OpenSensorPipe;
  if (!options_.runtime) options_.runtime = platform::SystemRuntime();
}

LHMServiceWrapper::~LHMServiceWrapper() {
  try {
    Shutdown();
  } catch (...) {
    // A destructor must not throw; the exit hook still kills the sibling.
  }
}

bool LHMServiceWrapper::Pause(std::chrono::milliseconds duration) const {
  return options_.runtime->WaitFor(duration, options_.stop);
}

bool LHMServiceWrapper::OpenPipe() const {
  PipeError error = PipeError::None;
  auto connection = options_.open_pipe(options_.pipe_path, &error);
  if (!connection) {
    pipe_handle_.reset();
    return false;
  }
  pipe_handle_ = std::move(connection);
  connected_ = true;
  reply_overdue_ = false;
  return true;
}

void LHMServiceWrapper::ClosePipe() const {
  pipe_handle_.reset();
  connected_ = false;
  reply_overdue_ = false;
}

pid_t LHMServiceWrapper::sibling_pid() const { return process_ ? process_->pid() : 0; }

bool LHMServiceWrapper::Initialize() {
  // One sibling per client: a second call does not start another.
  if (process_) return connected_;

  const fs::path executable_folder =
      options_.executable_folder.empty() ? platform::ExecutableFolder() : options_.executable_folder;
  fs::path working_folder = options_.working_folder;
  if (working_folder.empty()) {
    std::error_code ec;
    working_folder = fs::current_path(ec);
  }
  const fs::path apps = executable_folder.parent_path().parent_path().parent_path() / "apps" /
                        "lhm-service" / "bin";
  std::error_code ignored_error;
  const std::vector<fs::path> candidates = {
      executable_folder / "LHM" / kLHMExecutableName,
      executable_folder / kLHMExecutableName,
      working_folder / "LHM" / kLHMExecutableName,
      working_folder / kLHMExecutableName,
      apps / "Debug" / "net8.0" / kLHMExecutableName,
      apps / "Release" / "net8.0" / kLHMExecutableName,
  };
  fs::path executable;
  std::string refused;
  for (const auto& candidate : candidates) {
    if (!CandidateExists(candidate)) continue;
    // The sibling runs as root too: a program that another account could
    // replace (a working folder of theirs, a file they may write) is passed by.
    const fs::path absolute = candidate.is_absolute() ? candidate : fs::absolute(candidate, ignored_error);
    if (const std::string why = platform::WhyNotTrustedToRun(absolute); !why.empty()) {
      BRENMOOR_LOG(Sensors, Warn, "[LHM] Refused to start " + candidate.string() + ": " + why);
      refused += "; refused " + candidate.string() + ": " + why;
      continue;
    }
    executable = absolute;
    break;
  }
  if (executable.empty()) {
    BRENMOOR_LOG(Sensors, Info, "LHM service executable not found");
    BRENMOOR_LOG(Sensors, Info, "Searched in:");
    for (const auto& candidate : candidates) BRENMOOR_LOG(Sensors, Info, "  - " + candidate.string());
    ShowLHMServiceError(NotFoundMessage(executable_folder));
    RecordStart(std::string(kLHMExecutableName) + " was not found; looked for " + Joined(candidates) + refused);
    return false;
  }
  const std::string started_text = std::string(kLHMExecutableName) + " " + executable.string();
  const std::string socket_text = "its socket " + options_.pipe_path.string();

  // A sibling left over from an earlier run still serves the pipe: ask it to
  // stop, so that the new one can take the pipe over.
  if (OpenPipe()) {
    pipe_handle_->Send(kShutdownRequest, options_.send_timeout);
    const bool waited = Pause(kStaleStopPause);
    ClosePipe();
    if (!waited) return false;
    for (int probe = 0; probe < kStaleProbes; ++probe) {
      if (!OpenPipe()) break;
      ClosePipe();
      if (!Pause(kStaleProbePause)) return false;
    }
  }

  const fs::path data_folder = options_.data_folder.empty() ? platform::DataFolder() : options_.data_folder;
  const fs::path cache_folder = data_folder / "lhm-cache";
  const fs::path temp_folder = data_folder / "temp";
  platform::CreateFolderWithMode(cache_folder, 0750);
  platform::CreateFolderWithMode(temp_folder, 0750);
  // Recorded for every later child too, not set in this process's own
  // environment, which other threads may be reading.
  RecordChildEnvironmentValue("DOTNET_BUNDLE_EXTRACT_BASE_DIR", cache_folder.string());
  RecordChildEnvironmentValue("TMP", temp_folder.string());
  RecordChildEnvironmentValue("TEMP", temp_folder.string());

  platform::SpawnOptions spawn;
  spawn.arguments = {std::to_string(::getpid())};
  spawn.environment = ChildEnvironment();
  spawn.working_folder = executable_folder;
  // Away from the service's terminal and process group, so that a Ctrl-C
  // meant for the service does not reach the sibling first; it follows the
  // service through the process id it watches.
  spawn.new_session = true;
  platform::SpawnResult started = platform::SpawnProcess(executable, spawn);
  if (!started.ok()) {
    const int first_error = started.error;
    BRENMOOR_LOG(Sensors, Info, "Failed to start LHM service (primary flags): " + std::to_string(first_error));
    spawn.new_session = false;
    started = platform::SpawnProcess(executable, spawn);
    if (!started.ok()) {
      BRENMOOR_LOG(Sensors, Info,
                   "Failed to start LHM service (fallback flags): " + std::to_string(started.error));
      ShowLHMServiceError(StartFailureMessage(first_error, started.error, executable));
      RecordStart(started_text + " could not be started (error " + std::to_string(started.error) + ")");
      return false;
    }
  }
  process_ = std::make_shared<platform::ChildProcess>(std::move(started.child));
  RecordStart(started_text + " was started (pid " + std::to_string(process_->pid()) + ") but has not served " +
              socket_text);

  // Readiness is the pipe opening; the sibling sends no greeting. A sibling
  // that runs is waited for the whole window: on a machine busy on every
  // core, or with a cold disk at boot, it may take many seconds to get there.
  const int attempts = ConnectAttempts(options_.connect_window);
  bool ended = false;
  bool stopped = !Pause(kFirstConnectPause);
  for (int attempt = 0; !stopped && attempt < attempts; ++attempt) {
    if (OpenPipe()) {
      RecordStart(started_text + " serves " + socket_text);
      std::lock_guard lock(g_tracked.mutex);
      g_tracked.children[process_->pid()] = process_;
      return true;
    }
    if (attempt % kExitCheckEvery == 0) {
      if (auto status = process_->TryWait()) {
        BRENMOOR_LOG(Sensors, Info,
                     "LHM service exited unexpectedly with code: " + std::to_string(ExitCodeOf(*status)));
        RecordStart(started_text + " ended with code " + std::to_string(ExitCodeOf(*status)) +
                    " before it served " + socket_text);
        ended = true;
        break;
      }
    }
    stopped = !Pause(kConnectRetryPause);
  }
  if (stopped) {
    BRENMOOR_LOG(Sensors, Debug, "[LHM] Sensor service start abandoned: shutting down");
    KillUntrackedSibling();
    return false;
  }

  BRENMOOR_LOG(Sensors, Warn,
               "[LHM] Failed to establish pipe connection to BrenmoorLHMService after fast retries; "
               "continuing without LHM (PDH-only mode).");
  if (!ended) {
    const auto waited = kFirstConnectPause + attempts * kConnectRetryPause;
    RecordStart(started_text + " was started but did not serve " + socket_text + " within " +
                std::to_string((waited.count() + 500) / 1000) + " s");
  }
  KillUntrackedSibling();
  return false;
}

void LHMServiceWrapper::KillUntrackedSibling() {
  if (!process_) return;
  if (!process_->TryWait()) {
    process_->Signal(SIGKILL);
    WaitForExit(*options_.runtime, *process_, options_.exit_timeout, /*tracked=*/false);
  }
  process_.reset();
}

template <typename Attempt>
PipeError LHMServiceWrapper::InSlices(Attempt attempt, std::chrono::milliseconds timeout) const {
  const platform::SteadyTime deadline = options_.runtime->SteadyNow() + timeout;
  // Also bounded by the number of slices, so that the whole bound holds on
  // a clock that does not move while the pipe waits.
  const auto slices = std::max<long long>(1, (timeout + kLHMPipeWaitSlice - std::chrono::milliseconds(1)) / kLHMPipeWaitSlice);
  for (long long slice = 0;; ++slice) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - options_.runtime->SteadyNow());
    const PipeError error = attempt(std::clamp(left, std::chrono::milliseconds(0), kLHMPipeWaitSlice));
    if (error != PipeError::TimedOut) return error;
    if (options_.stop.Requested() || slice + 1 >= slices || options_.runtime->SteadyNow() >= deadline) return error;
  }
}

PipeError LHMServiceWrapper::SendUntilStop(std::string_view message, std::chrono::milliseconds timeout) const {
  return InSlices([&](std::chrono::milliseconds slice) { return pipe_handle_->Send(message, slice); }, timeout);
}

PipeError LHMServiceWrapper::ReceiveUntilStop(std::string& message, std::chrono::milliseconds timeout) const {
  return InSlices([&](std::chrono::milliseconds slice) { return pipe_handle_->Receive(message, kMaxReplyBytes, slice); },
                  timeout);
}

void LHMServiceWrapper::Shutdown() {
  if (connected_ && pipe_handle_) {
    // A sibling whose queue takes no request within a slice is killed
    // below all the same; the stop does not wait the whole bound for it.
    SendUntilStop(kShutdownRequest, options_.send_timeout);
    // Not cut short by the stop signal: this is the sibling's time to end by itself.
    options_.runtime->Sleep(kStopRequestPause);
  }
  pipe_handle_.reset();
  if (process_) StopSibling();
  connected_ = false;
  reply_overdue_ = false;
}

void LHMServiceWrapper::StopSibling() {
  const pid_t pid = process_->pid();
  bool running = false;
  int kill_error = 0;
  {
    std::lock_guard lock(g_tracked.mutex);
    running = !process_->TryWait();
    if (running && !process_->Signal(SIGKILL)) {
      kill_error = errno;
      process_->Signal(SIGKILL);
    }
  }
  if (kill_error != 0) {
    BRENMOOR_LOG(Sensors, Info, "First TerminateProcess failed with error: " + std::to_string(kill_error));
  }
  if (running && !WaitForExit(*options_.runtime, *process_, options_.exit_timeout, /*tracked=*/true)) {
    BRENMOOR_LOG(Sensors, Info, "WARNING: LHM service did not terminate within timeout!");
    // Last resort; Signal refuses once the child is reaped, so this never
    // reaches a stranger that took over the pid.
    std::lock_guard lock(g_tracked.mutex);
    process_->Signal(SIGKILL);
  }
  {
    std::lock_guard lock(g_tracked.mutex);
    if (pid != 0) {
      auto found = g_tracked.children.find(pid);
      if (found != g_tracked.children.end() && found->second == process_) g_tracked.children.erase(found);
    }
    process_.reset();
  }
}

void LHMServiceWrapper::Update() {}

bool LHMServiceWrapper::DiscardLateReplies() const {
  std::string late;
  for (int discarded = 0; discarded < kMaxDiscardedReplies; ++discarded) {
    const PipeError error = pipe_handle_->Receive(late, kMaxReplyBytes, kDiscardWait);
    if (error == PipeError::Broken) {
      ClosePipe();
      return false;
    }
    if (error != PipeError::None && error != PipeError::TooLarge) break;
  }
  reply_overdue_ = false;
  return true;
}

AllSensorData LHMServiceWrapper::GetAllSensors() const {
  last_fetch_ = SensorFetch::Failed;
  if (!connected_ || !pipe_handle_) return {};
  BRENMOOR_LOG(Sensors, Debug, "[LHM] Getting fresh sensor data with BATCH:ALL");

  if (reply_overdue_ && !DiscardLateReplies()) return {};

  PipeError error = SendUntilStop(kBatchRequest, options_.send_timeout);
  if (error == PipeError::Broken) {
    // The sibling may have restarted its end of the pipe; one fresh
    // connection, then give up for this cycle.
    ClosePipe();
    if (!OpenPipe()) return {};
    error = SendUntilStop(kBatchRequest, options_.send_timeout);
  }
  if (error == PipeError::TimedOut) {
    // A sibling that takes no request in seconds hangs as surely as one
    // that sends no reply.
    last_fetch_ = SensorFetch::NoAnswer;
    return {};
  }
  if (error != PipeError::None) return {};

  std::string reply;
  error = ReceiveUntilStop(reply, options_.receive_timeout);
  if (error == PipeError::Broken) {
    ClosePipe();
    return {};
  }
  if (error == PipeError::TimedOut) {
    reply_overdue_ = true;
    last_fetch_ = SensorFetch::NoAnswer;
    return {};
  }
  if (error != PipeError::None) return {};

  AllSensorData result = ParseSensorReply(reply);
  cached_data_ = result;
  last_fetch_ = SensorFetch::Answered;
  return result;
}

bool LHMServiceWrapper::SiblingEnded(std::string* how) {
  if (!process_) return false;
  std::optional<platform::ExitStatus> status;
  {
    std::lock_guard lock(g_tracked.mutex);
    status = process_->TryWait();
    if (status) {
      // Reaped: its pid is no longer ours to signal at exit.
      auto found = g_tracked.children.find(process_->pid());
      if (found != g_tracked.children.end() && found->second == process_) g_tracked.children.erase(found);
    }
  }
  if (!status) return false;
  if (how != nullptr) {
    *how = status->exited ? "exit code " + std::to_string(status->code) : "signal " + std::to_string(status->signal);
  }
  return true;
}

AllSensorData LHMServiceWrapper::ParseSensorReply(std::string_view reply) {
  reply = reply.substr(0, reply.find('\0'));

  constexpr std::size_t kCpu = 0, kGpu = 1, kMemory = 2, kStorage = 3, kBoard = 4, kBattery = 5;
  constexpr auto npos = std::string_view::npos;
  std::size_t at[kSectionCount];
  for (std::size_t i = 0; i < kSectionCount; ++i) at[i] = reply.find(kSectionTags[i]);
  const auto start = [&](std::size_t tag) { return at[tag] + kSectionTags[tag].size(); };
  // Each section ends one character (the separator) before the next tag.
  const auto before = [&](std::size_t tag) { return at[tag] == 0 ? 0 : at[tag] - 1; };

  AllSensorData result;
  const auto parse = [](std::string_view content, std::vector<LHMSensorData>& target) {
    if (content.empty() || content == kPlaceholder) return;
    ParseSensorDataJson(content, target);
  };

  if (at[kCpu] != npos && at[kGpu] != npos) parse(Cut(reply, start(kCpu), before(kGpu)), result.cpu_sensors);
  if (at[kGpu] != npos && at[kMemory] != npos) {
    parse(Cut(reply, start(kGpu), before(kMemory)), result.gpu_sensors);
  }
  if (at[kMemory] != npos && at[kStorage] != npos) {
    parse(Cut(reply, start(kMemory), before(kStorage)), result.memory_sensors);
  }
  if (at[kStorage] != npos && at[kBoard] != npos) {
    parse(Cut(reply, start(kStorage), before(kBoard)), result.storage_sensors);
  }
  if (at[kBoard] != npos) {
    if (at[kBattery] != npos) {
      parse(Cut(reply, start(kBoard), before(kBattery)), result.motherboard_sensors);
    } else {
      parse(WithoutTrailingLineEnds(Cut(reply, start(kBoard), reply.size())), result.motherboard_sensors);
    }
  }
  if (at[kBattery] != npos) {
    parse(WithoutTrailingLineEnds(Cut(reply, start(kBattery), reply.size())), result.battery_sensors);
  }
  return result;
}

namespace {

// The compact form our sensor service writes, read without building a JSON
// tree: {"Sensors":[{"Hardware":"..","Identifier":"..","Name":"..",
// "Type":"..","Value":1.5},...]}, members in any order, each at most once,
// texts without escapes or control bytes, values with a fraction or an
// exponent. Anything else (blanks, escapes, whole numbers, other members,
// damage) answers nullopt, and the JSON library reads the section as before:
// both give the same records for what this reads.
class CompactSensorList {
 public:
  explicit CompactSensorList(std::string_view text) : text_(text) {}

  std::optional<std::vector<LHMSensorData>> Read() {
    std::vector<LHMSensorData> sensors;
    if (!Take("{\"Sensors\":[")) return std::nullopt;
    if (!Take("]")) {
      do {
        if (!ReadSensor(sensors.emplace_back())) return std::nullopt;
      } while (Take(","));
      if (!Take("]")) return std::nullopt;
    }
    if (!Take("}") || at_ != text_.size()) return std::nullopt;
    return sensors;
  }

 private:
  bool Take(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  std::optional<std::string_view> Text() {
    if (!Take("\"")) return std::nullopt;
    const std::size_t start = at_;
    for (; at_ < text_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') return text_.substr(start, at_++ - start);
      if (c == '\\' || c < 0x20) return std::nullopt;
    }
    return std::nullopt;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? with a fraction or an
  // exponent, nearest double as the library's stream reading gives it.
  std::optional<double> Real() {
    const std::size_t start = at_;
    const auto digits = [&] {
      const std::size_t first = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - first;
    };
    Take("-");
    const std::size_t whole = at_;
    if (digits() == 0 || (text_[whole] == '0' && at_ - whole > 1)) return std::nullopt;
    bool real = false;
    if (Take(".")) {
      if (digits() == 0) return std::nullopt;
      real = true;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (!Take("+")) Take("-");
      if (digits() == 0) return std::nullopt;
      real = true;
    }
    if (!real) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at_, value);
    if (error != std::errc() || end != text_.data() + at_) return std::nullopt;
    // Values at the edge of the range are left to the library's own rules.
    if (value != 0 && !std::isnormal(value)) return std::nullopt;
    return value;
  }

  bool ReadSensor(LHMSensorData& sensor) {
    if (!Take("{")) return false;
    unsigned seen = 0;
    if (Take("}")) return true;
    do {
      const auto key = Text();
      if (!key || !Take(":")) return false;
      static constexpr std::string_view kTexts[] = {"Type", "Name", "Hardware", "Identifier"};
      std::string* const fields[] = {&sensor.type, &sensor.name, &sensor.hardware, &sensor.identifier};
      bool known = false;
      for (unsigned i = 0; i < 4 && !known; ++i) {
        if (*key != kTexts[i]) continue;
        known = true;
        const auto value = Text();
        if (!value || (seen & (1u << i)) != 0) return false;
        seen |= 1u << i;
        // Sensor and chip labels come from drivers and firmware: any bytes.
        *fields[i] = brenmoor::text::ValidUtf8(*value);
      }
      if (!known) {
        if (*key != "Value" || (seen & 16u) != 0) return false;
        seen |= 16u;
        const auto value = Real();
        if (!value) return false;
        sensor.value = *value;
      }
    } while (Take(","));
    return Take("}");
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

void LHMServiceWrapper::ParseSensorDataJson(std::string_view section, std::vector<LHMSensorData>& target) {
  if (section.find_first_not_of(" \t\n\r") == std::string_view::npos) return;

  // Every second: our sensor service's own form is read directly.
  if (auto sensors = CompactSensorList(section).Read()) {
    target.insert(target.end(), std::make_move_iterator(sensors->begin()), std::make_move_iterator(sensors->end()));
    return;
  }

  // Six sections a second: one reader per thread, not one built for each.
  thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(section.data(), section.data() + section.size(), &root, &errors)) {
    // Short non-JSON contents are placeholders of the sibling; not worth a line.
    if (section.size() > 10) BRENMOOR_LOG(Sensors, Error, "Failed to parse sensor JSON: " + errors);
    return;
  }

  try {
    // The library throws for a root or element of the wrong kind and for a
    // member it cannot convert; what was read before stays.
    if (!root.isMember("Sensors") || !root["Sensors"].isArray()) return;
    for (const Json::Value& element : root["Sensors"]) {
      LHMSensorData sensor;
      // Sensor and chip labels come from drivers and firmware: any bytes.
      sensor.type = brenmoor::text::ValidUtf8(element.get("Type", "").asString());
      sensor.name = brenmoor::text::ValidUtf8(element.get("Name", "").asString());
      sensor.value = element.get("Value", Json::Value()).asDouble();
      sensor.hardware = brenmoor::text::ValidUtf8(element.get("Hardware", "").asString());
      sensor.identifier = brenmoor::text::ValidUtf8(element.get("Identifier", "").asString());
      target.push_back(std::move(sensor));
    }
  } catch (const std::exception& e) {
    BRENMOOR_LOG(Sensors, Error, std::string("Error parsing sensor JSON: ") + e.what());
  }
}

std::vector<LHMSensorData> LHMServiceWrapper::GetCpuSensors() const { return cached_data_.cpu_sensors; }
std::vector<LHMSensorData> LHMServiceWrapper::GetGpuSensors() const { return cached_data_.gpu_sensors; }
std::vector<LHMSensorData> LHMServiceWrapper::GetMemorySensors() const { return cached_data_.memory_sensors; }
std::vector<LHMSensorData> LHMServiceWrapper::GetStorageSensors() const { return cached_data_.storage_sensors; }
std::vector<LHMSensorData> LHMServiceWrapper::GetMotherboardSensors() const {
  return cached_data_.motherboard_sensors;
}

}  // namespace brenmoor::hardware
