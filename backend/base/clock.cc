#include "base/clock.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace billing {
namespace {

class RealClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
};

// Reads the zone again when TZ has changed since the last call (or on the
// first). tzset itself would do, but it also looks the zone file up on
// every call, twice an invoice and once a log line: that showed in a day of
// many organisations. The system's zone file changing under a running
// command is not noticed; a changed TZ is.
void ZoneFromEnvironment() {
  static std::mutex mu;
  static bool read = false;
  static std::optional<std::string> read_for;
  const char* tz = std::getenv("TZ");
  std::optional<std::string> now;
  if (tz != nullptr) now.emplace(tz);
  std::lock_guard lock(mu);
  if (read && now == read_for) return;
  tzset();
  read = true;
  read_for = std::move(now);
}

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

CivilTime UtcTime(SysTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  return CivilTime{
      .year = static_cast<int>(ymd.year()),
      .month = static_cast<int>(static_cast<unsigned>(ymd.month())),
      .day = static_cast<int>(static_cast<unsigned>(ymd.day())),
      .hour = static_cast<int>(hms.hours().count()),
      .minute = static_cast<int>(hms.minutes().count()),
      .second = static_cast<int>(hms.seconds().count()),
  };
}

CivilTime LocalTime(SysTime t) {
  // localtime_r need not notice a changed TZ; this makes it.
  ZoneFromEnvironment();
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return UtcTime(t);
  return CivilTime{
      .year = tm.tm_year + 1900,
      .month = tm.tm_mon + 1,
      .day = tm.tm_mday,
      .hour = tm.tm_hour,
      .minute = tm.tm_min,
      .second = tm.tm_sec,
  };
}

std::string FormatIsoDate(const CivilTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

std::string FormatPeriod(const CivilTime& t) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02d", t.year, t.month);
  return buf;
}

std::string FormatMonthLabel(const CivilTime& t) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* name = (t.month >= 1 && t.month <= 12) ? kMonths[t.month - 1] : "???";
  char buf[24];
  std::snprintf(buf, sizeof buf, "%s %04d", name, t.year);
  return buf;
}

std::optional<SysTime> ParseIsoDate(std::string_view text) {
  unsigned y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (i < 4)
      y = y * 10 + digit;
    else if (i < 7)
      m = m * 10 + digit;
    else
      d = d * 10 + digit;
  }
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(y)},
                                         std::chrono::month{m}, std::chrono::day{d}};
  if (!date.ok()) return std::nullopt;
  return SysTime(std::chrono::sys_days(date));
}

SysTime AddMonthsUtc(SysTime t, int months) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const year_month target = year_month{ymd.year(), ymd.month()} + std::chrono::months{months};
  // A day past the end of the target month becomes its last day.
  const year_month_day_last last{target / std::chrono::last};
  const sys_days moved{target / std::min(ymd.day(), last.day())};
  return moved + (t - day);
}

}  // namespace billing
