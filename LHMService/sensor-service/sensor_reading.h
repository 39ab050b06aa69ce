#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/runtime/runtime.h"
#include "Platform/sensor_pipe/sensor_protocol.h"

// What the sensor service reports: readings grouped into the six sections
// of a reply, gathered each round from a set of sources.

namespace brenmoor::sensor_service {

// The reply sections, in reply order.
enum class Section { Cpu, Gpu, Memory, Storage, Motherboard, Battery };
using platform::sensor_protocol::kSectionCount;

// One reading, with the texts the readers of the reply match on.
struct Sensor {
  std::string type;        // "Temperature", "Load", "Clock", "Voltage", ...
  std::string name;        // "CPU Package", "CPU Core #1", "Fan #2", ...
  std::string hardware;    // the device that carries the sensor
  std::string identifier;  // stable path-like id, e.g. "/cpu/0/temperature/1"
  double value = 0.0;
};

// The readings of one round, per section, in the order the sources added
// them. A section is "initializing" while one of its rate-based sources has
// not yet seen two samples.
class SensorReport {
 public:
  void Add(Section section, Sensor sensor) { sensors_[Index(section)].push_back(std::move(sensor)); }
  void MarkInitializing(Section section) { initializing_[Index(section)] = true; }

  const std::vector<Sensor>& sensors(Section section) const { return sensors_[Index(section)]; }
  bool initializing(Section section) const { return initializing_[Index(section)]; }

 private:
  static std::size_t Index(Section section) { return static_cast<std::size_t>(section); }

  std::array<std::vector<Sensor>, kSectionCount> sensors_;
  std::array<bool, kSectionCount> initializing_{};
};

// One Linux source of readings. Collect never throws for a missing or
// unreadable source: it simply adds nothing.
class SensorSource {
 public:
  virtual ~SensorSource() = default;
  virtual void Collect(SensorReport& report) = 0;
};

// The time base of the rate-based sources; tests drive it by hand.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// The steady clock of `runtime`.
Clock RuntimeClock(std::shared_ptr<platform::Runtime> runtime);

// The shortest interval a rate is computed over: the kernel counts processor
// time in ticks of a few milliseconds, so a shorter interval gives noise.
inline constexpr std::chrono::milliseconds kMinRateInterval{250};

}  // namespace brenmoor::sensor_service
