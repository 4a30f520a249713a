// The billing rules that need no server: dates, numbers, amounts and the insert statement.
#include "models/billing_rules.h"

#include <gtest/gtest.h>

#include "models/create_invoice.h"

namespace billing::models {
namespace {

using namespace std::chrono_literals;

// A UTC time point, at midnight unless a time of day is added.
SysTime At(int y, unsigned m, unsigned d, std::chrono::seconds tod = 0s) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + tod;
}

// The cases cover the clamp to a short month (30 November plus three months lands on 28 February),
// a year's turn, the time of day being kept, and words other than "quarterly", even "Yearly",
// counting as one month.
TEST(NextBillingDate, CyclesAndMonthEnds) {
  const struct {
    SysTime from;
    const char* cycle;
    SysTime want;
  } cases[] = {
      {At(2025, 1, 31, 9h), "Monthly", At(2025, 2, 28, 9h)},
      {At(2024, 1, 31), "monthly", At(2024, 2, 29)},
      {At(2025, 5, 31), "", At(2025, 6, 30)},
      {At(2025, 1, 15), "Quarterly", At(2025, 4, 15)},
      {At(2025, 1, 15), " QUARTERLY ", At(2025, 4, 15)},
      {At(2025, 1, 15), "\xC2\xA0quarterly\t", At(2025, 4, 15)},
      {At(2025, 1, 15), "quarter", At(2025, 2, 15)},
      {At(2025, 1, 15), "Yearly", At(2025, 2, 15)},
      {At(2025, 11, 30), "quarterly", At(2026, 2, 28)},
      {At(2025, 12, 31), "monthly", At(2026, 1, 31)},
  };
  for (const auto& c : cases) EXPECT_EQ(NextBillingDateFrom(c.from, c.cycle), c.want) << c.cycle;
}

TEST(InvoiceNumber, NineteenCharactersFromLocalTime) {
  // Single-digit fields must be padded with zeros, or the length would vary with the date.
  EXPECT_EQ(InvoiceNumberAt({2026, 1, 2, 3, 4, 5}), "INV-20260102-030405");
  EXPECT_EQ(InvoiceNumberAt({2026, 12, 31, 23, 59, 59}).size(), 19u);
}

TEST(MilestoneAmount, TruncatesTowardZeroAndRefusesOverflow) {
  EXPECT_EQ(MilestoneAmount(1000, 30), 300);
  EXPECT_EQ(MilestoneAmount(1001, 33), 330);
  EXPECT_EQ(MilestoneAmount(1001, -33), -330);
  EXPECT_EQ(MilestoneAmount(1001, 0), 0);
  EXPECT_EQ(MilestoneAmount(INT64_MAX, 100), INT64_MAX);  // the product needs 128 bits
  // INT64_MAX is odd, so half of it also checks the truncation.
  EXPECT_EQ(MilestoneAmount(INT64_MAX, 50), INT64_MAX / 2);
  EXPECT_EQ(MilestoneAmount(INT64_MAX, 101), std::nullopt);
  // The product is close to -2^126, which 128 bits still hold; it is the quotient that falls below
  // the 64-bit minimum.
  EXPECT_EQ(MilestoneAmount(INT64_MAX, INT64_MIN), std::nullopt);
}

TEST(InvoiceInsert, OptionalColumnsTakeDensePlaceholders) {
  // The spaces around the kind are deliberate: the last parameter below must come out trimmed.
  const CreateInvoiceInput in{.org_id = "o", .actor_user_id = "u", .invoice_kind = " periodic "};
  const std::string base =
      "INSERT INTO invoices (org_id, client_id, job_id, invoice_no, period, amount_cents, "
      "currency, raised_on, due_on, status";
  const std::string base_values =
      ") VALUES ($1, NULLIF($2,'')::uuid, NULLIF($3,'')::uuid, $4, NULLIF($5,''), $6, $7, "
      "NULLIF($8,'')::date, NULLIF($9,'')::date, $10::invoice_status";

  // With no optional column present, just the ten fixed parameters remain.
  const pg::Statement none = BuildInvoiceInsert(in, {});
  EXPECT_EQ(none.sql, base + base_values + ") RETURNING id::text");
  EXPECT_EQ(none.params.size(), 10u);

  const pg::Statement all = BuildInvoiceInsert(in, {true, true, true, true, true, true});
  EXPECT_EQ(all.sql, base +
                         ", billing_trigger, send_to_email, line_description, "
                         "created_by_user_id, updated_by_user_id, invoice_kind" +
                         base_values +
                         ", NULLIF($11,''), NULLIF($12,''), NULLIF($13,''), "
                         "NULLIF($14,'')::uuid, NULLIF($15,'')::uuid, NULLIF($16,'')) "
                         "RETURNING id::text");
  // An ASSERT, so that a short list ends the test before params[15] is read.
  ASSERT_EQ(all.params.size(), 16u);
  EXPECT_EQ(all.params[15].text(), "periodic");

  // Dropping the first optional column moves each later one down by a number: the two uuid casts
  // go from $14 and $15 to $13 and $14. A gap in the numbering would leave a placeholder without
  // its parameter.
  const pg::Statement no_trigger = BuildInvoiceInsert(in, {false, true, true, true, true, true});
  EXPECT_NE(no_trigger.sql.find("send_to_email"), std::string::npos);
  EXPECT_NE(no_trigger.sql.find(", NULLIF($11,''), NULLIF($12,''), NULLIF($13,'')::uuid, "
                                "NULLIF($14,'')::uuid, NULLIF($15,''))"),
            std::string::npos)
      << no_trigger.sql;
  EXPECT_EQ(no_trigger.params.size(), 15u);

  // With the kind as the sole optional column, its value is the eleventh parameter, index 10. Two
  // spaces count as blank, so the insert itself supplies "manual", even for input that did not
  // come through DraftInvoice.
  const CreateInvoiceInput blank_kind{.invoice_kind = "  "};
  EXPECT_EQ(BuildInvoiceInsert(blank_kind, {.invoice_kind = true}).params[10].text(), "manual");
}

}  // namespace
}  // namespace billing::models
