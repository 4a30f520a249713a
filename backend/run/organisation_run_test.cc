// Drafts for a job and the billing run, at library level with a fixed clock.
#include "run/organisation_run.h"

#include <gtest/gtest.h>

#include "models/billing_rules.h"
#include "models/create_invoice.h"
#include "models/schema_answers.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/scoped_env.h"

namespace billing::run {
namespace {

using namespace billing::models;

using namespace std::chrono_literals;
using billing::testing::DatabaseTest;
using billing::testing::InsertGroup;
using billing::testing::InsertInvoice;
using billing::testing::InsertJob;
using billing::testing::Invoices;
using billing::testing::InvoiceView;
using billing::testing::JobRow;
using billing::testing::kOrg;
using billing::testing::ScopedEnv;
using billing::testing::SqlLiteral;

// Builds an instant from a UTC calendar day and an offset into that day; without the offset it is
// midnight UTC. The tests choose offsets that put the local day and the UTC day on different
// dates.
SysTime At(int y, unsigned m, unsigned d, std::chrono::seconds tod = 0s) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + tod;
}

// Spelled as its UTF-8 bytes, so the comparison does not depend on the encoding the source is read
// in.
const std::string kEmDash = "\xE2\x80\x94";

class BillingRunTest : public DatabaseTest {
 protected:
  // Runs at the given instant, in UTC unless the test sets TZ.
  std::expected<std::int64_t, RunFailure> RunAt(SysTime now, std::string actor = "",
                                                std::string org = kOrg) {
    const FixedClock clock(now);
    return RunRecurringBillingCron(RunDeadline(), *pool_, org, actor, clock);
  }
  // For runs that should succeed. A failed run is reported with its message and gives -1, a count
  // no test expects. The message is streamed only when the expectation fails, so error() is not
  // called on a success.
  std::int64_t Created(SysTime now) {
    auto r = RunAt(now);
    EXPECT_TRUE(r.has_value()) << r.error().error.message;
    return r ? *r : -1;
  }
  std::string NextBillingOn(const std::string& job) {
    return sql().Value("SELECT next_billing_on FROM jobs WHERE id = " + SqlLiteral(job));
  }

  // A test that needs another zone declares its own ScopedEnv in its body: that one is made after
  // this member and destroyed before it, so the two nest.
  ScopedEnv utc_{"TZ", "UTC"};
};

// The run is not involved here: DraftInvoice fills in what the input leaves open, using the clock,
// and RaiseInvoice stores the result on the fixture's session.
TEST_F(BillingRunTest, DraftForAJob) {
  ScopedEnv tz("TZ", "Asia/Kolkata");
  const std::string job = InsertJob(sql(), {.agreed_fee_cents = "1000"});
  InsertInvoice(sql(), job, "sent", 300);
  const FixedClock clock(At(2026, 1, 31, 20h));  // 1 February 01:30 in Kolkata
  const auto draft = [&](CreateDraftInvoiceInput in) {
    return RaiseInvoice(RunDeadline(), session(),
                        {.input = DraftInvoice(in, clock), .recomputations = 2})
        .created;
  };
  auto created = draft({.org_id = kOrg,
                        .job_id = job,
                        .amount_cents = 250,
                        .currency = "USD",
                        .invoice_kind = "  "});
  ASSERT_TRUE(created.has_value()) << created.error().error.message;
  const auto v = Invoices(sql(), job);
  // The sent invoice inserted above is the first of the two, the new draft the second.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].id, created->id);
  // The number is taken from local time, 01:30 on 1 February in Kolkata, while raised_on is the
  // UTC day, still 31 January. The two can therefore name different months.
  EXPECT_EQ(v[1].invoice_no, "INV-20260201-013000");
  EXPECT_EQ(v[1].raised_on, "2026-01-31");
  EXPECT_EQ(v[1].status, "draft");
  // The input gave a kind of blanks, which counts as no kind at all.
  EXPECT_EQ(v[1].kind, "manual");
  EXPECT_EQ(v[1].amount_cents, "250");
  // The sent 300 counts against the agreed fee of 1000 and leaves 700. The draft of 250 changes
  // neither figure.
  EXPECT_EQ(sql().Value("SELECT billed_ytd_cents || '/' || budget_left_cents FROM jobs"),
            "300/700");

  // Two drafts of the same second share a number.
  ASSERT_TRUE(draft({.org_id = kOrg, .job_id = job}));
  // The clock stands still, so both drafts get INV-20260201-013000, and the second is stored all
  // the same. An invoice number alone does not identify an invoice.
  EXPECT_EQ(sql().Value("SELECT count(DISTINCT invoice_no) FROM invoices WHERE status = 'draft'"),
            "1");
}

TEST_F(BillingRunTest, RoadOfOneDueJob) {
  const std::string job = InsertJob(sql(), {.client_id = "'33333333-3333-3333-3333-333333333333'",
                                            .recurring_amount_cents = "1500",
                                            .agreed_fee_cents = "100000",
                                            .next_billing_on = "'2026-03-15'"});
  EXPECT_EQ(Created(At(2026, 3, 15, 10h)), 1);
  const auto v = Invoices(sql(), job);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].client_id, "33333333-3333-3333-3333-333333333333");
  EXPECT_EQ(v[0].invoice_no, "INV-20260315-100000");
  EXPECT_EQ(v[0].period, "2026-03");
  EXPECT_EQ(v[0].amount_cents, "1500");
  EXPECT_EQ(v[0].currency, "INR");
  EXPECT_EQ(v[0].raised_on, "2026-03-15");
  // A periodic invoice carries no due date; a milestone invoice takes the one of its milestone.
  EXPECT_EQ(v[0].due_on, "NULL");
  EXPECT_EQ(v[0].status, "draft");
  EXPECT_EQ(v[0].billing_trigger, "Monthly");
  EXPECT_EQ(v[0].line_description, "Professional fees " + kEmDash + " Mar 2026");
  EXPECT_EQ(v[0].kind, "periodic");
  // The run was given an empty actor, which is stored as NULL and not as an empty string.
  EXPECT_EQ(v[0].created_by, "NULL");
  EXPECT_EQ(NextBillingOn(job), "2026-04-15");
  // The 1500 just raised is a draft, so nothing is billed yet and the whole fee is left.
  EXPECT_EQ(sql().Value("SELECT billed_ytd_cents || '/' || budget_left_cents FROM jobs"),
            "0/100000");
  // Billed once: the job is no longer due.
  EXPECT_EQ(Created(At(2026, 3, 15, 11h)), 0);
}

// Each row departs from the default job in one condition of the recurring selection. A lock that
// is NULL counts as not locked, and the status must match exactly: 'Active' is not selected here,
// although the milestone phase accepts ' Active '.
TEST_F(BillingRunTest, SelectionConditions) {
  const struct {
    const char* name;
    // The fields hold SQL text: values bring their own quotes, and NULL stands bare.
    JobRow job;
    bool due;
  } cases[] = {
      {"due today", {.next_billing_on = "'2026-03-15'"}, true},
      {"overdue for months", {.next_billing_on = "'2025-01-01'"}, true},
      {"lock unknown", {.is_locked = "NULL"}, true},
      {"due tomorrow", {.next_billing_on = "'2026-03-16'"}, false},
      {"no date", {.next_billing_on = "NULL"}, false},
      {"locked", {.is_locked = "true"}, false},
      {"not recurring", {.billing_type = "'one-time'"}, false},
      {"status in capitals", {.status = "'Active'"}, false},
      {"paused", {.status = "'paused'"}, false},
      {"another organisation", {.org_id = "'22222222-2222-2222-2222-222222222222'"}, false},
  };
  for (const auto& c : cases) {
    const std::string job = InsertJob(sql(), c.job);
    EXPECT_EQ(Created(At(2026, 3, 15, 12h)), c.due ? 1 : 0) << c.name;
    EXPECT_EQ(Invoices(sql(), job).size(), c.due ? 1u : 0u) << c.name;
    // The next case must count its own job alone, so nothing of this one may stay.
    sql().Exec("DELETE FROM invoices; DELETE FROM jobs");
  }
}

// A recurring amount of zero or less gives way to the agreed fee, which is then taken as it
// stands: 0 becomes 900, and -5 becomes -70. A missing fee counts as 0, and the invoice is raised
// even so. A recurring amount that is NULL is another matter: it ends the run.
TEST_F(BillingRunTest, AmountFallsBackToTheAgreedFee) {
  const std::string zero =
      InsertJob(sql(), {.recurring_amount_cents = "0", .agreed_fee_cents = "900"});
  const std::string negative =
      InsertJob(sql(), {.recurring_amount_cents = "-5", .agreed_fee_cents = "-70"});
  const std::string both_zero =
      InsertJob(sql(), {.recurring_amount_cents = "0", .agreed_fee_cents = "NULL"});
  EXPECT_EQ(Created(At(2026, 3, 15)), 3);
  EXPECT_EQ(Invoices(sql(), zero)[0].amount_cents, "900");
  EXPECT_EQ(Invoices(sql(), negative)[0].amount_cents, "-70");
  EXPECT_EQ(Invoices(sql(), both_zero)[0].amount_cents, "0");
}

// An invoice blocks a new one when three things hold together: it is a draft, it is periodic, and
// it has the period of the run. The first job meets all three; each of the others misses one and
// is billed again.
TEST_F(BillingRunTest, PeriodicDuplicateCheck) {
  const std::string drafted = InsertJob(sql());
  InsertInvoice(sql(), drafted, "draft", 500, "periodic", "2026-03");
  const std::string sent = InsertJob(sql());
  InsertInvoice(sql(), sent, "sent", 500, "periodic", "2026-03");
  const std::string last_month = InsertJob(sql());
  InsertInvoice(sql(), last_month, "draft", 500, "periodic", "2026-02");
  const std::string manual = InsertJob(sql());
  InsertInvoice(sql(), manual, "draft", 500, "manual", "2026-03");

  // The jobs were inserted without a date and get 2026-01-01, so all four are due and three are
  // billed.
  EXPECT_EQ(Created(At(2026, 3, 15)), 3);
  EXPECT_EQ(Invoices(sql(), drafted).size(), 1u);
  EXPECT_EQ(NextBillingOn(drafted), "2026-01-01");  // skipped: stays due
  for (const std::string& job : {sent, last_month, manual}) {
    EXPECT_EQ(Invoices(sql(), job).size(), 2u);
    EXPECT_EQ(NextBillingOn(job), "2026-04-15");
  }
  // A new month makes a new period.
  EXPECT_EQ(Created(At(2026, 4, 1)), 1);
  EXPECT_EQ(Invoices(sql(), drafted).size(), 2u);
}

// The stored date only makes the job due; the next one is counted from the day of the run, so a
// job overdue since 2020 is billed once and not once per missed month. A day the target month
// lacks becomes its last day: 31 January 2025 gives 28 February. The cycle is read without regard
// to case or outer blanks, and ' QUARTERLY ' adds three months to 30 November. An unknown cycle
// such as 'quarter', or none, adds one month.
TEST_F(BillingRunTest, NextDateCountsFromTheRunDay) {
  const struct {
    const char* cycle;
    SysTime run;
    const char* want;
  } cases[] = {
      {"'Monthly'", At(2025, 1, 31, 23h), "2025-02-28"},
      {"'Monthly'", At(2024, 1, 31), "2024-02-29"},
      {"NULL", At(2025, 5, 31), "2025-06-30"},
      {"' QUARTERLY '", At(2025, 11, 30), "2026-02-28"},
      {"'quarter'", At(2025, 1, 10), "2025-02-10"},
  };
  for (const auto& c : cases) {
    const std::string job =
        InsertJob(sql(), {.billing_cycle = c.cycle, .next_billing_on = "'2020-06-01'"});
    EXPECT_EQ(Created(c.run), 1) << c.cycle;
    EXPECT_EQ(NextBillingOn(job), c.want) << c.cycle;
    sql().Exec("DELETE FROM invoices; DELETE FROM jobs");
  }
  const std::string job =
      InsertJob(sql(), {.billing_cycle = "NULL", .next_billing_on = "'2020-06-01'"});
  ASSERT_EQ(Created(At(2025, 1, 10)), 1);
  // A job without a cycle is not only moved on by a month, its invoice also names the cycle as
  // Monthly.
  EXPECT_EQ(Invoices(sql(), job)[0].billing_trigger, "Monthly");
}

TEST_F(BillingRunTest, ZoneAheadOfUtcInTheFirstHoursOfAMonth) {
  ScopedEnv tz("TZ", "Asia/Kolkata");
  const std::string job = InsertJob(sql());
  EXPECT_EQ(Created(At(2026, 2, 28, 20h)), 1);  // 1 March 01:30 in Kolkata
  const auto v = Invoices(sql(), job);
  // The period and raised_on follow the UTC day, here still in February.
  EXPECT_EQ(v[0].period, "2026-02");
  EXPECT_EQ(v[0].raised_on, "2026-02-28");
  // The number and the month in the description follow local time, so this invoice of period
  // 2026-02 speaks of March.
  EXPECT_EQ(v[0].invoice_no, "INV-20260301-013000");
  EXPECT_EQ(v[0].line_description, "Professional fees " + kEmDash + " Mar 2026");
  // One month counted from the UTC day, 28 February; the local day would have given 1 April.
  EXPECT_EQ(NextBillingOn(job), "2026-03-28");
}

// Three failures while the run finds out what is due: a job without a recurring amount, an
// organisation id that is no UUID, and a missing is_locked column. Each is returned as an error,
// not as a run that created nothing.
TEST_F(BillingRunTest, FailuresThatEndTheRun) {
  InsertJob(sql(), {.recurring_amount_cents = "NULL"});
  auto r = RunAt(At(2026, 3, 15));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().created, 0);

  // The job without an amount would fail the next run as well and hide the failure looked for
  // there.
  sql().Exec("DELETE FROM jobs");
  InsertJob(sql());
  r = RunAt(At(2026, 3, 15), "", "not-a-uuid");
  ASSERT_FALSE(r.has_value());
  // PostgreSQL's code for text that is not valid for its type, here the id read as a UUID.
  EXPECT_EQ(r.error().error.sqlstate, "22P02");

  sql().Exec("ALTER TABLE jobs DROP COLUMN is_locked");
  r = RunAt(At(2026, 3, 15));
  ASSERT_FALSE(r.has_value());
  // PostgreSQL's code for an undefined column. Contrast billing_type, whose absence gives a
  // successful run that bills nothing.
  EXPECT_EQ(r.error().error.sqlstate, "42703");
  EXPECT_EQ(sql().Value("SELECT count(*) FROM invoices"), "0");
}

TEST_F(BillingRunTest, FailuresThatDoNot) {
  const std::string job = InsertJob(sql());
  // An actor that is not a UUID makes every insert fail: nothing is created, and no date moves.
  auto r = RunAt(At(2026, 3, 15), "bob");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0);
  // The date moves only with an invoice raised, so the job stays due and a later run can bill it.
  EXPECT_EQ(NextBillingOn(job), "2026-01-01");
  // Without invoice_kind the duplicate check fails and counts as "no duplicate".
  sql().Exec("ALTER TABLE invoices DROP COLUMN invoice_kind");
  EXPECT_EQ(Created(At(2026, 3, 15)), 1);
  // The run before moved the date to 15 April; it is set back to make the job due again within the
  // same period. With the check working, the March draft would block this run; here a second
  // invoice of the same month is raised.
  sql().Exec("UPDATE jobs SET next_billing_on = '2026-03-01'");
  EXPECT_EQ(Created(At(2026, 3, 15)), 1);
  EXPECT_EQ(Invoices(sql(), job).size(), 2u);
}

// The milestone has been overdue since 2020, so there is a group to bill as well as a recurring
// job. The run still succeeds with zero: the missing column stops both phases.
TEST_F(BillingRunTest, WithoutBillingTypeNothingRuns) {
  const std::string job = InsertJob(sql());
  InsertGroup(sql(), job, R"([{"price_cents":100}])",
              R"([{"label":"a","share":100,"due_date":"2020-01-01"}])");
  sql().Exec("ALTER TABLE jobs DROP COLUMN billing_type");
  EXPECT_EQ(Created(At(2026, 3, 15)), 0);
  EXPECT_EQ(sql().Value("SELECT count(*) FROM invoices"), "0");
}

// The wrong database is not one with nothing due: the run names the missing table.
TEST_F(BillingRunTest, WithoutJobsOrInvoicesTheRunFails) {
  sql().Exec("DROP TABLE invoices");
  auto r = RunAt(At(2026, 3, 15));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, RunStage::kNoTable);
  EXPECT_EQ(r.error().missing_table, "invoices");
  sql().Exec("DROP TABLE jobs CASCADE");
  r = RunAt(At(2026, 3, 15));
  ASSERT_FALSE(r.has_value());
  // Both tables are gone by now, and jobs is the one named.
  EXPECT_EQ(r.error().missing_table, "jobs");
}

// A session of a run of many keeps an organisation's lock past the end of its
// run, and lets it go with the next organisation's lock and selections: the
// lock it kept is let go, the next one's kept in turn; a kept lock the
// session did not hold any more is told.
TEST_F(BillingRunTest, AKeptLockGoesWithTheNextOrganisationsLock) {
  InsertJob(sql(), {.next_billing_on = "'2026-03-01'"});
  // Counts the sessions holding the organisation's run lock, whichever they are. The lock is an
  // advisory one keyed by a 64-bit hash of a prefix and the id; pg_locks shows such a key as two
  // 32-bit halves, high in classid and low in objid, which are joined again here. It lists locks
  // of the whole server, hence the condition on the database. The prefix and the seed 0 must match
  // those the run uses, or the count is zero.
  const auto held = [&](const std::string& org) {
    return sql().Value(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
        "(SELECT oid FROM pg_database WHERE datname = current_database()) AND "
        "((classid::bigint << 32) | objid::bigint) = hashtextextended('billing-cron:' || " +
        SqlLiteral(RunLockOrgId(org)) + ", 0)");
  };
  auto answers = AskSchema(RunDeadline(), *pool_);
  ASSERT_TRUE(answers.has_value()) << answers.error().message;
  RunOptions options;
  // The schema is asked about once, and both runs below share the answers.
  options.schema = std::make_shared<SharedSchema>(*answers);
  auto session = pg::Session::Open(*pool_, RunDeadline());
  ASSERT_TRUE(session.has_value()) << session.error().message;
  const std::string earlier = "5e000000-0000-4000-8000-0000000000e1";
  const pg::Statement take = TryRunLockStatement(earlier);
  ASSERT_TRUE((*session)->Run(RunDeadline(), std::span(&take, 1))[0].has_value());
  // The statement only tries for the lock and can succeed without getting it, so the lock itself
  // is looked up.
  ASSERT_EQ(held(earlier), "1");

  // Both passes use one session. The first hands over a lock the session took above; the second
  // names an organisation whose lock it never took, which to the run looks like a lock lost on the
  // way.
  for (const bool was_held : {true, false}) {
    SCOPED_TRACE(was_held ? "held" : "not held any more");
    int told = 0;
    std::optional<KeptRunLock> kept =
        KeptRunLock{.org_id = was_held ? earlier : "5e000000-0000-4000-8000-0000000000e2",
                    .not_held = [&] { ++told; }};
    // The first pass leaves a March draft and a date in April, and either would keep the second
    // from billing the job.
    sql().Exec("DELETE FROM invoices; UPDATE jobs SET next_billing_on = '2026-03-01'");
    const FixedClock clock(At(2026, 3, 15));
    RunObserver nobody;
    OrganisationRun run(RunDeadline(), RunDeadline(), *pool_, kOrg, "", nobody, clock, options);
    // Open, Work and Close go in this order on the same session, as the run of many does it. Open
    // empties kept whether or not the lock was held, and Close fills it again with this
    // organisation's lock.
    run.Open(**session, &kept);
    EXPECT_FALSE(kept.has_value());
    run.Work(**session);
    auto created = run.Close(**session, &kept);
    ASSERT_TRUE(created.has_value()) << created.error().error.message;
    EXPECT_EQ(*created, 1);
    // The callback is called once for the lock that was not there, and not for one let go in the
    // ordinary way. The run bills its job in both cases.
    EXPECT_EQ(told, was_held ? 0 : 1);
    EXPECT_EQ(held(earlier), "0");
    // The organisation's own lock stays on the session, for the next to let go.
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->org_id, kOrg);
    EXPECT_EQ(held(kOrg), "1");
    LetKeptRunLockGo(RunDeadline(), **session, kept);
    EXPECT_EQ(held(kOrg), "0");
    EXPECT_TRUE((*session)->StillUsable());
  }
}

// Milestones of engagement-letter groups. Jobs here are not recurring, so
// only the milestone phase bills.
class MilestoneTest : public BillingRunTest {
 protected:
  // Overwrites billing_type whatever the row says, so a case cannot bring the recurring phase in
  // by mistake.
  std::string Job(JobRow row = {}) {
    row.billing_type = "'one-time'";
    return InsertJob(sql(), row);
  }
  // The (label, amount) pairs of the job's milestone invoices.
  std::vector<std::pair<std::string, std::string>> Billed(const std::string& job) {
    // The label is read from period, where a milestone invoice keeps it. The pairs are sorted so
    // that a test need not rely on the order in which milestones are billed.
    std::vector<std::pair<std::string, std::string>> out;
    for (const InvoiceView& v : Invoices(sql(), job)) {
      EXPECT_EQ(v.kind, "milestone");
      out.emplace_back(v.period, v.amount_cents);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const SysTime today_ = At(2024, 3, 1, 9h);
};

// The total is 600 + 400 = 1000, as a price below zero is left out; shares of 30 and 70 percent
// give 300 and 700. Labels and the group's title lose their outer blanks.
TEST_F(MilestoneTest, SharesOfThePricedServices) {
  const std::string job = Job({.currency = "'USD'"});
  InsertGroup(sql(), job, R"([{"price_cents":600},{"price_cents":400},{"price_cents":-50}])",
              R"([{"label":" Kick-off ","share":30,"due_date":"2024-02-01"},)"
              R"( {"label":"Filing","share":70,"due_date":"2024-03-01T10:00:00Z"},)"
              R"( {"label":"Later","share":10,"due_date":"2024-03-02"}])",
              " Audit 2024 ");
  // Due dates are compared by day: Filing falls due at 10:00 and is billed by this run at 09:00.
  EXPECT_EQ(Created(today_), 2);
  const auto v = Invoices(sql(), job);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].amount_cents, "300");
  EXPECT_EQ(v[0].period, "Kick-off");
  EXPECT_EQ(v[0].billing_trigger, "Kick-off");
  EXPECT_EQ(v[0].line_description, "Audit 2024 - Kick-off");
  EXPECT_EQ(v[0].due_on, "2024-02-01");
  EXPECT_EQ(v[0].raised_on, "2024-03-01");
  EXPECT_EQ(v[0].currency, "USD");
  EXPECT_EQ(v[0].status, "draft");
  EXPECT_EQ(v[1].amount_cents, "700");
  EXPECT_EQ(v[1].due_on, "2024-03-01");
  // Each milestone is billed once; "Later" waits for its day.
  EXPECT_EQ(Created(today_), 0);
  EXPECT_EQ(Created(At(2024, 3, 2)), 1);
}

// An amount is total times share over 100, cut towards zero: 1001 * 33 / 100 is 330.33 and gives
// 330, and -33 gives -330, not -331. A share of 0 or none at all still makes an invoice, of 0. The
// share of "f" makes the product overflow 64 bits; that milestone is left out and the others are
// billed.
TEST_F(MilestoneTest, Amounts) {
  const std::string job = Job();
  InsertGroup(sql(), job, R"([{"price_cents":1001}])",
              R"([{"label":"a","share":33,"due_date":"2024-01-01"},)"
              R"( {"label":"b","share":-33,"due_date":"2024-01-01"},)"
              R"( {"label":"c","share":0,"due_date":"2024-01-01"},)"
              R"( {"label":"d","due_date":"2024-01-01"},)"
              R"( {"label":"e","share":3e1,"due_date":"2024-01-01"},)"
              R"( {"label":"f","share":9223372036854775807,"due_date":"2024-01-01"}])");
  EXPECT_EQ(Created(today_), 5);
  EXPECT_EQ(Billed(job),
            (Pairs{{"a", "330"}, {"b", "-330"}, {"c", "0"}, {"d", "0"}, {"e", "300"}}));
}

// A milestone whose due date is no date is never billed, and told.
TEST_F(MilestoneTest, DueDates) {
  const std::string job = Job();
  InsertGroup(sql(), job, R"([{"price_cents":100}])",
              R"([{"label":"bad day","share":1,"due_date":"2024-02-30"},)"
              R"( {"label":"short","share":1,"due_date":"2024-2-9"},)"
              R"( {"label":"none","share":1},)"
              R"( {"label":"null","share":1,"due_date":null},)"
              R"( {"label":"empty","share":1,"due_date":""},)"
              R"( {"label":"day first","share":1,"due_date":"15/12/2000"},)"
              R"( {"label":"  ","share":1,"due_date":"2024-01-01"},)"
              R"( {"label":"leap","share":1,"due_date":"2024-02-29T10:00:00Z"}])");
  struct Undated final : RunObserver {
    void Skipped(const BillingItem& item, DesignedSkip why, std::string_view detail) override {
      // Keeps to this one reason, so a skip for another does not disturb the list compared below.
      if (why == DesignedSkip::kUnreadableDueDate)
        told.push_back(item.label + ": " + std::string(detail));
    }
    std::vector<std::string> told;
  } undated;
  const FixedClock clock(today_);
  auto created =
      RunRecurringBillingCron(RunDeadline(), *pool_, session(), kOrg, "", undated, clock);
  ASSERT_TRUE(created.has_value()) << created.error().error.message;
  EXPECT_EQ(*created, 1);
  // One percent of 100 is 1. The milestone with a blank label is not billed either, though its
  // date is good, and it is missing from the list of unreadable dates.
  EXPECT_EQ(Billed(job), (Pairs{{"leap", "1"}}));
  // A due date that is absent, null or empty is told in the same way, as an empty text.
  EXPECT_EQ(undated.told, (std::vector<std::string>{
                              "bad day: due_date \"2024-02-30\"", "short: due_date \"2024-2-9\"",
                              "none: due_date \"\"", "null: due_date \"\"", "empty: due_date \"\"",
                              "day first: due_date \"15/12/2000\""}));
}

// The first two rows are billed and show that the common services and milestones work; each later
// row spoils one thing. A share written 30.0 drops the group, while 3e1 is accepted as 30. Prices
// must be JSON numbers, and their total must be above zero and fit in 64 bits, which the largest
// value plus 1 does not.
TEST_F(MilestoneTest, GroupsThatAreSkipped) {
  const char* due = R"([{"label":"m","share":100,"due_date":"2024-01-01"}])";
  const char* priced = R"([{"price_cents":100}])";
  const struct {
    const char* name;
    JobRow job;
    std::string services, milestones, mode;
    bool billed;
  } cases[] = {
      {"active with spaces", {.status = "' Active '"}, priced, due, "NULL", true},
      {"one-time", {}, priced, due, "'one-time'", true},
      {"recurring mode", {}, priced, due, "'recurring'", false},
      {"paused job", {.status = "'paused'"}, priced, due, "NULL", false},
      {"locked job", {.is_locked = "true"}, priced, due, "NULL", false},
      {"share written 30.0",
       {},
       priced,
       R"([{"label":"m","share":30.0,"due_date":"2024-01-01"}])",
       "NULL",
       false},
      {"price as text", {}, R"([{"price_cents":"100"}])", due, "NULL", false},
      {"no services", {}, "[]", due, "NULL", false},
      {"null services", {}, "null", due, "NULL", false},
      {"no milestones", {}, priced, "[]", "NULL", false},
      {"nothing priced", {}, R"([{"price_cents":0},{"price_cents":-5}])", due, "NULL", false},
      {"total too large",
       {},
       R"([{"price_cents":9223372036854775807},{"price_cents":1}])",
       due,
       "NULL",
       false},
      {"not an array", {}, R"({"price_cents":100})", due, "NULL", false},
  };
  for (const auto& c : cases) {
    const std::string job = Job(c.job);
    InsertGroup(sql(), job, c.services, c.milestones, "G", c.mode);
    // Zero here means a run that succeeded and passed the group over; a failed run would give -1.
    EXPECT_EQ(Created(today_), c.billed ? 1 : 0) << c.name;
    sql().Exec(
        "DELETE FROM invoices; DELETE FROM engagement_letter_billing_groups; DELETE FROM jobs");
  }
}

// The job's currency comes first. When it is NULL or empty, the services are asked, where USD is
// taken before the GBP that follows it; with none there either, it is INR. Outer blanks are
// removed.
TEST_F(MilestoneTest, Currency) {
  const struct {
    const char* job_currency;
    const char* services;
    const char* want;
  } cases[] = {
      {"' EUR '", R"([{"price_cents":100,"currency":"USD"}])", "EUR"},
      {"NULL", R"([{"price_cents":100,"currency":" USD "},{"currency":"GBP"}])", "USD"},
      {"''", R"([{"price_cents":100}])", "INR"},
  };
  for (const auto& c : cases) {
    const std::string job = Job({.currency = c.job_currency});
    InsertGroup(sql(), job, c.services, R"([{"label":"m","share":100,"due_date":"2024-01-01"}])");
    // Earlier jobs are left in place: their milestone is already billed, so the one new invoice
    // belongs to this case.
    EXPECT_EQ(Created(today_), 1);
    EXPECT_EQ(Invoices(sql(), job)[0].currency, c.want);
  }
}

// The trimmed label is the milestone's identity within a job, across its groups. Of the three
// milestones here, two in the first group and one in the second, a single one is billed, although
// their amounts differ.
TEST_F(MilestoneTest, SameLabelIsBilledOncePerJob) {
  const std::string job = Job();
  const char* twice = R"([{"label":"Stage 1","share":10,"due_date":"2024-01-01"},)"
                      R"( {"label":"Stage 1 ","share":20,"due_date":"2024-01-01"}])";
  InsertGroup(sql(), job, R"([{"price_cents":1000}])", twice, "One");
  InsertGroup(sql(), job, R"([{"price_cents":5000}])",
              R"([{"label":"Stage 1","share":50,"due_date":"2024-01-01"}])", "Two");
  EXPECT_EQ(Created(today_), 1);
  EXPECT_EQ(Invoices(sql(), job).size(), 1u);
  // Whatever its status: a sent milestone invoice still counts.
  sql().Exec("UPDATE invoices SET status = 'sent'");
  // A periodic invoice stops blocking once it is sent; a milestone invoice does not.
  EXPECT_EQ(Created(today_), 0);
}

TEST_F(MilestoneTest, WithoutBillingTriggerTheCheckGoesByPeriod) {
  const std::string job = Job();
  InsertGroup(sql(), job, R"([{"price_cents":100}])",
              R"([{"label":"m","share":100,"due_date":"2024-01-01"}])");
  sql().Exec("ALTER TABLE invoices DROP COLUMN billing_trigger");
  EXPECT_EQ(Created(today_), 1);
  // The label is stored in period as well as in billing_trigger, so the first invoice is still
  // found.
  EXPECT_EQ(Created(today_), 0);
  EXPECT_EQ(Invoices(sql(), job)[0].period, "m");
}

// The recurring phase bills on without this column, at the price of duplicates; the milestone
// phase bills nothing, and the run still succeeds.
TEST_F(MilestoneTest, WithoutInvoiceKindNoMilestoneIsBilled) {
  const std::string job = Job();
  InsertGroup(sql(), job, R"([{"price_cents":100}])",
              R"([{"label":"m","share":100,"due_date":"2024-01-01"}])");
  sql().Exec("ALTER TABLE invoices DROP COLUMN invoice_kind");
  EXPECT_EQ(Created(today_), 0);
}

TEST_F(MilestoneTest, StoredTextThatIsNotJsonEndsTheRun) {
  // As a JSON type the column would refuse the broken text at the insert below, before any run
  // could meet it.
  sql().Exec("ALTER TABLE engagement_letter_billing_groups ALTER COLUMN milestones_json TYPE text");
  const std::string job = Job();
  InsertGroup(sql(), job, R"([{"price_cents":100}])", "{not json", "G", "NULL");
  // Whatever the status of its job.
  sql().Exec("UPDATE jobs SET status = 'paused'");
  // A paused job's group is normally just skipped, but its text is read all the same, so one
  // broken group ends the run for the organisation.
  auto r = RunAt(today_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.sqlstate, "22P02");
}

}  // namespace
}  // namespace billing::run
