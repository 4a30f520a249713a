/*
 * Checks how a run report words refused and skipped items, in plain text and in JSON. CapturedLog
 * sends the log to a memory stream and puts the old style back when it dies; each test that logs
 * builds one, drives a RunReport and reads the result through Lines. The stream and style are set
 * through free functions rather than on an object, so two captures must not overlap.
 */
#include "cmd/billing-cron/run_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"
#include "cmd/billing-cron/log.h"

namespace billing::cmd {
namespace {

using models::BillingItem;
using models::BillingKind;

// Log lines written while it lives, in the style given.
class CapturedLog {
 public:
  explicit CapturedLog(LogStyle style) : saved_(CurrentLogStyle()) {
    stream_ = ::open_memstream(&data_, &size_);
    SetLogStream(stream_);
    SetLogStyle(std::move(style));
  }
  ~CapturedLog() {
    // The log lets go of the stream before it is closed. The buffer is freed last, because fclose
    // may still write to it and leaves the freeing to the caller.
    SetLogStream(nullptr);
    SetLogStyle(saved_);
    std::fclose(stream_);
    std::free(data_);
  }
  std::vector<std::string> Lines() {
    // open_memstream brings data_ and size_ up to date only on a flush or close; without this the
    // copy below could miss the latest lines.
    std::fflush(stream_);
    std::vector<std::string> out;
    std::istringstream in(std::string(data_, size_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  LogStyle saved_;
  std::FILE* stream_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

const BillingItem kMilestone{.kind = BillingKind::kMilestone,
                             .job_id = "j1",
                             .group_name = "Audit \"FY\"\n2026",
                             .label = "Kick-off"};

// A label or group name from the database is echoed like any outside value:
// cut to its limit inside its quotes, so that a 10,000-character label no
// longer makes a 10 KB line.
TEST(RunReport, NamesAreQuotedAndCut) {
  EXPECT_EQ(RunReport::Describe(kMilestone),
            "milestone \"Kick-off\" of group \"Audit \\\"FY\\\"\\x0a2026\" of job j1");
  BillingItem huge = kMilestone;
  huge.label = std::string(10000, 'L');
  huge.group_name = std::string(10000, 'G');
  const std::string described = RunReport::Describe(huge);
  EXPECT_EQ(described, "milestone \"" + std::string(kMaxEchoedBytes, 'L') + std::string(kCutMark) +
                           "\" of group \"" + std::string(kMaxEchoedBytes, 'G') +
                           std::string(kCutMark) + "\" of job j1");

  CapturedLog log({});
  RunReport report;
  report.Refused(huge, models::Refusal::kInsert,
                 pg::Error{pg::ErrorKind::kServer, "42501", "ERROR: permission denied"});
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Two names cut to kMaxEchoedBytes plus the fixed words stay under 700 bytes, where the uncut
  // names alone would take 20,000.
  EXPECT_LT(lines[0].size(), 700u);
  EXPECT_TRUE(lines[0].ends_with("\" of job j1: the insert was refused: ERROR: permission denied"))
      << lines[0];
}

// In JSON, each line says what it is about, at the level that fits it.
TEST(RunReport, JsonLinesNameTheItemAndTheLevel) {
  CapturedLog log({.format = LogFormat::kJson});
  RunReport report;
  // Two refusals more than one cause gets lines for: the last two are only counted, until
  // ClosingLines tells them.
  for (int i = 0; i < RunReport::kLinesPerCause + 2; ++i) {
    report.Refused(kMilestone, models::Refusal::kInsert,
                   pg::Error{pg::ErrorKind::kServer, "42501", "ERROR: permission denied"});
  }
  report.Skipped(BillingItem{.job_id = "j2"}, models::DesignedSkip::kNullAgreedFee,
                 "cannot read NULL");
  for (const LogEntry& line : report.ClosingLines()) LogLine(line);
  const std::vector<std::string> lines = log.Lines();
  // One line for each of the first kLinesPerCause refusals, one for the 2 left over and one for
  // the skipped j2.
  ASSERT_EQ(lines.size(), RunReport::kLinesPerCause + 2u);
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["level"], "warning");
  EXPECT_EQ(first["job"], "j1");
  // The line break survives parsing because it was escaped in the log; a raw one would have made
  // Lines split the entry in two.
  EXPECT_EQ(first["group"], "Audit \"FY\"\n2026");
  EXPECT_EQ(first["label"], "Kick-off");
  EXPECT_EQ(first["sqlstate"], "42501");
  const auto more = nlohmann::json::parse(lines[RunReport::kLinesPerCause]);
  EXPECT_EQ(more["message"], "billing-cron: and 2 more not billed because the insert was refused");
  EXPECT_EQ(more["count"], 2);
  const auto null_fee = nlohmann::json::parse(lines.back());
  EXPECT_EQ(null_fee["cause"], "null_agreed_fee");
  EXPECT_EQ(null_fee["count"], 1);
  EXPECT_EQ(null_fee["job"], "j2");
}

}  // namespace
}  // namespace billing::cmd
