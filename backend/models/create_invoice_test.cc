/*
 * These tests run against a real database: they raise invoices through the session form of
 * RaiseInvoice and read the stored rows back, so defaults, client inference and optional columns
 * are judged by what was kept. A second group calls RecomputeJobBilling on jobs with known
 * invoices and reads the two figures it writes. Some tests drop columns that others expect, so
 * they rely on schema changes not carrying over from one test to the next.
 */
#include "models/create_invoice.h"

#include <gtest/gtest.h>

#include "models/job_figures.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"

namespace billing::models {
namespace {

using billing::testing::DatabaseTest;
using billing::testing::InsertInvoice;
using billing::testing::InsertJob;
using billing::testing::Invoices;
using billing::testing::InvoiceView;
using billing::testing::JobRow;
using billing::testing::kActor;
using billing::testing::kClient;
using billing::testing::kOrg;

class CreateInvoiceTest : public DatabaseTest {
 protected:
  // RaiseInvoice runs a transaction of its own here, so a successful invoice is committed before
  // this returns and a read through sql() finds it. The in_doubt and figures parts of the result
  // are dropped, so a failed recomputation goes unnoticed in these tests.
  std::expected<InvoiceCreated, InvoiceFailure> Create(CreateInvoiceInput in) {
    return RaiseInvoice(RunDeadline(), session(), {.input = std::move(in)}).created;
  }
  InvoiceView CreateOne(CreateInvoiceInput in) {
    auto created = Create(std::move(in));
    // The streamed message is evaluated just when the expectation fails, which is what allows
    // error() to be called here: on a successful result there is no error to read.
    EXPECT_TRUE(created.has_value()) << created.error().error.message;
    if (!created) return {};
    // The text form of a uuid is 32 hex digits and 4 hyphens.
    EXPECT_EQ(created->id.size(), 36u);
    // The row is looked up by its id, so a test may raise several invoices and still get back the
    // one it just made.
    for (const InvoiceView& v : Invoices(sql())) {
      if (v.id == created->id) return v;
    }
    ADD_FAILURE() << "no invoice " << created->id;
    return {};
  }
};

TEST_F(CreateInvoiceTest, WritesEveryColumnWithDefaults) {
  const std::string job = InsertJob(sql(), {.client_id = std::string("'") + kClient + "'"});
  // Currency, status and client are left out on purpose: the INR, the draft and the kClient
  // expected below come from the defaults and from the job.
  const InvoiceView v = CreateOne({.org_id = kOrg,
                                   .actor_user_id = kActor,
                                   .job_id = job,
                                   .invoice_no = "INV-1",
                                   .period = "2026-01",
                                   .amount_cents = 1234,
                                   .raised_on = "2026-01-05",
                                   .due_on = "2026-02-05",
                                   .billing_trigger = "Monthly",
                                   .send_to_email = "a@b.c",
                                   .line_description = "Fees",
                                   .invoice_kind = " periodic "});
  EXPECT_EQ(v.client_id, kClient);  // taken from the job
  EXPECT_EQ(v.job_id, job);
  EXPECT_EQ(v.invoice_no, "INV-1");
  EXPECT_EQ(v.period, "2026-01");
  EXPECT_EQ(v.amount_cents, "1234");
  EXPECT_EQ(v.currency, "INR");
  EXPECT_EQ(v.status, "draft");
  EXPECT_EQ(v.raised_on, "2026-01-05");
  EXPECT_EQ(v.due_on, "2026-02-05");
  EXPECT_EQ(v.billing_trigger, "Monthly");
  EXPECT_EQ(v.send_to_email, "a@b.c");
  EXPECT_EQ(v.line_description, "Fees");
  EXPECT_EQ(v.created_by, kActor);
  EXPECT_EQ(v.updated_by, kActor);
  // The padding of " periodic " is gone: the kind is stored trimmed.
  EXPECT_EQ(v.kind, "periodic");
}

TEST_F(CreateInvoiceTest, EmptyTextsAndBlankKind) {
  const InvoiceView v = CreateOne({.org_id = kOrg, .currency = " ", .invoice_kind = "   "});
  // A single space is not empty, so the INR default does not apply and the space is stored as
  // given. The blank kind, by contrast, becomes "manual".
  EXPECT_EQ(v.currency, " ");
  EXPECT_EQ(v.invoice_no, "");  // the empty text, not NULL
  // Apart from invoice_no, optional values left empty are stored as NULL, which the view spells as
  // the text "NULL".
  for (const std::string& field :
       {v.client_id, v.job_id, v.period, v.raised_on, v.due_on, v.billing_trigger, v.send_to_email,
        v.line_description, v.created_by, v.updated_by}) {
    EXPECT_EQ(field, "NULL");
  }
  EXPECT_EQ(v.kind, "manual");
}

TEST_F(CreateInvoiceTest, ClientInference) {
  const std::string with_client = InsertJob(sql(), {.client_id = std::string("'") + kClient + "'"});
  const std::string without_client = InsertJob(sql());
  const std::string given = "55555555-5555-5555-5555-555555555555";
  // A client given by the caller wins over the job's own client.
  EXPECT_EQ(CreateOne({.org_id = kOrg, .client_id = given, .job_id = with_client}).client_id,
            given);
  EXPECT_EQ(CreateOne({.org_id = kOrg, .client_id = " ", .job_id = with_client}).client_id, kClient)
      << "a blank client is inferred";
  EXPECT_EQ(CreateOne({.org_id = kOrg, .job_id = without_client}).client_id, "NULL");
  // Dropped last, because the checks above need it. The same job that gave kClient a moment ago
  // now gives no client, and the invoice is still raised.
  sql().Exec("ALTER TABLE jobs DROP COLUMN client_id");
  EXPECT_EQ(CreateOne({.org_id = kOrg, .job_id = with_client}).client_id, "NULL");
}

TEST_F(CreateInvoiceTest, WritesOnlyTheColumnsTheSchemaHas) {
  sql().Exec("ALTER TABLE invoices DROP COLUMN billing_trigger");
  InvoiceView v = CreateOne({.org_id = kOrg,
                             .actor_user_id = kActor,
                             .billing_trigger = "x",
                             .send_to_email = "e",
                             .invoice_kind = "milestone"});
  // A value given for a column the table lacks is left out without an error, while its neighbours
  // are still written.
  EXPECT_EQ(v.billing_trigger, "NULL");
  EXPECT_EQ(v.send_to_email, "e");
  EXPECT_EQ(v.kind, "milestone");
  sql().Exec(
      "ALTER TABLE invoices DROP COLUMN send_to_email, DROP COLUMN line_description, "
      "DROP COLUMN created_by_user_id, DROP COLUMN updated_by_user_id, "
      "DROP COLUMN invoice_kind");
  // This actor would be refused as a uuid, as the first refusal case below shows. The insert
  // succeeds because both columns that take the actor are gone, so the value is not sent.
  v = CreateOne({.org_id = kOrg, .actor_user_id = "not a uuid", .invoice_kind = "periodic"});
  EXPECT_EQ(v.kind, "NULL");
  EXPECT_EQ(v.created_by, "NULL");
}

TEST_F(CreateInvoiceTest, RefusalsComeBackAndNothingIsWritten) {
  const std::string job = InsertJob(sql());
  // The sqlstate tells which rule refused the row: 22P02 for text that is no uuid or no label of
  // the enum, 22008 for month 13, 23503 for a job that breaks the foreign key. The padded job id
  // shows that the insert gets the id as the caller gave it, spaces included.
  const struct {
    const char* name;
    CreateInvoiceInput in;
    const char* sqlstate;
  } cases[] = {
      {"actor not a uuid", {.org_id = kOrg, .actor_user_id = "bob"}, "22P02"},
      {"org not a uuid", {.org_id = "acme"}, "22P02"},
      {"unknown status", {.org_id = kOrg, .status = "void"}, "22P02"},
      {"bad date", {.org_id = kOrg, .raised_on = "2026-13-01"}, "22008"},
      {"padded job id", {.org_id = kOrg, .job_id = " " + job + " "}, "22P02"},
      {"unknown job", {.org_id = kOrg, .job_id = "77777777-7777-7777-7777-777777777777"}, "23503"},
  };
  for (const auto& c : cases) {
    auto created = Create(c.in);
    ASSERT_FALSE(created.has_value()) << c.name;
    const pg::Error& e = created.error().error;
    // The unknown job must fail here too and not at kClientLookup: a lookup that finds no job is
    // no failure, so the foreign key is what refuses it.
    EXPECT_EQ(created.error().step, InvoiceStep::kInsert) << c.name;
    EXPECT_EQ(e.kind, pg::ErrorKind::kServer) << c.name;
    EXPECT_EQ(e.sqlstate, c.sqlstate) << c.name << ": " << e.message;
  }
  // The six refusals ran one after another on one session, so each had to be rolled back fully
  // before the next could begin.
  EXPECT_EQ(sql().Value("SELECT count(*) FROM invoices"), "0");
}

class JobFiguresTest : public DatabaseTest {
 protected:
  // Gives both figures as one text, billed then left, such as "800/200", or an empty text when no
  // such job exists.
  std::string Figures(const std::string& job) {
    auto rows =
        sql().Rows("SELECT billed_ytd_cents || '/' || budget_left_cents FROM jobs WHERE id = " +
                   billing::testing::SqlLiteral(job));
    return rows.empty() ? "" : rows[0][0];
  }
};

TEST_F(JobFiguresTest, BilledTotalAndBudgetLeft) {
  // Sent, paid and overdue invoices count as billed and drafts do not: 300 + 500 = 800 leaves 200
  // of 1000, with the draft's 400 ignored. What is left stops at zero, so 700 billed against 500
  // gives 0 and not -200.
  const struct {
    const char* fee;
    std::vector<std::pair<const char*, long long>> invoices;
    // In the fifth case the fee less a negative total would be 18000000000000000000, past the
    // 64-bit maximum, so the maximum is stored. In the last the difference is far below zero and
    // ends at 0 like other overruns.
    const char* want;
  } cases[] = {
      {"1000", {{"sent", 300}, {"paid", 500}, {"draft", 400}}, "800/200"},
      {"500", {{"overdue", 700}}, "700/0"},
      {"0", {}, "0/0"},
      {"-10", {}, "0/0"},
      // Figures that do not fit in 64 bits are held at the end of the range, never wrapped.
      {"9000000000000000000",
       {{"sent", -9000000000000000000}},
       "-9000000000000000000/9223372036854775807"},
      {"-9000000000000000000", {{"paid", 9000000000000000000}}, "9000000000000000000/0"},
  };
  for (const auto& c : cases) {
    const std::string job = InsertJob(sql(), {.agreed_fee_cents = c.fee});
    for (const auto& [status, amount] : c.invoices) InsertInvoice(sql(), job, status, amount);
    // The id is padded with a space and a newline to show that the recomputation trims it, unlike
    // the invoice insert.
    EXPECT_TRUE(RecomputeJobBilling(RunDeadline(), session(), kOrg, " " + job + "\n").has_value());
    EXPECT_EQ(Figures(job), c.want) << "fee " << c.fee;
  }
}

TEST_F(JobFiguresTest, JobsLeftUntouched) {
  const std::string null_fee = InsertJob(sql(), {.agreed_fee_cents = "NULL"});
  // Sets a mark that a recomputation would replace: with no invoices the billed figure would be 0,
  // so 7/7 afterwards proves that nothing was written.
  sql().Exec("UPDATE jobs SET billed_ytd_cents = 7, budget_left_cents = 7");
  auto r = RecomputeJobBilling(RunDeadline(), session(), kOrg, null_fee);
  // A job without an agreed fee is reported as a failure, not treated as a fee of zero.
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(Figures(null_fee), "7/7");
  const std::string other_org =
      InsertJob(sql(), {.org_id = "'22222222-2222-2222-2222-222222222222'"});
  // Repeated because the second job was inserted after the first marking.
  sql().Exec("UPDATE jobs SET billed_ytd_cents = 7, budget_left_cents = 7");
  // A job of another organisation matches no row, and a blank id names no job. Both count as
  // success with nothing to do.
  EXPECT_TRUE(RecomputeJobBilling(RunDeadline(), session(), kOrg, other_org).has_value());
  EXPECT_TRUE(RecomputeJobBilling(RunDeadline(), session(), kOrg, "  ").has_value());
  EXPECT_EQ(Figures(other_org), "7/7");
  // The updates made by this test leave updated_at alone, so a later updated_at would come from a
  // recomputation that wrote the row.
  EXPECT_EQ(sql().Value("SELECT count(*) FROM jobs WHERE updated_at > created_at"), "0");
}

}  // namespace
}  // namespace billing::models
