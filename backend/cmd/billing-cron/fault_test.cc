// The command when things go wrong around it: its server crashes mid-run,
// several runs for one organisation start together, a stored value is huge.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>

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

const std::regex kSummary(R"(billing-cron: created (\d+) draft invoice\(s\) for org [-0-9a-f]+\n)");

std::vector<std::string> RunEnv(const config::DbConfig& cfg) {
  return CommandEnv(cfg, {std::string("DEFAULT_ORG_ID=") + kOrg});
}

long long CreatedBy(const ProcessResult& r) {
  std::smatch m;
  return std::regex_match(r.out, m, kSummary) ? std::stoll(m[1]) : -1;
}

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

    Process run(CommandArgv(), RunEnv(cluster.Config()), "/tmp");
    int invoices = 0;
    for (int i = 0; i < 6000 && invoices < c.crash_at; ++i) {
      std::this_thread::sleep_for(5ms);
      invoices = std::stoi(cluster.sql().Value(c.count_sql));
    }
    ASSERT_GE(invoices, c.crash_at);
    cluster.Crash();
    const ProcessResult r = run.Wait(60s);
    const int total = c.jobs + 2 * c.groups;

    // A run that lost its server fails: one fatal line, no summary.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(testing::IsOneLogLine(r.err)) << r.err;
    EXPECT_NE(r.err.find(" billing-cron: "), std::string::npos) << r.err;

    cluster.Resume();
    const testing::SqlSession& sql = cluster.sql();
    const int before = std::stoi(sql.Value("SELECT count(*) FROM invoices"));
    EXPECT_LT(before, total) << "the run ended before the crash";
    // Every row is whole, and every periodic invoice either moved its job's
    // date on or is a draft of this period that the duplicate check finds.
    EXPECT_EQ(sql.Value("SELECT count(*) FROM invoices WHERE invoice_no IS NULL OR invoice_kind "
                        "IS NULL OR raised_on IS NULL OR period IS NULL OR line_description IS "
                        "NULL OR billing_trigger IS NULL"),
              "0");
    EXPECT_EQ(sql.Value("SELECT count(*) FROM invoices i JOIN jobs j ON j.id = i.job_id "
                        "WHERE i.invoice_kind = 'periodic' AND j.next_billing_on <= current_date "
                        "AND NOT (i.status = 'draft' AND i.period = "
                        "to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM'))"),
              "0");

    // The next run bills what is left, exactly once.
    const ProcessResult again = testing::Run(CommandArgv(), RunEnv(cluster.Config()), "/tmp");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(CreatedBy(again), total - before);
    EXPECT_EQ(BilledExactlyOnce(sql, c.jobs, c.groups), "");
    // A job whose draft was written just before the crash, but not its new
    // date, stays due until its period changes; the duplicate check holds it.
    EXPECT_LE(std::stoi(sql.Value("SELECT count(*) FROM jobs WHERE billing_type = 'recurring' "
                                  "AND next_billing_on <= current_date")),
              1);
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
  EXPECT_EQ(r.err, "");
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
