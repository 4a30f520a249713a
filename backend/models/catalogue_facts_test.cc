// The catalogue as a real server answers for the check, and who holds a lock.
#include "models/catalogue_facts.h"

#include <gtest/gtest.h>

#include "models/billing_rules.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"

namespace billing::models {
namespace {

using billing::testing::SqlLiteral;
using billing::testing::SqlSession;
using billing::testing::TestDatabase;
using billing::testing::TestRole;

pg::Deadline Deadline() { return pg::Deadline::After(std::chrono::seconds(60)); }

// The findings that are not ok, as "severity subject", for the settings given.
std::vector<std::string> Problems(const config::DbConfig& cfg) {
  auto pool = config::ConnectPool(Deadline(), cfg);
  EXPECT_TRUE(pool.has_value()) << pool.error().message;
  if (!pool) return {"no pool"};
  auto facts = ReadCatalogueFacts(Deadline(), **pool, testing::kOrg);
  EXPECT_TRUE(facts.has_value()) << facts.error().message;
  if (!facts) return {"no facts"};
  std::vector<std::string> out;
  for (const Finding& f : AssessRunRequirements(*facts, testing::kOrg, "")) {
    if (f.severity != Severity::kOk) {
      out.push_back(std::string(SeverityName(f.severity)) + " " + f.subject);
    }
  }
  return out;
}

// A role with every right on the tables, and the schema or its rights
// changed one way at a time (each case has a database and a role of its own).
TEST(CatalogueFacts, WhatTheServerSaysOfTheSchemaAndTheRole) {
  const struct {
    const char* name;
    std::string as_owner;  // run first, as the database's owner; {role} names the role
    std::vector<std::string> want;
  } cases[] = {
      {"the reference schema", "", {}},
      {"UPDATE on jobs revoked", "REVOKE UPDATE ON jobs FROM {role}", {"fatal jobs"}},
      {"UPDATE on jobs' date columns only",
       "REVOKE UPDATE ON jobs FROM {role}; GRANT UPDATE (next_billing_on, updated_at) ON jobs TO "
       "{role}",
       {"warning jobs"}},
      {"INSERT on invoices through column grants",
       "REVOKE INSERT ON invoices FROM {role}; GRANT INSERT (org_id, client_id, job_id, "
       "invoice_no, period, amount_cents, currency, raised_on, due_on, status, billing_trigger, "
       "send_to_email, line_description, created_by_user_id, updated_by_user_id, invoice_kind) ON "
       "invoices TO {role}",
       {}},
      {"no table invoices", "DROP TABLE invoices", {"fatal invoices"}},
      {"no right on the groups",
       "REVOKE ALL ON engagement_letter_billing_groups FROM {role}",
       {"warning engagement_letter_billing_groups"}},
      {"no right on invoice_kind",
       "REVOKE ALL ON invoices FROM {role}; GRANT SELECT (id, org_id, job_id, period, "
       "amount_cents, status, billing_trigger), INSERT (org_id, client_id, job_id, invoice_no, "
       "period, amount_cents, currency, raised_on, due_on, status, billing_trigger, "
       "send_to_email, line_description, created_by_user_id, updated_by_user_id) ON invoices TO "
       "{role}",
       {"warning invoices.invoice_kind"}},
      {"a serial id without USAGE",
       "ALTER TABLE invoices ALTER COLUMN id DROP DEFAULT; ALTER TABLE invoices ALTER COLUMN id "
       "TYPE bigint USING 0; CREATE SEQUENCE invoice_ids OWNED BY invoices.id; ALTER TABLE "
       "invoices ALTER COLUMN id SET DEFAULT nextval('invoice_ids')",
       {"fatal invoices.id"}},
      {"an identity id, its sequence not granted",
       "ALTER TABLE invoices ALTER COLUMN id DROP DEFAULT; ALTER TABLE invoices ALTER COLUMN id "
       "TYPE bigint USING 0; ALTER TABLE invoices ALTER COLUMN id ADD GENERATED ALWAYS AS "
       "IDENTITY",
       {}},
      {"row-level security",
       "ALTER TABLE invoices ENABLE ROW LEVEL SECURITY",
       {"warning invoices"}},
      {"read-only by default",
       "ALTER ROLE {role} SET default_transaction_read_only = on",
       {"fatal server"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    TestRole role(db, "pass");
    std::string sql = c.as_owner;
    for (std::size_t at = sql.find("{role}"); at != std::string::npos; at = sql.find("{role}")) {
      sql.replace(at, 6, "\"" + role.Config().user + "\"");
    }
    if (!sql.empty()) db.sql().Exec(sql);
    EXPECT_EQ(Problems(role.Config()), c.want);
  }
}

// The holder of the run lock, found by its key whichever spelling of the id
// took it; a role that cannot see other roles' sessions gets the pid and the
// application name.
TEST(LockHolders, TheSessionHoldingTheRunLock) {
  TestDatabase db;
  SqlSession holder(db.ConnInfo() + " application_name='billing-cron org=x'");
  holder.Exec("SELECT pg_advisory_lock(hashtextextended('billing-cron:' || " +
              SqlLiteral(RunLockOrgId("{11111111111111111111111111111111}")) + ", 0))");
  const std::string pid = holder.Value("SELECT pg_backend_pid()");

  auto pool = config::ConnectPool(Deadline(), db.Config());
  ASSERT_TRUE(pool.has_value());
  auto holders = FindRunLockHolders(Deadline(), **pool, testing::kOrg);
  ASSERT_TRUE(holders.has_value()) << holders.error().message;
  ASSERT_EQ(holders->size(), 1u);
  const LockHolder& h = (*holders)[0];
  EXPECT_EQ(std::to_string(h.pid), pid);
  EXPECT_TRUE(h.granted);
  EXPECT_TRUE(h.visible);
  EXPECT_EQ(h.application_name, "billing-cron org=x");
  EXPECT_EQ(h.client, "local");
  EXPECT_EQ(h.user, "postgres");
  EXPECT_FALSE(h.session_start.empty());
  // Another organisation's lock is another key.
  auto other = FindRunLockHolders(Deadline(), **pool, testing::kOtherOrg);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty());

  TestRole role(db, "pass");
  auto unprivileged = config::ConnectPool(Deadline(), role.Config());
  ASSERT_TRUE(unprivileged.has_value());
  auto seen = FindRunLockHolders(Deadline(), **unprivileged, testing::kOrg);
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(std::to_string((*seen)[0].pid), pid);
  EXPECT_FALSE((*seen)[0].visible);
  EXPECT_EQ((*seen)[0].client, "");
  EXPECT_EQ(DescribeLockHolder((*seen)[0]),
            "pid " + pid +
                " (application_name \"billing-cron org=x\", seeing its user, client and start "
                "needs pg_read_all_stats)");
}

}  // namespace
}  // namespace billing::models
