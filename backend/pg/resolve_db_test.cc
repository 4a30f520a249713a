// Name lookups while a session holds a connection, and its advisory lock,
// on the real server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "pg/session.h"
#include "testing/pgtest.h"
#include "testing/subprocess.h"

namespace billing::pg {
namespace {

using namespace std::chrono_literals;
using billing::testing::Descriptors;

constexpr const char* kAdvisoryLocks =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
    "(SELECT oid FROM pg_database WHERE datname = current_database())";

class LookupWhileLockedTest : public billing::testing::DatabaseTest {};

// Every socket of this process is close-on-exec while a session holds its
// connection and lock (libpq's included), so no program it starts keeps them.
TEST_F(LookupWhileLockedTest, EverySocketIsCloseOnExec) {
  ASSERT_TRUE(session().Lock(RunDeadline(), "hashtext($1)", {"org"}).has_value());
  int sockets = 0;
  for (const auto& [fd, target] : Descriptors(::getpid())) {
    if (!target.starts_with("socket:")) continue;
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd << " " << target;
  }
  EXPECT_GT(sockets, 0);
}

// A process that holds an organisation's lock and is killed while it looks a
// host name up: the server ends its session, and the lock, at once. A copy of
// the process holding its socket would keep the lock for as long as the
// lookup takes.
TEST(LookupWhileLocked, AKilledProcessLetsItsLockGoAtOnce) {
  billing::testing::TestDatabase db;
  config::DbConfig slow = db.Config();
  slow.host = "slow.billing.test";
  billing::testing::Process process(
      {BILLING_LOCKED_LOOKUP_BINARY, db.ConnInfo(), slow.Dsn(), "slow.billing.test=~60000"}, {});
  bool looking_up = false;
  for (int i = 0; i < 6000 && !looking_up; ++i) {
    // Asleep once it has said so: waiting in its lookup.
    looking_up = process.ErrorSoFar() == "looking up\n" &&
                 billing::testing::ProcessState(process.pid()) == "S";
    if (!looking_up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(looking_up) << process.ErrorSoFar();
  ASSERT_EQ(db.sql().Value(kAdvisoryLocks), "1");

  ::kill(process.pid(), SIGKILL);
  EXPECT_TRUE(db.sql().Eventually(kAdvisoryLocks, "0"));
  const auto ended = process.Wait(10s);
  EXPECT_EQ(ended.status, 128 + SIGKILL);
  EXPECT_EQ(ended.out, "locked\n");
}

}  // namespace
}  // namespace billing::pg
