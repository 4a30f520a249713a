// The one way the program reads the time, and the calendar arithmetic it needs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace billing {

using SysTime = std::chrono::system_clock::time_point;

// The current instant. The command uses SystemClock(); tests pass a fixed instant.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
};

const Clock& SystemClock();

class FixedClock final : public Clock {
 public:
  explicit FixedClock(SysTime t) : t_(t) {}
  SysTime Now() const override { return t_; }

 private:
  SysTime t_;
};

// A broken-down date and time of day.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

CivilTime UtcTime(SysTime t);
// Breakdown in the process's time zone (TZ, else the system's zone), read
// again whenever TZ has changed.
CivilTime LocalTime(SysTime t);

std::string FormatIsoDate(const CivilTime& t);     // "2026-01-31"
std::string FormatPeriod(const CivilTime& t);      // "2026-01"
std::string FormatMonthLabel(const CivilTime& t);  // "Jan 2026"
// Midnight UTC of a real date written YYYY-MM-DD; nullopt for anything else.
std::optional<SysTime> ParseIsoDate(std::string_view text);

// Adds calendar months in UTC, keeping the day of the month and the time of
// day, clamped to the last day of the target month: 31 January + 1 month =
// 28 February (29 in a leap year), 31 May + 1 month = 30 June.
SysTime AddMonthsUtc(SysTime t, int months);

}  // namespace billing
