// Name lookups while a session holds a connection, and its advisory lock,
// on the real server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "pg/resolve.h"
#include "pg/session.h"
#include "testing/pgtest.h"
#include "testing/scoped_env.h"
#include "testing/subprocess.h"

namespace billing::pg {
namespace {

using namespace std::chrono_literals;
using billing::testing::Descriptors;
using billing::testing::ScopedEnv;
using billing::testing::WaitForChildRunningWith;

constexpr const char* kAdvisoryLocks =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
    "(SELECT oid FROM pg_database WHERE datname = current_database())";

class LookupWhileLockedTest : public billing::testing::DatabaseTest {};

// A helper started while the session holds its connection and lock has none
// of this process's descriptors: only its standard ones, none of them a
// socket. Every socket of this process is close-on-exec (libpq's included).
TEST_F(LookupWhileLockedTest, TheHelperHoldsNothingOfTheSession) {
  ASSERT_TRUE(session().Lock(RunDeadline(), "hashtext($1)", {"org"}).has_value());
  int sockets = 0;
  for (const auto& [fd, target] : Descriptors(::getpid())) {
    if (!target.starts_with("socket:")) continue;
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd << " " << target;
  }
  EXPECT_GT(sockets, 0);

  ScopedEnv hook(kLookupTestHookVar, "slow.billing.test=~60000");
  StopSignal stop;
  const Deadline deadline = RunDeadline().Stoppable(&stop, Deadline::OnStop::kEndNow);
  auto lookup = std::async(std::launch::async, [&] {
    return LookUpNames({"slow.billing.test"}, deadline, Deadline::Clock::time_point::max());
  });
  const pid_t helper = WaitForChildRunningWith(::getpid(), kLookupHelperArg);
  const std::map<int, std::string> fds = billing::testing::StandardDescriptorsOnly(helper);
  stop.Notify(SIGTERM);
  EXPECT_FALSE(lookup.get()[0].has_value());

  ASSERT_GT(helper, 0);
  EXPECT_EQ(fds.size(), 3u);
  for (const auto& [fd, target] : fds) {
    EXPECT_LE(fd, 2);
    EXPECT_FALSE(target.starts_with("socket:")) << fd << " " << target;
  }
  EXPECT_EQ(sql().Value(kAdvisoryLocks), "1");
}

// A process that holds an organisation's lock and is killed while it looks a
// host name up: the server ends its session, and the lock, at once, and the
// helper dies with it. A copy of the process holding its socket would keep
// the lock for as long as the lookup takes.
TEST(LookupWhileLocked, AKilledProcessLetsItsLockGoAtOnce) {
  billing::testing::TestDatabase db;
  config::DbConfig slow = db.Config();
  slow.host = "slow.billing.test";
  billing::testing::Process process(
      {BILLING_LOCKED_LOOKUP_BINARY, db.ConnInfo(), slow.Dsn()},
      {std::string(kLookupTestHookVar) + "=slow.billing.test=~60000"});
  const pid_t helper = WaitForChildRunningWith(process.pid(), kLookupHelperArg, 60s);
  ASSERT_GT(helper, 0) << process.Wait(0ms).err;
  ASSERT_EQ(db.sql().Value(kAdvisoryLocks), "1");

  ::kill(process.pid(), SIGKILL);
  EXPECT_TRUE(db.sql().Eventually(kAdvisoryLocks, "0"));
  const auto ended = process.Wait(10s);
  EXPECT_EQ(ended.status, 128 + SIGKILL);
  EXPECT_EQ(ended.out, "locked\n");
  for (int i = 0; i < 500 && !billing::testing::Ended(helper); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(billing::testing::Ended(helper));
}

}  // namespace
}  // namespace billing::pg
