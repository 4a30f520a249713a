/*
 * Checks how facts about the server, tables, rights, the invoice id's default and the run lock
 * become findings, and which findings stop a run. Reference() builds facts in memory that give no
 * complaint. The tests spoil a copy of them, mostly through Table() and Column(), hand it to
 * AssessRunRequirements and look at what comes back. Problems() flattens the findings to text, so
 * wording, severity and order are compared exactly; a changed message must be changed here too.
 */
#include "models/run_requirements.h"

#include <gtest/gtest.h>

#include <functional>

namespace billing::models {
namespace {

// The run lock's finding quotes this value, so the expected text of the lock case below has to
// change with it.
constexpr std::string_view kOrg = "11111111-1111-1111-1111-111111111111";

// The reference schema as a role with every right a run needs sees it.
CatalogueFacts Reference() {
  CatalogueFacts f;
  // The standby and read-only flags are left at their defaults; the server cases below turn them
  // on.
  f.server = {
      .version = "15.6", .database = "billing", .user = "billing", .invoice_status_type = true};
  // Built from the same list of needs the code under test publishes, so a table or column added
  // there turns up here present and fully granted, without an edit to this function.
  for (const TableNeed& need : RunTableNeeds()) {
    TableFacts t{.name = std::string(need.name),
                 .exists = true,
                 .visible = true,
                 .select = true,
                 .insert = true,
                 .update = true};
    for (const ColumnNeed& c : need.columns) {
      // Rights are stated twice, on the table and on the column, because PostgreSQL can grant them
      // at either level. A case that means to take a right away completely has to clear both.
      t.columns.push_back({.name = std::string(c.name),
                           .exists = true,
                           .visible = true,
                           .select = true,
                           .insert = true,
                           .update = true});
    }
    f.tables.push_back(std::move(t));
  }
  f.invoice_id = {.column_exists = true, .default_expression = "gen_random_uuid()"};
  return f;
}

// Gives a reference into the caller's facts, so assigning through it edits them in place. An
// unknown name records a test failure and then falls back to the first table, because a function
// returning a reference cannot use a fatal assertion; the list must therefore not be empty.
TableFacts& Table(CatalogueFacts& f, std::string_view name) {
  for (TableFacts& t : f.tables) {
    if (t.name == name) return t;
  }
  ADD_FAILURE() << "no table " << name;
  return f.tables[0];
}

// Searches within Table(), so a wrong table name is reported there first. The fallback is that
// table's first column, which means a table already reset to its bare name has nothing to return.
ColumnFacts& Column(CatalogueFacts& f, std::string_view table, std::string_view name) {
  for (ColumnFacts& c : Table(f, table).columns) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no column " << name;
  return Table(f, table).columns[0];
}

// The findings that are not ok, as "severity subject: message".
std::vector<std::string> Problems(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) {
    // Notes are kept along with warnings and fatal findings, so an empty list means nothing at all
    // was remarked on.
    if (f.severity == Severity::kOk) continue;
    out.push_back(std::string(SeverityName(f.severity)) + " " + f.subject + ": " + f.message);
  }
  return out;
}

TEST(RunRequirements, TheReferenceSchemaStopsNothing) {
  // The last argument is the actor. Left empty, it gives no complaint although the reference
  // invoices table has both columns that record one.
  const std::vector<Finding> findings = AssessRunRequirements(Reference(), kOrg, "");
  EXPECT_FALSE(StopsARun(findings));
  EXPECT_EQ(Problems(findings), std::vector<std::string>{});
  // Each table's presence and rights are told, as is what fills invoices.id.
  std::vector<std::string> ok;
  for (const Finding& f : findings) ok.push_back(f.topic + " " + f.subject);
  // The whole list is compared in order, so a finding added, dropped or moved fails here even when
  // it is an ok one.
  EXPECT_EQ(ok, (std::vector<std::string>{"server server", "table jobs", "privilege jobs",
                                          "table invoices", "privilege invoices",
                                          "table engagement_letter_billing_groups",
                                          "privilege engagement_letter_billing_groups",
                                          "sequence invoices.id", "lock run lock"}));
}

// What a catalogue can say, and what it means for a run.
TEST(RunRequirements, WhatStopsARunAndWhatDoesNot) {
  // Each case edits a fresh reference, lists the exact problems in the order they are reported,
  // and says whether they stop a run. In these cases a fatal finding goes with a stop, while notes
  // and warnings alone let the run go on.
  const struct {
    const char* name;
    std::function<void(CatalogueFacts&)> change;
    std::vector<std::string> want;
    bool stops;
  } cases[] = {
      {"UPDATE on jobs revoked",
       [](CatalogueFacts& f) {
         // Clearing the table's right alone would leave the columns' own grants standing, and
         // those are enough for a run, as the INSERT case below shows.
         Table(f, "jobs").update = false;
         for (ColumnFacts& c : Table(f, "jobs").columns) c.update = false;
       },
       {"fatal jobs: role \"billing\" lacks UPDATE on jobs for the columns a run writes: "
        "next_billing_on, billed_ytd_cents, budget_left_cents, updated_at: every due recurring "
        "job would be refused (its next billing date cannot move)"},
       true},
      {"UPDATE granted on the date's columns only",
       [](CatalogueFacts& f) {
         Table(f, "jobs").update = false;
         for (ColumnFacts& c : Table(f, "jobs").columns) {
           // Of the four columns a run updates, these two keep their grant, so billed_ytd_cents
           // and budget_left_cents are the ones named. The billing date can still move, which
           // lowers the finding from fatal to a warning.
           c.update = c.name == "next_billing_on" || c.name == "updated_at";
         }
       },
       {"warning jobs: role \"billing\" lacks UPDATE on jobs (it has it on some columns only) "
        "for the columns a run writes: billed_ytd_cents, budget_left_cents: the invoices stand, "
        "but jobs' billed totals and budgets left are not kept"},
       false},
      {"INSERT granted on every column written",
       [](CatalogueFacts& f) { Table(f, "invoices").insert = false; },
       {},
       false},
      {"INSERT missing on an optional column that is there",
       [](CatalogueFacts& f) {
         // With the table's right gone, the column grants decide. An optional column that is
         // present gets written, so one missing grant refuses the insert; were the column absent,
         // it would merely be left out.
         Table(f, "invoices").insert = false;
         Column(f, "invoices", "invoice_kind").insert = false;
       },
       {"fatal invoices: role \"billing\" lacks INSERT on invoices (it has it on some columns "
        "only) for the columns a run writes: invoice_kind: every insert would be refused"},
       true},
      {"no SELECT on invoices",
       [](CatalogueFacts& f) {
         Table(f, "invoices").select = false;
         for (ColumnFacts& c : Table(f, "invoices").columns) c.select = false;
       },
       {"fatal invoices: role \"billing\" lacks SELECT on invoices for the columns a run reads: "
        "id, org_id, job_id, period, amount_cents, status, billing_trigger, invoice_kind: the "
        "checks for earlier invoices fail: every due item would be refused"},
       true},
      {"no table jobs",
       [](CatalogueFacts& f) { Table(f, "jobs") = {.name = "jobs"}; },
       {"fatal jobs: no table jobs in schema public: a run fails (is DB_NAME right?)"},
       true},
      {"no right at all on invoices",
       [](CatalogueFacts& f) { Table(f, "invoices").visible = false; },
       {"fatal invoices: role \"billing\" has no right on table invoices: a run takes it for "
        "absent and fails"},
       true},
      {"no billing groups",
       [](CatalogueFacts& f) {
         // An entry with nothing but its name stands for a table that does not exist. This table
         // is optional, so its absence is a note, while the same change to jobs is fatal.
         Table(f,
               "engagement_letter_billing_groups") = {.name = "engagement_letter_billing_groups"};
       },
       {"note engagement_letter_billing_groups: no table engagement_letter_billing_groups in "
        "schema public: no milestone billing"},
       false},
      {"billing groups the role cannot see",
       [](CatalogueFacts& f) { Table(f, "engagement_letter_billing_groups").visible = false; },
       {"warning engagement_letter_billing_groups: role \"billing\" has no right on table "
        "engagement_letter_billing_groups: a run takes it for absent and bills no milestones"},
       false},
      {"optional columns absent or out of sight",
       [](CatalogueFacts& f) {
         Column(f, "jobs", "client_id") = {.name = "client_id"};
         Column(f, "invoices", "invoice_kind") = {.name = "invoice_kind"};
         // This column exists but is hidden from the role, unlike the two replaced above. The
         // finding for it still comes before invoice_kind, since the order is the assessment's and
         // not that of these edits.
         Column(f, "invoices", "send_to_email").visible = false;
       },
       {"note jobs.client_id: no column jobs.client_id: invoices carry no client",
        "warning invoices.send_to_email: role \"billing\" has no right on column "
        "invoices.send_to_email: a run takes it for absent: not written",
        "warning invoices.invoice_kind: no column invoices.invoice_kind: not written; due "
        "recurring jobs are billed without the check for an earlier invoice, and no milestone "
        "is ever billed"},
       false},
      {"required columns missing",
       [](CatalogueFacts& f) {
         // Two missing required columns are gathered into one finding instead of giving one each.
         Column(f, "jobs", "is_locked") = {.name = "is_locked"};
         Column(f, "jobs", "status") = {.name = "status"};
       },
       {"fatal jobs: table jobs has no column is_locked, status, which a run names: a run fails"},
       true},
      {"a standby",
       [](CatalogueFacts& f) { f.server.in_recovery = f.server.read_only = true; },
       {"fatal server: PostgreSQL 15.6, database \"billing\" as role \"billing\": the server is a "
        "standby (pg_is_in_recovery()): every insert would be refused (SQLSTATE 25006)"},
       true},
      {"read-only by default",
       [](CatalogueFacts& f) { f.server.default_read_only = f.server.read_only = true; },
       {"fatal server: PostgreSQL 15.6, database \"billing\" as role \"billing\": transactions are "
        "read-only (default_transaction_read_only = on): every insert would be refused (SQLSTATE "
        "25006)"},
       true},
      {"row-level security",
       [](CatalogueFacts& f) {
         Table(f, "jobs").row_security = true;
         // Both flags are set here, against one on jobs: policies that are enabled but do not bind
         // the role earn a note, and policies that do bind it earn a warning.
         Table(f, "invoices").row_security = Table(f, "invoices").row_security_applies = true;
       },
       {"note jobs: row-level security is enabled on jobs but does not apply to role \"billing\" "
        "(its owner, a superuser or BYPASSRLS)",
        "warning invoices: row-level security is enabled on invoices and applies to role "
        "\"billing\": its policies decide which rows a run sees and may write, which this check "
        "cannot tell"},
       false},
      {"a serial id without USAGE",
       [](CatalogueFacts& f) {
         f.invoice_id.default_expression = "nextval('invoices_id_seq'::regclass)";
         // The role still has INSERT on invoices; the right to use the sequence is a separate one,
         // and lacking it is enough to refuse the insert.
         f.invoice_id.sequences = {{.name = "invoices_id_seq", .usable = false}};
       },
       {"fatal invoices.id: role \"billing\" lacks USAGE on sequence \"invoices_id_seq\" behind "
        "invoices.id's default \"nextval('invoices_id_seq'::regclass)\": every insert would be "
        "refused"},
       true},
      {"an identity id",
       [](CatalogueFacts& f) {
         // An identity column fills itself without a default expression, so clearing the
         // expression must not bring the warning that the next case expects.
         f.invoice_id.identity = true;
         f.invoice_id.default_expression.clear();
       },
       {},
       false},
      {"no default for id",
       [](CatalogueFacts& f) { f.invoice_id.default_expression.clear(); },
       {"warning invoices.id: invoices.id has no default: every insert would be refused unless a "
        "trigger fills it"},
       false},
      {"another session holds the lock, one waits",
       [](CatalogueFacts& f) {
         // The first session holds the lock and the second, with granted set to false, waits for
         // it. The second is not marked visible, so its text says which right is needed to see the
         // rest. A held lock delays a run but does not stop it.
         f.lock = {{.pid = 4242,
                    .visible = true,
                    .application_name = "billing-cron org=x",
                    .user = "billing",
                    .client = "10.0.0.5:53122",
                    .session_start = "2026-12-15T06:00:01Z"},
                   {.pid = 4343, .granted = false, .application_name = "psql"}};
       },
       {"note run lock: the run lock of org \"11111111-1111-1111-1111-111111111111\" is held by "
        "pid 4242 (application_name \"billing-cron org=x\", user \"billing\", client "
        "10.0.0.5:53122, session since 2026-12-15T06:00:01Z): a run now waits for it, up to its "
        "deadline; 1 session(s) wait for it: pid 4343 (application_name \"psql\", seeing its "
        "user, client and start needs pg_read_all_stats)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case, so that one case's change cannot leak into the next.
    CatalogueFacts facts = Reference();
    c.change(facts);
    const std::vector<Finding> findings = AssessRunRequirements(facts, kOrg, "");
    EXPECT_EQ(Problems(findings), c.want);
    EXPECT_EQ(StopsARun(findings), c.stops);
  }
}

TEST(RunRequirements, TheFindingsNameTheColumnsAndTheHolders) {
  CatalogueFacts facts = Reference();
  Table(facts, "jobs").update = false;
  // The other columns keep their own UPDATE grants, so this is the single one left without the
  // right.
  Column(facts, "jobs", "next_billing_on").update = false;
  facts.lock = {{.pid = 7}};
  const std::vector<Finding> findings = AssessRunRequirements(facts, kOrg, "");
  std::vector<std::string> columns;
  std::size_t holders = 0;
  for (const Finding& f : findings) {
    // Collected over every finding, ok ones included, so the checks below also prove that no other
    // finding carries a column or a holder.
    columns.insert(columns.end(), f.columns.begin(), f.columns.end());
    holders += f.holders.size();
  }
  EXPECT_EQ(columns, std::vector<std::string>{"next_billing_on"});
  EXPECT_EQ(holders, 1u);
}

// An actor that is not a UUID stops a run only where invoices records it.
TEST(RunRequirements, AnActorThatIsNotAUuid) {
  CatalogueFacts facts = Reference();
  EXPECT_TRUE(StopsARun(AssessRunRequirements(facts, kOrg, "bob")));
  EXPECT_FALSE(
      StopsARun(AssessRunRequirements(facts, kOrg, "44444444-4444-4444-4444-444444444444")));
  // One column is absent and the other hidden; a run writes neither, so nothing would receive the
  // malformed actor and the run may proceed.
  Column(facts, "invoices", "created_by_user_id") = {.name = "created_by_user_id"};
  Column(facts, "invoices", "updated_by_user_id").visible = false;
  EXPECT_FALSE(StopsARun(AssessRunRequirements(facts, kOrg, "bob")));
}

}  // namespace
}  // namespace billing::models
