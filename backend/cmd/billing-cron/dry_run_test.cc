/*
 * Checks both renderings against two fixed invoices, one periodic and one milestone, without a
 * database or a process. The text is compared whole, while the JSON is parsed back and compared
 * field by field.
 */
#include "cmd/billing-cron/dry_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace billing::cmd {
namespace {

using models::BillingKind;
using models::RaisedInvoice;

// The milestone carries the awkward values: a quote in the group, a line break in the label and a
// negative amount. Its period repeats the label, yet the output must show it as the label.
const std::vector<RaisedInvoice> kInvoices = {
    {.item = {.kind = BillingKind::kPeriodic, .job_id = "j1"},
     .invoice_no = "INV-20261215-060003",
     .period = "2026-12",
     .amount_cents = 500,
     .currency = "INR"},
    {.item = {.kind = BillingKind::kMilestone,
              .job_id = "j2",
              .group_name = "Audit \"FY\"",
              .label = "Kick-off\nnow"},
     .invoice_no = "INV-20261215-060003",
     .period = "Kick-off\nnow",
     .amount_cents = -330,
     .currency = "USD"},
};

TEST(DryRun, TextLinesThenTheSummary) {
  EXPECT_EQ(DryRunText(kInvoices, "org-1"),
            "periodic job=j1 period=\"2026-12\" amount_cents=500 currency=\"INR\" "
            "invoice_no=INV-20261215-060003\n"
            "milestone job=j2 group=\"Audit \\\"FY\\\"\" label=\"Kick-off\\x0anow\" "
            "amount_cents=-330 currency=\"USD\" invoice_no=INV-20261215-060003\n"
            "billing-cron: would create 2 draft invoice(s) for org org-1\n");
  // With no invoices the summary still appears, as the whole output.
  EXPECT_EQ(DryRunText({}, "org-1"),
            "billing-cron: would create 0 draft invoice(s) for org org-1\n");
}

TEST(DryRun, OneJsonDocument) {
  std::vector<RaisedInvoice> invoices = kInvoices;
  // The byte 0xff never occurs in valid UTF-8; the parsed document must hold U+FFFD in its place,
  // which is the bytes EF BF BD.
  invoices[1].item.label = "bad \xff byte";
  const auto doc = nlohmann::json::parse(DryRunJson(invoices, "org-1", 3));
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_EQ(doc["org_id"], "org-1");
  EXPECT_EQ(doc["would_create"], 2);
  // The count of unbilled items is passed in, not derived from the list: 3 stands beside two
  // invoices.
  EXPECT_EQ(doc["not_billed"], 3);
  ASSERT_EQ(doc["invoices"].size(), 2u);
  EXPECT_EQ(doc["invoices"][0]["kind"], "periodic");
  EXPECT_EQ(doc["invoices"][0]["period"], "2026-12");
  EXPECT_FALSE(doc["invoices"][0].contains("label"));
  EXPECT_EQ(doc["invoices"][1]["kind"], "milestone");
  EXPECT_EQ(doc["invoices"][1]["group"], "Audit \"FY\"");
  EXPECT_EQ(doc["invoices"][1]["label"], "bad \xEF\xBF\xBD byte");  // replaced, never thrown
  EXPECT_EQ(doc["invoices"][1]["amount_cents"], -330);
  EXPECT_EQ(doc["invoices"][1]["invoice_no"], "INV-20261215-060003");
}

}  // namespace
}  // namespace billing::cmd
