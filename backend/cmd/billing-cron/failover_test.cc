// A night's run across what managed servers do at night: a failover to a
// standby, a restart of the server, a restart of the pooler in front of it,
// an administrator ending the run's sessions. The run replaces each session
// it lost, settles what was in flight, takes the organisation's lock again
// and finishes: exit 0, every due item billed exactly once, the loss and the
// reconnection told. (A server that never comes back ends the run at its
// deadline: ServerCrash, beside the interruption trials.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/pooler.h"
#include "testing/standby.h"
#include "testing/subprocess.h"
#include "testing/trials.h"

namespace billing {
namespace {

using namespace std::chrono_literals;
using testing::BilledExactlyOnce;
using testing::CommandEnv;
using testing::CommandLaunch;
using testing::InterruptionTrials;
using testing::kOrg;
using testing::Launch;
using testing::Process;
using testing::ProcessResult;
using testing::SqlSession;
using testing::StandbyPair;
using Server = StandbyPair::Server;

// The seed of one trial: one organisation, or ten of them billed by a run
// of every organisation with four sessions (each session then loses its
// connection and replaces it).
struct Seed {
  bool many;
  int orgs() const { return many ? 10 : 1; }
  int jobs() const { return many ? 150 : 1500; }  // per organisation
  int groups() const { return many ? 5 : 50; }
  long long total() const { return static_cast<long long>(orgs()) * (jobs() + 2 * groups()); }
  const char* name() const { return many ? "every organisation, 4 sessions" : "one organisation"; }

  void Into(const SqlSession& sql) const {
    if (many) {
      testing::SeedManyOrgs(sql, orgs(), jobs(), groups());
    } else {
      testing::SeedDue(sql, jobs(), groups());
    }
  }
  Launch Run(const config::DbConfig& cfg) const {
    if (many) {
      return CommandLaunch(CommandEnv(cfg, {"BILLING_CRON_SESSIONS=4"}), {"--all-orgs"});
    }
    return CommandLaunch(CommandEnv(cfg, {std::string("DEFAULT_ORG_ID=") + kOrg}));
  }
};

// Whether the run saw the interruption: it lost a session before it had
// billed everything. A run that finished first proves nothing.
bool LostASession(const ProcessResult& r) {
  return r.err.find("lost its session on ") != std::string::npos;
}

// The run finished across its losses: exit 0, each loss followed by a
// reconnection, its totals what the server holds, and the database holding
// each due item once with every billed job's date moved on.
void ExpectFinishedOnce(const SqlSession& sql, const ProcessResult& r, const Seed& seed,
                        bool totals_as_held = true) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (totals_as_held) {
    EXPECT_EQ(testing::CreatedBy(r), seed.total()) << r.out;
  }
  if (LostASession(r)) {
    EXPECT_NE(r.err.find("reconnected to "), std::string::npos) << r.err;
  }
  EXPECT_EQ(BilledExactlyOnce(sql, seed.orgs() * seed.jobs(), seed.orgs() * seed.groups()), "");
  EXPECT_EQ(sql.Value("SELECT count(*) FROM jobs WHERE billing_type = 'recurring' AND "
                      "next_billing_on <= current_date"),
            "0");
}

// The primary stopped at once (-m immediate) while invoices are written, and
// its synchronous standby promoted a second later: the run, given both
// hosts, finds the new primary and finishes there. Nothing acknowledged is
// lost (the standby had every COMMIT), and a COMMIT whose answer was lost
// is settled on the new primary before the run carries on.
TEST(Failover, TheStandbyTakesOverAndTheRunFinishes) {
  InterruptionTrials trials("failover", 1400, 4, 3, 8);
  while (trials.More()) {
    const Seed seed{.many = trials.trials() % 2 == 1};
    SCOPED_TRACE(seed.name());
    StandbyPair pair;
    ASSERT_TRUE(pair.ok());
    seed.Into(pair.sql(Server::kPrimary));
    const Launch launch = seed.Run(pair.Config());
    Process run(launch.argv, launch.env, "/tmp");
    ASSERT_TRUE(testing::WaitForInvoices(pair.sql(Server::kPrimary), trials.Point()));
    pair.StopImmediate(Server::kPrimary);
    // The failover's own delay, as a manager takes it.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 3000)(trials.random())));
    pair.Promote(Server::kStandby);
    const ProcessResult r = run.Wait(3min);
    trials.Done(LostASession(r));
    ExpectFinishedOnce(pair.sql(Server::kStandby), r, seed);
  }
}

// The server restarted (pg_ctl restart -m fast) under the run: its sessions
// are ended, it comes back on the same address, and the run finishes.
TEST(Failover, ARestartOfTheServerIsRiddenOut) {
  InterruptionTrials trials("restart", 1400, 4);
  while (trials.More()) {
    const Seed seed{.many = trials.trials() % 2 == 1};
    SCOPED_TRACE(seed.name());
    testing::PrivateCluster cluster;
    seed.Into(cluster.sql());
    const Launch launch = seed.Run(cluster.Config());
    Process run(launch.argv, launch.env, "/tmp");
    ASSERT_TRUE(testing::WaitForInvoices(cluster.sql(), trials.Point()));
    cluster.Restart();
    const ProcessResult r = run.Wait(3min);
    trials.Done(LostASession(r));
    ExpectFinishedOnce(cluster.sql(), r, seed);
  }
}

// pgbouncer restarted in front of the run (every client connection closed
// at once), in session and in transaction mode: the run connects to it
// again and finishes.
TEST(Failover, ARestartOfThePoolerIsRiddenOut) {
  InterruptionTrials trials("pooler restart", 1400, 4);
  while (trials.More()) {
    const Seed seed{.many = trials.trials() % 4 >= 2};
    const testing::PoolMode mode =
        trials.trials() % 2 == 0 ? testing::PoolMode::kSession : testing::PoolMode::kTransaction;
    SCOPED_TRACE(std::string(seed.name()) + ", " + std::string(testing::PoolModeName(mode)));
    testing::TestDatabase db;
    testing::Pooler pooler(testing::PoolerSettings{.mode = mode});
    ASSERT_TRUE(pooler.running());
    seed.Into(db.sql());
    const Launch launch = seed.Run(pooler.Config(db));
    Process run(launch.argv, launch.env, "/tmp");
    ASSERT_TRUE(testing::WaitForInvoices(db.sql(), trials.Point()));
    pooler.Restart();
    const ProcessResult r = run.Wait(3min);
    trials.Done(LostASession(r));
    ExpectFinishedOnce(db.sql(), r, seed);
  }
}

// An administrator ends every session of the run (pg_terminate_backend),
// the one holding the organisation's lock among them, every few hundred
// milliseconds, up to ten times. Each time waits until the run has raised
// an invoice since the last: a run that raises none between losses gives
// up, which a loaded machine must not bring about.
TEST(Failover, SessionsEndedByAnAdministratorAreReplaced) {
  InterruptionTrials trials("terminated", 1400, 4);
  while (trials.More()) {
    const Seed seed{.many = trials.trials() % 2 == 1};
    SCOPED_TRACE(seed.name());
    testing::TestDatabase db;
    seed.Into(db.sql());
    const Launch launch = seed.Run(db.Config());
    Process run(launch.argv, launch.env, "/tmp");
    ASSERT_TRUE(testing::WaitForInvoices(db.sql(), trials.Point()));
    long long seen = 0;
    for (int i = 0; i < 10; ++i) {
      if (i > 0) std::this_thread::sleep_for(300ms);
      seen = std::stoll(db.sql().Value("SELECT count(*) FROM invoices"));
      if (seen >= seed.total() || !testing::WaitForInvoices(db.sql(), seen + 1)) break;
      db.sql().Exec(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
          "current_database() AND pid <> pg_backend_pid()");
    }
    const ProcessResult r = run.Wait(3min);
    trials.Done(LostASession(r));
    ExpectFinishedOnce(db.sql(), r, seed);
  }
}

// An asynchronous standby may not have what the primary acknowledged when
// it failed: the new primary lacks those invoices and their jobs' dates
// moved on, so the items are due again there. The run finishes on the new
// primary with each item billed once there, and its totals count the lost
// invoices as well as their second billing; the trial prints how many
// acknowledged invoices the failover lost (the operations guide's figure).
TEST(Failover, AnAsynchronousStandbyMayLoseWhatWasAcknowledged) {
  InterruptionTrials trials("asynchronous failover", 1400, 2, 2, 6);
  while (trials.More()) {
    const Seed seed{.many = false};
    StandbyPair pair(StandbyPair::Replication::kAsynchronous);
    ASSERT_TRUE(pair.ok());
    seed.Into(pair.sql(Server::kPrimary));
    const Launch launch = seed.Run(pair.Config());
    Process run(launch.argv, launch.env, "/tmp");
    ASSERT_TRUE(testing::WaitForInvoices(pair.sql(Server::kPrimary), trials.Point()));
    pair.StopImmediate(Server::kPrimary);
    pair.Promote(Server::kStandby);
    const ProcessResult r = run.Wait(3min);
    trials.Done(LostASession(r));
    const long long lost = testing::CreatedBy(r) - seed.total();
    EXPECT_GE(lost, 0) << r.out;
    std::printf("asynchronous failover: %lld acknowledged invoice(s) lost and billed again\n",
                lost);
    ExpectFinishedOnce(pair.sql(Server::kStandby), r, seed, false);
  }
}

}  // namespace
}  // namespace billing
