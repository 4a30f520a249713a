#include "models/due_items.h"

#include <string_view>
#include <utility>

#include "base/text.h"
#include "models/engagement_letter_billing_model.h"

namespace billing::models {
namespace {

constexpr std::string_view kDueJobsSql =
    "SELECT j.id::text, j.recurring_amount_cents, j.currency, COALESCE(j.billing_cycle,'Monthly'),"
    " COALESCE(j.agreed_fee_cents,0) FROM jobs j WHERE j.org_id=$1 AND "
    "j.billing_type='recurring' AND COALESCE(j.is_locked,false)=false AND "
    "j.status::text='active' AND j.next_billing_on IS NOT NULL AND j.next_billing_on <= $2::date";
// The selection's own conditions, for one job, its row locked.
constexpr std::string_view kPeriodicRecheckSql =
    "SELECT j.id::text FROM jobs j WHERE j.org_id=$1 AND j.id::text=$2 AND "
    "j.billing_type='recurring' AND COALESCE(j.is_locked,false)=false AND "
    "j.status::text='active' AND j.next_billing_on IS NOT NULL AND j.next_billing_on <= $3::date "
    "FOR UPDATE";
constexpr std::string_view kPeriodicDuplicateSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "status::text='draft' AND COALESCE(period,'')=$3 AND COALESCE(invoice_kind,'')='periodic' )";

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
// What the group selection reads of a job, for one job, its row locked, with
// the lock expression in the middle.
constexpr std::string_view kMilestoneRecheckSqlHead = "SELECT COALESCE(j.status::text,''), ";
constexpr std::string_view kMilestoneRecheckSqlTail =
    " FROM jobs j WHERE j.org_id=$1 AND j.id::text=$2 FOR UPDATE";
constexpr std::string_view kMilestoneByTriggerSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "COALESCE(invoice_kind,'')='milestone' AND COALESCE(billing_trigger,'')=$3 )";
constexpr std::string_view kMilestoneByPeriodSql =
    "SELECT EXISTS( SELECT 1 FROM invoices WHERE org_id=$1 AND job_id::text=$2 AND "
    "COALESCE(invoice_kind,'')='milestone' AND COALESCE(period,'')=$3 )";

// The group selection's rule for a job: active, whatever the letter case and
// surrounding white space, and not locked.
bool JobActiveAndUnlocked(std::string_view status, bool locked) {
  return ToLowerAscii(TrimSpace(status)) == "active" && !locked;
}

}  // namespace

std::expected<bool, pg::Error> StillDue(const DueItem& item, const pg::Outcome& recheck) {
  if (!recheck) return std::unexpected(recheck.error());
  if (recheck->RowCount() < 1) return false;  // gone, or no longer due by the selection's rule
  if (item.item.kind == BillingKind::kPeriodic) return true;
  std::string status;
  bool locked = false;
  if (auto read = recheck->ScanRow(0, status, locked); !read) return std::unexpected(read.error());
  return JobActiveAndUnlocked(status, locked);
}

std::expected<DueJobs, pg::Error> DueJobs::Select(const pg::Deadline& deadline, pg::Pool& pool,
                                                  std::string org_id, std::string today,
                                                  std::string period) {
  auto rows = pool.Query(deadline, kDueJobsSql, {org_id, today});
  if (!rows) return std::unexpected(rows.error());
  return DueJobs(*std::move(rows), std::move(org_id), std::move(today), std::move(period));
}

std::expected<std::optional<DueItem>, pg::Error> DueJobs::Next() {
  if (!rows_.Next()) {
    if (rows_.Err()) return std::unexpected(*rows_.Err());
    return std::nullopt;
  }
  DueItem d;
  std::string job_id;
  std::int64_t recurring_cents = 0, agreed_fee_cents = 0;
  if (auto read = rows_.Scan(job_id, recurring_cents, d.currency, d.cycle, agreed_fee_cents);
      !read) {
    return std::unexpected(read.error());
  }
  d.amount_cents = recurring_cents >= 1 ? recurring_cents : agreed_fee_cents;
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
  std::string sql(kGroupsSqlHead);
  sql += has_is_locked ? kLockedColumn : kNeverLocked;
  sql += kGroupsSqlTail;
  auto rows = pool.Query(deadline, sql, {org_id});
  if (!rows) return std::unexpected(rows.error());
  return DueMilestones(*std::move(rows), std::move(org_id), std::move(today), has_is_locked,
                       observer);
}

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

std::expected<void, pg::Error> DueMilestones::ReadGroup() {
  std::string job_id, name, job_currency, job_status;
  pg::Bytes services_json, milestones_json;
  bool locked = false;
  if (auto read = rows_.Scan(job_id, name, services_json, milestones_json, job_currency, job_status,
                             locked);
      !read) {
    return read;
  }
  if (TrimSpace(job_id).empty() || !JobActiveAndUnlocked(job_status, locked)) return {};
  const std::string group_name(TrimSpace(name));
  const auto services = DecodeEngagementLetterBillingServices(services_json.data);
  const auto milestones = DecodeEngagementLetterBillingMilestones(milestones_json.data);
  if (!services || !milestones) {
    observer_->Skipped(
        BillingItem{.kind = BillingKind::kMilestone, .job_id = job_id, .group_name = group_name},
        DesignedSkip::kUndecodableGroup,
        !services ? "services: " + DescribeDecodeError(services.error())
                  : "milestones: " + DescribeDecodeError(milestones.error()));
    return {};
  }
  if (services->empty() || milestones->empty()) return {};
  const std::optional<std::int64_t> total = EngagementLetterBillingTotalCents(*services);
  if (total && *total < 1) return {};

  std::string currency(TrimSpace(job_currency));
  if (currency.empty()) currency = TrimSpace(services->front().currency);
  if (currency.empty()) currency = "INR";

  for (const EngagementLetterBillingMilestone& milestone : *milestones) {
    std::string label(TrimSpace(milestone.label));
    std::string due = NormalizeIsoDate(milestone.due_date);
    if (!label.empty() && due.empty()) {
      // Never due, so never billed: told, as a group that does not decode is.
      observer_->Skipped(BillingItem{.kind = BillingKind::kMilestone,
                                     .job_id = job_id,
                                     .group_name = group_name,
                                     .label = label},
                         DesignedSkip::kUnreadableDueDate,
                         "due_date " + QuoteForLog(milestone.due_date));
    }
    if (label.empty() || due.empty() || due > today_) continue;
    DueItem d;
    std::string recheck(kMilestoneRecheckSqlHead);
    recheck += has_is_locked_ ? kLockedColumn : kNeverLocked;
    recheck += kMilestoneRecheckSqlTail;
    d.recheck = pg::Statement::Query(std::move(recheck), {org_id_, job_id});
    d.duplicate_check = pg::Statement::Query(
        std::string(by_trigger_ ? kMilestoneByTriggerSql : kMilestoneByPeriodSql),
        {org_id_, job_id, label});
    d.item = BillingItem{.kind = BillingKind::kMilestone,
                         .job_id = job_id,
                         .group_name = group_name,
                         .label = std::move(label)};
    // A total beyond 64 bits leaves no amount: the milestone is refused.
    d.group_total_cents = total.value_or(-1);
    d.share = milestone.share;
    d.due_on = std::move(due);
    d.currency = currency;
    pending_.push_back(std::move(d));
  }
  return {};
}

}  // namespace billing::models
