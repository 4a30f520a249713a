/*
 * Finds what an organisation has due for billing, recurring jobs and one-time milestones, and
 * gives it out item by item through Next. An item carries no amount, but the statements that lock
 * and reread its source rows and look for a duplicate invoice. OpeningOf lines these up as the
 * start of the item's transaction, and RecurringTermsNow or LockedMilestoneTerms then work out the
 * terms from the locked rows, or find that nothing is due any more. The selection is thus just a
 * list of candidates; what is billed is decided under the lock.
 */
#include "models/due_items.h"

#include <string_view>
#include <utility>

#include "base/text.h"
#include "models/db_schema.h"
#include "models/engagement_letter_billing_model.h"

namespace billing::models {
namespace {

// A job is due on its billing date itself as well as after it. A null lock counts as unlocked and
// a null cycle as Monthly. The recheck below repeats these conditions and columns, so a change to
// one has to be made in the other as well.
constexpr std::string_view kDueJobsSql =
    "SELECT j.id::text, j.recurring_amount_cents, j.currency, COALESCE(j.billing_cycle,'Monthly'),"
    " COALESCE(j.agreed_fee_cents,0) FROM jobs j WHERE j.org_id=$1 AND "
    "j.billing_type='recurring' AND COALESCE(j.is_locked,false)=false AND "
    "j.status::text='active' AND j.next_billing_on IS NOT NULL AND j.next_billing_on <= $2::date";
// The selection's own conditions, for one job, its row locked; it reads what
// the selection reads of it.
constexpr std::string_view kPeriodicRecheckSql =
    "SELECT j.id::text, j.recurring_amount_cents, j.currency, COALESCE(j.billing_cycle,'Monthly'),"
    " COALESCE(j.agreed_fee_cents,0) FROM jobs j WHERE j.org_id=$1 AND j.id::text=$2 AND "
    "j.billing_type='recurring' AND COALESCE(j.is_locked,false)=false AND "
    "j.status::text='active' AND j.next_billing_on IS NOT NULL AND j.next_billing_on <= $3::date "
    "FOR UPDATE";
// Just a draft periodic invoice of the same period counts as a duplicate; an invoice in another
// status does not.
constexpr std::string_view kPeriodicDuplicateSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "status::text='draft' AND COALESCE(period,'')=$3 AND COALESCE(invoice_kind,'')='periodic' )";

// The group selection, with the lock expression in the middle.
constexpr std::string_view kGroupsSqlHead =
    "SELECT COALESCE(g.job_id::text,''), COALESCE(g.name,''), "
    "COALESCE(g.services_json::text,'[]')::jsonb, COALESCE(g.milestones_json::text,'[]')::jsonb, "
    "COALESCE(j.currency,''), COALESCE(j.status::text,''), ";
// A null billing mode counts as one-time. The job's status and lock are selected but not filtered
// on; ReadGroup judges them.
constexpr std::string_view kGroupsSqlTail =
    " FROM engagement_letter_billing_groups g JOIN jobs j ON j.org_id=g.org_id AND j.id=g.job_id "
    "WHERE g.org_id=$1 AND COALESCE(g.billing_mode,'one-time')='one-time'";
constexpr std::string_view kLockedColumn = "COALESCE(j.is_locked,false)";
// Stands in where jobs has no is_locked column, so that the result keeps the same columns in the
// same places and one Scan serves both cases.
constexpr std::string_view kNeverLocked = "false";
// What the group selection reads of a job, for one job, its row locked, with
// the lock expression in the middle.
constexpr std::string_view kMilestoneRecheckSqlHead = "SELECT COALESCE(j.status::text,''), ";
// The status is not a condition here, so a job that is no longer active still gives a row, and
// LockedMilestoneTerms turns it down.
constexpr std::string_view kMilestoneRecheckSqlTail =
    ", COALESCE(j.currency,'') FROM jobs j WHERE j.org_id=$1 AND j.id::text=$2 FOR UPDATE";
// What the group selection reads of the job's one-time groups, each row
// locked against change for the transaction's length, in a fixed order.
constexpr std::string_view kGroupsRereadSql =
    "SELECT COALESCE(g.name,''), COALESCE(g.services_json::text,'[]')::jsonb, "
    "COALESCE(g.milestones_json::text,'[]')::jsonb FROM engagement_letter_billing_groups g "
    "WHERE g.org_id=$1 AND g.job_id::text=$2 AND COALESCE(g.billing_mode,'one-time')='one-time' "
    "ORDER BY g.id FOR SHARE";
// Bounds how long the opening waits for its rows, and then gives the rest of
// the transaction the session's own bound again.
constexpr std::string_view kLockWaitSql = "SELECT set_config('lock_timeout', $1, true)";
constexpr std::string_view kLockWaitEndSql = "SET LOCAL lock_timeout TO DEFAULT";
// Unlike the periodic check, this counts an invoice in whatever status, so a milestone that was
// billed and paid is still found.
constexpr std::string_view kMilestoneByTriggerSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "COALESCE(invoice_kind,'')='milestone' AND COALESCE(billing_trigger,'')=$3 )";
// Used when invoices has no billing_trigger column; the milestone's label is then looked for in
// the period.
constexpr std::string_view kMilestoneByPeriodSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "COALESCE(invoice_kind,'')='milestone' AND COALESCE(period,'')=$3 )";

// What a selection read whole asks for at most: one row more than it reads.
std::string AtOnceLimit() { return " LIMIT " + std::to_string(kSelectedAtOnce + 1); }

std::string GroupsSql(bool has_is_locked) {
  std::string sql(kGroupsSqlHead);
  sql += has_is_locked ? kLockedColumn : kNeverLocked;
  sql += kGroupsSqlTail;
  return sql;
}

// The group selection's rule for a job: active, whatever the letter case and
// surrounding white space, and not locked.
bool JobActiveAndUnlocked(std::string_view status, bool locked) {
  return ToLowerAscii(TrimSpace(status)) == "active" && !locked;
}

}  // namespace

// Builds the statements that open an item's transaction and notes where the ones with answers
// stand, since the optional ones shift the rest. With a wait, groups and a check the order is
// BEGIN 0, timeout 1, recheck 2, groups 3, timeout reset 4, check 5. Without a wait it is BEGIN 0,
// recheck 1, groups 2, check 3.
Opening OpeningOf(const DueItem& d, std::chrono::milliseconds lock_wait, bool with_check) {
  Opening o;
  // Under read committed each statement sees what was committed before it began. After waiting for
  // a lock, the later statements therefore see what the previous holder wrote.
  o.statements.push_back(pg::Statement::BeginReadCommitted());
  const bool wait = lock_wait.count() > 0;
  // With a wait of zero or less no timeout is set; the locking statements then fail at once if a
  // row is taken.
  if (wait) {
    // The unit is part of the setting's text, so a wait of 250 is sent as "250ms".
    o.statements.push_back(pg::Statement::Query(std::string(kLockWaitSql),
                                                {std::to_string(lock_wait.count()) + "ms"}));
  }
  auto locking = [&](const pg::Statement& st) {
    o.statements.push_back(st);
    // NOWAIT belongs to the locking clause, so the text can be appended just because the recheck
    // and the group statement both end in theirs, FOR UPDATE or FOR SHARE.
    if (!wait) o.statements.back().sql += " NOWAIT";
  };
  o.recheck_at = o.statements.size();
  // The job is locked before its groups, so two openings for the same job meet at the job's row
  // instead of each holding a part the other needs.
  locking(d.recheck);
  if (d.groups) {
    o.groups_at = o.statements.size();
    locking(*d.groups);
  }
  if (wait) o.statements.push_back(pg::Statement::Query(std::string(kLockWaitEndSql)));
  // Asked after the locks are held: an invoice committed by another run that held the job's lock
  // is then visible to the check.
  if (with_check) {
    o.check_at = o.statements.size();
    o.statements.push_back(d.duplicate_check);
  }
  return o;
}

// Has three outcomes: an error when the recheck failed or cannot be read, nullopt when the job is
// no longer due, and otherwise the terms as the locked row has them now.
std::expected<std::optional<RecurringTerms>, pg::Error> RecurringTermsNow(
    const pg::Outcome& recheck) {
  if (!recheck) return std::unexpected(recheck.error());
  if (recheck->RowCount() < 1) return std::nullopt;  // no longer due by the selection's rule
  // Read because the recheck returns the same columns as the selection; the id itself is not used
  // further.
  std::string job_id;
  std::int64_t recurring_cents = 0, agreed_fee_cents = 0;
  RecurringTerms terms;
  if (auto read = recheck->ScanRow(0, job_id, recurring_cents, terms.currency, terms.cycle,
                                   agreed_fee_cents);
      !read) {
    return std::unexpected(read.error());
  }
  // A recurring amount of at least one cent is billed as it is, and otherwise the agreed fee takes
  // its place: 2500 stays 2500, while 0 with a fee of 50000 gives 50000. If both are zero, zero is
  // passed on.
  terms.amount_cents = recurring_cents >= 1 ? recurring_cents : agreed_fee_cents;
  return terms;
}

// Works out a milestone's terms from the job and groups just locked. An error in either outcome is
// returned before the job is judged, and nullopt means that the job is gone, no longer active, or
// locked.
std::expected<std::optional<MilestoneTerms>, pg::Error> LockedMilestoneTerms(
    const DueItem& item, const pg::Outcome& recheck, const pg::Outcome& groups,
    std::string_view today) {
  if (!recheck) return std::unexpected(recheck.error());
  if (!groups) return std::unexpected(groups.error());
  if (recheck->RowCount() < 1) return std::nullopt;  // the job is gone
  std::string status, currency;
  bool locked = false;
  if (auto read = recheck->ScanRow(0, status, locked, currency); !read) {
    return std::unexpected(read.error());
  }
  if (!JobActiveAndUnlocked(status, locked)) return std::nullopt;
  // Having no groups left is not handled apart: the empty list is passed on like another.
  std::vector<LockedGroup> now(static_cast<std::size_t>(groups->RowCount()));
  for (int row = 0; row < groups->RowCount(); ++row) {
    LockedGroup& g = now[static_cast<std::size_t>(row)];
    pg::Bytes services, milestones;
    if (auto read = groups->ScanRow(row, g.name, services, milestones); !read) {
      return std::unexpected(read.error());
    }
    g.services_json = std::move(services.data);
    g.milestones_json = std::move(milestones.data);
  }
  // The item's group name and label say which milestone is meant. The group contents and the
  // currency come from the reread rows, so edits made since the selection take effect.
  return MilestoneTermsNow(now, item.item.group_name, item.item.label, today, currency);
}

std::expected<DueJobs, pg::Error> DueJobs::Select(const pg::Deadline& deadline, pg::Pool& pool,
                                                  std::string org_id, std::string today,
                                                  std::string period) {
  // The parameters are handed over before the strings are moved into the result below, so this
  // order must stay.
  auto rows = pool.Query(deadline, kDueJobsSql, {org_id, today});
  if (!rows) return std::unexpected(rows.error());
  return DueJobs(*std::move(rows), std::move(org_id), std::move(today), std::move(period));
}

pg::Statement DueJobs::AtOnce(const std::string& org_id, const std::string& today) {
  // The limit is appended to the text, so the selection has to end where a LIMIT may follow.
  return pg::Statement::Query(std::string(kDueJobsSql) + AtOnceLimit(), {org_id, today});
}

std::optional<DueJobs> DueJobs::FromWhole(pg::Result rows, std::string org_id, std::string today,
                                          std::string period) {
  // One row over the limit shows that there is more than was read. If kSelectedAtOnce were 100,
  // AtOnce would ask for 101 rows; 100 back is the whole selection, while 101 gives nullopt, and
  // the caller has to select in another way rather than work on a part.
  if (rows.RowCount() > kSelectedAtOnce) return std::nullopt;
  return DueJobs(pg::Rows(std::move(rows)), std::move(org_id), std::move(today), std::move(period));
}

std::expected<std::optional<DueItem>, pg::Error> DueJobs::Next() {
  if (!rows_.Next()) {
    // The rows stop both at their end and on a failure, so the error has to be looked at before
    // the end is reported. Otherwise a broken selection would pass for a complete one.
    if (rows_.Err()) return std::unexpected(*rows_.Err());
    return std::nullopt;
  }
  DueItem d;
  std::string job_id, currency, cycle;
  std::int64_t recurring_cents = 0, agreed_fee_cents = 0;
  // Read as a whole, so that a row that cannot be read ends the run here as
  // it always has; its transaction reads it again.
  if (auto read = rows_.Scan(job_id, recurring_cents, currency, cycle, agreed_fee_cents); !read) {
    return std::unexpected(read.error());
  }
  // Both statements take their copy of job_id before it is moved into the item below.
  d.recheck = pg::Statement::Query(std::string(kPeriodicRecheckSql), {org_id_, job_id, today_});
  d.duplicate_check =
      pg::Statement::Query(std::string(kPeriodicDuplicateSql), {org_id_, job_id, period_});
  d.item = BillingItem{.kind = BillingKind::kPeriodic, .job_id = std::move(job_id)};
  return d;
}

std::expected<DueMilestones, pg::Error> DueMilestones::Select(const pg::Deadline& deadline,
                                                              pg::Pool& pool, std::string org_id,
                                                              std::string today, bool has_is_locked,
                                                              RunObserver& observer) {
  auto rows = pool.Query(deadline, GroupsSql(has_is_locked), {org_id});
  if (!rows) return std::unexpected(rows.error());
  return DueMilestones(*std::move(rows), std::move(org_id), std::move(today), has_is_locked,
                       observer);
}

// The flag must be the one later given to FromWhole, which uses it to build the rechecks of the
// items.
pg::Statement DueMilestones::AtOnce(const std::string& org_id, bool has_is_locked) {
  return pg::Statement::Query(GroupsSql(has_is_locked) + AtOnceLimit(), {org_id});
}

std::optional<DueMilestones> DueMilestones::FromWhole(pg::Result rows, std::string org_id,
                                                      std::string today, bool has_is_locked,
                                                      RunObserver& observer) {
  // The limit counts groups, not milestones; one group can yield several items.
  if (rows.RowCount() > kSelectedAtOnce) return std::nullopt;
  return DueMilestones(pg::Rows(std::move(rows)), std::move(org_id), std::move(today),
                       has_is_locked, observer);
}

// One row may hold several due milestones or none. Those found wait in pending_, and rows are read
// until something is waiting or the rows end, so a group with nothing due does not end the run.
std::expected<std::optional<DueItem>, pg::Error> DueMilestones::Next() {
  while (pending_.empty()) {
    if (!rows_.Next()) {
      if (rows_.Err()) return std::unexpected(*rows_.Err());
      return std::nullopt;
    }
    if (auto read = ReadGroup(); !read) return std::unexpected(read.error());
  }
  DueItem d = std::move(pending_.front());
  pending_.pop_front();
  return d;
}

// Reads the current row and queues an item for each milestone that is due. Rows and milestones
// that are not billable are passed over and count as success; the error returned is for a row that
// cannot be read.
std::expected<void, pg::Error> DueMilestones::ReadGroup() {
  std::string job_id, name, job_currency, job_status;
  pg::Bytes services_json, milestones_json;
  bool locked = false;
  if (auto read = rows_.Scan(job_id, name, services_json, milestones_json, job_currency, job_status,
                             locked);
      !read) {
    return read;
  }
  // A group whose job is not active, or is locked, is passed over without telling the observer.
  if (TrimSpace(job_id).empty() || !JobActiveAndUnlocked(job_status, locked)) return {};
  const std::string group_name(TrimSpace(name));
  const auto group = ReadBillableGroup(services_json.data, milestones_json.data, job_currency);
  if (!group) {
    // Just a group that does not decode is told to the observer; the other reasons for having
    // nothing to bill stay quiet.
    if (group.error().why == UnbillableGroup::kUndecodable) {
      observer_->Skipped(
          BillingItem{.kind = BillingKind::kMilestone, .job_id = job_id, .group_name = group_name},
          DesignedSkip::kUndecodableGroup, group.error().detail);
    }
    return {};
  }
  for (const EngagementLetterBillingMilestone& milestone : group->milestones) {
    // The trimmed label goes into both the item and the duplicate check, so the spaces around it
    // do not make it another milestone.
    std::string label(TrimSpace(milestone.label));
    const std::string due = NormalizeIsoDate(milestone.due_date);
    if (!label.empty() && due.empty()) {
      // Never due, so never billed: told, as a group that does not decode is.
      observer_->Skipped(BillingItem{.kind = BillingKind::kMilestone,
                                     .job_id = job_id,
                                     .group_name = group_name,
                                     .label = label},
                         DesignedSkip::kUnreadableDueDate,
                         "due_date " + QuoteForLog(milestone.due_date));
    }
    // ISO dates sort as text in the order of time, so "2026-02-05" comes after "2026-01-31"
    // without parsing. A milestone due today is kept. This relies on today_ having the same form.
    if (label.empty() || due.empty() || due > today_) continue;
    DueItem d;
    std::string recheck(kMilestoneRecheckSqlHead);
    // The same choice as in GroupsSql, so the recheck does not name a column that jobs lacks.
    recheck += has_is_locked_ ? kLockedColumn : kNeverLocked;
    recheck += kMilestoneRecheckSqlTail;
    d.recheck = pg::Statement::Query(std::move(recheck), {org_id_, job_id});
    d.groups = pg::Statement::Query(std::string(kGroupsRereadSql), {org_id_, job_id});
    // The check goes by job and label, without the group name. It takes its copy of the label
    // before the item below moves it away.
    d.duplicate_check = pg::Statement::Query(
        std::string(by_trigger_ ? kMilestoneByTriggerSql : kMilestoneByPeriodSql),
        {org_id_, job_id, label});
    d.item = BillingItem{.kind = BillingKind::kMilestone,
                         .job_id = job_id,
                         .group_name = group_name,
                         .label = std::move(label)};
    pending_.push_back(std::move(d));
  }
  return {};
}

// Returns whether jobs has billing_type. A missing jobs or invoices table is a failure, but a
// missing billing_type is an answer left to the caller, which matters because the selection of due
// jobs filters on that column.
std::expected<bool, RunFailure> CheckRunSchema(const pg::Deadline& deadline, pg::Session& session) {
  auto fail = [](pg::Error e, RunStage stage) {
    return std::unexpected(RunFailure{0, std::move(e), stage});
  };
  for (std::string_view table : {"jobs", "invoices"}) {
    auto present = ProbeTable(deadline, session, table);
    if (!present) return fail(present.error(), RunStage::kProbe);
    // An absent table gets a stage of its own, apart from a probe that failed, and the failure
    // carries the table's name.
    if (!*present) {
      return std::unexpected(
          RunFailure{0, pg::Error::Client("no table " + std::string(table) + " in schema public"),
                     RunStage::kNoTable, std::string(table)});
    }
  }
  auto has_billing_type = ProbeColumn(deadline, session, "jobs", "billing_type");
  if (!has_billing_type) return fail(has_billing_type.error(), RunStage::kProbe);
  return *has_billing_type;
}

// Returns nullopt when the groups table does not exist, which means there are no milestones to
// bill and is not an error. Failures of the probes and of the selection are told apart by their
// stage.
std::expected<std::optional<DueMilestones>, RunFailure> SelectDueMilestones(
    const pg::Deadline& deadline, pg::Pool& pool, pg::Session& session, std::string org_id,
    std::string today, RunObserver& observer) {
  auto fail = [](pg::Error e, RunStage stage) {
    return std::unexpected(RunFailure{0, std::move(e), stage});
  };
  auto has_groups = ProbeTable(deadline, session, "engagement_letter_billing_groups");
  if (!has_groups) return fail(has_groups.error(), RunStage::kProbe);
  if (!*has_groups) return std::nullopt;
  // Asked before the selection, whose text depends on the answer.
  auto has_lock = ProbeColumn(deadline, session, "jobs", "is_locked");
  if (!has_lock) return fail(has_lock.error(), RunStage::kProbe);
  // The selection runs on the pool and the probes on the session, so the session is free for the
  // question that follows.
  auto selected = DueMilestones::Select(deadline, pool, std::move(org_id), std::move(today),
                                        *has_lock, observer);
  if (!selected) return fail(selected.error(), RunStage::kSelection);
  auto has_trigger = ProbeColumn(deadline, session, "invoices", "billing_trigger");
  if (!has_trigger) return fail(has_trigger.error(), RunStage::kProbe);
  // Must be set before the first call of Next, because ReadGroup picks the duplicate check while
  // it builds the items.
  selected->CheckDuplicatesByTrigger(*has_trigger);
  return std::optional<DueMilestones>(*std::move(selected));
}

}  // namespace billing::models
