// The command interrupted mid-run, thousands of invoices in: its server
// crashes, it is killed or stopped, its connection is cut. What it committed
// is whole, and the next run bills exactly the rest.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <string>

#include "latency_proxy/latency_proxy.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/subprocess.h"
#include "testing/trials.h"

namespace billing {
namespace {

using namespace std::chrono_literals;
using testing::BilledExactlyOnce;
using testing::CommandArgv;
using testing::CommandEnv;
using testing::CreatedBy;
using testing::InterruptionTrials;
using testing::kOrg;
using testing::Process;
using testing::ProcessResult;
using testing::SeedDue;
using testing::WaitForInvoices;

std::vector<std::string> RunEnv(const config::DbConfig& cfg) {
  return CommandEnv(cfg, {std::string("DEFAULT_ORG_ID=") + kOrg});
}

std::string SignalName(int signal) { return signal == SIGKILL ? "SIGKILL" : "SIGTERM"; }

// No recurring job holds an invoice of this period and is still due: an
// invoice and its job's new date are written together or not at all.
constexpr const char* kBilledButDue =
    "SELECT count(*) FROM invoices i JOIN jobs j ON j.id = i.job_id "
    "WHERE i.invoice_kind = 'periodic' AND j.next_billing_on <= current_date";

// No session of the database but the test's own: a COMMIT a killed command
// had sent may still be on its way until then.
constexpr const char* kOtherSessions =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
    "pg_backend_pid()";

// The server stops abruptly (immediate shutdown) while invoices are being
// written: first in the middle of the recurring jobs, then in the milestone
// phase, when the groups' rows have all reached the command already and
// only the per-milestone statements fail.
TEST(ServerCrash, MidRunEndsWithOneFatalLineAndLosesNothing) {
  const struct {
    const char* name;
    int jobs, groups;
    const char* count_sql;
    int crash_at;
  } cases[] = {
      {"recurring phase", 3000, 200, "SELECT count(*) FROM invoices", 300},
      {"milestone phase", 100, 300,
       "SELECT count(*) FROM invoices WHERE invoice_kind = 'milestone'", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PrivateCluster cluster;
    SeedDue(cluster.sql(), c.jobs, c.groups);

    // The server does not come back: the run tries to reconnect until its
    // deadline, then ends.
    std::vector<std::string> env = RunEnv(cluster.Config());
    env.push_back("BILLING_CRON_ORG_TIMEOUT=20");
    Process run(CommandArgv(), env, "/tmp");
    ASSERT_TRUE(testing::WaitForCount(cluster.sql(), c.count_sql, c.crash_at));
    cluster.Crash();
    const ProcessResult r = run.Wait(60s);
    const int total = c.jobs + 2 * c.groups;

    // A run that lost its server for good fails: no summary, the lost
    // session, the invoice whose COMMIT was under way when the server went
    // (if one was) in doubt, how many it raised, and one fatal line.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = testing::LogMessages(r.err);
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("billing-cron: lost its session on ")) << r.err;
    const std::size_t in_doubt = lines.size() - 3;
    for (std::size_t i = 1; i <= in_doubt; ++i) {
      EXPECT_TRUE(lines[i].starts_with("billing-cron: in doubt: ")) << r.err;
    }
    const std::string& raised = lines[in_doubt + 1];
    EXPECT_TRUE(raised.starts_with("billing-cron: raised ")) << r.err;
    EXPECT_TRUE(lines.back().starts_with("billing-cron: ")) << r.err;

    cluster.Resume();
    const testing::SqlSession& sql = cluster.sql();
    const int before = std::stoi(sql.Value("SELECT count(*) FROM invoices"));
    EXPECT_LT(before, total) << "the run ended before the crash";
    // What it told is what the server kept, but for those in doubt.
    const int told = std::atoi(raised.c_str() + std::string_view("billing-cron: raised ").size());
    EXPECT_LE(told, before);
    EXPECT_LE(before, told + static_cast<int>(in_doubt));
    // Every row is whole, and every periodic invoice moved its job's date on.
    EXPECT_EQ(sql.Value("SELECT count(*) FROM invoices WHERE invoice_no IS NULL OR invoice_kind "
                        "IS NULL OR raised_on IS NULL OR period IS NULL OR line_description IS "
                        "NULL OR billing_trigger IS NULL"),
              "0");
    EXPECT_EQ(sql.Value(kBilledButDue), "0");

    // The next run bills what is left, exactly once.
    const ProcessResult again = testing::Run(CommandArgv(), RunEnv(cluster.Config()), "/tmp");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(CreatedBy(again), total - before);
    EXPECT_EQ(BilledExactlyOnce(sql, c.jobs, c.groups), "");
    // An invoice and its job's new date commit together: no job is left due.
    EXPECT_EQ(sql.Value("SELECT count(*) FROM jobs WHERE billing_type = 'recurring' "
                        "AND next_billing_on <= current_date"),
              "0");
  }
}

// The command killed at a random moment, by SIGKILL or SIGTERM. Staff then
// send every draft, and the next run must bill exactly what is left: a job
// that kept its draft while still due would be billed a second time.
TEST(Interruption, NothingIsBilledTwiceOrLeftOut) {
  constexpr int kJobs = 2000, kGroups = 100;
  constexpr int kTotal = kJobs + 2 * kGroups;
  for (const int signal : {SIGKILL, SIGTERM}) {
    // Well before the end; a run may still finish before its signal comes:
    // that is no fault, if it billed everything once and said so, but no
    // interruption either.
    InterruptionTrials trials(SignalName(signal), kTotal * 9 / 10, 5);
    while (trials.More()) {
      const long long kill_at = trials.Point();
      SCOPED_TRACE("trial " + std::to_string(trials.trials()) + ": signal after " +
                   std::to_string(kill_at) + " invoices");
      testing::TestDatabase db;
      SeedDue(db.sql(), kJobs, kGroups);

      Process run(CommandArgv(), RunEnv(db.Config()), "/tmp");
      ASSERT_TRUE(WaitForInvoices(db.sql(), kill_at));
      ::kill(run.pid(), signal);
      const ProcessResult r = run.Wait(2min);
      ASSERT_TRUE(db.sql().Eventually(kOtherSessions, "0"));
      const int kept = std::stoi(db.sql().Value("SELECT count(*) FROM invoices"));
      trials.Done(r.status == 128 + signal && kept < kTotal);
      if (r.status == 0) {
        EXPECT_EQ(CreatedBy(r), kTotal) << r.out;  // it finished before the signal
      } else {
        EXPECT_EQ(r.status, 128 + signal) << r.out << r.err;
        // A summary already written says what the database kept.
        EXPECT_TRUE(r.out.empty() || CreatedBy(r) == kept) << r.out;
      }
      if (signal == SIGTERM && r.status != 0) {
        // One line says what was raised: exactly what the database kept.
        EXPECT_EQ(testing::LogMessages(r.err),
                  std::vector<std::string>{"billing-cron: stopped by SIGTERM after raising " +
                                           std::to_string(kept) + " draft invoice(s)"});
      }
      EXPECT_EQ(db.sql().Value(kBilledButDue), "0");
      EXPECT_EQ(db.sql().Value("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                               "current_database() AND state LIKE 'idle in transaction%'"),
                "0");

      db.sql().Exec("UPDATE invoices SET status = 'sent'");
      const ProcessResult again = testing::Run(CommandArgv(), RunEnv(db.Config()), "/tmp");
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(CreatedBy(again), kTotal - kept);
      EXPECT_EQ(BilledExactlyOnce(db.sql(), kJobs, kGroups), "");
    }
  }
}

// The network path cut in the middle of a batch, at a random byte: the run
// replaces the connection, what it committed is whole, and it finishes,
// billing everything once.
TEST(Interruption, ACutConnectionLeavesWholeInvoices) {
  constexpr int kJobs = 1000, kGroups = 50, kTotal = kJobs + 2 * kGroups;
  const testing::Cluster& cluster = testing::TestCluster();
  // Well before the end; but a run may still finish before the cut comes:
  // that is no fault, if it billed everything and said so.
  InterruptionTrials trials("cut", kJobs * 3 / 4, 4);
  while (trials.More()) {
    testing::TestDatabase db;
    SeedDue(db.sql(), kJobs, kGroups);
    auto proxy = proxy::LatencyProxy::Start(
        {.target = proxy::ProxyTarget::Unix(cluster.host + "/.s.PGSQL." + cluster.port)});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    config::DbConfig cfg = db.Config();
    cfg.host = "127.0.0.1";
    cfg.port = std::to_string(proxy->port());
    Process run(CommandArgv(), RunEnv(cfg), "/tmp");
    ASSERT_TRUE(WaitForInvoices(db.sql(), trials.Point()));
    // Within the next few hundred bytes either way: inside some batch, on
    // each connection open now (those made after come through whole).
    const std::uint64_t at = std::uniform_int_distribution<std::uint64_t>(0, 600)(trials.random());
    for (const proxy::ConnectionStats& c : proxy->Stats().connections) {
      if (c.open) proxy->CutAfter(c.id, proxy::Direction::kEither, at);
    }
    // The run replaces what it lost, settles what was in flight, and
    // finishes: everything billed, once.
    const ProcessResult r = run.Wait(2min);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(CreatedBy(r), kTotal) << r.out;
    ASSERT_TRUE(db.sql().Eventually(kOtherSessions, "0"));
    EXPECT_EQ(db.sql().Value(kBilledButDue), "0");
    // Interrupted: the run lost a session before it had billed everything.
    trials.Done(r.err.find("lost its session on ") != std::string::npos);
    EXPECT_EQ(BilledExactlyOnce(db.sql(), kJobs, kGroups), "");
  }
}

// A dry run stopped or killed at any moment leaves every row as it was.
TEST(Interruption, ADryRunLeavesNothing) {
  constexpr int kJobs = 2000, kGroups = 100, kTotal = kJobs + 2 * kGroups;
  testing::TestDatabase db;
  SeedDue(db.sql(), kJobs, kGroups);
  // Every insert the preview tries, counted where its rollback cannot take
  // the count back: how far it has gone.
  db.sql().Exec(
      "CREATE SEQUENCE tried; CREATE FUNCTION count_tried() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM nextval('tried'); RETURN NEW; END $$; CREATE TRIGGER count_tried BEFORE "
      "INSERT ON invoices FOR EACH ROW EXECUTE FUNCTION count_tried()");
  constexpr const char* kTried = "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM tried";
  const std::string digest_sql =
      "SELECT md5(string_agg(r, E'\\n' ORDER BY r)) FROM (SELECT 'j' || t::text AS r FROM jobs t "
      "UNION ALL SELECT 'i' || t::text FROM invoices t) x";
  const std::string before = db.sql().Value(digest_sql);
  // A stop and a kill by turns.
  InterruptionTrials trials("stopped or killed", kTotal * 9 / 10, 2);
  while (trials.More()) {
    const int signal = trials.trials() % 2 == 0 ? SIGTERM : SIGKILL;
    SCOPED_TRACE(SignalName(signal));
    db.sql().Exec("ALTER SEQUENCE tried RESTART");
    std::vector<std::string> argv = CommandArgv();
    argv.push_back("--dry-run");
    Process run(argv, RunEnv(db.Config()), "/tmp");
    ASSERT_TRUE(testing::WaitForCount(db.sql(), kTried, trials.Point()));
    ::kill(run.pid(), signal);
    const ProcessResult r = run.Wait(2min);
    // A preview that finished before its signal came is no fault either.
    if (r.status != 0) {
      EXPECT_EQ(r.status, 128 + signal) << r.err;
    }
    ASSERT_TRUE(db.sql().Eventually(kOtherSessions, "0"));
    trials.Done(r.status == 128 + signal && std::stoll(db.sql().Value(kTried)) < kTotal);
    EXPECT_EQ(db.sql().Value(digest_sql), before);
  }
}

}  // namespace
}  // namespace billing
