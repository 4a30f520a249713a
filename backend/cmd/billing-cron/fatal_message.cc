/*
 * Turns the record of a failed run into one line, taking the first case that fits: a missing
 * table, a lock held elsewhere, a passed deadline, a pooler that splits transactions, and
 * otherwise the error's own message. The stage says where the run was and the error kind says what
 * stopped it.
 */
#include "cmd/billing-cron/fatal_message.h"

namespace billing::cmd {
namespace {

// The switch has no default, so a compiler can warn when a new stage is not listed. Billing and
// stopped share the words after it.
std::string_view StageWords(models::RunStage stage) {
  switch (stage) {
    case models::RunStage::kSession:
      return "connecting to the server";
    case models::RunStage::kLock:
      return "taking the organisation's lock";
    case models::RunStage::kProbe:
    case models::RunStage::kNoTable:
      return "checking the schema";
    case models::RunStage::kSelection:
      return "reading the due jobs and groups";
    case models::RunStage::kBilling:
    case models::RunStage::kStopped:
      break;
  }
  return "raising invoices";
}

}  // namespace

std::string FatalMessage(const models::RunFailure& f, const RunContext& run) {
  const std::string seconds = std::to_string(run.run_timeout.count());
  if (f.stage == models::RunStage::kNoTable) {
    return "billing-cron: database " + std::string(run.db_name) + " has no table " +
           f.missing_table + " (in schema public, for user " + std::string(run.db_user) +
           "): is DB_NAME right?";
  }
  const std::string held_by = f.lock_holders.empty() ? "" : " (held by " + f.lock_holders + ")";
  // Holders are named when known: "pid 7" gives "lock: pid 7)", an empty string just "lock)".
  if (f.error.kind == pg::ErrorKind::kLocked) {
    return "billing-cron: a run for org " + std::string(run.org_id) +
           " is in progress (it holds the organisation's lock" +
           (f.lock_holders.empty() ? "" : ": " + f.lock_holders) +
           "); a dry run does not wait for it";
  }
  if (f.error.kind == pg::ErrorKind::kDeadline) {
    // A run that never got the lock has billed nothing, so this stage has its own wording.
    if (f.stage == models::RunStage::kLock) {
      return "billing-cron: gave up waiting for another run for org " + std::string(run.org_id) +
             ": it held the organisation's lock" + held_by + " until this run's " + seconds +
             "-second deadline passed; this run billed nothing";
    }
    return "billing-cron: the run's " + seconds + "-second deadline passed while " +
           std::string(StageWords(f.stage)) + "; the next run carries on";
  }
  // This case is recognised by the message text alone; a pooler that words it differently gets the
  // plain line below.
  if (f.error.message.find("statement pooling mode") != std::string::npos) {
    return "billing-cron: the connection pooler pools single statements (its pool_mode is "
           "statement), and a run needs whole transactions: connect through transaction or "
           "session pooling, or to the server itself (" +
           f.error.message + ")";
  }
  return "billing-cron: " + f.error.message;
}

}  // namespace billing::cmd
