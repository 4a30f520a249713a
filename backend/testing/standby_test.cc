// The test helper's primary and standby: what the failover trials stand on.
#include "testing/standby.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

namespace billing::testing {
namespace {

using Server = StandbyPair::Server;

// The port of the server that a client given both hosts reaches when it
// wants one that takes writes, as PGTARGETSESSIONATTRS=read-write asks.
std::string ReadWritePort(const StandbyPair& pair) {
  const std::string dsn = pair.Config().Dsn() + " target_session_attrs=read-write";
  SqlSession client(dsn);
  return client.Value("SHOW port");
}

TEST(StandbyPair, SynchronousStandbyTakesOverAfterImmediateStop) {
  StandbyPair pair;
  ASSERT_TRUE(pair.ok());
  // The setting lives on the primary alone.
  EXPECT_EQ(pair.sql(Server::kPrimary).Value("SHOW synchronous_standby_names"), "*");
  EXPECT_EQ(pair.sql(Server::kStandby).Value("SHOW synchronous_standby_names"), "");
  EXPECT_EQ(pair.sql(Server::kStandby).Value("SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(pair.sql(Server::kStandby).Value("SELECT count(*) FROM jobs"), "0")
      << "the standby has the reference schema";
  EXPECT_EQ(ReadWritePort(pair), pair.Config(Server::kPrimary).port);

  pair.sql(Server::kPrimary).Exec("CREATE TABLE probe (n int); INSERT INTO probe VALUES (1)");
  ASSERT_TRUE(pair.WaitForReplay(Server::kPrimary, Server::kStandby));
  EXPECT_EQ(pair.sql(Server::kStandby).Value("SELECT count(*) FROM probe"), "1");

  pair.StopImmediate(Server::kPrimary);
  EXPECT_EQ(pair.Pid(Server::kPrimary), 0);
  pair.Promote(Server::kStandby);
  // No COMMIT waits on the new primary: it has no standby, and no setting
  // that asks for one.
  EXPECT_EQ(pair.sql(Server::kStandby).Value("SHOW synchronous_standby_names"), "");
  pair.sql(Server::kStandby).Exec("INSERT INTO probe VALUES (2)");
  EXPECT_EQ(pair.sql(Server::kStandby).Value("SELECT sum(n) FROM probe"), "3");
  EXPECT_EQ(ReadWritePort(pair), pair.Config(Server::kStandby).port);

  const pid_t before = pair.Pid(Server::kStandby);
  pair.Restart(Server::kStandby);
  EXPECT_NE(pair.Pid(Server::kStandby), before);
  pair.sql(Server::kStandby).Exec("INSERT INTO probe VALUES (3)");
  EXPECT_EQ(pair.sql(Server::kStandby).Value("SELECT sum(n) FROM probe"), "6");
}

TEST(StandbyPair, AsynchronousStandbyStreamsWithoutHoldingCommits) {
  StandbyPair pair(StandbyPair::Replication::kAsynchronous);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair.sql(Server::kPrimary).Value("SHOW synchronous_standby_names"), "");
  EXPECT_EQ(pair.sql(Server::kPrimary).Value("SELECT sync_state FROM pg_stat_replication"),
            "async");
  pair.sql(Server::kPrimary).Exec("CREATE TABLE probe (n int); INSERT INTO probe VALUES (1)");
  ASSERT_TRUE(pair.WaitForReplay(Server::kPrimary, Server::kStandby));
  EXPECT_EQ(pair.sql(Server::kStandby).Value("SELECT count(*) FROM probe"), "1");
}

}  // namespace
}  // namespace billing::testing
