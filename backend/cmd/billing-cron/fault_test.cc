// The command when things go wrong around it: a stop while a COMMIT runs,
// catalogue probes that fail, a stored value that is huge; and how many
// times it waits for the server. (Runs side by side and runs interrupted
// thousands of invoices in are heavy trials, kept apart: see
// concurrent_runs_test.cc and interruption_test.cc.)
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <limits>
#include <thread>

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
using testing::kOrg;
using testing::Process;
using testing::ProcessResult;
using testing::SeedDue;

std::vector<std::string> RunEnv(const config::DbConfig& cfg) {
  return CommandEnv(cfg, {std::string("DEFAULT_ORG_ID=") + kOrg});
}

// No recurring job holds an invoice of this period and is still due: an
// invoice and its job's new date are written together or not at all.
constexpr const char* kBilledButDue =
    "SELECT count(*) FROM invoices i JOIN jobs j ON j.id = i.job_id "
    "WHERE i.invoice_kind = 'periodic' AND j.next_billing_on <= current_date";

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
  for (int attempt = 0; attempt < 5 && !as_expected(); ++attempt) {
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

// Round trips of a run of every organisation with work (one session), on a
// fresh database holding `orgs` organisations of `jobs` due recurring jobs
// each, and as many organisations again with nothing due today.
std::uint64_t RoundTripsOfARunOfMany(int orgs, int jobs) {
  testing::TestDatabase db;
  for (const std::string& org : testing::SeedManyOrgs(db.sql(), 2 * orgs, jobs, 0)) {
    if (org > "5e000000-0000-4000-8000-" + std::string(12 - std::to_string(orgs).size(), '0') +
                  std::to_string(orgs)) {
      db.sql().Exec("UPDATE jobs SET next_billing_on = current_date + 3 WHERE org_id = " +
                    testing::SqlLiteral(org));
    }
  }
  const testing::Cluster& cluster = testing::TestCluster();
  auto proxy = proxy::LatencyProxy::Start(
      {.target = proxy::ProxyTarget::Unix(cluster.host + "/.s.PGSQL." + cluster.port)});
  EXPECT_TRUE(proxy.has_value()) << proxy.error();
  if (!proxy) return 0;
  config::DbConfig cfg = db.Config();
  cfg.host = "127.0.0.1";
  cfg.port = std::to_string(proxy->port());
  std::vector<std::string> argv = CommandArgv();
  argv.push_back("--all-orgs");
  const ProcessResult r = testing::Run(argv, CommandEnv(cfg, {"BILLING_CRON_SESSIONS=1"}), "/tmp");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(db.sql().Value("SELECT count(*) FROM invoices"), std::to_string(orgs * jobs));
  return proxy->Stats().round_trips;
}

// An organisation of a run of many costs the run one round trip beyond its
// invoices', however many organisations the run has: its lock with its
// selections, which carry the unlock of the organisation before it on the
// session (the last one's goes alone, once a session). The catalogue is
// asked once for the run, and organisations with nothing due today are not
// listed. An organisation's first invoice is an invoice alone, one round
// trip more than the next (its duplicate check rides with no earlier
// COMMIT), as in a run of one.
TEST(RoundTrips, OnePerOrganisationInARunOfMany) {
  std::uint64_t two_orgs = 0, twelve_orgs = 0, one_org = 0, eleven_jobs = 0;
  // Ten more organisations of one invoice each, against ten more invoices of
  // one organisation: what an organisation costs beyond its invoice alone.
  const auto beyond = [&] {
    const auto invoice = static_cast<std::int64_t>(eleven_jobs - one_org) / 10;
    return static_cast<std::int64_t>(twelve_orgs - two_orgs) - 10 * (invoice + 1);
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto least = [&](std::uint64_t& fewest, std::uint64_t got) {
      fewest = attempt == 0 ? got : std::min(fewest, got);
    };
    least(two_orgs, RoundTripsOfARunOfMany(2, 1));
    least(twelve_orgs, RoundTripsOfARunOfMany(12, 1));
    least(one_org, RoundTripsOfARunOfMany(1, 1));
    least(eleven_jobs, RoundTripsOfARunOfMany(1, 11));
    if (beyond() <= 10 * 1 && (eleven_jobs - one_org) % 10 == 0) break;
  }
  SCOPED_TRACE("round trips: " + std::to_string(two_orgs) + ", " + std::to_string(twelve_orgs) +
               ", " + std::to_string(one_org) + ", " + std::to_string(eleven_jobs));
  EXPECT_EQ((eleven_jobs - one_org) % 10, 0u) << "an invoice's round trips, steady";
  EXPECT_LE(beyond(), 10 * 1);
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
