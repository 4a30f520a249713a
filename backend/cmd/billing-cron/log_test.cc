/*
 * Checks the rendering and parsing functions on fixed input: one instant, kAt, and styles built in
 * each test. Nothing here writes to a stream or changes the process-wide style, so the tests need
 * no order among themselves. Expected lines are mostly compared byte for byte, so a change to the
 * stamp, the key order or the escaping fails here.
 */
#include "cmd/billing-cron/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "testing/scoped_env.h"

namespace billing::cmd {
namespace {

using namespace std::chrono_literals;

// 2026-12-15 06:00:03.250 UTC.
const SysTime kAt =
    SysTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15).time_since_epoch()) + 6h + 3s +
    250ms;

// Text lines are stamped in local time, so the zone is pinned to UTC for the expected 06:00:03 to
// hold on any machine. The optional lets the setting begin in SetUp and end in TearDown.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { tz_.emplace("TZ", "UTC"); }
  void TearDown() override { tz_.reset(); }
  std::optional<testing::ScopedEnv> tz_;
};

// The default is the text line as it always was, whatever the level and the
// fields; the journal's priority comes in front of it and changes nothing else.
TEST_F(LogTest, TextLinesWithAndWithoutTheJournalsPriority) {
  // Given to every case below, yet no expected line shows them: the text format drops fields.
  const LogFields fields = {{"job", "j1"}, {"sqlstate", "42501"}, {"count", 3}};
  const struct {
    LogStyle style;
    LogLevel level;
    std::string want;
  } cases[] = {
      {{}, LogLevel::kError, "2026/12/15 06:00:03 billing-cron: m\n"},
      {{}, LogLevel::kInfo, "2026/12/15 06:00:03 billing-cron: m\n"},
      {{.priorities = true}, LogLevel::kError, "<3>2026/12/15 06:00:03 billing-cron: m\n"},
      {{.priorities = true}, LogLevel::kWarning, "<4>2026/12/15 06:00:03 billing-cron: m\n"},
      {{.priorities = true}, LogLevel::kInfo, "<6>2026/12/15 06:00:03 billing-cron: m\n"},
      {{.prefix = "dry run: "}, LogLevel::kInfo, "2026/12/15 06:00:03 dry run: billing-cron: m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderLogLine(c.style, kAt, c.level, "billing-cron: m", fields), c.want);
  }
  // With the default style and no fields given, the result is the bare text line.
  EXPECT_EQ(RenderLogLine({}, kAt, LogLevel::kInfo, "billing-cron: m"),
            FormatLogLine(LocalTime(kAt), "billing-cron: m"));
}

TEST_F(LogTest, JsonLinesCarryTheLevelAndTheFields) {
  const LogStyle style{.format = LogFormat::kJson, .prefix = "dry run: ", .org = "org-1"};
  // The label holds a quote, a line feed and a byte that is not UTF-8, one for each kind of
  // escaping or replacement.
  const std::string line = RenderLogLine(
      style, kAt, LogLevel::kWarning, "billing-cron: not billed: job j1",
      {{"job", "j1"}, {"label", std::string("a\"b\n\xff")}, {"sqlstate", "42501"}, {"count", 2}});
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  // The first line feed is the last byte: the one inside the label was escaped, so a reader can
  // split records on line feeds.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  // One object, keys in this order; the byte that is not UTF-8 replaced.
  EXPECT_EQ(line, R"({"time":"2026-12-15T06:00:03.250Z","level":"warning",)"
                  R"("message":"billing-cron: not billed: job j1","org":"org-1","dry_run":true,)"
                  R"("job":"j1","label":"a\"b\n)"
                  "\xEF\xBF\xBD"
                  R"(","sqlstate":"42501","count":2})"
                  "\n");
  EXPECT_TRUE(nlohmann::json::accept(line));
  // Under the journal the object is the line's message.
  LogStyle journal = style;
  journal.priorities = true;
  // The priority comes before the brace, so the line parses as JSON only once those three
  // characters are taken off.
  EXPECT_TRUE(RenderLogLine(journal, kAt, LogLevel::kError, "x").starts_with("<3>{\"time\":"));
}

TEST_F(LogTest, LongMessagesAndFieldsAreCut) {
  const std::string huge(10000, 'L');
  for (const LogFormat format : {LogFormat::kText, LogFormat::kJson}) {
    const std::string line =
        RenderLogLine({.format = format}, kAt, LogLevel::kWarning, huge, {{"label", huge}});
    // The 200 bytes leave room for the stamp, the keys and the cut marks. The text line holds just
    // the message; the JSON line holds both the message and the label.
    EXPECT_LT(line.size(), kMaxLoggedMessageBytes + kMaxEchoedBytes + 200) << line.size();
    EXPECT_NE(line.find(std::string(kCutMark)), std::string::npos);
  }
}

TEST(JournalStream, MatchesOnlyTheDeviceAndInodeOfStandardError) {
  EXPECT_TRUE(IsJournalStream("8:12345", 8, 12345));
  // Each value fails in its own way: no colon, an empty half, another inode or device, trailing or
  // leading characters, a sign, a hexadecimal prefix.
  for (const char* other : {"", "8", "8:", ":12345", "8:12346", "9:12345", "8:12345x", " 8:12345",
                            "8:-1", "0x8:12345"}) {
    EXPECT_FALSE(IsJournalStream(other, 8, 12345)) << other;
  }
}

TEST(LogFormat, TextJsonOrNothingElse) {
  EXPECT_EQ(ParseLogFormat(""), LogFormat::kText);
  EXPECT_EQ(ParseLogFormat("text"), LogFormat::kText);
  // Spaces and line feeds around the word are trimmed, but case counts: "JSON" below is refused.
  EXPECT_EQ(ParseLogFormat(" json\n"), LogFormat::kJson);
  EXPECT_EQ(ParseLogFormat("JSON"), std::nullopt);
  EXPECT_EQ(ParseLogFormat("xml"), std::nullopt);
}

}  // namespace
}  // namespace billing::cmd
