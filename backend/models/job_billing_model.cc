#include "models/job_billing_model.h"

#include <cstdio>
#include <limits>

#include "base/text.h"
#include "models/db_schema.h"
#include "models/engagement_letter_billing_model.h"

namespace billing::models {
namespace {

constexpr std::string_view kFeeSQL =
    "SELECT agreed_fee_cents FROM jobs WHERE org_id=$1 AND id::text=$2";
constexpr std::string_view kBilledSQL =
    "SELECT COALESCE(SUM(amount_cents) FILTER (WHERE status::text IN ('sent','paid','overdue')),0)"
    " FROM invoices WHERE org_id=$1 AND job_id::text=$2";
constexpr std::string_view kFiguresSQL =
    "UPDATE jobs SET billed_ytd_cents=$3, budget_left_cents=$4, updated_at=now() "
    "WHERE org_id=$1 AND id::text=$2";

constexpr std::string_view kDueJobsSQL =
    "SELECT j.id::text, j.recurring_amount_cents, j.currency, COALESCE(j.billing_cycle,'Monthly'),"
    " COALESCE(j.agreed_fee_cents,0) FROM jobs j WHERE j.org_id=$1 AND "
    "j.billing_type='recurring' AND COALESCE(j.is_locked,false)=false AND "
    "j.status::text='active' AND j.next_billing_on IS NOT NULL AND j.next_billing_on <= $2::date";
constexpr std::string_view kPeriodicDuplicateSQL =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "status::text='draft' AND COALESCE(period,'')=$3 AND COALESCE(invoice_kind,'')='periodic' )";
constexpr std::string_view kNextDateSQL =
    "UPDATE jobs SET next_billing_on=$2::date, updated_at=now() WHERE id::text=$1";

// The group selection, with the lock expression in the middle.
constexpr std::string_view kGroupsSQLHead =
    "SELECT COALESCE(g.job_id::text,''), COALESCE(g.name,''), "
    "COALESCE(g.services_json::text,'[]')::jsonb, COALESCE(g.milestones_json::text,'[]')::jsonb, "
    "COALESCE(j.currency,''), COALESCE(j.status::text,''), ";
constexpr std::string_view kGroupsSQLTail =
    " FROM engagement_letter_billing_groups g JOIN jobs j ON j.org_id=g.org_id AND j.id=g.job_id "
    "WHERE g.org_id=$1 AND COALESCE(g.billing_mode,'one-time')='one-time'";
constexpr std::string_view kLockedColumn = "COALESCE(j.is_locked,false)";
constexpr std::string_view kNeverLocked = "false";
constexpr std::string_view kMilestoneByTriggerSQL =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "COALESCE(invoice_kind,'')='milestone' AND COALESCE(billing_trigger,'')=$3 )";
constexpr std::string_view kMilestoneByPeriodSQL =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "COALESCE(invoice_kind,'')='milestone' AND COALESCE(period,'')=$3 )";

// Runs for one organisation take turns; runs for different organisations
// practically never share a key.
constexpr std::string_view kRunLockSQL =
    "SELECT pg_advisory_lock(hashtextextended('billing-cron:' || $1, 0))";

constexpr std::string_view kEmDash = "\xE2\x80\x94";

std::unexpected<RunFailure> fail(std::int64_t created, pg::Error error) {
  return std::unexpected(RunFailure{created, std::move(error)});
}

// A duplicate check. A failed check answers on_failure; a lost connection is reported.
std::expected<bool, pg::Error> duplicateExists(const pg::Deadline& deadline, pg::Pool& pool,
                                               std::string_view sql, const pg::Params& params,
                                               bool on_failure) {
  auto row = pool.QueryRow(deadline, sql, params);
  if (!row) {
    if (row.error().lost()) return std::unexpected(row.error());
    return on_failure;
  }
  bool answer = false;
  if (!row->Scan(answer)) return on_failure;
  return answer;
}

// a - b, held at the nearest end of the 64-bit range when it does not fit.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::expected<std::int64_t, RunFailure> runMilestonePhase(const pg::Deadline& deadline,
                                                          pg::Pool& pool, std::string_view orgID,
                                                          std::string_view actorUserID,
                                                          const std::string& today,
                                                          std::int64_t count, const Clock& clock) {
  auto has_lock = advisoryAnswer(probeColumn(deadline, pool, "jobs", "is_locked"));
  if (!has_lock) return fail(count, has_lock.error());
  std::string sql(kGroupsSQLHead);
  sql += *has_lock ? kLockedColumn : kNeverLocked;
  sql += kGroupsSQLTail;
  auto groups = pool.Query(deadline, sql, {orgID});
  if (!groups) return fail(count, groups.error());

  auto has_trigger = advisoryAnswer(probeColumn(deadline, pool, "invoices", "billing_trigger"));
  if (!has_trigger) return fail(count, has_trigger.error());
  const std::string_view duplicate_sql =
      *has_trigger ? kMilestoneByTriggerSQL : kMilestoneByPeriodSQL;

  while (groups->Next()) {
    std::string job_id, name, job_currency, job_status;
    pg::Bytes services_json, milestones_json;
    bool locked = false;
    if (auto read = groups->Scan(job_id, name, services_json, milestones_json, job_currency,
                                 job_status, locked);
        !read) {
      return fail(count, read.error());
    }
    if (TrimSpace(job_id).empty() || ToLowerASCII(TrimSpace(job_status)) != "active" || locked) {
      continue;
    }
    const auto services = decodeELBillingServices(services_json.data);
    const auto milestones = decodeELBillingMilestones(milestones_json.data);
    if (!services || !milestones || services->empty() || milestones->empty()) continue;
    const std::optional<std::int64_t> total = elBillingTotalCents(*services);
    if (!total || *total < 1) continue;

    std::string currency(TrimSpace(job_currency));
    if (currency.empty()) currency = TrimSpace(services->front().Currency);
    if (currency.empty()) currency = "INR";
    const std::string group_name(TrimSpace(name));

    for (const ELBillingMilestone& milestone : *milestones) {
      const std::string label(TrimSpace(milestone.Label));
      const std::string due = normalizeISODate(milestone.DueDate);
      if (label.empty() || due.empty() || due > today) continue;
      // A failed check skips the milestone.
      auto duplicate = duplicateExists(deadline, pool, duplicate_sql, {orgID, job_id, label}, true);
      if (!duplicate) return fail(count, duplicate.error());
      if (*duplicate) continue;
      const std::optional<std::int64_t> amount = milestoneAmount(*total, milestone.Share);
      if (!amount) continue;
      auto created = CreateDraftInvoiceForJob(deadline, pool,
                                              CreateDraftInvoiceInput{
                                                  .OrgID = std::string(orgID),
                                                  .ActorUserID = std::string(actorUserID),
                                                  .JobID = job_id,
                                                  .AmountCents = *amount,
                                                  .Currency = currency,
                                                  .InvoiceKind = "milestone",
                                                  .LineDescription = group_name + " - " + label,
                                                  .BillingTrigger = label,
                                                  .Period = label,
                                                  .DueOn = due,
                                              },
                                              clock);
      if (created) {
        ++count;
      } else if (created.error().lost()) {
        return fail(count, created.error());
      }
    }
  }
  if (groups->Err()) return fail(count, *groups->Err());
  return count;
}

}  // namespace

std::expected<void, pg::Error> RecomputeJobBilling(const pg::Deadline& deadline, pg::Pool& pool,
                                                   std::string_view orgID, std::string_view jobID) {
  const std::string job_id(TrimSpace(jobID));
  if (job_id.empty()) return {};
  auto fee_row = pool.QueryRow(deadline, kFeeSQL, {orgID, job_id});
  if (!fee_row) {
    if (fee_row.error().kind == pg::ErrorKind::kNoRows) return {};
    return std::unexpected(fee_row.error());
  }
  std::int64_t fee = 0;
  if (auto read = fee_row->Scan(fee); !read) return std::unexpected(read.error());

  // A failed read of the billed total counts as nothing billed.
  std::int64_t billed = 0;
  if (auto billed_row = pool.QueryRow(deadline, kBilledSQL, {orgID, job_id}); billed_row) {
    std::int64_t sum = 0;
    if (billed_row->Scan(sum)) billed = sum;
  } else if (billed_row.error().lost()) {
    return std::unexpected(billed_row.error());
  }
  const std::int64_t left = std::max<std::int64_t>(saturatingSub(fee, billed), 0);
  return pool.Exec(deadline, kFiguresSQL, {orgID, job_id, billed, left});
}

std::string invoiceNumberAt(const CivilTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "INV-%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::expected<InvoiceCreated, pg::Error> CreateDraftInvoiceForJob(const pg::Deadline& deadline,
                                                                  pg::Pool& pool,
                                                                  CreateDraftInvoiceInput in,
                                                                  const Clock& clock) {
  std::string kind = TrimSpace(in.InvoiceKind).empty() ? "manual" : in.InvoiceKind;
  std::string raised_on = FormatISODate(UtcTime(clock.Now()));
  std::string invoice_no = invoiceNumberAt(LocalTime(clock.Now()));
  auto created = CreateInvoice(deadline, pool,
                               CreateInvoiceInput{
                                   .OrgID = in.OrgID,
                                   .ActorUserID = in.ActorUserID,
                                   .ClientID = "",
                                   .JobID = in.JobID,
                                   .InvoiceNo = std::move(invoice_no),
                                   .Period = in.Period,
                                   .AmountCents = in.AmountCents,
                                   .Currency = in.Currency,
                                   .RaisedOn = std::move(raised_on),
                                   .DueOn = in.DueOn,
                                   .Status = "draft",
                                   .BillingTrigger = in.BillingTrigger,
                                   .SendToEmail = "",
                                   .LineDescription = in.LineDescription,
                                   .InvoiceKind = std::move(kind),
                               });
  if (!created) return created;
  (void)RecomputeJobBilling(deadline, pool, in.OrgID, in.JobID);
  return created;
}

SysTime nextBillingDateFrom(SysTime anchor, std::string_view cycle) {
  const bool quarterly = TrimSpace(ToLowerASCII(cycle)) == "quarterly";
  return AddMonthsUTC(anchor, quarterly ? 3 : 1);
}

std::optional<std::int64_t> milestoneAmount(std::int64_t total_cents, std::int64_t share) {
  const __int128 amount = static_cast<__int128>(total_cents) * share / 100;
  if (amount > std::numeric_limits<std::int64_t>::max() ||
      amount < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(amount);
}

std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(const pg::Deadline& deadline,
                                                                pg::Pool& pool,
                                                                std::string_view orgID,
                                                                std::string_view actorUserID,
                                                                const Clock& clock) {
  // Two runs for one organisation at once would both pass the duplicate
  // checks and bill twice, so a run holds the organisation's session lock on
  // a connection of its own from start to end. Closing that connection when
  // the run ends, however it ends, releases the lock.
  auto lock = pool.Acquire(deadline);
  if (!lock) return fail(0, lock.error());
  struct CloseAtEnd {
    pg::Lease& lease;
    ~CloseAtEnd() { lease.Discard(); }
  } close_at_end{*lock};
  if (auto held = lock->Exec(deadline, kRunLockSQL, {orgID}); !held) {
    return fail(0, held.error());
  }

  auto has_billing_type = advisoryAnswer(probeColumn(deadline, pool, "jobs", "billing_type"));
  if (!has_billing_type) return fail(0, has_billing_type.error());
  if (!*has_billing_type) return 0;

  const CivilTime start = UtcTime(clock.Now());
  const std::string today = FormatISODate(start);
  const std::string period = FormatPeriod(start);

  auto jobs = pool.Query(deadline, kDueJobsSQL, {orgID, today});
  if (!jobs) return fail(0, jobs.error());
  std::int64_t count = 0;
  while (jobs->Next()) {
    std::string job_id, currency, cycle;
    std::int64_t recurring_cents = 0, agreed_fee_cents = 0;
    if (auto read = jobs->Scan(job_id, recurring_cents, currency, cycle, agreed_fee_cents); !read) {
      return fail(count, read.error());
    }
    const std::int64_t amount = recurring_cents >= 1 ? recurring_cents : agreed_fee_cents;

    // A failed check counts as no duplicate: the job is billed.
    auto duplicate =
        duplicateExists(deadline, pool, kPeriodicDuplicateSQL, {orgID, job_id, period}, false);
    if (!duplicate) return fail(count, duplicate.error());
    if (*duplicate) continue;

    std::string description = "Professional fees ";
    description += kEmDash;
    description += " " + FormatMonthLabel(LocalTime(clock.Now()));
    auto created = CreateDraftInvoiceForJob(deadline, pool,
                                            CreateDraftInvoiceInput{
                                                .OrgID = std::string(orgID),
                                                .ActorUserID = std::string(actorUserID),
                                                .JobID = job_id,
                                                .AmountCents = amount,
                                                .Currency = currency,
                                                .InvoiceKind = "periodic",
                                                .LineDescription = std::move(description),
                                                .BillingTrigger = cycle,
                                                .Period = period,
                                                .DueOn = "",
                                            },
                                            clock);
    if (!created) {
      if (created.error().lost()) return fail(count, created.error());
      continue;
    }

    const std::string next = FormatISODate(UtcTime(nextBillingDateFrom(clock.Now(), cycle)));
    auto moved = pool.Exec(deadline, kNextDateSQL, {job_id, next});
    ++count;
    if (!moved && moved.error().lost()) return fail(count, moved.error());
  }
  if (jobs->Err()) return fail(count, *jobs->Err());

  auto has_groups = advisoryAnswer(probeTable(deadline, pool, "engagement_letter_billing_groups"));
  if (!has_groups) return fail(count, has_groups.error());
  if (!*has_groups) return count;
  return runMilestonePhase(deadline, pool, orgID, actorUserID, today, count, clock);
}

}  // namespace billing::models
