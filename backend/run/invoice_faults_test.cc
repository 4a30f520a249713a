// One invoice is one unit: what each fault leaves behind, with the session
// sending its statements pipelined and one at a time. Both must leave the
// same rows and tell the same story.
#include <gtest/gtest.h>

#include "run/organisation_run.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/scoped_env.h"

namespace billing::run {
namespace {

using namespace billing::models;

using namespace std::chrono_literals;
using billing::testing::kOrg;
using billing::testing::SqlLiteral;
using billing::testing::TestDatabase;
using Sending = pg::SessionOptions::Sending;

// Three due recurring jobs and one group with two due milestones, under fixed ids.
constexpr const char* kSeed = R"sql(
INSERT INTO jobs (id, org_id, client_id, billing_type, recurring_amount_cents, currency,
                  billing_cycle, agreed_fee_cents, status, next_billing_on) VALUES
  ('a0000000-0000-4000-8000-000000000001', '11111111-1111-1111-1111-111111111111',
   '33333333-3333-3333-3333-333333333333', 'recurring', 500, 'INR', 'Monthly', 10000,
   'active', '2026-03-01'),
  ('a0000000-0000-4000-8000-000000000002', '11111111-1111-1111-1111-111111111111', NULL,
   'recurring', 777, 'USD', 'Quarterly', NULL, 'active', '2026-03-10'),
  ('a0000000-0000-4000-8000-000000000003', '11111111-1111-1111-1111-111111111111', NULL,
   'recurring', 0, 'INR', NULL, 2500, 'active', '2026-02-01'),
  ('a0000000-0000-4000-8000-000000000004', '11111111-1111-1111-1111-111111111111', NULL,
   'one-time', NULL, 'INR', NULL, 100000, 'active', NULL);
INSERT INTO invoices (org_id, job_id, invoice_no, period, amount_cents, status, invoice_kind)
  VALUES ('11111111-1111-1111-1111-111111111111', 'a0000000-0000-4000-8000-000000000001',
          'INV-OLD', '2026-01', 300, 'sent', 'periodic');
INSERT INTO engagement_letter_billing_groups (org_id, job_id, name, services_json, milestones_json)
  VALUES ('11111111-1111-1111-1111-111111111111', 'a0000000-0000-4000-8000-000000000004', 'Audit',
          '[{"price_cents": 100000}]',
          '[{"label": "Start", "share": 40, "due_date": "2026-01-01"},
            {"label": "End", "share": 60, "due_date": "2026-02-01"},
            {"label": "Start", "share": 10, "due_date": "2026-01-05"}]');
)sql";

// Everything the run reports, in order.
class Recorder final : public RunObserver {
 public:
  void Raised(const RaisedInvoice& i) override {
    events.push_back("raised " + i.item.job_id + " " + i.period + " " +
                     std::to_string(i.amount_cents) + " " + i.currency);
  }
  void Refused(const BillingItem& item, Refusal why, const pg::Error& e) override {
    events.push_back("refused " + item.job_id + " " + item.label + " " +
                     std::to_string(static_cast<int>(why)) + " " + e.sqlstate);
  }
  void Skipped(const BillingItem& item, DesignedSkip why, std::string_view) override {
    events.push_back("skipped " + item.job_id + " " + item.label + " " +
                     std::to_string(static_cast<int>(why)));
  }
  std::vector<std::string> events;
};

struct Outcome {
  std::int64_t created = -1;
  std::vector<std::string> events;
  std::string rows;  // every invoice and job, as the database holds them
};

struct Fault {
  const char* name;
  const char* setup;  // "{role}" stands for the run's role, when it has its own
  bool own_role = false;
};

using Ending = pg::SessionOptions::Ending;

// Runs the billing run on the seed under the fault (or, with run false, only
// sets it up) and tells what came of it.
Outcome RunWith(Sending sending, const Fault& fault, Ending ending = Ending::kCommit,
                bool run = true) {
  TestDatabase db;
  db.sql().Exec(kSeed);
  std::unique_ptr<billing::testing::TestRole> role;
  if (fault.own_role) role = std::make_unique<billing::testing::TestRole>(db);
  std::string setup = fault.setup;
  for (std::size_t at = setup.find("{role}"); role && at != std::string::npos;
       at = setup.find("{role}")) {
    setup.replace(at, 6, "\"" + role->Config().user + "\"");
  }
  if (!setup.empty()) db.sql().Exec(setup);
  Outcome out;
  auto pool = config::ConnectPool(pg::Deadline::After(60s), role ? role->Config() : db.Config());
  EXPECT_TRUE(pool.has_value());
  if (!pool) return out;
  if (run) {
    const auto locking = ending == Ending::kCommit ? pg::SessionOptions::Locking::kWait
                                                   : pg::SessionOptions::Locking::kTry;
    auto session = pg::Session::Open(**pool, pg::Deadline::After(60s),
                                     {.sending = sending, .ending = ending, .locking = locking});
    EXPECT_TRUE(session.has_value());
    if (!session) return out;
    Recorder recorder;
    const FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 15} + 9h);
    auto created = RunRecurringBillingCron(pg::Deadline::After(60s), **pool, **session, kOrg, "",
                                           recorder, clock);
    out.created = created ? *created : -100 - created.error().created;
    out.events = std::move(recorder.events);
  }
  // Ids and clocks of the server aside, every column as written.
  out.rows = db.sql().Value(
      "SELECT string_agg(r, E'\\n' ORDER BY r) FROM ("
      " SELECT (to_jsonb(i) - 'id' - 'created_at' - 'updated_at')::text AS r FROM invoices i"
      " UNION ALL"
      " SELECT (to_jsonb(j) - 'created_at' - 'updated_at')::text FROM jobs j) x");
  return out;
}

class BothWays : public ::testing::Test {
 protected:
  billing::testing::ScopedEnv utc_{"TZ", "UTC"};
};

// The faults of the table below.
const Fault kFaults[] = {
    {"no fault", ""},
    {"a trigger refuses one insert",
     "CREATE FUNCTION refuse_777() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
     "IF NEW.amount_cents = 777 THEN RAISE EXCEPTION 'no 777 here'; END IF; RETURN NEW; END $$;"
     "CREATE TRIGGER refuse_777 BEFORE INSERT ON invoices FOR EACH ROW EXECUTE FUNCTION "
     "refuse_777()"},
    {"no line_description column", "ALTER TABLE invoices DROP COLUMN line_description"},
    {"no billed_ytd_cents column", "ALTER TABLE jobs DROP COLUMN billed_ytd_cents"},
    {"a billed total that cannot be read",
     "ALTER TABLE invoices ALTER COLUMN amount_cents TYPE text"},
    {"a date move refused",
     "CREATE FUNCTION keep_date() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
     "IF NEW.next_billing_on IS DISTINCT FROM OLD.next_billing_on AND NEW.currency = 'USD' "
     "THEN RAISE EXCEPTION 'date is fixed'; END IF; RETURN NEW; END $$;"
     "CREATE TRIGGER keep_date BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION "
     "keep_date()"},
    {"a unique invoice number", "CREATE UNIQUE INDEX ON invoices (invoice_no)"},
    {"a role that may update only a job's dates",
     "REVOKE UPDATE ON jobs FROM {role}; GRANT UPDATE (next_billing_on, updated_at) ON jobs TO "
     "{role}",
     true},
    {"a trigger that keeps one job's date as it is",
     "CREATE FUNCTION keep_date() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
     "IF NEW.next_billing_on IS DISTINCT FROM OLD.next_billing_on AND NEW.currency = 'USD' "
     "THEN RETURN NULL; END IF; RETURN NEW; END $$;"
     "CREATE TRIGGER keep_date BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION "
     "keep_date()"},
    {"job locks the server asks to try again, three times",
     "CREATE SEQUENCE lock_tries; GRANT USAGE ON SEQUENCE lock_tries TO {role}; "
     "CREATE FUNCTION try_again() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN "
     "IF nextval('lock_tries') <= 3 THEN RAISE EXCEPTION 'could not serialize access' USING "
     "ERRCODE = '40001'; END IF; RETURN true; END $$; "
     "ALTER TABLE jobs ENABLE ROW LEVEL SECURITY; "
     "CREATE POLICY seen ON jobs FOR SELECT USING (true); "
     "CREATE POLICY changed ON jobs FOR UPDATE USING (try_again())",
     true},
    {"a trigger that refuses the second figures update of each invoice",
     "CREATE FUNCTION second_figures() RETURNS trigger LANGUAGE plpgsql AS $$ DECLARE n int; "
     "BEGIN n := COALESCE(NULLIF(current_setting('test.figures', true), ''), '0')::int + 1; "
     "PERFORM set_config('test.figures', n::text, true); "
     "IF n = 2 THEN RAISE EXCEPTION 'not twice'; END IF; RETURN NEW; END $$;"
     "CREATE TRIGGER second_figures BEFORE UPDATE OF billed_ytd_cents ON jobs FOR EACH ROW "
     "EXECUTE FUNCTION second_figures()"},
};

TEST_F(BothWays, EachFaultLeavesTheSameRowsPipelinedOrNot) {
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(f.name);
    const Outcome pipelined = RunWith(Sending::kPipelined, f);
    const Outcome one_at_a_time = RunWith(Sending::kOneAtATime, f);
    EXPECT_EQ(pipelined.created, one_at_a_time.created);
    EXPECT_EQ(pipelined.events, one_at_a_time.events);
    EXPECT_EQ(pipelined.rows, one_at_a_time.rows);
  }
}

// A dry run tells what the real run then does, under every fault, and
// leaves the rows as they were.
TEST_F(BothWays, ADryRunTellsWhatTheRunDoes) {
  for (const Fault& f : kFaults) {
    // A dry run keeps none of its drafts, so none can clash with the next.
    if (std::string_view(f.name) == "a unique invoice number") continue;
    SCOPED_TRACE(f.name);
    const std::string before = RunWith(Sending::kPipelined, f, Ending::kRollBack, false).rows;
    for (Sending sending : {Sending::kPipelined, Sending::kOneAtATime}) {
      const Outcome dry = RunWith(sending, f, Ending::kRollBack);
      const Outcome real = RunWith(sending, f);
      EXPECT_EQ(dry.created, real.created);
      EXPECT_EQ(dry.events, real.events);
      EXPECT_EQ(dry.rows, before);
    }
  }
}

// What the faults leave, told once (the same for both ways, as shown above).
TEST_F(BothWays, WhatEachFaultLeaves) {
  const std::string usd_job = "a0000000-0000-4000-8000-000000000002";
  const std::string fee_job = "a0000000-0000-4000-8000-000000000001";
  const auto count = [](const Outcome& o, const std::string& prefix) {
    return std::count_if(o.events.begin(), o.events.end(),
                         [&](const std::string& e) { return e.starts_with(prefix); });
  };
  {
    const Outcome o = RunWith(Sending::kPipelined, {"clean", ""});
    EXPECT_EQ(o.created, 5);  // three jobs, two milestones: the second "Start" shares a label
    EXPECT_EQ(count(o, "skipped a0000000-0000-4000-8000-000000000004 Start 4"), 1);
    EXPECT_EQ(count(o, "skipped " + usd_job + "  2"), 2);  // its NULL fee, twice
  }
  {
    const Outcome o = RunWith(
        Sending::kPipelined,
        {"refused date move",
         "CREATE FUNCTION keep_date() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "IF NEW.next_billing_on IS DISTINCT FROM OLD.next_billing_on AND NEW.currency = 'USD' "
         "THEN RAISE EXCEPTION 'date is fixed'; END IF; RETURN NEW; END $$;"
         "CREATE TRIGGER keep_date BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION "
         "keep_date()"});
    EXPECT_EQ(o.created, 4);
    EXPECT_EQ(count(o, "refused " + usd_job + "  4 P0001"), 1);  // kDateMove
    // Nothing of it was kept, and the job is still due.
    EXPECT_EQ(o.rows.find("\"job_id\": \"" + usd_job + "\""), std::string::npos);
    EXPECT_NE(o.rows.find("\"next_billing_on\": \"2026-03-10\""), std::string::npos);
  }
  {
    // A date move that changes no row keeps nothing of the invoice either.
    const Outcome o = RunWith(
        Sending::kPipelined,
        {"kept date",
         "CREATE FUNCTION keep_date() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "IF NEW.next_billing_on IS DISTINCT FROM OLD.next_billing_on AND NEW.currency = 'USD' "
         "THEN RETURN NULL; END IF; RETURN NEW; END $$;"
         "CREATE TRIGGER keep_date BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION "
         "keep_date()"});
    EXPECT_EQ(o.created, 4);
    EXPECT_EQ(count(o, "refused " + usd_job + "  4 "), 1);  // kDateMove
    EXPECT_EQ(o.rows.find("\"job_id\": \"" + usd_job + "\""), std::string::npos);
  }
  {
    // Asked three times to try again, the first item is billed on its fourth try.
    const Fault& tries = *std::find_if(std::begin(kFaults), std::end(kFaults), [](const Fault& f) {
      return std::string_view(f.name).starts_with("job locks the server asks");
    });
    const Outcome o = RunWith(Sending::kPipelined, tries);
    EXPECT_EQ(o.created, 5);
    EXPECT_EQ(count(o, "refused"), 0);
  }
  {
    const Outcome o = RunWith(Sending::kPipelined, {"figures",
                                                    "ALTER TABLE invoices ALTER "
                                                    "COLUMN amount_cents TYPE text"});
    EXPECT_EQ(o.created, 5);
    // The invoices stand; the figures stay as they were (0/0 in the seed).
    EXPECT_EQ(count(o, "skipped " + fee_job + "  1"), 2);
    EXPECT_EQ(o.rows.find("\"billed_ytd_cents\": 300"), std::string::npos);
  }
}

}  // namespace
}  // namespace billing::run
