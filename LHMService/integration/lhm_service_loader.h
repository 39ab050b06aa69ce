#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "LHMService/integration/sensor_data.h"
#include "Platform/process/process.h"
#include "Platform/runtime/runtime.h"
#include "Platform/sensor_pipe/sensor_pipe.h"
#include "Platform/sensor_pipe/sensor_protocol.h"

// The client of the sibling sensor service BrenmoorLHMService: finds and
// starts the program, connects to its pipe, asks for one batch of readings per
// telemetry cycle and splits the sectioned reply into the six sensor lists.
// The sibling ties its life to this process by watching the process id on its
// command line; at shut-down the client asks it to stop and kills it when it
// does not.

namespace brenmoor::hardware {

using platform::sensor_protocol::kLHMExecutableName;
using platform::sensor_protocol::kLHMPipeName;

// How the last GetAllSensors went.
enum class SensorFetch {
  Answered,  // a reply was read (its lists may still be empty)
  NoAnswer,  // the request went out but no reply came within the bound
  Failed,    // not connected, the pipe broke, or the request could not go out
};

// What the hardware monitor needs of a sensor source. The monitor makes
// every call from one thread at a time: Shutdown never runs while another
// thread is inside Initialize or GetAllSensors.
class ILHMWrapper {
 public:
  virtual ~ILHMWrapper() = default;

  // Starts the sensor service and connects to it; may take seconds. True when
  // the service runs and its pipe is open.
  virtual bool Initialize() = 0;
  // Stops the sensor service and releases everything; a second call does nothing.
  virtual void Shutdown() = 0;
  // A refresh request; the sensor service refreshes by itself, so nothing happens.
  virtual void Update() = 0;
  // One request and one reply; six empty lists when not connected or on any failure.
  virtual AllSensorData GetAllSensors() const = 0;
  // How the last GetAllSensors went; Answered for a source that cannot tell.
  virtual SensorFetch LastFetch() const { return SensorFetch::Answered; }
  // True once the sensor service this client started has ended; it is then
  // reaped and `how` says how it ended ("exit code 3", "signal 9"). False
  // while it runs and for a source that starts no process.
  virtual bool SiblingEnded(std::string* how) {
    (void)how;
    return false;
  }

  // Copies of the lists of the last reply read; nothing is sent.
  virtual std::vector<LHMSensorData> GetCpuSensors() const = 0;
  virtual std::vector<LHMSensorData> GetGpuSensors() const = 0;
  virtual std::vector<LHMSensorData> GetMemorySensors() const = 0;
  virtual std::vector<LHMSensorData> GetStorageSensors() const = 0;
  virtual std::vector<LHMSensorData> GetMotherboardSensors() const = 0;
};

// How long a sensor service that is slow to come (a machine busy on every
// core, a cold disk at boot) is waited for: the client keeps connecting to
// a sibling that runs this long, and the service host stops the service
// when none has answered by then.
inline constexpr std::chrono::seconds kSensorServiceGracePeriod{25};

// Where the client looks and how it waits. The defaults serve the running
// service; tests point the folders at their own and replace the pauses.
struct LHMServiceOptions {
  // The service's own folder: the first place searched and the sibling's
  // working folder. Empty: the running executable's folder.
  std::filesystem::path executable_folder;
  // The working folder searched after it. Empty: the current directory when
  // Initialize runs.
  std::filesystem::path working_folder;
  // Holds the sibling's "lhm-cache" and "temp" folders. Empty: the data folder.
  std::filesystem::path data_folder;
  // The sibling's socket. Empty: SensorPipePath(kLHMPipeName).
  std::filesystem::path pipe_path;

  // Bounds of one request and one reply. The sibling answers from readings
  // it already holds, so a reply that takes seconds means it hangs; the
  // bound keeps the telemetry cycle from hanging with it.
  std::chrono::milliseconds send_timeout{2000};
  std::chrono::milliseconds receive_timeout{5000};
  // How long Shutdown waits for a killed sibling to end.
  std::chrono::milliseconds exit_timeout{2000};
  // How long after its start a sibling that still runs is given to open its
  // pipe before it is ended; the hundred fast attempts come first in any case.
  std::chrono::milliseconds connect_window{kSensorServiceGracePeriod};

  // Opens the pipe as its client. Unset: platform::OpenSensorPipe.
  std::function<std::unique_ptr<platform::SensorPipeConnection>(const std::filesystem::path&,
                                                                platform::PipeError*)>
      open_pipe;
  // The clock and the waits: the fixed pauses of start-up and shut-down and
  // the polls for a stopped sibling's end. Unset: platform::SystemRuntime().
  std::shared_ptr<platform::Runtime> runtime;
  // Ends the start-up waits at once when requested, so that a monitor shut
  // down while the sibling still starts does not wait for the connect to
  // run its course; Initialize then ends the sibling and fails.
  platform::StopSignal stop;
};

// How often a killed sibling is checked for its end.
inline constexpr std::chrono::milliseconds kLHMExitPollInterval{10};
// The longest one wait on the sensor pipe runs before the stop signal is
// looked at again.
inline constexpr std::chrono::milliseconds kLHMPipeWaitSlice{100};

class LHMServiceWrapper : public ILHMWrapper {
 public:
  LHMServiceWrapper();
  explicit LHMServiceWrapper(LHMServiceOptions options);
  ~LHMServiceWrapper() override;

  LHMServiceWrapper(const LHMServiceWrapper&) = delete;
  LHMServiceWrapper& operator=(const LHMServiceWrapper&) = delete;

  bool Initialize() override;
  void Shutdown() override;
  void Update() override;
  AllSensorData GetAllSensors() const override;
  SensorFetch LastFetch() const override { return last_fetch_; }
  bool SiblingEnded(std::string* how) override;

  std::vector<LHMSensorData> GetCpuSensors() const override;
  std::vector<LHMSensorData> GetGpuSensors() const override;
  std::vector<LHMSensorData> GetMemorySensors() const override;
  std::vector<LHMSensorData> GetStorageSensors() const override;
  std::vector<LHMSensorData> GetMotherboardSensors() const override;

  // Splits one reply to "BATCH:ALL" into its sections and parses each. A
  // missing, empty or "INITIALIZING" section leaves its list empty.
  static AllSensorData ParseSensorReply(std::string_view reply);

  // The sibling's process id; 0 while none runs.
  pid_t sibling_pid() const;

 private:
  bool OpenPipe() const;
  void ClosePipe() const;
  // A pause of start-up; false when the stop signal ended it.
  bool Pause(std::chrono::milliseconds duration) const;
  // Drops replies that came after their request had given up waiting, so
  // that every reply read answers the request just sent.
  bool DiscardLateReplies() const;
  // One request sent or one reply taken within `timeout`, waited for in
  // slices so that the stop signal ends the wait within one: a sibling that
  // is stopped (SIGSTOP) or hangs must not hold the monitor's stop for the
  // whole bound. A message is always sent or taken whole.
  platform::PipeError SendUntilStop(std::string_view message, std::chrono::milliseconds timeout) const;
  platform::PipeError ReceiveUntilStop(std::string& message, std::chrono::milliseconds timeout) const;
  template <typename Attempt>
  platform::PipeError InSlices(Attempt attempt, std::chrono::milliseconds timeout) const;
  void StopSibling();
  void KillUntrackedSibling();

  // Appends one record per element of the section's "Sensors" array.
  static void ParseSensorDataJson(std::string_view section, std::vector<LHMSensorData>& target);

  LHMServiceOptions options_;
  mutable std::unique_ptr<platform::SensorPipeConnection> pipe_handle_;
  // Shared with the process-wide tracked set, which may kill the sibling at
  // exit; every use after tracking holds the tracked set's mutex.
  std::shared_ptr<platform::ChildProcess> process_;
  mutable bool connected_ = false;
  mutable bool reply_overdue_ = false;
  mutable SensorFetch last_fetch_ = SensorFetch::Failed;
  mutable AllSensorData cached_data_;
};

// Logs "[LHM Service Error] " + message at ERROR.
void ShowLHMServiceError(const std::string& message);

// Kills every sibling this process started and connected to that has not
// ended yet, and empties the tracked set. Runs at normal process exit.
void TerminateTrackedLHMProcesses();

// The process ids of the tracked siblings, in ascending order.
std::vector<pid_t> TrackedLHMProcessIds();

// What the last Initialize of this process found, for a person to act on:
// the program it started and the socket it waited at, or the places it
// looked in when it found none, and how the start ended. Empty before the
// first Initialize.
std::string LastLHMServiceStart();

}  // namespace brenmoor::hardware
