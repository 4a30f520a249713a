#include "models/job_billing_model.h"

#include <cstdio>
#include <limits>

#include "base/text.h"
#include "models/db_schema.h"
#include "models/engagement_letter_billing_model.h"

namespace billing::models {
namespace {

constexpr std::string_view kFeeSql =
    "SELECT agreed_fee_cents FROM jobs WHERE org_id=$1 AND id::text=$2";
constexpr std::string_view kBilledSql =
    "SELECT COALESCE(SUM(amount_cents) FILTER (WHERE status::text IN ('sent','paid','overdue')),0)"
    " FROM invoices WHERE org_id=$1 AND job_id::text=$2";
constexpr std::string_view kFiguresSql =
    "UPDATE jobs SET billed_ytd_cents=$3, budget_left_cents=$4, updated_at=now() "
    "WHERE org_id=$1 AND id::text=$2";

constexpr std::string_view kDueJobsSql =
    "SELECT j.id::text, j.recurring_amount_cents, j.currency, COALESCE(j.billing_cycle,'Monthly'),"
    " COALESCE(j.agreed_fee_cents,0) FROM jobs j WHERE j.org_id=$1 AND "
    "j.billing_type='recurring' AND COALESCE(j.is_locked,false)=false AND "
    "j.status::text='active' AND j.next_billing_on IS NOT NULL AND j.next_billing_on <= $2::date";
constexpr std::string_view kPeriodicDuplicateSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "status::text='draft' AND COALESCE(period,'')=$3 AND COALESCE(invoice_kind,'')='periodic' )";
constexpr std::string_view kNextDateSql =
    "UPDATE jobs SET next_billing_on=$2::date, updated_at=now() WHERE id::text=$1";

// The group selection, with the lock expression in the middle.
constexpr std::string_view kGroupsSqlHead =
    "SELECT COALESCE(g.job_id::text,''), COALESCE(g.name,''), "
    "COALESCE(g.services_json::text,'[]')::jsonb, COALESCE(g.milestones_json::text,'[]')::jsonb, "
    "COALESCE(j.currency,''), COALESCE(j.status::text,''), ";
constexpr std::string_view kGroupsSqlTail =
    " FROM engagement_letter_billing_groups g JOIN jobs j ON j.org_id=g.org_id AND j.id=g.job_id "
    "WHERE g.org_id=$1 AND COALESCE(g.billing_mode,'one-time')='one-time'";
constexpr std::string_view kLockedColumn = "COALESCE(j.is_locked,false)";
constexpr std::string_view kNeverLocked = "false";
constexpr std::string_view kMilestoneByTriggerSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "COALESCE(invoice_kind,'')='milestone' AND COALESCE(billing_trigger,'')=$3 )";
constexpr std::string_view kMilestoneByPeriodSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "COALESCE(invoice_kind,'')='milestone' AND COALESCE(period,'')=$3 )";

// Runs for one organisation take turns; runs for different organisations
// practically never share a key.
constexpr std::string_view kRunLockSql =
    "SELECT pg_advisory_lock(hashtextextended('billing-cron:' || $1, 0))";

constexpr std::string_view kEmDash = "\xE2\x80\x94";

std::unexpected<RunFailure> Fail(std::int64_t created, pg::Error error) {
  return std::unexpected(RunFailure{created, std::move(error)});
}

// What a duplicate check that fails (on the server, not a lost connection) decides.
enum class OnCheckFailure {
  kBill,  // recurring jobs: a failed check counts as no duplicate
  kSkip,  // milestones: a failed check skips the milestone
};

// A duplicate check; a lost connection is reported.
std::expected<bool, pg::Error> DuplicateExists(const pg::Deadline& deadline, pg::Pool& pool,
                                               std::string_view sql, const pg::Params& params,
                                               OnCheckFailure on_failure) {
  const bool answer_on_failure = on_failure == OnCheckFailure::kSkip;
  auto row = pool.QueryRow(deadline, sql, params);
  if (!row) {
    if (row.error().lost()) return std::unexpected(row.error());
    return answer_on_failure;
  }
  bool answer = false;
  if (!row->Scan(answer)) return answer_on_failure;
  return answer;
}

// a - b, held at the nearest end of the 64-bit range when it does not fit.
std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::expected<std::int64_t, RunFailure> RunMilestonePhase(const pg::Deadline& deadline,
                                                          pg::Pool& pool, std::string_view org_id,
                                                          std::string_view actor_user_id,
                                                          const std::string& today,
                                                          std::int64_t count, const Clock& clock) {
  auto has_lock = FailureMeansNo(ProbeColumn(deadline, pool, "jobs", "is_locked"));
  if (!has_lock) return Fail(count, has_lock.error());
  std::string sql(kGroupsSqlHead);
  sql += *has_lock ? kLockedColumn : kNeverLocked;
  sql += kGroupsSqlTail;
  auto groups = pool.Query(deadline, sql, {org_id});
  if (!groups) return Fail(count, groups.error());

  auto has_trigger = FailureMeansNo(ProbeColumn(deadline, pool, "invoices", "billing_trigger"));
  if (!has_trigger) return Fail(count, has_trigger.error());
  const std::string_view duplicate_sql =
      *has_trigger ? kMilestoneByTriggerSql : kMilestoneByPeriodSql;

  while (groups->Next()) {
    std::string job_id, name, job_currency, job_status;
    pg::Bytes services_json, milestones_json;
    bool locked = false;
    if (auto read = groups->Scan(job_id, name, services_json, milestones_json, job_currency,
                                 job_status, locked);
        !read) {
      return Fail(count, read.error());
    }
    if (TrimSpace(job_id).empty() || ToLowerAscii(TrimSpace(job_status)) != "active" || locked) {
      continue;
    }
    const auto services = DecodeElBillingServices(services_json.data);
    const auto milestones = DecodeElBillingMilestones(milestones_json.data);
    if (!services || !milestones || services->empty() || milestones->empty()) continue;
    const std::optional<std::int64_t> total = ElBillingTotalCents(*services);
    if (!total || *total < 1) continue;

    std::string currency(TrimSpace(job_currency));
    if (currency.empty()) currency = TrimSpace(services->front().currency);
    if (currency.empty()) currency = "INR";
    const std::string group_name(TrimSpace(name));

    for (const ElBillingMilestone& milestone : *milestones) {
      const std::string label(TrimSpace(milestone.label));
      const std::string due = NormalizeIsoDate(milestone.due_date);
      if (label.empty() || due.empty() || due > today) continue;
      // A failed check skips the milestone.
      auto duplicate = DuplicateExists(deadline, pool, duplicate_sql, {org_id, job_id, label},
                                       OnCheckFailure::kSkip);
      if (!duplicate) return Fail(count, duplicate.error());
      if (*duplicate) continue;
      const std::optional<std::int64_t> amount = MilestoneAmount(*total, milestone.share);
      if (!amount) continue;
      auto created = CreateDraftInvoiceForJob(deadline, pool,
                                              CreateDraftInvoiceInput{
                                                  .org_id = std::string(org_id),
                                                  .actor_user_id = std::string(actor_user_id),
                                                  .job_id = job_id,
                                                  .amount_cents = *amount,
                                                  .currency = currency,
                                                  .invoice_kind = "milestone",
                                                  .line_description = group_name + " - " + label,
                                                  .billing_trigger = label,
                                                  .period = label,
                                                  .due_on = due,
                                              },
                                              clock);
      if (created) {
        ++count;
      } else if (created.error().lost()) {
        return Fail(count, created.error());
      }
    }
  }
  if (groups->Err()) return Fail(count, *groups->Err());
  return count;
}

}  // namespace

std::expected<void, pg::Error> RecomputeJobBilling(const pg::Deadline& deadline, pg::Pool& pool,
                                                   std::string_view org_id,
                                                   std::string_view raw_job_id) {
  const std::string job_id(TrimSpace(raw_job_id));
  if (job_id.empty()) return {};
  auto fee_row = pool.QueryRow(deadline, kFeeSql, {org_id, job_id});
  if (!fee_row) {
    if (fee_row.error().kind == pg::ErrorKind::kNoRows) return {};
    return std::unexpected(fee_row.error());
  }
  std::int64_t fee = 0;
  if (auto read = fee_row->Scan(fee); !read) return std::unexpected(read.error());

  // A failed read of the billed total counts as nothing billed.
  std::int64_t billed = 0;
  if (auto billed_row = pool.QueryRow(deadline, kBilledSql, {org_id, job_id}); billed_row) {
    std::int64_t sum = 0;
    if (billed_row->Scan(sum)) billed = sum;
  } else if (billed_row.error().lost()) {
    return std::unexpected(billed_row.error());
  }
  const std::int64_t left = std::max<std::int64_t>(SaturatingSub(fee, billed), 0);
  return pool.Exec(deadline, kFiguresSql, {org_id, job_id, billed, left});
}

std::string InvoiceNumberAt(const CivilTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "INV-%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::expected<InvoiceCreated, pg::Error> CreateDraftInvoiceForJob(const pg::Deadline& deadline,
                                                                  pg::Pool& pool,
                                                                  CreateDraftInvoiceInput in,
                                                                  const Clock& clock) {
  std::string kind = TrimSpace(in.invoice_kind).empty() ? "manual" : in.invoice_kind;
  std::string raised_on = FormatIsoDate(UtcTime(clock.Now()));
  std::string invoice_no = InvoiceNumberAt(LocalTime(clock.Now()));
  auto created = CreateInvoice(deadline, pool,
                               CreateInvoiceInput{
                                   .org_id = in.org_id,
                                   .actor_user_id = in.actor_user_id,
                                   .client_id = "",
                                   .job_id = in.job_id,
                                   .invoice_no = std::move(invoice_no),
                                   .period = in.period,
                                   .amount_cents = in.amount_cents,
                                   .currency = in.currency,
                                   .raised_on = std::move(raised_on),
                                   .due_on = in.due_on,
                                   .status = "draft",
                                   .billing_trigger = in.billing_trigger,
                                   .send_to_email = "",
                                   .line_description = in.line_description,
                                   .invoice_kind = std::move(kind),
                               });
  if (!created) return created;
  (void)RecomputeJobBilling(deadline, pool, in.org_id, in.job_id);
  return created;
}

SysTime NextBillingDateFrom(SysTime anchor, std::string_view cycle) {
  const bool quarterly = TrimSpace(ToLowerAscii(cycle)) == "quarterly";
  return AddMonthsUtc(anchor, quarterly ? 3 : 1);
}

std::optional<std::int64_t> MilestoneAmount(std::int64_t total_cents, std::int64_t share) {
  const __int128 amount = static_cast<__int128>(total_cents) * share / 100;
  if (amount > std::numeric_limits<std::int64_t>::max() ||
      amount < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(amount);
}

std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(const pg::Deadline& deadline,
                                                                pg::Pool& pool,
                                                                std::string_view org_id,
                                                                std::string_view actor_user_id,
                                                                const Clock& clock) {
  // Two runs for one organisation at once would both pass the duplicate
  // checks and bill twice, so a run holds the organisation's session lock on
  // a connection of its own from start to end. Closing that connection when
  // the run ends, however it ends, releases the lock.
  auto lock = pool.Acquire(deadline);
  if (!lock) return Fail(0, lock.error());
  struct CloseAtEnd {
    pg::Lease& lease;
    ~CloseAtEnd() { lease.Discard(); }
  } close_at_end{*lock};
  if (auto held = lock->Exec(deadline, kRunLockSql, {org_id}); !held) {
    return Fail(0, held.error());
  }

  auto has_billing_type = FailureMeansNo(ProbeColumn(deadline, pool, "jobs", "billing_type"));
  if (!has_billing_type) return Fail(0, has_billing_type.error());
  if (!*has_billing_type) return 0;

  const CivilTime start = UtcTime(clock.Now());
  const std::string today = FormatIsoDate(start);
  const std::string period = FormatPeriod(start);

  auto jobs = pool.Query(deadline, kDueJobsSql, {org_id, today});
  if (!jobs) return Fail(0, jobs.error());
  std::int64_t count = 0;
  while (jobs->Next()) {
    std::string job_id, currency, cycle;
    std::int64_t recurring_cents = 0, agreed_fee_cents = 0;
    if (auto read = jobs->Scan(job_id, recurring_cents, currency, cycle, agreed_fee_cents); !read) {
      return Fail(count, read.error());
    }
    const std::int64_t amount = recurring_cents >= 1 ? recurring_cents : agreed_fee_cents;

    // A failed check counts as no duplicate: the job is billed.
    auto duplicate = DuplicateExists(deadline, pool, kPeriodicDuplicateSql,
                                     {org_id, job_id, period}, OnCheckFailure::kBill);
    if (!duplicate) return Fail(count, duplicate.error());
    if (*duplicate) continue;

    std::string description = "Professional fees ";
    description += kEmDash;
    description += " " + FormatMonthLabel(LocalTime(clock.Now()));
    auto created = CreateDraftInvoiceForJob(deadline, pool,
                                            CreateDraftInvoiceInput{
                                                .org_id = std::string(org_id),
                                                .actor_user_id = std::string(actor_user_id),
                                                .job_id = job_id,
                                                .amount_cents = amount,
                                                .currency = currency,
                                                .invoice_kind = "periodic",
                                                .line_description = std::move(description),
                                                .billing_trigger = cycle,
                                                .period = period,
                                                .due_on = "",
                                            },
                                            clock);
    if (!created) {
      if (created.error().lost()) return Fail(count, created.error());
      continue;
    }

    const std::string next = FormatIsoDate(UtcTime(NextBillingDateFrom(clock.Now(), cycle)));
    auto moved = pool.Exec(deadline, kNextDateSql, {job_id, next});
    ++count;
    if (!moved && moved.error().lost()) return Fail(count, moved.error());
  }
  if (jobs->Err()) return Fail(count, *jobs->Err());

  auto has_groups = FailureMeansNo(ProbeTable(deadline, pool, "engagement_letter_billing_groups"));
  if (!has_groups) return Fail(count, has_groups.error());
  if (!*has_groups) return count;
  return RunMilestonePhase(deadline, pool, org_id, actor_user_id, today, count, clock);
}

}  // namespace billing::models
