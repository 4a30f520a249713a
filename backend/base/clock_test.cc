#include "base/clock.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace billing {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

SysTime At(int y, unsigned m, unsigned d, std::chrono::seconds tod = 0s) {
  return sys_days{std::chrono::year{y} / m / d} + tod;
}

using ScopedTz = testing::ScopedEnv;

TEST(Clock, FormatsUtcDates) {
  const CivilTime t = UtcTime(At(2026, 3, 5, 23h + 59min + 58s));
  EXPECT_EQ(FormatIsoDate(t), "2026-03-05");
  EXPECT_EQ(FormatPeriod(t), "2026-03");
  EXPECT_EQ(FormatMonthLabel(t), "Mar 2026");
  EXPECT_EQ(t.hour * 3600 + t.minute * 60 + t.second, 86398);
}

TEST(Clock, LocalTimeFollowsTZ) {
  const SysTime t = At(2026, 1, 31, 20h);  // 31 Jan 20:00 UTC
  {
    ScopedTz tz("TZ", "Asia/Kolkata");  // +05:30: already 1 Feb
    const CivilTime local = LocalTime(t);
    EXPECT_EQ(FormatIsoDate(local), "2026-02-01");
    EXPECT_EQ(local.hour, 1);
    EXPECT_EQ(local.minute, 30);
  }
  {
    ScopedTz tz("TZ", "UTC+14");  // POSIX sign: 14 hours behind UTC
    EXPECT_EQ(FormatIsoDate(LocalTime(t)), "2026-01-31");
    EXPECT_EQ(LocalTime(t).hour, 6);
  }
}

// A day past the end of the target month is clamped to its last day; the
// time of day stays.
TEST(Clock, AddMonthsClampsToTheEndOfTheMonth) {
  const struct {
    SysTime from;
    int months;
    SysTime want;
  } cases[] = {
      {At(2025, 1, 31, 10h), 1, At(2025, 2, 28, 10h)},
      {At(2024, 1, 31), 1, At(2024, 2, 29)},  // leap year
      {At(2100, 1, 29), 1, At(2100, 2, 28)},  // a century that is not a leap year
      {At(2000, 1, 30), 1, At(2000, 2, 29)},  // one that is
      {At(2025, 5, 31), 1, At(2025, 6, 30)},
      {At(2025, 3, 31), 1, At(2025, 4, 30)},
      {At(2025, 11, 30), 3, At(2026, 2, 28)},
      {At(2023, 11, 30, 23h + 59min + 59s), 3, At(2024, 2, 29, 23h + 59min + 59s)},
      {At(2025, 8, 31), 3, At(2025, 11, 30)},
      {At(2025, 12, 31), 1, At(2026, 1, 31)},  // across the year
      {At(2025, 12, 15, 1s), 1, At(2026, 1, 15, 1s)},
      {At(2025, 2, 28), 1, At(2025, 3, 28)},  // stays on the 28th from then on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIsoDate(UtcTime(AddMonthsUtc(c.from, c.months))),
              FormatIsoDate(UtcTime(c.want)));
    EXPECT_EQ(AddMonthsUtc(c.from, c.months), c.want);
  }
}

TEST(ParseIsoDate, MidnightUtcOfARealDateOnly) {
  EXPECT_EQ(ParseIsoDate("2024-02-29"), At(2024, 2, 29));
  EXPECT_EQ(FormatIsoDate(UtcTime(*ParseIsoDate("1999-12-31"))), "1999-12-31");
  for (const char* text : {"2023-02-29", "2024-13-01", "2024-2-9", "2024-02-29T00:00",
                           " 2024-02-29", "", "2024/02/29", "abcd-ef-gh"}) {
    EXPECT_EQ(ParseIsoDate(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace billing
