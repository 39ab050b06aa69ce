// BrenmoorLHMService <parent pid>: the sibling sensor service. Serves the
// sensor pipe until a client asks it to stop, the parent process given on
// the command line ends, or it receives SIGTERM or SIGINT.
//
// BRENMOOR_SENSOR_ROOT, when set, names the folder that stands for "/" when
// reading /sys and /proc; the tests point it at a fixture tree.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Core/shared-utils/src/command_line/command_line.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "LHMService/sensor-service/parent_watch.h"
#include "LHMService/sensor-service/sensor_service.h"
#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Platform/sensor_pipe/sensor_pipe.h"

namespace {

constexpr brenmoor::command_line::Program kProgram{
    "BrenmoorLHMService",
    "usage: BrenmoorLHMService <parent process id>\n"
    "The sensor service: serves the sensor readings of this machine on its pipe\n"
    "until a client asks it to stop, the given parent process ends, or it gets\n"
    "SIGTERM or SIGINT. The service starts it; it is not meant to be run by hand.\n"
    "  --help     this text\n"
    "  --version  the version of the program\n"};

volatile std::sig_atomic_t g_stop_requested = 0;
// Written by the stop handler, so that the serve loop, asleep on the pipe,
// wakes for the stop.
int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  g_stop_requested = 1;
  if (g_stop_pipe[1] >= 0) {
    const char wake = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_stop_pipe[1], &wake, 1);
  }
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

std::optional<pid_t> ParsePid(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0 || value > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

void Log(Brenmoor::Logging::LogLevel level, const std::string& message) {
  if (Brenmoor::Logging::ShouldLog(level)) {
    Brenmoor::Logging::Logger::GetInstance().Log(Brenmoor::Logging::LogComponent::Sensors, level, message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  const std::optional<pid_t> parent = argc == 2 ? ParsePid(argv[1]) : std::nullopt;
  if (!parent) {
    return brenmoor::command_line::RefuseArguments(
        kProgram, argc == 2 ? "not a process id: " + std::string(argv[1]) : std::string("one process id expected"));
  }
  try {
    namespace sensors = brenmoor::sensor_service;
    brenmoor::platform::IgnoreBrokenPipeSignal();
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
    InstallStopHandlers();
    // A log folder of its own: the service's log files are not ours to
    // rotate.
    Brenmoor::Logging::SetApplicationName("BrenmoorLHMService");
    Brenmoor::Logging::SetLogRoot(brenmoor::platform::DataFolder() / "lhm-service");

    sensors::ParentWatch watch(*parent);
    if (watch.Gone()) {
      Log(Brenmoor::Logging::LogLevel::Info, "[LHM] Parent process " + std::to_string(*parent) + " is not running");
      return 0;
    }
    const char* root = std::getenv("BRENMOOR_SENSOR_ROOT");
    sensors::SensorService service(
        sensors::MachineSources(root != nullptr && root[0] != '\0' ? root : "/",
                                sensors::RuntimeClock(brenmoor::platform::SystemRuntime())));

    sensors::ServeOptions options;
    options.pipe_path = brenmoor::platform::SensorPipePath(sensors::kSensorPipeName);
    options.parent_gone = [&watch] { return watch.Gone(); };
    options.stop_requested = [] { return g_stop_requested != 0; };
    // Without a pidfd the parent can only be looked at now and then.
    if (watch.ReadableFd() >= 0 && g_stop_pipe[0] >= 0) options.wake_fds = {watch.ReadableFd(), g_stop_pipe[0]};
    switch (sensors::Serve(service, options)) {
      case sensors::ServeEnd::ListenFailed:
        return 1;
      case sensors::ServeEnd::ParentGone:
        Log(Brenmoor::Logging::LogLevel::Info, "[LHM] Parent process ended; sensor service stops");
        return 0;
      case sensors::ServeEnd::Stopped:
        Log(Brenmoor::Logging::LogLevel::Info, "[LHM] Stop signal received; sensor service stops");
        return 0;
      case sensors::ServeEnd::ShutdownRequested:
        return 0;
    }
    return 0;
  } catch (const std::exception& e) {
    Log(Brenmoor::Logging::LogLevel::Fatal, std::string("[LHM] Sensor service failed: ") + e.what());
    return 3;
  } catch (...) {
    Log(Brenmoor::Logging::LogLevel::Fatal, "[LHM] Sensor service failed with an unknown error");
    return 3;
  }
}
