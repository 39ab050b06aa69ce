#pragma once

#include <cstdint>

namespace brenmoor::platform {

// A civil local time, split into its fields (month 1-12).
struct LocalTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Remembers the local time zone's current offset from UTC. localtime_r
// takes the time-zone lock, so a crash handler cannot ask it; it uses the
// offset remembered here (refreshed at start-up, so a daylight-saving
// change after the last refresh shifts crash times by that hour).
void RefreshLocalTimeOffset();

// The current local time from the wall clock and the remembered offset.
// Async-signal-safe.
LocalTime CurrentLocalTime();

// The local time of `unix_milliseconds` at `utc_offset_seconds`; pure.
LocalTime LocalTimeFrom(std::int64_t unix_milliseconds, std::int64_t utc_offset_seconds);

}  // namespace brenmoor::platform
