#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "LHMService/sensor-service/sensor_reading.h"
#include "LHMService/sensor-service/sensor_reply.h"
#include "Platform/sensor_pipe/sensor_protocol.h"

namespace brenmoor::sensor_service {

// The pipe name the service's client connects to.
inline constexpr const char* kSensorPipeName = platform::sensor_protocol::kLHMPipeName;

// Answers sensor requests from a fixed set of sources.
class SensorService {
 public:
  explicit SensorService(std::vector<std::unique_ptr<SensorSource>> sources);

  // Asks every source once, in order, and renders the reply. A source that
  // throws is left out of this round.
  Reply Answer();

 private:
  std::vector<std::unique_ptr<SensorSource>> sources_;
  std::vector<bool> failure_logged_;
};

// The sources of the machine below `root` ("/" or a fixture tree), in the
// order their readings appear in the reply.
std::vector<std::unique_ptr<SensorSource>> MachineSources(const std::filesystem::path& root, Clock clock);

enum class ServeEnd {
  ShutdownRequested,  // a client sent "SHUTDOWN\n"
  ParentGone,         // the watched parent process ended
  Stopped,            // stop_requested said so (a stop signal)
  ListenFailed,       // the pipe could not be served
};

struct ServeOptions {
  std::filesystem::path pipe_path;
  std::function<bool()> parent_gone;
  std::function<bool()> stop_requested;
  // How often, at most, the two tests above are made while waiting for a
  // client or a request, when no wake descriptors are given.
  std::chrono::milliseconds check_interval{200};
  // Descriptors that turn readable when one of the two tests may have
  // changed (the parent's pidfd, the pipe a stop signal writes to). With
  // them the loop sleeps on the pipe and these alone, however long nothing
  // happens, instead of waking every check interval.
  std::vector<int> wake_fds;
  // The longest wait for a client to take a reply.
  std::chrono::milliseconds reply_timeout{2000};
};

// Serves the pipe until one of the ends above: one client at a time, each
// "BATCH:ALL\n" answered with one reply message; when a client disconnects
// the next one is accepted.
ServeEnd Serve(SensorService& service, const ServeOptions& options);

}  // namespace brenmoor::sensor_service
