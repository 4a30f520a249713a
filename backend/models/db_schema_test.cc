/*
 * Checks the catalogue probes against a real database, with tables in a second schema, names in
 * the wrong case, dropped objects and a role with fewer rights. The main distinction kept here is
 * between "absent", which is an answer of false, and a probe that failed, which must stay an
 * error.
 */
#include "models/db_schema.h"

#include <gtest/gtest.h>

#include "testing/pgtest.h"

namespace billing::models {
namespace {

using namespace std::chrono_literals;
using billing::testing::DatabaseTest;

class ProbeTest : public DatabaseTest {
 protected:
  // A probe's answer; a failure fails the test.
  static bool Answer(const std::expected<bool, pg::Error>& probe) {
    // EXPECT does not stop the test, so value_or below keeps a failed probe from being read as if
    // it held a value.
    EXPECT_TRUE(probe.has_value()) << probe.error().message;
    return probe.value_or(false);
  }
  bool HasColumn(pg::Session& s, std::string_view table, std::string_view column) {
    return Answer(ProbeColumn(RunDeadline(), s, table, column));
  }
  bool HasTable(pg::Session& s, std::string_view table) {
    return Answer(ProbeTable(RunDeadline(), s, table));
  }
};

TEST_F(ProbeTest, AnswersForSchemaPublicOnlyAndExactNames) {
  // The second schema holds a jobs table with a column that public.jobs lacks, and a table that
  // public lacks altogether. A probe that forgot the schema would answer true for both.
  sql().Exec(
      "CREATE SCHEMA other; CREATE TABLE other.jobs (secret int); "
      "CREATE TABLE other.elsewhere (x int)");
  // A column of a missing table is plainly absent, not an error, as the last case shows.
  const struct {
    const char* table;
    const char* column;
    bool want;
  } columns[] = {
      {"jobs", "billing_type", true},     {"jobs", "secret", false},
      {"Jobs", "billing_type", false},    {"jobs", "Billing_Type", false},
      {"invoices", "invoice_kind", true}, {"nope", "id", false},
  };
  for (const auto& c : columns) {
    EXPECT_EQ(HasColumn(session(), c.table, c.column), c.want) << c.table << "." << c.column;
  }
  EXPECT_TRUE(HasTable(session(), "engagement_letter_billing_groups"));
  EXPECT_FALSE(HasTable(session(), "elsewhere"));
  EXPECT_FALSE(HasTable(session(), "Jobs"));
  // Answers are asked afresh every time.
  sql().Exec(
      "ALTER TABLE jobs DROP COLUMN billing_type; DROP TABLE engagement_letter_billing_groups");
  EXPECT_FALSE(HasColumn(session(), "jobs", "billing_type"));
  EXPECT_FALSE(HasTable(session(), "engagement_letter_billing_groups"));
}

// A failure is no answer: a passed deadline, or a catalogue the role may not read.
TEST_F(ProbeTest, FailuresAreKept) {
  // The deadline has passed before the call, so the probe must come back as kDeadline rather than
  // as false.
  const pg::Deadline past = pg::Deadline::After(-1s);
  EXPECT_EQ(ProbeColumn(past, session(), "jobs", "id").error().kind, pg::ErrorKind::kDeadline);
  // A role that may not read the catalogue views gets an error, not "absent".
  billing::testing::TestRole role(*db_);
  // Schema usage normally reaches ordinary roles through PUBLIC, so this takes it from the test
  // role. The fixture's own session can still read the catalogue, as the last check shows.
  sql().Exec("REVOKE USAGE ON SCHEMA information_schema FROM PUBLIC");
  auto pool = config::ConnectPool(RunDeadline(), role.Config());
  // Asserted, not just expected, because the pool is dereferenced next.
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  auto refused = pg::Session::Open(**pool, RunDeadline());
  ASSERT_TRUE(refused.has_value());
  auto answer = ProbeTable(RunDeadline(), **refused, "jobs");
  ASSERT_FALSE(answer.has_value());
  // 42501 is the server's code for insufficient privilege.
  EXPECT_EQ(answer.error().sqlstate, "42501");
  EXPECT_TRUE(ProbeTable(RunDeadline(), session(), "jobs").value_or(false));
}

TEST_F(ProbeTest, WhatTheRoleCannotTouchIsAbsent) {
  billing::testing::TestRole role(*db_);
  sql().Exec("CREATE TABLE private_t (x int)");  // after the role's grants
  auto pool = config::ConnectPool(RunDeadline(), role.Config());
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  auto as_role = pg::Session::Open(**pool, RunDeadline());
  ASSERT_TRUE(as_role.has_value());
  // The table exists, but information_schema lists just what the role has some right to, so the
  // answer is false and not an error.
  EXPECT_FALSE(HasTable(**as_role, "private_t"));
  EXPECT_FALSE(HasColumn(**as_role, "private_t", "x"));
  // Shows that the role's connection can find things, so the two answers of false above come from
  // its missing rights.
  EXPECT_TRUE(HasColumn(**as_role, "jobs", "id"));
}

}  // namespace
}  // namespace billing::models
