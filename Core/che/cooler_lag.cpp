/*
 * Follows one load with three exponential averages of different speed. Follow is the only writer
 * and the queries just read its state; there is no lock, so callers on several threads must take
 * turns.
 */
#include "Core/che/cooler_lag.h"

#include <algorithm>
#include <cmath>

namespace Brenmoor::CHE {

namespace {

// The share of an exponential average with time constant `lag` that a load
// covering `covered` takes.
double Weight(std::chrono::nanoseconds covered, std::chrono::seconds lag) {
  // After 90 s at a lag of 90 s the weight is 1 - 1/e, about 0.63, so a jump from 0 to 100 reads
  // 63.
  const double ratio = std::chrono::duration<double>(covered) / std::chrono::duration<double>(lag);
  return 1.0 - std::exp(-ratio);
}

}  // namespace

std::int32_t CoolerLag::BandOf(double load) {
  return static_cast<std::int32_t>(std::clamp(std::trunc(load / 20.0), 0.0, 5.0));
}

void CoolerLag::Follow(double load, brenmoor::platform::SteadyTime now) {
  if (!std::isfinite(load)) return;
  // A restart also moves since_, so the warm-up begins again.
  if (!started_ || now < last_ || now - last_ > kLongestGap) {
    started_ = true;
    faster_ = usual_ = slower_ = load;
    since_ = last_ = now;
    return;
  }
  const auto covered = now - last_;
  faster_ += (load - faster_) * Weight(covered, kFasterLag);
  usual_ += (load - usual_) * Weight(covered, kLag);
  slower_ += (load - slower_) * Weight(covered, kSlowerLag);
  last_ = now;
}

std::optional<double> CoolerLag::ReflectedLoad() const {
  if (!started_) return std::nullopt;
  return usual_;
}

std::optional<std::int32_t> CoolerLag::SettledBand() const {
  if (!started_ || last_ - since_ < kWarmUp) return std::nullopt;
  const std::int32_t band = BandOf(usual_);
  // Averages of 38, 41 and 45 fall into bands 1, 2 and 2, so there is no answer.
  if (BandOf(faster_) != band || BandOf(slower_) != band) return std::nullopt;
  return band;
}

}  // namespace Brenmoor::CHE
