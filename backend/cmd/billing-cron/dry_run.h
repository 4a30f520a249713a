// What a dry run shows: the invoices a run would raise, as lines for people
// or as one JSON document for programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/run_observer.h"

namespace billing::cmd {

// One line per invoice, then "billing-cron: would create N draft invoice(s)
// for org ORG". A line reads
//   periodic job=ID period=2026-12 amount_cents=500 currency=INR invoice_no=INV-...
//   milestone job=ID group="Audit" label="Kick-off" amount_cents=40000 currency=INR ...
// The invoice number is indicative: numbers come from the clock.
std::string DryRunText(const std::vector<models::RaisedInvoice>& invoices, std::string_view org_id);

// The same as one JSON document: {"dry_run": true, "org_id", "would_create",
// "not_billed", "invoices": [{"kind", "job_id", "period" or "group" and
// "label", "amount_cents", "currency", "invoice_no"}]}. Text that is not
// UTF-8 is written with replacement characters.
std::string DryRunJson(const std::vector<models::RaisedInvoice>& invoices, std::string_view org_id,
                       std::int64_t not_billed);

}  // namespace billing::cmd
