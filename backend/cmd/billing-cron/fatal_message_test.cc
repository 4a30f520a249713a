// The words of a failed run's last line.
#include "cmd/billing-cron/fatal_message.h"

#include <gtest/gtest.h>

namespace billing::cmd {
namespace {

using models::RunFailure;
using models::RunStage;

// Each row pairs a failure with the complete line expected, so a change of wording in FatalMessage
// must be repeated here.
TEST(FatalMessage, SaysWhatHappened) {
  const RunContext run{.org_id = "acme-org",
                       .db_name = "practice",
                       .db_user = "billing",
                       .run_timeout = std::chrono::seconds(120)};
  // Four rows share this error and differ in stage, which shows that the stage alone picks the
  // words for where the deadline fell.
  const pg::Error deadline = pg::Error::DeadlinePassed();
  // No row sets the lock holders, so the lock row expects no "(held by ...)". The 7 invoices
  // created in the billing row do not show in its line, and the missing-table row replaces the
  // error's own message. The last row is at the lock stage too, but a lost connection is not a
  // deadline, so its message passes through unchanged.
  const struct {
    RunFailure failure;
    const char* want;
  } cases[] = {
      {{.error = deadline, .stage = RunStage::kLock},
       "billing-cron: gave up waiting for another run for org acme-org: it held the "
       "organisation's lock until this run's 120-second deadline passed; this run billed nothing"},
      {{.created = 7, .error = deadline, .stage = RunStage::kBilling},
       "billing-cron: the run's 120-second deadline passed while raising invoices; the next run "
       "carries on"},
      {{.error = deadline, .stage = RunStage::kSelection},
       "billing-cron: the run's 120-second deadline passed while reading the due jobs and groups; "
       "the next run carries on"},
      {{.error = deadline, .stage = RunStage::kProbe},
       "billing-cron: the run's 120-second deadline passed while checking the schema; the next "
       "run carries on"},
      {{.error = pg::Error::Client("no table invoices in schema public"),
        .stage = RunStage::kNoTable,
        .missing_table = "invoices"},
       "billing-cron: database practice has no table invoices (in schema public, for user "
       "billing): is DB_NAME right?"},
      {{.error = {pg::ErrorKind::kServer, "22P02",
                  "ERROR: invalid input syntax for type uuid: \"acme\" (SQLSTATE 22P02)"},
        .stage = RunStage::kSelection},
       "billing-cron: ERROR: invalid input syntax for type uuid: \"acme\" (SQLSTATE 22P02)"},
      {{.error = pg::Error::Lost("server closed the connection unexpectedly"),
        .stage = RunStage::kLock},
       "billing-cron: server closed the connection unexpectedly"},
  };
  // EXPECT lets the remaining rows run after one fails.
  for (const auto& c : cases) EXPECT_EQ(FatalMessage(c.failure, run), c.want);
}

}  // namespace
}  // namespace billing::cmd
