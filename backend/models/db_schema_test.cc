#include "models/db_schema.h"

#include <gtest/gtest.h>

#include "testing/pgtest.h"

namespace billing::models {
namespace {

using namespace std::chrono_literals;
using billing::testing::DatabaseTest;

class ProbeTest : public DatabaseTest {};

TEST_F(ProbeTest, AnswersForSchemaPublicOnlyAndExactNames) {
  sql().Exec(
      "CREATE SCHEMA other; CREATE TABLE other.jobs (secret int); "
      "CREATE TABLE other.elsewhere (x int)");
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
    EXPECT_EQ(ColumnExists(RunDeadline(), *pool_, c.table, c.column), c.want)
        << c.table << "." << c.column;
  }
  EXPECT_TRUE(TableExists(RunDeadline(), *pool_, "engagement_letter_billing_groups"));
  EXPECT_FALSE(TableExists(RunDeadline(), *pool_, "elsewhere"));
  EXPECT_FALSE(TableExists(RunDeadline(), *pool_, "Jobs"));
  // Answers are asked afresh every time.
  sql().Exec(
      "ALTER TABLE jobs DROP COLUMN billing_type; DROP TABLE engagement_letter_billing_groups");
  EXPECT_FALSE(ColumnExists(RunDeadline(), *pool_, "jobs", "billing_type"));
  EXPECT_FALSE(TableExists(RunDeadline(), *pool_, "engagement_letter_billing_groups"));
}

TEST_F(ProbeTest, FailuresAnswerFalseOrAreKept) {
  const pg::Deadline past = pg::Deadline::After(-1s);
  EXPECT_FALSE(ColumnExists(past, *pool_, "jobs", "id"));
  EXPECT_FALSE(TableExists(past, *pool_, "jobs"));
  // The run's probes keep their failures: a failure is no answer.
  EXPECT_EQ(ProbeColumn(past, session(), "jobs", "id").error().kind, pg::ErrorKind::kDeadline);
  // A role that may not read the catalogue views gets an error, not "absent".
  billing::testing::TestRole role(*db_, "pw");
  sql().Exec("REVOKE USAGE ON SCHEMA information_schema FROM PUBLIC");
  auto pool = config::ConnectPool(RunDeadline(), role.Config());
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  auto refused = pg::Session::Open(**pool, RunDeadline());
  ASSERT_TRUE(refused.has_value());
  auto answer = ProbeTable(RunDeadline(), **refused, "jobs");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().sqlstate, "42501");
  EXPECT_FALSE(TableExists(RunDeadline(), **pool, "jobs"));
  EXPECT_TRUE(ProbeTable(RunDeadline(), session(), "jobs").value_or(false));
}

TEST_F(ProbeTest, WhatTheRoleCannotTouchIsAbsent) {
  billing::testing::TestRole role(*db_, "pw");
  sql().Exec("CREATE TABLE private_t (x int)");  // after the role's grants
  auto pool = config::ConnectPool(RunDeadline(), role.Config());
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  EXPECT_FALSE(TableExists(RunDeadline(), **pool, "private_t"));
  EXPECT_FALSE(ColumnExists(RunDeadline(), **pool, "private_t", "x"));
  EXPECT_TRUE(ColumnExists(RunDeadline(), **pool, "jobs", "id"));
}

}  // namespace
}  // namespace billing::models
