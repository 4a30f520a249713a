/*
 * Pure calculations behind billing: they turn a clock reading, a cycle, an amount or an id into
 * the value an invoice or lock uses. DraftInvoice builds on InvoiceNumberAt; the others stand
 * alone. None of them keeps state between calls.
 */
#include "models/billing_rules.h"

#include <cstdio>
#include <limits>

#include "base/text.h"
#include "base/uuid.h"

namespace billing::models {

CreateInvoiceInput DraftInvoice(const CreateDraftInvoiceInput& in, const Clock& clock) {
  // Trimming only decides whether the kind is blank; " periodic " is passed on with its spaces.
  std::string kind = TrimSpace(in.invoice_kind).empty() ? "manual" : in.invoice_kind;
  // UTC here but local time for the number, so the two dates can differ: at 23:30 UTC, a zone two
  // hours ahead already numbers with the next day.
  std::string raised_on = FormatIsoDate(UtcTime(clock.Now()));
  std::string invoice_no = InvoiceNumberAt(LocalTime(clock.Now()));
  return CreateInvoiceInput{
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
  };
}

std::string PeriodicLineDescription(const CivilTime& local) {
  return "Professional fees \xE2\x80\x94 " + FormatMonthLabel(local);
}

SysTime NextBillingDateFrom(SysTime anchor, std::string_view cycle) {
  const bool quarterly = TrimSpace(ToLowerAscii(cycle)) == "quarterly";
  return AddMonthsUtc(anchor, quarterly ? 3 : 1);
}

std::string InvoiceNumberAt(const CivilTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "INV-%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::optional<std::int64_t> MilestoneAmount(std::int64_t total_cents, std::int64_t share) {
  // The product is widened before dividing: 1001 * 33 = 33033, then / 100 gives 330. The range
  // check must precede the narrowing cast.
  const __int128 amount = static_cast<__int128>(total_cents) * share / 100;
  if (amount > std::numeric_limits<std::int64_t>::max() ||
      amount < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(amount);
}

std::string RunLockOrgId(std::string_view org_id) {
  return CanonicalUuid(org_id).value_or(std::string(org_id));
}

}  // namespace billing::models
