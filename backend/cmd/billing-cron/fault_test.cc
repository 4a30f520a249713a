// The command when things go wrong around it: its server crashes mid-run,
// several runs for one organisation start together, a stored value is huge.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "latency_proxy/latency_proxy.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/subprocess.h"

namespace billing {
namespace {

using namespace std::chrono_literals;
using testing::BilledExactlyOnce;
using testing::CommandArgv;
using testing::CommandEnv;
using testing::kOrg;
using testing::Process;
using testing::ProcessResult;
using testing::SeedDue;
using testing::WaitForInvoices;

const std::regex kSummary(
    R"(billing-cron: created (\d+) draft invoice\(s\) for org [-0-9a-f]+(?:; [^\n]*)?\n)");

std::vector<std::string> RunEnv(const config::DbConfig& cfg) {
  return CommandEnv(cfg, {std::string("DEFAULT_ORG_ID=") + kOrg});
}

long long CreatedBy(const ProcessResult& r) {
  std::smatch m;
  return std::regex_match(r.out, m, kSummary) ? std::stoll(m[1]) : -1;
}

// No recurring job holds an invoice of this period and is still due: an
// invoice and its job's new date are written together or not at all.
constexpr const char* kBilledButDue =
    "SELECT count(*) FROM invoices i JOIN jobs j ON j.id = i.job_id "
    "WHERE i.invoice_kind = 'periodic' AND j.next_billing_on <= current_date";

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
    int invoices = 0;
    for (int i = 0; i < 6000 && invoices < c.crash_at; ++i) {
      std::this_thread::sleep_for(5ms);
      invoices = std::stoi(cluster.sql().Value(c.count_sql));
    }
    ASSERT_GE(invoices, c.crash_at);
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
    EXPECT_EQ(sql.Value("SELECT count(*) FROM invoices i JOIN jobs j ON j.id = i.job_id "
                        "WHERE i.invoice_kind = 'periodic' AND j.next_billing_on <= current_date"),
              "0");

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

TEST(ConcurrentRuns, OneDraftPerJobAndMilestone) {
  constexpr int kJobs = 300, kGroups = 50;
  for (int processes : {2, 8}) {
    testing::TestDatabase db;
    SeedDue(db.sql(), kJobs, kGroups);
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < processes; ++i) {
      runs.push_back(std::make_unique<Process>(CommandArgv(), RunEnv(db.Config()), "/tmp"));
    }
    long long total = 0;
    for (auto& run : runs) {
      const ProcessResult r = run->Wait(5min);
      EXPECT_EQ(r.status, 0) << r.err;
      total += CreatedBy(r);
    }
    EXPECT_EQ(total, kJobs + 2 * kGroups) << processes << " processes";
    EXPECT_EQ(BilledExactlyOnce(db.sql(), kJobs, kGroups), "") << processes << " processes";
    EXPECT_EQ(db.sql().Value("SELECT count(*) FROM jobs WHERE next_billing_on <= current_date"),
              "0");
  }
}

// The command killed at a random moment, by SIGKILL or SIGTERM. Staff then
// send every draft, and the next run must bill exactly what is left: a job
// that kept its draft while still due would be billed a second time.
TEST(Interruption, NothingIsBilledTwiceOrLeftOut) {
  constexpr int kJobs = 2000, kGroups = 100, kTrials = 10;
  constexpr int kTotal = kJobs + 2 * kGroups;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int trial = 0; trial < kTrials; ++trial) {
    const int signal = trial % 2 == 0 ? SIGKILL : SIGTERM;
    // Well before the end, but a run may still finish before its signal
    // comes: that is no fault, if it billed everything once and said so.
    const int kill_at = std::uniform_int_distribution<int>(1, kTotal * 9 / 10)(random);
    SCOPED_TRACE("trial " + std::to_string(trial) + ": signal " + std::to_string(signal) +
                 " after " + std::to_string(kill_at) + " invoices");
    testing::TestDatabase db;
    SeedDue(db.sql(), kJobs, kGroups);

    Process run(CommandArgv(), RunEnv(db.Config()), "/tmp");
    ASSERT_TRUE(WaitForInvoices(db.sql(), kill_at));
    ::kill(run.pid(), signal);
    const ProcessResult r = run.Wait(60s);
    // A COMMIT the killed command had sent may still be on its way: count
    // once its sessions have ended.
    ASSERT_TRUE(
        db.sql().Eventually("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                            "current_database() AND pid <> pg_backend_pid()",
                            "0"));
    const int kept = std::stoi(db.sql().Value("SELECT count(*) FROM invoices"));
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

// The network path cut in the middle of a batch, at a random byte: the run
// replaces the connection, what it committed is whole, and it finishes,
// billing everything once.
TEST(Interruption, ACutConnectionLeavesWholeInvoices) {
  constexpr int kJobs = 1000, kGroups = 50, kTrials = 4;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const testing::Cluster& cluster = testing::TestCluster();
  for (int trial = 0; trial < kTrials; ++trial) {
    testing::TestDatabase db;
    SeedDue(db.sql(), kJobs, kGroups);
    auto proxy = proxy::LatencyProxy::Start(
        {.target = proxy::ProxyTarget::Unix(cluster.host + "/.s.PGSQL." + cluster.port)});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    config::DbConfig cfg = db.Config();
    cfg.host = "127.0.0.1";
    cfg.port = std::to_string(proxy->port());
    Process run(CommandArgv(), RunEnv(cfg), "/tmp");
    // Well before the end; but a run may still finish before the cut comes:
    // that is no fault, if it billed everything and said so.
    ASSERT_TRUE(
        WaitForInvoices(db.sql(), std::uniform_int_distribution<int>(1, kJobs * 3 / 4)(random)));
    // Within the next few hundred bytes either way: inside some batch, on
    // each connection open now (those made after come through whole).
    const std::uint64_t at = std::uniform_int_distribution<std::uint64_t>(0, 600)(random);
    for (const proxy::ConnectionStats& c : proxy->Stats().connections) {
      if (c.open) proxy->CutAfter(c.id, proxy::Direction::kEither, at);
    }
    // The run replaces what it lost, settles what was in flight, and
    // finishes: everything billed, once.
    const ProcessResult r = run.Wait(2min);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(CreatedBy(r), kJobs + 2 * kGroups) << r.out;
    ASSERT_TRUE(
        db.sql().Eventually("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                            "current_database() AND pid <> pg_backend_pid()",
                            "0"));
    EXPECT_EQ(db.sql().Value(kBilledButDue), "0");
    const int kept = std::stoi(db.sql().Value("SELECT count(*) FROM invoices"));
    const ProcessResult again = testing::Run(CommandArgv(), RunEnv(db.Config()), "/tmp");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(CreatedBy(again), kJobs + 2 * kGroups - kept);
    EXPECT_EQ(BilledExactlyOnce(db.sql(), kJobs, kGroups), "");
  }
}

// A dry run stopped or killed at any moment leaves every row as it was.
TEST(Interruption, ADryRunLeavesNothing) {
  constexpr int kJobs = 2000, kGroups = 100;
  testing::TestDatabase db;
  SeedDue(db.sql(), kJobs, kGroups);
  const std::string digest_sql =
      "SELECT md5(string_agg(r, E'\\n' ORDER BY r)) FROM (SELECT 'j' || t::text AS r FROM jobs t "
      "UNION ALL SELECT 'i' || t::text FROM invoices t) x";
  const std::string before = db.sql().Value(digest_sql);
  std::mt19937 random(std::random_device{}());
  for (const int signal : {SIGTERM, SIGKILL}) {
    std::vector<std::string> argv = CommandArgv();
    argv.push_back("--dry-run");
    Process run(argv, RunEnv(db.Config()), "/tmp");
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1200)(random)));
    ::kill(run.pid(), signal);
    const ProcessResult r = run.Wait(60s);
    // A preview that finished before its signal came is no fault either.
    if (r.status != 0) {
      EXPECT_EQ(r.status, 128 + signal) << r.err;
    }
    ASSERT_TRUE(
        db.sql().Eventually("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                            "current_database() AND pid <> pg_backend_pid()",
                            "0"));
    EXPECT_EQ(db.sql().Value(digest_sql), before) << "signal " << signal;
  }
}

// A stop waits for a COMMIT the server is running, and for nothing else: an
// invoice's last statements before its COMMIT are cancelled once the grace
// period has passed, and nothing of that invoice is kept.
TEST(Interruption, AStopIsHeldUpOnlyByACommit) {
  testing::TestDatabase db;
  SeedDue(db.sql(), 1, 0);
  db.sql().Exec(
      "CREATE FUNCTION slow_date() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "PERFORM pg_sleep(200); RETURN NEW; END $$; CREATE TRIGGER slow_date BEFORE UPDATE OF "
      "next_billing_on ON jobs FOR EACH ROW EXECUTE FUNCTION slow_date()");
  Process run(CommandArgv(), RunEnv(db.Config()), "/tmp");
  bool sleeping = false;
  for (int i = 0; i < 6000 && !sleeping; ++i) {
    sleeping = db.sql().Value(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                   "current_database() AND wait_event = 'PgSleep'") != "0";
    if (!sleeping) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sleeping);
  const auto start = std::chrono::steady_clock::now();
  ::kill(run.pid(), SIGTERM);
  const ProcessResult r = run.Wait(150s);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  if (!testing::TimingsAreMeaningless()) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  ASSERT_TRUE(
      db.sql().Eventually("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                          "current_database() AND pid <> pg_backend_pid()",
                          "0"));
  EXPECT_EQ(db.sql().Value("SELECT count(*) FROM invoices"), "0");
  EXPECT_EQ(db.sql().Value("SELECT count(*) FROM jobs WHERE next_billing_on <= current_date"), "1");
}

// The organisation's lock lives on the run's session. A session ended from
// outside ends the run; a run started at once then bills only what is left.
TEST(RunLock, ALostSessionIsReplacedAndTheLockTakenAgain) {
  constexpr int kJobs = 2000, kGroups = 50;
  testing::TestDatabase db;
  SeedDue(db.sql(), kJobs, kGroups);
  Process first(CommandArgv(), RunEnv(db.Config()), "/tmp");
  ASSERT_TRUE(WaitForInvoices(db.sql(), 200));
  db.sql().Exec(
      "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND granted "
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  Process second(CommandArgv(), RunEnv(db.Config()), "/tmp");
  const ProcessResult r1 = first.Wait(2min);
  const ProcessResult r2 = second.Wait(2min);
  // The first reconnects and tries for the lock once more: whichever run
  // holds it bills what is left; a run that finds it held leaves it so.
  EXPECT_EQ(r1.status, 0) << r1.err;
  EXPECT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(CreatedBy(r1) + CreatedBy(r2), kJobs + 2 * kGroups) << r1.out << r2.out;
  if (r1.err.find("lost its session on ") != std::string::npos) {
    EXPECT_NE(r1.err.find("reconnected to "), std::string::npos) << r1.err;
  }
  EXPECT_EQ(db.sql().Value(kBilledButDue), "0");
  EXPECT_EQ(BilledExactlyOnce(db.sql(), kJobs, kGroups), "");
}

// The server closes idle sessions after a second: pooled connections it ended
// are replaced, the held session never idles that long, and runs still take turns.
TEST(RunLock, IdleSessionTimeoutOnTheServer) {
  constexpr int kJobs = 2000, kGroups = 50;
  testing::TestDatabase db;
  SeedDue(db.sql(), kJobs, kGroups);
  db.sql().Exec("ALTER DATABASE \"" + db.name() + "\" SET idle_session_timeout = '1s'");
  Process first(CommandArgv(), RunEnv(db.Config()), "/tmp");
  Process second(CommandArgv(), RunEnv(db.Config()), "/tmp");
  const ProcessResult r1 = first.Wait(2min);
  const ProcessResult r2 = second.Wait(2min);
  EXPECT_EQ(r1.status, 0) << r1.err;
  EXPECT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(CreatedBy(r1) + CreatedBy(r2), kJobs + 2 * kGroups);
  EXPECT_EQ(BilledExactlyOnce(db.sql(), kJobs, kGroups), "");
}

// The server reads one organisation id written many ways; all of them take
// one lock.
TEST(RunLock, EverySpellingOfTheOrganisationTakesTheSameLock) {
  constexpr int kJobs = 600, kGroups = 50;
  testing::TestDatabase db;
  SeedDue(db.sql(), kJobs, kGroups);
  std::vector<std::unique_ptr<Process>> runs;
  for (const char* org :
       {"11111111-1111-1111-1111-111111111111", "{11111111111111111111111111111111}",
        "1111-1111-1111-1111-1111-1111-1111-1111"}) {
    runs.push_back(std::make_unique<Process>(
        CommandArgv(), CommandEnv(db.Config(), {std::string("DEFAULT_ORG_ID=") + org}), "/tmp"));
  }
  long long total = 0;
  for (auto& run : runs) {
    const ProcessResult r = run->Wait(2min);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    static const std::regex kAnyOrg(
        R"(billing-cron: created (\d+) draft invoice\(s\) for org .+\n)");
    ASSERT_TRUE(std::regex_match(r.out, m, kAnyOrg)) << r.out;
    total += std::stoll(m[1]);
  }
  EXPECT_EQ(total, kJobs + 2 * kGroups);
  EXPECT_EQ(BilledExactlyOnce(db.sql(), kJobs, kGroups), "");
}

// A catalogue probe that fails is no answer: the run's own probe ends the run,
// an invoice's probe leaves that invoice out, and nothing is ever written
// without the optional columns it should have.
TEST(ProbeFailures, NoInvoiceIsWrittenWithoutItsColumns) {
  constexpr int kJobs = 300, kGroups = 30;
  testing::TestDatabase db;
  SeedDue(db.sql(), kJobs, kGroups);
  testing::TestRole role(db);
  const std::string set_role =
      "ALTER ROLE \"" + role.Config().user + "\" IN DATABASE \"" + db.name() + "\" ";
  {
    db.sql().Exec("REVOKE USAGE ON SCHEMA information_schema FROM PUBLIC");
    const ProcessResult r = testing::Run(CommandArgv(), RunEnv(role.Config()), "/tmp");
    db.sql().Exec("GRANT USAGE ON SCHEMA information_schema TO PUBLIC");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = testing::LogMessages(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("permission denied for schema information_schema"), std::string::npos)
        << r.err;
    EXPECT_EQ(db.sql().Value("SELECT count(*) FROM invoices"), "0");
  }
  // Statements cut short at random: whatever fails, what is written is whole.
  db.sql().Exec(set_role + "SET statement_timeout = '1ms'");
  const ProcessResult r = testing::Run(CommandArgv(), RunEnv(role.Config()), "/tmp");
  db.sql().Exec(set_role + "RESET statement_timeout");
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_EQ(db.sql().Value("SELECT count(*) FROM invoices WHERE invoice_kind IS NULL OR "
                           "billing_trigger IS NULL OR line_description IS NULL OR raised_on IS "
                           "NULL OR (invoice_kind = 'periodic' AND client_id IS NULL)"),
            "0");
  EXPECT_EQ(db.sql().Value(kBilledButDue), "0");
  const ProcessResult again = testing::Run(CommandArgv(), RunEnv(role.Config()), "/tmp");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(BilledExactlyOnce(db.sql(), kJobs, kGroups), "");
}

// Round trips to the server, counted at a proxy in front of it, for a run of
// a fresh database seeded with due jobs and groups (two milestones each).
std::uint64_t RoundTripsOfARun(int jobs, int groups) {
  testing::TestDatabase db;
  SeedDue(db.sql(), jobs, groups);
  const testing::Cluster& cluster = testing::TestCluster();
  auto proxy = proxy::LatencyProxy::Start(
      {.target = proxy::ProxyTarget::Unix(cluster.host + "/.s.PGSQL." + cluster.port)});
  EXPECT_TRUE(proxy.has_value()) << proxy.error();
  if (!proxy) return 0;
  config::DbConfig cfg = db.Config();
  cfg.host = "127.0.0.1";
  cfg.port = std::to_string(proxy->port());
  // One session: the count is each invoice's, with no other session's
  // first invoice (six round trips alone) among them.
  const ProcessResult r = testing::Run(
      CommandArgv(),
      CommandEnv(cfg, {std::string("DEFAULT_ORG_ID=") + kOrg, "BILLING_CRON_SESSIONS=1"}), "/tmp");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CreatedBy(r), jobs + 2 * groups);
  return proxy->Stats().round_trips;
}

// Each invoice waits for the server five times when the next item's
// duplicate check rides with it, six times on its own: the check; the client
// probe; the client lookup with the column probes; then the transaction in
// three calls (BEGIN, the insert and the first figures' reads; the figures,
// the second reads; the figures, the date move, COMMIT).
TEST(RoundTrips, FivePerInvoiceAndSixAlone) {
  // The proxy counts a round trip whenever the command sends after an
  // answer has reached it. A command stalled in the middle of a batch (on a
  // loaded machine the kernel sends a corked batch in parts after 200 ms)
  // can only add to that count, never take from it: the fewest of a few runs
  // is the run's own.
  constexpr std::array<std::pair<int, int>, 5> kRuns = {{{0, 0}, {1, 0}, {21, 0}, {0, 1}, {0, 11}}};
  std::array<std::int64_t, kRuns.size()> fewest{};
  fewest.fill(std::numeric_limits<std::int64_t>::max());
  const auto as_expected = [&] {
    const auto [none, one_job, jobs, one_group, groups] = fewest;
    return one_job - none == 6 && jobs - one_job == 20 * 5 && groups - one_group == 20 * 5 &&
           one_group - none == 6 + 5;
  };
  for (int attempt = 0; attempt < 3 && !as_expected(); ++attempt) {
    for (std::size_t i = 0; i < kRuns.size(); ++i) {
      fewest[i] = std::min(
          fewest[i], static_cast<std::int64_t>(RoundTripsOfARun(kRuns[i].first, kRuns[i].second)));
    }
  }
  const auto [none, one_job, jobs, one_group, groups] = fewest;
  SCOPED_TRACE("round trips: " + std::to_string(none) + ", " + std::to_string(one_job) + ", " +
               std::to_string(jobs) + ", " + std::to_string(one_group) + ", " +
               std::to_string(groups));
  EXPECT_EQ(one_job - none, 6) << "a recurring job's invoice alone";
  EXPECT_EQ(jobs - one_job, 20 * 5) << "twenty more recurring jobs";
  EXPECT_EQ(groups - one_group, 20 * 5) << "twenty more milestones";
  EXPECT_EQ(one_group - none, 6 + 5) << "a group's two milestones";
}

// A group whose milestones are 12.5 million empty objects (2.2 MB stored as
// jsonb, 50 MB as text) is skipped, as a group whose JSON does not decode:
// the run bills the rest, in bounded memory, under a memory limit too.
TEST(HugeJsonValue, IsSkippedInBoundedMemory) {
  testing::TestDatabase db;
  const testing::SqlSession& sql = db.sql();
  const std::string job = testing::InsertJob(sql, {.next_billing_on = "current_date - 1"});
  testing::InsertGroup(sql, job, R"([{"price_cents":1000}])",
                       R"([{"label":"Start","share":25,"due_date":"2000-01-01"}])");
  const std::string other = testing::InsertJob(sql, {.next_billing_on = "NULL"});
  testing::InsertGroup(sql, other, R"([{"price_cents":1000}])", "[]");
  // 97,656 objects doubled seven times: far quicker to build than from text.
  sql.Exec(
      "UPDATE engagement_letter_billing_groups SET milestones_json = (WITH RECURSIVE d(n, j) AS ("
      "SELECT 1, ('[' || repeat('{},', 97655) || '{}]')::jsonb UNION ALL "
      "SELECT n + 1, j || j FROM d WHERE n < 8) SELECT j FROM d WHERE n = 8) "
      "WHERE job_id = " +
      testing::SqlLiteral(other));
  ASSERT_EQ(sql.Value("SELECT jsonb_array_length(milestones_json) FROM "
                      "engagement_letter_billing_groups WHERE job_id = " +
                      testing::SqlLiteral(other)),
            "12499968");

  const auto run = [&](const std::string& memory_limit_kib) {
    std::vector<std::string> argv = CommandArgv();
    if (!memory_limit_kib.empty()) {
      argv = {"/bin/sh", "-c", "ulimit -v " + memory_limit_kib + " && exec \"$0\"",
              testing::CommandPath()};
    }
    return Process(argv, RunEnv(db.Config()), "/tmp").Wait();
  };
  // Decoded whole, the value took 2.2 GB: under a 1 GiB limit the run aborted.
  const ProcessResult r = run(testing::MemoryFiguresAreMeaningless() ? "" : "1048576");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CreatedBy(r), 2) << r.out;
  // The group is told once, as one whose JSON does not decode.
  const std::vector<std::string> told = testing::LogMessages(r.err);
  ASSERT_EQ(told.size(), 1u) << r.err;
  EXPECT_TRUE(told[0].starts_with("billing-cron: 1 billing group(s) skipped")) << r.err;
  EXPECT_NE(told[0].find("elements"), std::string::npos) << r.err;
  EXPECT_EQ(sql.Value("SELECT count(*) FROM invoices WHERE job_id = " + testing::SqlLiteral(other)),
            "0");
  if (testing::MemoryFiguresAreMeaningless()) return;
  EXPECT_LT(r.max_rss_kib, 400 * 1024) << "peak resident memory in KiB";
  std::printf("peak resident memory: %ld KiB\n", r.max_rss_kib);

  // With too little memory even for the row, the run ends with one line
  // (libpq's or ours), never an abort.
  const ProcessResult starved = run("150000");
  EXPECT_EQ(starved.status, 1) << starved.err;
  EXPECT_TRUE(testing::IsOneLogLine(starved.err)) << starved.err;
  EXPECT_NE(starved.err.find(" billing-cron: out of memory"), std::string::npos) << starved.err;
}

}  // namespace
}  // namespace billing
