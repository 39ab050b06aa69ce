/*
 * Turns the wall clock into local date and time fields without asking the time-zone code.
 * RefreshLocalTimeOffset keeps the zone's offset in an atomic, which CurrentLocalTime adds to the
 * clock through LocalTimeFrom. Until a refresh succeeds the offset is zero, so times come out in
 * UTC.
 */
#include <time.h>

#include <atomic>

#include "Platform/crash/crash_clock.h"

namespace brenmoor::platform {
namespace {

std::atomic<std::int64_t> utc_offset_seconds{0};

// Rounds towards minus infinity, where plain division rounds towards zero. One millisecond before
// 1970 gives day -1 rather than 0, so the time of day becomes 86,399,999 ms, or 23:59:59.999, and
// not a negative number.
std::int64_t FloorDivide(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

}  // namespace

void RefreshLocalTimeOffset() {
  const time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) != nullptr) utc_offset_seconds.store(local.tm_gmtoff);
}

LocalTime CurrentLocalTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return LocalTimeFrom(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000,
                       utc_offset_seconds.load());
}

LocalTime LocalTimeFrom(std::int64_t unix_milliseconds, std::int64_t utc_offset_seconds_value) {
  const std::int64_t local_ms = unix_milliseconds + utc_offset_seconds_value * 1000;
  const std::int64_t days = FloorDivide(local_ms, 86'400'000);
  const std::int64_t ms_of_day = local_ms - days * 86'400'000;

  // Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
  // civil_from_days): pure arithmetic, so it needs no time-zone data.
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDivide(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Years here start in March, so leap days fall at their end. Day 0 gives yoe 369, era 4 and mp
  // 10: January, which belongs to the next civil year, 1970.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  LocalTime result;
  result.year = static_cast<int>(year);
  result.month = static_cast<int>(month);
  result.day = static_cast<int>(day);
  result.hour = static_cast<int>(ms_of_day / 3'600'000);
  result.minute = static_cast<int>(ms_of_day / 60'000 % 60);
  result.second = static_cast<int>(ms_of_day / 1000 % 60);
  result.millisecond = static_cast<int>(ms_of_day % 1000);
  return result;
}

}  // namespace brenmoor::platform
