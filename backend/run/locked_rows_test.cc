// An invoice is made from its rows as they stand once its transaction holds
// them: a user's change that commits while the run waits for a row is what
// the invoice carries, or what passes the item over.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <thread>

#include "config/db.h"
#include "run/organisation_run.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/scoped_env.h"

namespace billing::run {
namespace {

using namespace billing::models;

using namespace std::chrono_literals;
using billing::testing::DatabaseTest;
using billing::testing::InsertGroup;
using billing::testing::InsertJob;
using billing::testing::kOrg;
using billing::testing::SqlLiteral;
using billing::testing::SqlSession;

class Recorder final : public RunObserver {
 public:
  void Raised(const RaisedInvoice& i) override {
    std::lock_guard lock(mu_);
    events.push_back("raised " + (i.item.label.empty() ? "" : i.item.label + " ") +
                     std::to_string(i.amount_cents) + " " + i.currency);
  }
  void Refused(const BillingItem& item, Refusal why, const pg::Error& e) override {
    std::lock_guard lock(mu_);
    events.push_back("refused " + item.label + " " + std::to_string(static_cast<int>(why)) + " " +
                     e.message);
  }
  void Skipped(const BillingItem& item, DesignedSkip why, std::string_view) override {
    std::lock_guard lock(mu_);
    if (why == DesignedSkip::kChangedSinceRunBegan) events.push_back("changed " + item.label);
    if (why == DesignedSkip::kJobLockedElsewhere) events.push_back("locked " + item.label);
  }
  std::vector<std::string> events;

 private:
  std::mutex mu_;
};

class LockedRowsTest : public DatabaseTest {
 protected:
  // Runs the billing run on a thread of its own, at 15 March 2026 09:00 UTC.
  std::jthread Start(Recorder& recorder) {
    return std::jthread([this, &recorder] {
      const FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 15} + 9h);
      auto session = pg::Session::Open(*pool_, RunDeadline());
      ASSERT_TRUE(session.has_value());
      const auto r =
          RunRecurringBillingCron(RunDeadline(), *pool_, **session, kOrg, "", recorder, clock);
      EXPECT_TRUE(r.has_value()) << r.error().error.message;
    });
  }
  // Waits until the run waits for a row lock.
  void WaitUntilTheRunWaits() {
    for (int i = 0; i < 3000; ++i) {
      if (sql().Value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock'") == "1") {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the run never waited for a lock";
  }
  std::unique_ptr<SqlSession> User() { return std::make_unique<SqlSession>(db_->ConnInfo()); }

  billing::testing::ScopedEnv utc_{"TZ", "UTC"};
};

// A recurring job changed by a user whose transaction holds its row: the
// invoice and the next date come from the job as the user left it.
TEST_F(LockedRowsTest, ARecurringJobIsBilledAsItStandsOnceItsRowIsFree) {
  struct Change {
    const char* set;
    const char* invoice;
    const char* next_billing_on;
  };
  const Change changes[] = {
      {"recurring_amount_cents = 999999", "raised 999999 INR", "2026-04-15"},
      {"currency = 'USD'", "raised 500 USD", "2026-04-15"},
      {"billing_cycle = 'Quarterly'", "raised 500 INR", "2026-06-15"},
      {"recurring_amount_cents = 0, agreed_fee_cents = 900", "raised 900 INR", "2026-04-15"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.set);
    const std::string job = InsertJob(sql(), {.next_billing_on = "'2026-03-01'"});
    auto user = User();
    user->Exec("BEGIN; UPDATE jobs SET " + std::string(c.set) + " WHERE id = " + SqlLiteral(job));
    Recorder recorder;
    {
      std::jthread run = Start(recorder);
      WaitUntilTheRunWaits();
      user->Exec("COMMIT");
    }
    EXPECT_EQ(recorder.events, std::vector<std::string>{c.invoice});
    EXPECT_EQ(sql().Value("SELECT next_billing_on FROM jobs WHERE id = " + SqlLiteral(job)),
              c.next_billing_on);
  }
}

// A group changed by a user whose transaction holds its job's row: nothing is
// billed from the group as the run first read it; each milestone is billed
// from the group as the user left it, or passed over as changed.
TEST_F(LockedRowsTest, AMilestoneIsBilledAsItsGroupStandsOnceItsJobIsFree) {
  const std::string services = R"([{"price_cents": 100000}])";
  const std::string milestones = R"([{"label": "Start", "share": 40, "due_date": "2026-03-01"},)"
                                 R"( {"label": "End", "share": 60, "due_date": "2026-03-10"}])";
  struct Change {
    const char* name;
    std::string sql;  // {group} and {job} stand for their ids
    std::vector<std::string> events;
  };
  const Change changes[] = {
      {"emptied",
       "UPDATE engagement_letter_billing_groups SET milestones_json = '[]'",
       {"changed Start", "changed End"}},
      {"postponed",
       R"(UPDATE engagement_letter_billing_groups SET milestones_json =
          '[{"label": "Start", "share": 40, "due_date": "2026-03-31"},
            {"label": "End", "share": 60, "due_date": "2026-04-09"}]')",
       {"changed Start", "changed End"}},
      {"relabelled",
       R"(UPDATE engagement_letter_billing_groups SET milestones_json =
          '[{"label": "Kickoff", "share": 40, "due_date": "2026-03-01"},
            {"label": "End", "share": 60, "due_date": "2026-03-10"}]')",
       {"changed Start", "raised End 60000 INR"}},
      {"reshared",
       R"(UPDATE engagement_letter_billing_groups SET milestones_json =
          '[{"label": "Start", "share": 10, "due_date": "2026-03-01"},
            {"label": "End", "share": 90, "due_date": "2026-03-10"}]')",
       {"raised Start 10000 INR", "raised End 90000 INR"}},
      {"repriced",
       R"(UPDATE engagement_letter_billing_groups SET services_json = '[{"price_cents": 200000}]')",
       {"raised Start 80000 INR", "raised End 120000 INR"}},
      {"renamed",
       "UPDATE engagement_letter_billing_groups SET name = 'Review'",
       {"changed Start", "changed End"}},
      {"its job's currency",
       "UPDATE jobs SET currency = 'USD'",
       {"raised Start 40000 USD", "raised End 60000 USD"}},
      {"its job paused", "UPDATE jobs SET status = 'paused'", {"changed Start", "changed End"}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    sql().Exec(
        "DELETE FROM invoices; DELETE FROM engagement_letter_billing_groups; DELETE FROM jobs");
    const std::string job = InsertJob(sql(), {.billing_type = "'one-time'",
                                              .recurring_amount_cents = "NULL",
                                              .next_billing_on = "NULL"});
    InsertGroup(sql(), job, services, milestones, "Audit");
    auto user = User();
    user->Exec("BEGIN; SELECT 1 FROM jobs WHERE id = " + SqlLiteral(job) + " FOR UPDATE; " + c.sql);
    Recorder recorder;
    {
      std::jthread run = Start(recorder);
      WaitUntilTheRunWaits();
      user->Exec("COMMIT");
    }
    EXPECT_EQ(recorder.events, c.events);
    EXPECT_EQ(sql().Value("SELECT count(*) FROM invoices"),
              std::to_string(std::count_if(c.events.begin(), c.events.end(),
                                           [](const auto& e) { return e.starts_with("raised"); })));
  }
}

// A user's transaction that locks a group and then its job, while the run
// holds the job and waits for the group: the server ends the run's
// transaction as a deadlock, and the run tries it again and bills once.
TEST_F(LockedRowsTest, ADeadlockWithAUserIsTriedAgain) {
  // The run's wait finds the deadlock, not the user's, on connections made
  // from here on.
  sql().Exec("ALTER DATABASE " + db_->name() + " SET deadlock_timeout = '3s'");
  auto pool = config::ConnectPool(RunDeadline(), db_->Config());
  ASSERT_TRUE(pool.has_value());
  pool_ = *std::move(pool);
  const std::string job = InsertJob(
      sql(),
      {.billing_type = "'one-time'", .recurring_amount_cents = "NULL", .next_billing_on = "NULL"});
  InsertGroup(sql(), job, R"([{"price_cents": 1000}])",
              R"([{"label": "Start", "share": 40, "due_date": "2026-03-01"}])", "Audit");
  auto user = User();
  user->Exec(
      "BEGIN; SET LOCAL deadlock_timeout = '60s'; "
      "SELECT 1 FROM engagement_letter_billing_groups FOR UPDATE");
  Recorder recorder;
  {
    std::jthread run = Start(recorder);
    WaitUntilTheRunWaits();
    // The job, which the run holds: granted once the run's transaction has
    // ended without its COMMIT.
    user->Exec("SELECT 1 FROM jobs WHERE id = " + SqlLiteral(job) + " FOR UPDATE");
    user->Exec("COMMIT");
  }
  EXPECT_EQ(recorder.events, std::vector<std::string>{"raised Start 400 INR"});
  EXPECT_EQ(sql().Value("SELECT count(*) FROM invoices"), "1");
}

}  // namespace
}  // namespace billing::run
