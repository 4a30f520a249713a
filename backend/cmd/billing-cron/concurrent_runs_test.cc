// Runs for one organisation side by side: started together, one started as
// another loses its session and replaces it, under a server that closes idle sessions. Each
// due item is billed once, whichever run bills it. On a loaded machine a run
// started beside others may fail its connection check; it then bills
// nothing, and a clean run afterwards bills what the others left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/subprocess.h"
#include "testing/trials.h"

namespace billing {
namespace {

using namespace std::chrono_literals;
using testing::BilledExactlyOnce;
using testing::CommandEnv;
using testing::CommandLaunch;
using testing::kOrg;
using testing::Launch;
using testing::Process;
using testing::ProcessResult;
using testing::SeedDue;

Launch RunOf(const config::DbConfig& cfg, const std::string& org = kOrg) {
  return CommandLaunch(CommandEnv(cfg, {"DEFAULT_ORG_ID=" + org}));
}

constexpr const char* kBilledButDue =
    "SELECT count(*) FROM invoices i JOIN jobs j ON j.id = i.job_id "
    "WHERE i.invoice_kind = 'periodic' AND j.next_billing_on <= current_date";

TEST(ConcurrentRuns, OneDraftPerJobAndMilestone) {
  constexpr int kJobs = 300, kGroups = 50;
  for (int processes : {2, 8}) {
    SCOPED_TRACE(std::to_string(processes) + " runs");
    testing::TestDatabase db;
    SeedDue(db.sql(), kJobs, kGroups);
    const Launch run = RunOf(db.Config());
    testing::BillTogetherThenAlone(db.sql(), std::vector<Launch>(processes, run), run, kJobs,
                                   kGroups);
    EXPECT_EQ(db.sql().Value("SELECT count(*) FROM jobs WHERE next_billing_on <= current_date"),
              "0");
  }
}

// The organisation's lock lives on the run's session. A session ended from
// outside is replaced: the run reconnects and tries for the lock once more.
// A run started at once may take it meanwhile; whichever holds it bills
// what is left, and the other leaves it so.
TEST(RunLock, ALostSessionIsReplacedAndTheLockTakenAgain) {
  constexpr int kJobs = 2000, kGroups = 50;
  testing::TestDatabase db;
  SeedDue(db.sql(), kJobs, kGroups);
  const Launch run = RunOf(db.Config());
  Process first(run.argv, run.env, "/tmp");
  ASSERT_TRUE(testing::WaitForInvoices(db.sql(), 200));
  db.sql().Exec(
      "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND granted "
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  testing::RunsTogether second({run});
  const ProcessResult r1 = first.Wait(2min);
  second.Wait(2min);
  EXPECT_EQ(r1.status, 0) << r1.err;
  if (r1.err.find("lost its session on ") != std::string::npos) {
    EXPECT_NE(r1.err.find("reconnected to "), std::string::npos) << r1.err;
  }
  EXPECT_EQ(db.sql().Value(kBilledButDue), "0");
  if (second.ended_well() == 1) {
    EXPECT_EQ(testing::CreatedBy(r1) + second.created(), kJobs + 2 * kGroups) << r1.out;
    EXPECT_EQ(BilledExactlyOnce(db.sql(), kJobs, kGroups), "") << "the runs left items";
  }
  testing::ExpectACleanRunBillsTheRest(db.sql(), run, kJobs, kGroups);
}

// The server closes idle sessions after a second: pooled connections it ended
// are replaced, the held session never idles that long, and runs still take turns.
TEST(RunLock, IdleSessionTimeoutOnTheServer) {
  constexpr int kJobs = 2000, kGroups = 50;
  testing::TestDatabase db;
  SeedDue(db.sql(), kJobs, kGroups);
  db.sql().Exec("ALTER DATABASE \"" + db.name() + "\" SET idle_session_timeout = '1s'");
  const Launch run = RunOf(db.Config());
  testing::BillTogetherThenAlone(db.sql(), {run, run}, run, kJobs, kGroups);
}

// The server reads one organisation id written many ways; all of them take
// one lock.
TEST(RunLock, EverySpellingOfTheOrganisationTakesTheSameLock) {
  constexpr int kJobs = 600, kGroups = 50;
  testing::TestDatabase db;
  SeedDue(db.sql(), kJobs, kGroups);
  std::vector<Launch> runs;
  for (const char* org :
       {"11111111-1111-1111-1111-111111111111", "{11111111111111111111111111111111}",
        "1111-1111-1111-1111-1111-1111-1111-1111"}) {
    runs.push_back(RunOf(db.Config(), org));
  }
  testing::BillTogetherThenAlone(db.sql(), runs, RunOf(db.Config()), kJobs, kGroups);
}

}  // namespace
}  // namespace billing
