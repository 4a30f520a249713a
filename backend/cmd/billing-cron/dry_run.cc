/*
 * Renders the invoices of a dry run as one string, for a person or for a program. Both functions
 * walk the vector in its order, branch on the item's kind for the fields that differ, and hand the
 * text back without printing it.
 */
#include "cmd/billing-cron/dry_run.h"

#include <nlohmann/json.hpp>

#include "cmd/billing-cron/run_report.h"

namespace billing::cmd {

std::string DryRunText(const std::vector<models::RaisedInvoice>& invoices,
                       std::string_view org_id) {
  std::string out;
  for (const models::RaisedInvoice& i : invoices) {
    if (i.item.kind == models::BillingKind::kPeriodic) {
      out += "periodic job=" + i.item.job_id + " period=" + QuoteForLine(i.period);
    } else {
      // Group and label may hold quotes or line breaks: quoting writes a line break as \x0a, so
      // one invoice stays one line.
      out += "milestone job=" + i.item.job_id + " group=" + QuoteForLine(i.item.group_name) +
             " label=" + QuoteForLine(i.item.label);
    }
    out += " amount_cents=" + std::to_string(i.amount_cents) +
           " currency=" + QuoteForLine(i.currency) + " invoice_no=" + i.invoice_no + "\n";
  }
  out += "billing-cron: would create " + std::to_string(invoices.size()) +
         " draft invoice(s) for org " + std::string(org_id) + "\n";
  return out;
}

std::string DryRunJson(const std::vector<models::RaisedInvoice>& invoices, std::string_view org_id,
                       std::int64_t not_billed) {
  // The ordered type keeps keys in the order they are set below; plain json would sort them by
  // name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const models::RaisedInvoice& i : invoices) {
    nlohmann::ordered_json entry;
    entry["kind"] = i.item.kind == models::BillingKind::kPeriodic ? "periodic" : "milestone";
    entry["job_id"] = i.item.job_id;
    if (i.item.kind == models::BillingKind::kPeriodic) {
      entry["period"] = i.period;
    } else {
      entry["group"] = i.item.group_name;
      entry["label"] = i.item.label;
    }
    entry["amount_cents"] = i.amount_cents;
    entry["currency"] = i.currency;
    entry["invoice_no"] = i.invoice_no;
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc;
  doc["dry_run"] = true;
  doc["org_id"] = std::string(org_id);
  doc["would_create"] = invoices.size();
  doc["not_billed"] = not_billed;
  doc["invoices"] = std::move(list);
  // The default handler throws on a byte that is not UTF-8, which would lose the whole document
  // over one bad label.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace billing::cmd
