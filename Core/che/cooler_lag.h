#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "Platform/runtime/runtime.h"

namespace Brenmoor::CHE {

// Which load a CPU's or GPU's temperature answers at a moment. The cooler's
// mass follows a change of load with a lag of about 90 s, so a temperature
// reads the load of the last minute or two, not the load of its own second:
// at idle just after a build the CPU is still hot, and a minute into a build
// it is still cool. Averaging the load over that lag gives the load the
// temperature reflects; a temperature can be filed under the band of that
// load and compared with it whatever the load does, steady or changing.
//
// The lag is not the same on every machine, so the averages over half and
// twice the usual lag are kept too: while they do not all fall into one band
// of load, a cooler that is faster or slower than the usual one would read a
// temperature of another band, and the reading is left out.
//
// The loads come one per telemetry batch, each the load since the batch
// before; the averages weigh them by the time they cover, so any poll
// interval gives the same averages for the same machine.
class CoolerLag {
 public:
  // The usual lag, and the faster and slower coolers still to be read right.
  static constexpr std::chrono::seconds kLag{90};
  static constexpr std::chrono::seconds kFasterLag{45};
  static constexpr std::chrono::seconds kSlowerLag{180};
  // How long the loads must have been followed without a break before the
  // averages say anything: the slower average then keeps less than a
  // seventh (e^-2) of what ran before it was started, and a swing from a
  // full load to idle has left the bottom band in all three. Before that,
  // the temperature may still answer a load never seen (a build that ended
  // just before the service started).
  static constexpr std::chrono::seconds kWarmUp = 2 * kSlowerLag;
  // A gap between two loads longer than this is a break: what ran in it is
  // unknown, and the averages start afresh.
  static constexpr std::chrono::seconds kLongestGap = kSlowerLag;

  // One band of load per 20 %: 0..19.99 is band 0, 100 and above band 5;
  // a negative load is band 0.
  static std::int32_t BandOf(double load);

  // Takes the load of one batch, read at `now` (a time not before the
  // previous one's).
  void Follow(double load, brenmoor::platform::SteadyTime now);

  // The load the temperature reflects now (the average over the usual lag);
  // none before the first load.
  std::optional<double> ReflectedLoad() const;

  // The band of the load the temperature reflects, when the temperature can
  // be trusted to answer it: the loads have been followed for the warm-up
  // and the three averages fall into one band. None otherwise.
  std::optional<std::int32_t> SettledBand() const;

 private:
  bool started_ = false;
  double faster_ = 0.0;
  double usual_ = 0.0;
  double slower_ = 0.0;
  brenmoor::platform::SteadyTime since_{};  // the first load of the unbroken run
  brenmoor::platform::SteadyTime last_{};   // the latest load
};

}  // namespace Brenmoor::CHE
