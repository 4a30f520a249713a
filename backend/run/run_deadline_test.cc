// The billing run against its deadline and against other runs' locks.
#include <gtest/gtest.h>

#include <thread>

#include "run/organisation_run.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"

namespace billing::run {
namespace {

using namespace billing::models;

using namespace std::chrono_literals;
using billing::testing::InsertJob;
using billing::testing::kOrg;
using billing::testing::kOtherOrg;
using billing::testing::SqlLiteral;
using billing::testing::SqlSession;

class RunDeadlineTest : public billing::testing::DatabaseTest {
 protected:
  // Another session, as another program of the back end would hold one.
  std::unique_ptr<SqlSession> OtherSession() {
    return std::make_unique<SqlSession>(db_->ConnInfo());
  }
  // Whether, soon (see SqlSession::Eventually), no backend of this database waits for a lock.
  bool NobodyWaits() {
    return sql().Eventually(
        "SELECT (SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
        "WHERE d.datname = current_database() AND NOT l.granted) + "
        "(SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
        "AND wait_event_type = 'Lock')",
        "0");
  }
  // Whether, soon (see SqlSession::Eventually), no session of this database holds an advisory lock.
  bool NoAdvisoryLocks() {
    return sql().Eventually(
        "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
        "WHERE d.datname = current_database() AND l.locktype = 'advisory'",
        "0");
  }
  std::expected<std::int64_t, RunFailure> Run(pg::Deadline deadline, const char* org = kOrg) {
    return RunRecurringBillingCron(deadline, *pool_, org, "");
  }
};

TEST_F(RunDeadlineTest, AStatementBlockedAtTheDeadlineIsCancelledAndTheRunEnds) {
  const std::string job = InsertJob(sql(), {.next_billing_on = "current_date"});
  // The invoice's reference to its job waits for this row lock.
  auto holder = OtherSession();
  holder->Exec("BEGIN; SELECT id FROM jobs FOR UPDATE");

  const auto start = std::chrono::steady_clock::now();
  auto r = Run(pg::Deadline::After(1s));
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().created, 0);
  EXPECT_EQ(r.error().error.kind, pg::ErrorKind::kDeadline);
  if (!billing::testing::TimingsAreMeaningless()) {
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1s + 500ms);
  }
  EXPECT_TRUE(NobodyWaits()) << "the blocked insert is cancelled on the server";
  holder->Exec("COMMIT");
  EXPECT_EQ(sql().Value("SELECT count(*) FROM invoices"), "0");
  EXPECT_EQ(sql().Value("SELECT next_billing_on = current_date FROM jobs"), "t");
}

TEST_F(RunDeadlineTest, RunsForOneOrganisationWaitForEachOtherNoLongerThanTheDeadline) {
  InsertJob(sql(), {.next_billing_on = "current_date"});
  InsertJob(sql(), {.org_id = SqlLiteral(kOtherOrg), .next_billing_on = "current_date"});
  // Another run of the same organisation holds the lock.
  auto other_run = OtherSession();
  other_run->Exec("SELECT pg_advisory_lock(hashtextextended('billing-cron:' || " +
                  SqlLiteral(kOrg) + ", 0))");

  const auto start = std::chrono::steady_clock::now();
  auto r = Run(pg::Deadline::After(500ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.kind, pg::ErrorKind::kDeadline);
  if (!billing::testing::TimingsAreMeaningless()) {
    EXPECT_LT(took, 1s);
  }
  EXPECT_TRUE(NobodyWaits()) << "the wait for the lock is cancelled on the server";
  EXPECT_EQ(sql().Value("SELECT count(*) FROM invoices"), "0");

  // Another organisation's run does not wait.
  auto other_org = Run(pg::Deadline::After(30s), kOtherOrg);
  ASSERT_TRUE(other_org.has_value()) << other_org.error().error.message;
  EXPECT_EQ(*other_org, 1);

  // Once the lock is let go, the run goes ahead. It is let go once the run
  // has been refused it (its session idle between tries, the try its last
  // statement), however long the run takes to get there.
  const std::string since = sql().Value("SELECT clock_timestamp()");
  std::thread release([&] {
    SqlSession watcher(db_->ConnInfo());
    EXPECT_TRUE(watcher.Eventually(
        "SELECT count(*) > 0 FROM pg_stat_activity WHERE datname = current_database() AND "
        "state = 'idle' AND query LIKE '%pg_try_advisory_lock%' AND query_start > " +
            SqlLiteral(since),
        "t"));
    other_run.reset();  // its session ends, and with it the lock
  });
  auto waited = Run(pg::Deadline::After(30s));
  release.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().error.message;
  EXPECT_EQ(*waited, 1);
  // The run let its own lock go at the end (its session ends a moment later).
  EXPECT_TRUE(NoAdvisoryLocks());
}

}  // namespace
}  // namespace billing::run
