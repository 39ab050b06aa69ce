/*
 * Answers sensor requests over a pipe from a fixed list of sources. Serve listens, then handles
 * one client at a time: each batch request runs Answer, which has every source add to one fresh
 * SensorReport and hands that to BuildReply for the text sent back. MachineSources builds the
 * list, whose order decides the order of readings within a section. All of it runs in the calling
 * thread, so a slow source delays both the reply and the next look at the stop conditions.
 */
#include "LHMService/sensor-service/sensor_service.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <exception>
#include <string>
#include <utility>

#include "Core/shared-utils/src/logging/logger.h"
#include "LHMService/sensor-service/cpu_load_source.h"
#include "LHMService/sensor-service/cpufreq_source.h"
#include "LHMService/sensor-service/drm_source.h"
#include "LHMService/sensor-service/hwmon_source.h"
#include "LHMService/sensor-service/meminfo_source.h"
#include "LHMService/sensor-service/power_supply_source.h"
#include "LHMService/sensor-service/rapl_source.h"
#include "LHMService/sensor-service/storage_source.h"
#include "LHMService/sensor-service/thermal_zone_source.h"
#include "Platform/sensor_pipe/sensor_pipe.h"

namespace brenmoor::sensor_service {
namespace {

// Requests are short texts; anything longer is no request of ours.
constexpr std::size_t kMaxRequestBytes = 256;

// Applied to the request and to the protocol constants alike, so "BATCH:ALL", "BATCH:ALL\n" and
// "BATCH:ALL\r\n" all compare equal.
std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

Clock RuntimeClock(std::shared_ptr<platform::Runtime> runtime) {
  // The closure owns a share of the runtime, which therefore lives as long as any copy of the
  // clock.
  return [runtime = std::move(runtime)] { return runtime->SteadyNow(); };
}

// The flags are sized from the member sources_, not from the moved-from parameter; this relies on
// sources_ being declared before failure_logged_.
SensorService::SensorService(std::vector<std::unique_ptr<SensorSource>> sources)
    : sources_(std::move(sources)), failure_logged_(sources_.size(), false) {}

Reply SensorService::Answer() {
  SensorReport report;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    try {
      sources_[i]->Collect(report);
    } catch (const std::exception& e) {
      // Logged once per source for the life of the service, since a source that keeps failing
      // would otherwise repeat the line at every request.
      if (!failure_logged_[i]) {
        failure_logged_[i] = true;
        BRENMOOR_LOG(Sensors, Error, std::string("[LHM] A sensor source failed: ") + e.what());
      }
    }
  }
  return BuildReply(report);
}

std::vector<std::unique_ptr<SensorSource>> MachineSources(const std::filesystem::path& root, Clock clock) {
  auto hwmon = std::make_unique<HwmonSource>(root);
  // Must be asked before hwmon is moved into the list. The thermal zone source gets true only when
  // hwmon has no processor chip.
  const bool cpu_zones = !hwmon->HasCpuChip();
  std::vector<std::unique_ptr<SensorSource>> sources;
  sources.push_back(std::move(hwmon));
  sources.push_back(std::make_unique<ThermalZoneSource>(root, cpu_zones));
  sources.push_back(std::make_unique<CpuLoadSource>(root, clock));
  sources.push_back(std::make_unique<CpufreqSource>(root));
  sources.push_back(std::make_unique<RaplSource>(root, clock));
  sources.push_back(std::make_unique<MeminfoSource>(root));
  sources.push_back(std::make_unique<DrmSource>(root));
  sources.push_back(std::make_unique<StorageSource>(root));
  sources.push_back(std::make_unique<PowerSupplySource>(root));
  return sources;
}

ServeEnd Serve(SensorService& service, const ServeOptions& options) {
  using platform::PipeError;
  auto server = platform::SensorPipeServer::Listen(options.pipe_path);
  if (!server) {
    BRENMOOR_LOG(Sensors, Error,
                 "[LHM] Cannot serve the sensor pipe " + options.pipe_path.string() + ": " + std::strerror(errno));
    return ServeEnd::ListenFailed;
  }
  BRENMOOR_LOG(Sensors, Info, "[LHM] Sensor service serving " + options.pipe_path.string());

  // A stop request wins over a lost parent when both hold; a test left unset counts as not met.
  const auto must_end = [&]() -> std::optional<ServeEnd> {
    if (options.stop_requested && options.stop_requested()) return ServeEnd::Stopped;
    if (options.parent_gone && options.parent_gone()) return ServeEnd::ParentGone;
    return std::nullopt;
  };

  // Sleeps until `fd` is readable or a wake descriptor fires; false when the
  // tests above are to be made first.
  const auto await_readable = [&](int fd) {
    if (fd < 0 || options.wake_fds.empty()) return true;  // the timed calls wait instead
    std::vector<pollfd> entries{{fd, POLLIN, 0}};
    for (const int wake : options.wake_fds) entries.push_back({wake, POLLIN, 0});
    // Without a timeout, only the pipe or a wake descriptor ends this sleep. A signal (EINTR) or a
    // wake alone gives false, so the caller runs must_end again; any other poll error gives true
    // and leaves the waiting to the timed call.
    const int ready = ::poll(entries.data(), entries.size(), -1);
    if (ready < 0) return errno != EINTR;
    return entries[0].revents != 0;
  };

  for (;;) {
    if (auto end = must_end()) return *end;
    if (!await_readable(server->ReadableFd())) continue;
    auto client = server->Accept(options.check_interval);
    if (!client) continue;
    BRENMOOR_LOG(Sensors, Debug, "[LHM] Sensor client connected");
    for (;;) {
      if (auto end = must_end()) return *end;
      if (!await_readable(client->ReadableFd())) continue;
      std::string request;
      const PipeError received = client->Receive(request, kMaxRequestBytes, options.check_interval);
      // Nothing arrived within check_interval: the client stays connected and the end tests get
      // their turn.
      if (received == PipeError::TimedOut) continue;
      if (received == PipeError::TooLarge) {
        BRENMOOR_LOG(Sensors, Debug, "[LHM] Oversized request ignored");
        continue;
      }
      // Any other error ends this client only; its object goes out of scope before the outer loop
      // accepts the next one.
      if (received != PipeError::None) break;

      request = WithoutLineEnd(std::move(request));
      if (request == WithoutLineEnd(std::string(kShutdownRequest))) {
        BRENMOOR_LOG(Sensors, Info, "[LHM] Shutdown requested by the client");
        return ServeEnd::ShutdownRequested;
      }
      if (request != WithoutLineEnd(std::string(kBatchRequest))) {
        BRENMOOR_LOG(Sensors, Debug, "[LHM] Unknown request ignored: " + request);
        continue;
      }
      const Reply reply = service.Answer();
      if (reply.dropped > 0) {
        BRENMOOR_LOG(Sensors, Debug, "[LHM] Readings left out of the reply: " + std::to_string(reply.dropped));
      }
      const PipeError sent = client->Send(reply.text, options.reply_timeout);
      // A late client keeps its connection and may ask again; other send errors drop it.
      if (sent == PipeError::TimedOut) {
        BRENMOOR_LOG(Sensors, Warn, "[LHM] The client did not take its reply in time");
      } else if (sent != PipeError::None) {
        break;
      }
    }
    BRENMOOR_LOG(Sensors, Debug, "[LHM] Sensor client disconnected");
  }
}

}  // namespace brenmoor::sensor_service
