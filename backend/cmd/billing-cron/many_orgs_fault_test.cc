// Runs of every organisation interrupted mid-run: stopped with several
// sessions in flight, one of three instances killed. Each due item of each
// organisation is billed exactly once, once a clean run has billed the rest.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/pooler.h"
#include "testing/subprocess.h"
#include "testing/trials.h"

namespace billing {
namespace {

using namespace std::chrono_literals;
using testing::BilledExactlyOnce;
using testing::CommandEnv;
using testing::CommandLaunch;
using testing::CreatedBy;
using testing::InterruptionTrials;
using testing::Launch;
using testing::Process;
using testing::ProcessResult;
using testing::SeedManyOrgs;

constexpr const char* kBilledButDue =
    "SELECT count(*) FROM invoices i JOIN jobs j ON j.id = i.job_id WHERE i.invoice_kind = "
    "'periodic' AND j.next_billing_on <= current_date";

// A run of every organisation with `sessions` sessions, on cfg.
Launch RunOfAll(const config::DbConfig& cfg, int sessions, std::vector<std::string> extra = {}) {
  extra.push_back("BILLING_CRON_SESSIONS=" + std::to_string(sessions));
  return CommandLaunch(CommandEnv(cfg, extra), {"--all-orgs"});
}

// A stop with several sessions in flight: their open invoices are finished
// or rolled back, one line tells what was raised, and a later run bills the rest.
TEST(ManyOrgs, AStopWithSessionsInFlight) {
  constexpr int kOrgs = 40, kJobs = 50, kGroups = 5;
  constexpr long long kAll = kOrgs * (kJobs + 2 * kGroups);
  InterruptionTrials trials("SIGTERM", kAll / 2, 1);
  while (trials.More()) {
    testing::TestDatabase db;
    SeedManyOrgs(db.sql(), kOrgs, kJobs, kGroups);
    const Launch all = RunOfAll(db.Config(), 4);
    Process run(all.argv, all.env, "/tmp");
    ASSERT_TRUE(testing::WaitForInvoices(db.sql(), trials.Point()));
    ::kill(run.pid(), SIGTERM);
    const ProcessResult r = run.Wait(2min);
    ASSERT_TRUE(db.sql().Eventually(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid()",
        "0"));
    const long long kept = std::stoll(db.sql().Value("SELECT count(*) FROM invoices"));
    trials.Done(r.status == 128 + SIGTERM && kept < kAll);
    if (r.status != 0) {
      EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
      const std::vector<std::string> lines = testing::LogMessages(r.err);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "billing-cron: stopped by SIGTERM after raising " +
                                  std::to_string(kept) + " draft invoice(s)");
    }
    EXPECT_EQ(db.sql().Value(kBilledButDue), "0");
    const ProcessResult again = testing::Run(all.argv, all.env, "/tmp", 2min);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(CreatedBy(again), kAll - kept);
    EXPECT_EQ(BilledExactlyOnce(db.sql(), kOrgs * kJobs, kOrgs * kGroups), "");
  }
}

// Three instances at once, one killed at a random moment, then a clean run:
// each item once. Directly, and behind a transaction pooler (no run lock:
// the instances share the organisations item by item). An instance may fail
// its connection check beside the others; it then bills nothing.
TEST(ManyOrgs, ThreeInstancesOneKilled) {
  constexpr int kOrgs = 30, kJobs = 8, kGroups = 2, kEach = kJobs + 2 * kGroups;
  // Directly and behind the pooler by turns.
  InterruptionTrials trials("killed", kOrgs * kEach / 2, 2);
  while (trials.More()) {
    const bool pooled = trials.trials() % 2 == 1;
    SCOPED_TRACE(pooled ? "behind a transaction pooler" : "directly");
    testing::TestDatabase db;
    std::optional<testing::Pooler> pooler;
    if (pooled) pooler.emplace(testing::PoolerSettings{.mode = testing::PoolMode::kTransaction});
    SeedManyOrgs(db.sql(), kOrgs, kJobs, kGroups);
    const config::DbConfig cfg = pooled ? pooler->Config(db) : db.Config();
    std::vector<Launch> launches;
    for (int i = 0; i < 3; ++i) {
      launches.push_back(RunOfAll(cfg, 2, {"BILLING_CRON_INSTANCE=" + std::to_string(i) + "/3"}));
    }
    testing::RunsTogether instances(launches);
    const std::size_t victim = std::uniform_int_distribution<std::size_t>(0, 2)(trials.random());
    ASSERT_TRUE(testing::WaitForInvoices(db.sql(), trials.Point()));
    ::kill(instances.pid(victim), SIGKILL);
    instances.Wait(2min, {victim});
    trials.Done(instances.result(victim).status == 128 + SIGKILL);
    if (pooler) {
      ASSERT_TRUE(pooler->WaitUntilServersIdle(db.name()));
    }
    ASSERT_TRUE(db.sql().Eventually(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state "
        "<> 'idle' AND pid <> pg_backend_pid()",
        "0"));
    EXPECT_EQ(testing::BilledAtMostOnce(db.sql()), "");
    testing::ExpectACleanRunBillsTheRest(db.sql(), RunOfAll(cfg, 2), kOrgs * kJobs,
                                         kOrgs * kGroups);
    EXPECT_EQ(db.sql().Value("SELECT count(*) FROM jobs WHERE billing_type = 'recurring' AND "
                             "next_billing_on <= current_date"),
              "0");
  }
}

}  // namespace
}  // namespace billing
