// The billing rules that need no server: a draft's stamps, the next billing
// date, invoice numbers, a milestone's amount and the run lock's key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "models/invoice_input.h"

namespace billing::models {

// A draft invoice for a job, before it is stamped.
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

// The draft's record for the insert, stamped from the clock (read twice, in
// this order): raised on today's UTC date, numbered "INV-YYYYMMDD-HHMMSS"
// from the local time (one-second resolution: drafts of the same second
// share a number); its client left for the insert to take from the job.
CreateInvoiceInput DraftInvoice(const CreateDraftInvoiceInput& in, const Clock& clock);

// A recurring job's line: "Professional fees — Mon YYYY", the month of the local time.
std::string PeriodicLineDescription(const CivilTime& local);

// Three calendar months on for "quarterly" (any letter case, surrounding
// white space ignored), one month for anything else, clamped to the end of
// the target month: 31 January + 1 month = 28 February (29 in a leap year).
SysTime NextBillingDateFrom(SysTime anchor, std::string_view cycle);

// "INV-" and the local date and time as YYYYMMDD-HHMMSS.
std::string InvoiceNumberAt(const CivilTime& local);

// A milestone's share of the group's total, truncated toward zero; nullopt
// when it does not fit in 64 bits.
std::optional<std::int64_t> MilestoneAmount(std::int64_t total_cents, std::int64_t share);

// The organisation id as the run's lock takes it: written canonically when it
// is a UUID, so that every spelling the server accepts takes the same lock;
// else as given.
std::string RunLockOrgId(std::string_view org_id);

}  // namespace billing::models
