// The command behind a real connection pooler (pgbouncer), in every pooling
// mode, and with jobs changing under a run: every due job and milestone is
// billed exactly once, whatever runs at once, stops or is killed, and a job a
// user changed mid-run stays as the user left it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/pooler.h"
#include "testing/subprocess.h"
#include "testing/trials.h"

namespace billing {
namespace {

using namespace std::chrono_literals;
using testing::BilledExactlyOnce;
using testing::CommandArgv;
using testing::CommandEnv;
using testing::CreatedBy;
using testing::kOrg;
using testing::Pooler;
using testing::PoolerSettings;
using testing::PoolMode;
using testing::Process;
using testing::ProcessResult;
using testing::SeedDue;

// Every job's next billing date agrees with its invoices: none billed this
// period is still due, none still due was billed this period.
constexpr const char* kDatesOutOfStep =
    "SELECT count(*) FROM jobs j WHERE j.billing_type = 'recurring' AND "
    "(j.next_billing_on <= current_date) = EXISTS (SELECT 1 FROM invoices i WHERE i.job_id = j.id "
    "AND i.invoice_kind = 'periodic' AND i.period = to_char(now() AT TIME ZONE 'UTC', "
    "'YYYY-MM'))";

// Staff send every draft, again and again, while runs go on: a run's list
// then holds jobs whose draft is no longer a draft.
class DraftSender {
 public:
  explicit DraftSender(const std::string& conninfo)
      : thread_([this, conninfo] {
          testing::SqlSession sql(conninfo);
          while (!stop_) {
            sql.Exec("UPDATE invoices SET status = 'sent' WHERE status = 'draft'");
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~DraftSender() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class BehindAPooler : public ::testing::TestWithParam<PoolerSettings> {
 protected:
  void SetUp() override { ASSERT_TRUE(pooler_->running()) << pooler_->Log(); }

  bool TransactionMode() const { return GetParam().mode == PoolMode::kTransaction; }
  // A session pooler is named: the run then holds the organisation's lock. A
  // transaction pooler is found out.
  std::vector<std::string> Env() const {
    std::vector<std::string> extra = {std::string("DEFAULT_ORG_ID=") + kOrg};
    if (!TransactionMode()) extra.push_back("DB_POOL_MODE=session");
    return CommandEnv(pooler_->Config(*db_), extra);
  }
  testing::Launch Launch() const { return testing::CommandLaunch(Env()); }
  // A new database seeded with due items, behind a new pooler: nothing of an
  // earlier trial's server connections is left.
  void StartAfresh(int jobs, int groups) {
    db_ = nullptr;
    pooler_ = nullptr;
    db_ = std::make_unique<testing::TestDatabase>();
    pooler_ = std::make_unique<Pooler>(GetParam());
    if (pooler_->running()) SeedDue(db_->sql(), jobs, groups);
  }
  // Waits until the killed or stopped runs' transactions are over.
  void Settle() const {
    if (!pooler_->WaitUntilServersIdle(db_->name())) {
      std::string servers;
      for (const auto& row : pooler_->Show("SERVERS")) {
        for (const auto& [k, v] : row) servers += k + "=" + v + " ";
        servers += "\n";
      }
      std::string activity;
      for (const auto& row :
           db_->sql().Rows("SELECT pid, state, wait_event_type, wait_event, left(query, 80) FROM "
                           "pg_stat_activity WHERE datname = current_database()")) {
        for (const auto& v : row) activity += v + " | ";
        activity += "\n";
      }
      ADD_FAILURE() << "the pooler's server connections did not come back; its servers:\n"
                    << servers << "the server's sessions:\n"
                    << activity << "its log:\n"
                    << pooler_->Log();
      return;
    }
    ASSERT_TRUE(db_->sql().Eventually(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state "
        "<> 'idle' AND pid <> pg_backend_pid()",
        "0"));
  }

  std::unique_ptr<testing::TestDatabase> db_ = std::make_unique<testing::TestDatabase>();
  std::unique_ptr<Pooler> pooler_ = std::make_unique<Pooler>(GetParam());
};

// One run bills everything, says what it found in between, and the next
// bills nothing.
TEST_P(BehindAPooler, ARunBillsEverythingOnce) {
  constexpr int kJobs = 200, kGroups = 20;
  SeedDue(db_->sql(), kJobs, kGroups);
  const ProcessResult first = testing::Run(CommandArgv(), Env(), "/tmp", 2min);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(CreatedBy(first), kJobs + 2 * kGroups) << first.out;
  const std::vector<std::string> lines = testing::LogMessages(first.err);
  if (TransactionMode()) {
    // Found out, and told once; named, nothing is said.
    ASSERT_EQ(lines.size(), 1u) << first.err;
    EXPECT_TRUE(lines[0].starts_with("billing-cron: a connection pooler answers for the server"))
        << lines[0];
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
  const ProcessResult again = testing::Run(CommandArgv(), Env(), "/tmp", 2min);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(CreatedBy(again), 0);
  EXPECT_EQ(BilledExactlyOnce(db_->sql(), kJobs, kGroups), "");
  EXPECT_EQ(db_->sql().Value(kDatesOutOfStep), "0");
  // The run's lock went with it, also from a server session a pooler keeps.
  EXPECT_EQ(db_->sql().Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                             "database = (SELECT oid FROM pg_database WHERE datname = "
                             "current_database())"),
            "0");
}

// A run of many asks the catalogue once, whatever the number of
// organisations, behind a pooler too: the schema is the database's. Counted
// in the server's own log of the database's statements.
TEST_P(BehindAPooler, ARunOfManyAsksTheCatalogueOnce) {
  constexpr int kOrgs = 12;
  testing::SeedManyOrgs(db_->sql(), kOrgs, 2, 1);
  db_->sql().Exec("ALTER DATABASE " + db_->name() + " SET log_statement = 'all'");
  const std::string log_path = testing::TestCluster().host + "/server.log";
  std::ifstream log(log_path);
  ASSERT_TRUE(log.is_open()) << "the test cluster's log is not at " << log_path;
  log.seekg(0, std::ios::end);
  std::vector<std::string> argv = CommandArgv();
  argv.push_back("--all-orgs");
  std::vector<std::string> extra = {"BILLING_CRON_SESSIONS=3"};
  if (!TransactionMode()) extra.push_back("DB_POOL_MODE=session");
  const ProcessResult r =
      testing::Run(argv, CommandEnv(pooler_->Config(*db_), extra), "/tmp", 2min);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(BilledExactlyOnce(db_->sql(), kOrgs * 2, kOrgs), "");
  db_->sql().Exec("ALTER DATABASE " + db_->name() + " RESET log_statement");
  int asked = 0, statements = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("LOG:  statement: ") == std::string::npos &&
        line.find("LOG:  execute ") == std::string::npos) {
      continue;
    }
    ++statements;
    if (line.find("information_schema") != std::string::npos) ++asked;
  }
  EXPECT_GT(statements, kOrgs * 4) << "the run's statements were not logged";
  EXPECT_EQ(asked, 1);
}

// Runs started together, while staff send every draft: one invoice per due
// job and milestone. A run may fail its connection check beside the others
// (on a loaded machine; or in session mode, where a client keeps its server
// connection while connected and clients past the pool's size queue for
// one); it then bills nothing, and a clean run afterwards bills the rest.
TEST_P(BehindAPooler, OverlappingRunsBillEachItemOnce) {
  constexpr int kJobs = 300, kGroups = 30;
  for (const int processes : {2, 8}) {
    SCOPED_TRACE(std::to_string(processes) + " runs");
    StartAfresh(kJobs, kGroups);
    ASSERT_TRUE(pooler_->running());
    {
      DraftSender sender(db_->ConnInfo());
      testing::RunsTogether runs(std::vector<testing::Launch>(processes, Launch()));
      runs.Wait();
      EXPECT_GE(runs.ended_well(), 1) << "no run ended well: nothing ran side by side";
      testing::ExpectBilledAsTheySaid(db_->sql(), runs);
    }
    testing::ExpectACleanRunBillsTheRest(db_->sql(), Launch(), kJobs, kGroups);
    EXPECT_EQ(db_->sql().Value(kDatesOutOfStep), "0");
  }
}

// A run killed or stopped at a random moment; staff then send every draft,
// and a clean run bills exactly what is left.
TEST_P(BehindAPooler, InterruptedRunsLeaveNothingHalfDone) {
  constexpr int kJobs = 600, kGroups = 30, kTotal = kJobs + 2 * kGroups;
  // A run killed outright cannot let its lock go: a session pooler without
  // a reset query then keeps it on the server session (see the operations
  // guide). The pooler's default reset query releases it.
  std::vector<int> signals = {SIGKILL, SIGTERM};
  if (GetParam().mode == PoolMode::kSession && GetParam().reset_query.empty()) {
    signals = {SIGTERM};
  }
  // The signals by turns, each at least once.
  testing::InterruptionTrials trials("killed or stopped", kTotal * 9 / 10,
                                     static_cast<int>(signals.size()));
  while (trials.More()) {
    const int signal = signals[static_cast<std::size_t>(trials.trials()) % signals.size()];
    SCOPED_TRACE("signal " + std::to_string(signal));
    StartAfresh(kJobs, kGroups);
    ASSERT_TRUE(pooler_->running());
    Process run(CommandArgv(), Env(), "/tmp");
    ASSERT_TRUE(testing::WaitForInvoices(db_->sql(), trials.Point()));
    ::kill(run.pid(), signal);
    const ProcessResult r = run.Wait(2min);
    if (r.status != 0) {
      EXPECT_EQ(r.status, 128 + signal) << r.err;
    }
    Settle();
    const int kept = std::stoi(db_->sql().Value("SELECT count(*) FROM invoices"));
    trials.Done(r.status == 128 + signal && kept < kTotal);
    EXPECT_EQ(db_->sql().Value(kDatesOutOfStep), "0");
    db_->sql().Exec("UPDATE invoices SET status = 'sent'");
    const ProcessResult again = testing::Run(CommandArgv(), Env(), "/tmp", 2min);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(CreatedBy(again), kTotal - kept);
    EXPECT_EQ(BilledExactlyOnce(db_->sql(), kJobs, kGroups), "");
    EXPECT_EQ(db_->sql().Value(kDatesOutOfStep), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(Standard, BehindAPooler,
                         ::testing::ValuesIn(testing::StandardPoolerSettings()),
                         testing::PoolerSettingsName);

// Users change jobs while a run goes through its list: they pause some, lock
// some, move some to a later date and bill some by hand (a sent invoice for
// the month, the date moved on). Each such job stays as its user left it and
// is billed at most once; the rest are billed once. Directly and behind a
// transaction pooler.
TEST(JobsChangedMidRun, StayAsTheirUsersLeftThem) {
  constexpr int kJobs = 3000, kChanged = 40;
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "behind a transaction pooler" : "directly");
    testing::TestDatabase db;
    std::optional<Pooler> pooler;
    if (pooled) pooler.emplace(PoolerSettings{.mode = PoolMode::kTransaction});
    SeedDue(db.sql(), kJobs, 0);
    const config::DbConfig cfg = pooled ? pooler->Config(db) : db.Config();
    Process run(CommandArgv(), CommandEnv(cfg, {std::string("DEFAULT_ORG_ID=") + kOrg}), "/tmp");
    // The run has its list once it bills.
    (void)testing::WaitForInvoices(db.sql(), 1);
    // The jobs last in the table, which the run reaches last, that it has not
    // billed: their rows locked first, as any user's change locks them.
    // (Locked in one statement, looked at in the next: its snapshot then
    // sees what the run committed while this waited for a row.)
    db.sql().Exec(
        "BEGIN; CREATE TEMP TABLE locked (id uuid) ON COMMIT DROP;"
        "WITH l AS (SELECT id FROM jobs ORDER BY ctid DESC LIMIT " +
        std::to_string(kChanged * 2) +
        " FOR UPDATE) INSERT INTO locked SELECT id FROM l;"
        "CREATE TEMP TABLE changed ON COMMIT DROP AS SELECT id, row_number() OVER () % 4 AS how "
        "FROM locked l WHERE NOT EXISTS (SELECT 1 FROM invoices i WHERE i.job_id = l.id) LIMIT " +
        std::to_string(kChanged) +
        ";"
        "UPDATE jobs SET status = 'paused' FROM changed c WHERE jobs.id = c.id AND c.how = 0;"
        "UPDATE jobs SET is_locked = true FROM changed c WHERE jobs.id = c.id AND c.how = 1;"
        "UPDATE jobs SET next_billing_on = '2099-01-01' FROM changed c "
        " WHERE jobs.id = c.id AND c.how = 2;"
        "INSERT INTO invoices (org_id, job_id, invoice_no, period, amount_cents, status, "
        " invoice_kind) SELECT " +
        testing::SqlLiteral(kOrg) +
        ", c.id, 'BY-HAND', to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM'), 1, 'sent', 'periodic' "
        " FROM changed c WHERE c.how = 3;"
        "UPDATE jobs SET next_billing_on = current_date + 30 FROM changed c "
        " WHERE jobs.id = c.id AND c.how = 3;"
        "CREATE TABLE changed_jobs AS SELECT * FROM changed; COMMIT");
    const ProcessResult r = run.Wait(2min);
    EXPECT_EQ(r.status, 0) << r.err;
    const int changed = std::stoi(db.sql().Value("SELECT count(*) FROM changed_jobs"));
    EXPECT_GT(changed, kChanged / 2) << "the run reached the jobs before they changed";
    // Billed by the run: every job but those changed, once each.
    EXPECT_EQ(r.status == 0 ? CreatedBy(r) : -1, kJobs - changed);
    EXPECT_EQ(db.sql().Value("SELECT count(*) FROM invoices i JOIN changed_jobs c ON "
                             "c.id = i.job_id WHERE i.invoice_no <> 'BY-HAND'"),
              "0");
    EXPECT_EQ(db.sql().Value("SELECT count(*) FROM jobs j JOIN changed_jobs c ON c.id = j.id "
                             "WHERE NOT CASE c.how WHEN 0 THEN j.status = 'paused' "
                             "WHEN 1 THEN j.is_locked WHEN 2 THEN j.next_billing_on = '2099-01-01' "
                             "ELSE j.next_billing_on = current_date + 30 END"),
              "0");
    EXPECT_EQ(db.sql().Value("SELECT count(*) FROM (SELECT job_id FROM invoices GROUP BY job_id "
                             "HAVING count(*) > 1) x"),
              "0");
    // One line says how many were passed over for it.
    const std::string passed = "billing-cron: " + std::to_string(changed) +
                               " item(s) not billed: changed since the run began";
    EXPECT_NE(r.err.find(passed), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace billing
