/*
 * Brings a job's stored billing figures in line with its invoices, using two reads and at most one
 * update. The statement builders and DecideFigures never touch a session, so they can also serve
 * inside a larger batch. RecomputeJobBilling is the standalone path: it sends both reads in one
 * Run, lets DecideFigures judge the outcomes, and sends the update, if there is one, in a second
 * Run.
 */
#include "models/job_figures.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace billing::models {
namespace {

constexpr std::string_view kFeeSql =
    "SELECT agreed_fee_cents FROM jobs WHERE org_id=$1 AND id::text=$2";
// An aggregate without GROUP BY gives one row even when no invoice matches; COALESCE then turns
// its NULL sum into 0.
constexpr std::string_view kBilledSql =
    "SELECT COALESCE(SUM(amount_cents) FILTER (WHERE status::text IN ('sent','paid','overdue')),0)"
    " FROM invoices WHERE org_id=$1 AND job_id::text=$2";
constexpr std::string_view kFiguresSql =
    "UPDATE jobs SET billed_ytd_cents=$3, budget_left_cents=$4, updated_at=now() "
    "WHERE org_id=$1 AND id::text=$2";

// a - b, held at the nearest end of the 64-bit range when it does not fit.
std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // A subtraction overflows only when the signs differ, so b's sign tells which end was passed:
  // the maximum minus -1 stays at the maximum.
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

bool FailedOnServer(const pg::Outcome& o) { return !o && o.error().kind == pg::ErrorKind::kServer; }

}  // namespace

pg::Statement FeeRead(std::string_view org_id, std::string_view job_id) {
  return pg::Statement::Query(std::string(kFeeSql), {org_id, job_id});
}

pg::Statement BilledRead(std::string_view org_id, std::string_view job_id) {
  return pg::Statement::Query(std::string(kBilledSql), {org_id, job_id});
}

pg::Statement FiguresUpdate(std::string_view org_id, std::string_view job_id,
                            std::int64_t billed_cents, std::int64_t left_cents) {
  return pg::Statement::Query(std::string(kFiguresSql), {org_id, job_id, billed_cents, left_cents});
}

FiguresDecision DecideFigures(std::string_view org_id, std::string_view job_id,
                              const pg::Outcome& fee, const pg::Outcome& billed) {
  FiguresDecision d;
  // Set before the early returns, so a failed billed read still shows here when the fee read ends
  // the decision first.
  d.failed_on_server = FailedOnServer(fee) || FailedOnServer(billed);
  if (!fee) {
    d.problem = FiguresProblem{false, fee.error()};
    return d;
  }
  // Leaves both update and problem empty, which callers take as nothing to do.
  if (fee->RowCount() < 1) return d;  // the organisation has no such job
  std::int64_t fee_cents = 0;
  if (auto read = fee->ScanRow(0, fee_cents); !read) {
    d.problem = FiguresProblem{true, read.error()};
    return d;
  }
  // A billed total that cannot be read leaves the figures as they are.
  if (!billed) {
    d.problem = FiguresProblem{false, billed.error()};
    return d;
  }
  std::int64_t billed_cents = 0;
  // The sum should come with a row, so a missing one is an error; taking it as 0 would overwrite
  // the stored total.
  if (auto read = billed->RowCount() < 1
                      ? std::expected<void, pg::Error>(std::unexpected(pg::Error::NoRows()))
                      : billed->ScanRow(0, billed_cents);
      !read) {
    d.problem = FiguresProblem{false, read.error()};
    return d;
  }
  // A fee of 100000 with 130000 billed gives -30000, written as 0; with 40000 billed, 60000 is
  // left.
  const std::int64_t left = std::max<std::int64_t>(SaturatingSub(fee_cents, billed_cents), 0);
  d.update = FiguresUpdate(org_id, job_id, billed_cents, left);
  return d;
}

std::expected<void, pg::Error> RecomputeJobBilling(const pg::Deadline& deadline,
                                                   pg::Session& session, std::string_view org_id,
                                                   std::string_view raw_job_id) {
  const std::string job_id(TrimSpace(raw_job_id));
  if (job_id.empty()) return {};
  const pg::Statement reads[] = {FeeRead(org_id, job_id), BilledRead(org_id, job_id)};
  std::vector<pg::Outcome> out = session.Run(deadline, reads);
  // Outcomes are taken by position, so the fee read must stay first in the batch.
  FiguresDecision d = DecideFigures(org_id, job_id, out[0], out[1]);
  if (d.problem) return std::unexpected(d.problem->error);
  if (!d.update) return {};
  std::vector<pg::Outcome> written = session.Run(deadline, std::span(&*d.update, 1));
  if (!written[0]) return std::unexpected(written[0].error());
  return {};
}

}  // namespace billing::models
