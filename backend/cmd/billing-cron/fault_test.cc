// The command when things go wrong around it: its server crashes mid-run,
// several runs for one organisation start together.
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

    // A run that lost its server fails: no summary, how many it raised, and
    // one fatal line.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = testing::LogMessages(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("billing-cron: raised ")) << r.err;
    EXPECT_TRUE(lines[1].starts_with("billing-cron: ")) << r.err;

    cluster.Resume();
    const testing::SqlSession& sql = cluster.sql();
    const int before = std::stoi(sql.Value("SELECT count(*) FROM invoices"));
    EXPECT_LT(before, total) << "the run ended before the crash";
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

}  // namespace
}  // namespace billing
