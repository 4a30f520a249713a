// Jobs' billing: their figures, a draft invoice for a job, and the billing run.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "models/create_invoice.h"
#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::models {

// Derives the job's billed total (its sent, paid and overdue invoices) and
// the budget left of its agreed fee (never below 0), and writes both back. A
// blank job id, or a job the organisation does not have, changes nothing.
// Reports a failed read of the fee (a NULL fee included) and a failed update.
std::expected<void, pg::Error> RecomputeJobBilling(const pg::Deadline& deadline, pg::Pool& pool,
                                                   std::string_view org_id,
                                                   std::string_view job_id);

struct CreateDraftInvoiceInput {
  std::string org_id;
  std::string actor_user_id;
  std::string job_id;
  std::int64_t amount_cents = 0;
  std::string currency;
  std::string invoice_kind;  // "manual" when blank
  std::string line_description;
  std::string billing_trigger;
  std::string period;
  std::string due_on;
};

// Raises a draft for a job: raised on today's UTC date, numbered
// "INV-YYYYMMDD-HHMMSS" from the local time (one-second resolution: drafts of
// the same second share a number), then recomputes the job's figures again.
std::expected<InvoiceCreated, pg::Error> CreateDraftInvoiceForJob(
    const pg::Deadline& deadline, pg::Pool& pool, CreateDraftInvoiceInput in,
    const Clock& clock = SystemClock());

// A run that ended early: how many invoices it had created, and why it ended.
struct RunFailure {
  std::int64_t created = 0;
  pg::Error error;
};

// The billing run for one organisation: a draft for every active recurring
// job that is due (its next billing date moved on by its cycle), then a
// draft for every due milestone of the organisation's one-time billing
// groups. Returns how many invoices it created. Runs for the same
// organisation wait for each other (a session advisory lock, waited for no
// longer than the deadline); a lost connection ends the run.
std::expected<std::int64_t, RunFailure> RunRecurringBillingCron(const pg::Deadline& deadline,
                                                                pg::Pool& pool,
                                                                std::string_view org_id,
                                                                std::string_view actor_user_id,
                                                                const Clock& clock = SystemClock());

// Three calendar months on for "quarterly" (any letter case, surrounding
// white space ignored), one month for anything else. Days past a month's end
// roll forward: 31 January + 1 month = 3 March (2 March in a leap year).
SysTime NextBillingDateFrom(SysTime anchor, std::string_view cycle);

// "INV-" and the local date and time as YYYYMMDD-HHMMSS.
std::string InvoiceNumberAt(const CivilTime& local);

// A milestone's share of the group's total, truncated toward zero; nullopt
// when it does not fit in 64 bits.
std::optional<std::int64_t> MilestoneAmount(std::int64_t total_cents, std::int64_t share);

}  // namespace billing::models
