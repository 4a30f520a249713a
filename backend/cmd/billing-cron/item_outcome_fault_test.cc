// What each due item comes to when things change or fail around its
// transaction: a COMMIT whose answer is lost, groups that users change while
// a run goes through them, an organisation whose deadline passes. What the
// run tells (its counts, its lines) is what the database holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <thread>

#include "latency_proxy/latency_proxy.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/pooler.h"
#include "testing/subprocess.h"

namespace billing {
namespace {

using namespace std::chrono_literals;
using testing::CommandArgv;
using testing::CommandEnv;
using testing::kOrg;
using testing::Process;
using testing::ProcessResult;
using testing::SqlLiteral;

std::vector<std::string> RunEnv(const config::DbConfig& cfg, std::vector<std::string> extra = {}) {
  extra.push_back(std::string("DEFAULT_ORG_ID=") + kOrg);
  return CommandEnv(cfg, extra);
}

// Waits up to a minute for the query to answer `want`.
bool WaitFor(const testing::SqlSession& sql, const std::string& query, const std::string& want) {
  for (int i = 0; i < 6000; ++i) {
    if (sql.Value(query) == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A cluster whose COMMITs wait for a synchronous standby that never comes,
// holding one due recurring job.
class MissingStandby : public ::testing::Test {
 protected:
  void SetUp() override {
    job_ = testing::InsertJob(cluster_.sql(), {.next_billing_on = "current_date - 1"});
    WaitForStandby("nowhere");
  }
  void WaitForStandby(const std::string& names) {
    cluster_.sql().Exec("ALTER SYSTEM SET synchronous_standby_names = " + SqlLiteral(names));
    cluster_.sql().Exec("SELECT pg_reload_conf()");
    ASSERT_TRUE(WaitFor(cluster_.sql(), "SHOW synchronous_standby_names", names));
  }
  // Waits until the run's COMMIT waits for the standby.
  void WaitForTheCommit() {
    ASSERT_TRUE(WaitFor(cluster_.sql(),
                        "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'", "1"));
  }
  std::string Invoices() { return cluster_.sql().Value("SELECT count(*) FROM invoices"); }

  testing::PrivateCluster cluster_;
  std::string job_;
};

// The deadline passes while the COMMIT waits: the run asks the server to
// cancel the wait, which answers that the transaction committed (locally):
// it is counted as raised. (A run whose deadline passed before its COMMIT
// went out, on a slow machine, billed nothing and said so; it is tried again
// with a longer one.)
TEST_F(MissingStandby, ACommitCutShortByTheDeadlineIsCountedAsKept) {
  for (const int seconds : {4, 15, 60}) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    Process run(CommandArgv(),
                RunEnv(cluster_.Config(), {"BILLING_CRON_ORG_TIMEOUT=" + std::to_string(seconds)}),
                "/tmp");
    bool waited = false;
    while (!waited && !testing::Ended(run.pid())) {
      waited = cluster_.sql().Value(
                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'") == "1";
      std::this_thread::sleep_for(10ms);
    }
    const ProcessResult r = run.Wait(2min);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (!waited && Invoices() == "0") continue;
    EXPECT_EQ(testing::LogMessages(r.err),
              (std::vector<std::string>{
                  "billing-cron: raised 1 draft invoice(s) before the run failed",
                  "billing-cron: the run's " + std::to_string(seconds) +
                      "-second deadline passed while raising invoices; the next run carries on"}));
    WaitForStandby("");
    EXPECT_EQ(Invoices(), "1");
    EXPECT_EQ(cluster_.sql().Value("SELECT next_billing_on > current_date FROM jobs"), "t");
    return;
  }
  FAIL() << "no run reached its COMMIT before its deadline";
}

// The connection is cut while the COMMIT waits: the run looks the invoice up
// on a fresh connection, once the old transaction lets the job's row go, and
// carries on with a new session. When the row comes free in time, the
// invoice counts as raised; when it does not, the invoice is told as in
// doubt, by its id, and the run exits 1.
TEST_F(MissingStandby, ACommitWhoseAnswerIsLostIsLookedInto) {
  const testing::Cluster target{cluster_.Config().host, cluster_.Config().port};
  for (const bool let_go : {true, false}) {
    SCOPED_TRACE(let_go ? "the old transaction ends in time" : "it does not");
    if (!let_go) {
      cluster_.sql().Exec(
          "DELETE FROM invoices; UPDATE jobs SET next_billing_on = current_date - 1");
      WaitForStandby("nowhere");
    }
    auto proxy = proxy::LatencyProxy::Start(
        {.target = proxy::ProxyTarget::Unix(target.host + "/.s.PGSQL." + target.port)});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    config::DbConfig cfg = cluster_.Config();
    cfg.host = "127.0.0.1";
    cfg.port = std::to_string(proxy->port());
    Process run(CommandArgv(), RunEnv(cfg), "/tmp");
    WaitForTheCommit();
    proxy->CutAll();
    if (let_go) {
      // The look-up waits for the job's row, which the waiting COMMIT holds.
      ASSERT_TRUE(WaitFor(cluster_.sql(),
                          "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                          "AND query LIKE '%FOR KEY SHARE%'",
                          "1"));
      WaitForStandby("");
    }
    // The run replaces its session and carries on: nothing else is due.
    const ProcessResult r = run.Wait(2min);
    EXPECT_NE(r.err.find("billing-cron: lost its session on "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("billing-cron: reconnected to "), std::string::npos) << r.err;
    if (let_go) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "billing-cron: created 1 draft invoice(s) for org " + std::string(kOrg) +
                           "; reconnected 1 time(s)\n");
      EXPECT_EQ(Invoices(), "1");
    } else {
      // Its job's row stays held by the COMMIT that waits: the run passes the
      // job over, and tells the invoice in doubt.
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "billing-cron: created 0 draft invoice(s) for org " + std::string(kOrg) +
                           "; 1 more in doubt (their COMMIT's answer was lost); reconnected 1 "
                           "time(s)\n");
      const std::vector<std::string> lines = testing::LogMessages(r.err);
      const auto doubt = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("billing-cron: in doubt: job ");
      });
      ASSERT_NE(doubt, lines.end()) << r.err;
      EXPECT_TRUE(doubt->starts_with("billing-cron: in doubt: job " + job_ + ", invoice "))
          << *doubt;
      EXPECT_NE(doubt->find("its COMMIT's answer was lost: it may have been raised"),
                std::string::npos);
      EXPECT_NE(r.err.find("billing-cron: 1 invoice(s) in doubt"), std::string::npos) << r.err;
      // Once the server lets the COMMIT finish, the invoice the line names is there.
      WaitForStandby("");
      ASSERT_TRUE(WaitFor(cluster_.sql(), "SELECT count(*) FROM invoices", "1"));
      const std::string id = cluster_.sql().Value("SELECT id FROM invoices");
      EXPECT_NE(doubt->find("invoice " + id + " ("), std::string::npos) << *doubt;
    }
  }
}

// Users replace every group's milestones with one due in a month while a run
// of four sessions goes through them: from the moment their change holds the
// groups, no milestone is billed any more. Directly and behind a transaction
// pooler. Each invoice is slowed down, and once a quarter of them are there
// each takes a second: the run cannot be over before the change, however
// slowly the test comes to make it.
TEST(GroupsChangedMidRun, NothingIsBilledFromTheGroupsAsTheyWere) {
  constexpr int kGroups = 100;
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "behind a transaction pooler" : "directly");
    testing::TestDatabase db;
    std::optional<testing::Pooler> pooler;
    if (pooled) pooler.emplace(testing::PoolerSettings{.mode = testing::PoolMode::kTransaction});
    testing::SeedDue(db.sql(), 0, kGroups);
    db.sql().Exec(
        "CREATE FUNCTION slowly() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_sleep(CASE WHEN (SELECT count(*) FROM invoices) >= " +
        std::to_string(kGroups / 4) +
        " THEN 1 ELSE 0.02 END); RETURN NEW; END $$; CREATE TRIGGER slowly BEFORE INSERT ON "
        "invoices FOR EACH ROW EXECUTE FUNCTION slowly()");
    const config::DbConfig cfg = pooled ? pooler->Config(db) : db.Config();
    Process run(CommandArgv(), RunEnv(cfg, {"BILLING_CRON_SESSIONS=4"}), "/tmp");
    ASSERT_TRUE(testing::WaitForInvoices(db.sql(), kGroups / 4));
    // Once the change holds the groups (the table first, so that the run's
    // sessions do not lock row after row ahead of the update), no invoice of
    // a milestone can commit until it has.
    const std::string before = db.sql().Value(
        "BEGIN; LOCK TABLE engagement_letter_billing_groups IN EXCLUSIVE MODE; "
        "UPDATE engagement_letter_billing_groups SET milestones_json = jsonb_build_array("
        "jsonb_build_object('label', 'Later', 'share', 100, 'due_date', "
        "to_char(current_date + 30, 'YYYY-MM-DD'))); SELECT count(*) FROM invoices");
    db.sql().Exec("COMMIT");
    const ProcessResult r = run.Wait(2min);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string after = db.sql().Value("SELECT count(*) FROM invoices");
    EXPECT_EQ(after, before);
    EXPECT_LT(std::stoi(after), 2 * kGroups) << "the run was over before the change";
    EXPECT_NE(r.out.find("billing-cron: created " + after + " draft invoice(s)"), std::string::npos)
        << r.out;
  }
}

// An organisation whose deadline passes while its milestones' selection waits
// for a table lock lets its own lock go before its run's session moves on to
// the next organisation; a second instance then bills it.
TEST(OrganisationDeadline, LetsTheOrganisationsLockGo) {
  testing::TestDatabase db;
  const std::vector<std::string> orgs = testing::SeedManyOrgs(db.sql(), 2, 1, 1);
  const auto lock_held = [&](const std::string& org) {
    // This database's only: other tests' databases hold the same organisations.
    return "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
           "database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND "
           "((classid::bigint << 32) | objid::bigint) = hashtextextended('billing-cron:' || " +
           SqlLiteral(org) + ", 0)";
  };
  testing::SqlSession blocker(db.ConnInfo());
  blocker.Exec("BEGIN; LOCK TABLE engagement_letter_billing_groups IN ACCESS EXCLUSIVE MODE");
  std::vector<std::string> argv = CommandArgv();
  argv.insert(argv.end(), {"--org=" + orgs[0], "--org=" + orgs[1]});
  Process first(argv,
                CommandEnv(db.Config(), {"BILLING_CRON_ORG_TIMEOUT=2", "BILLING_CRON_SESSIONS=1"}),
                "/tmp");
  // The first organisation's deadline has passed, and the session leads the
  // second's run: the first's lock is not held any more.
  ASSERT_TRUE(WaitFor(db.sql(), lock_held(orgs[1]), "1")) << first.ErrorSoFar();
  EXPECT_EQ(db.sql().Value(lock_held(orgs[0])), "0") << first.ErrorSoFar();
  blocker.Exec("COMMIT");

  std::vector<std::string> again = CommandArgv();
  again.push_back("--org=" + orgs[0]);
  const ProcessResult second = testing::Run(again, CommandEnv(db.Config()), "/tmp");
  EXPECT_EQ(second.status, 0) << second.err;
  // What the first run left of it is billed now, each item once: its
  // selections went out together with its lock, so the milestones' selection
  // waiting for the table held back its recurring job's too. (A run of many
  // logs each organisation's summary.)
  EXPECT_NE(second.err.find("draft invoice(s) for org " + orgs[0]), std::string::npos)
      << second.err;
  EXPECT_EQ(db.sql().Value("SELECT count(*) FROM invoices WHERE org_id = " + SqlLiteral(orgs[0])),
            "3");
  const ProcessResult r = first.Wait(60s);
  EXPECT_EQ(r.status, 1) << r.err;
}

}  // namespace
}  // namespace billing
