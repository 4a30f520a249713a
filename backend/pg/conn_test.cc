// Connecting host by host, address by address, as libpq does, against the
// real server.
#include "pg/conn.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "config/db.h"
#include "testing/pgtest.h"
#include "testing/scoped_env.h"

namespace billing::pg {
namespace {

using namespace std::chrono_literals;
using billing::testing::ScopedEnv;
using billing::testing::SilentServer;
using billing::testing::TestDatabase;

Deadline RunDeadline() { return Deadline::After(60s); }

// What libpq itself says when it fails to connect with the string, blocking,
// in the layer's one-line form.
std::string LibpqSays(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::string said =
      PQstatus(c) == CONNECTION_OK ? "connected" : CutEchoes(OneLine(PQerrorMessage(c)));
  PQfinish(c);
  return said;
}

std::string ServerPort(Conn& conn) {
  auto result = conn.Exec(RunDeadline(), "SELECT current_setting('port')", {});
  std::string port;
  if (!result || !result->ScanRow(0, port)) return "?";
  return port;
}

// connect_timeout bounds each address, not the whole: a first host that never
// answers is given up after it, and the next one connects. The command's
// settings reach it within the connection check's 3 seconds; the timeout is
// read as libpq reads it ("2 " is 2 seconds).
TEST(ConnectOneAddressAtATime, ASilentFirstHostIsPassedOverAfterConnectTimeout) {
  SilentServer silent;
  TestDatabase db;
  config::DbConfig cfg = db.Config();
  cfg.host = "127.0.0.1," + cfg.host;
  cfg.port = silent.port() + "," + cfg.port;
  for (const char* timeout : {"2", "2 ", " 1"}) {
    SCOPED_TRACE(timeout);
    ScopedEnv env("PGCONNECT_TIMEOUT", timeout);
    const int before = silent.Connections();
    const auto start = std::chrono::steady_clock::now();
    auto pool = config::ConnectPool(RunDeadline(), cfg);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    EXPECT_EQ(silent.Connections(), before + 1);
    if (!billing::testing::TimingsAreMeaningless()) {
      EXPECT_GE(took, 1900ms);
      EXPECT_LT(took, 2900ms);
    }
  }
}

// When every address fails, the error is libpq's: what each host said, in
// order, and a server that refuses the session ends the connection there, the
// hosts after it untried.
TEST(ConnectOneAddressAtATime, FailuresAreToldAsLibpqTellsThem) {
  TestDatabase db;
  const config::DbConfig cfg = db.Config();
  const std::string sock = cfg.host, port = cfg.port, name = cfg.name;
  const std::string cases[] = {
      "host='127.0.0.1,127.0.0.1' port='1,2'",
      "host='127.0.0.1," + sock + "' port='1," + port + "' user=postgres dbname=no_such_database",
      "host='" + sock + ",127.0.0.1' port='" + port + ",1' user=no_such_role dbname=" + name,
      "host='" + sock + "," + sock + "' port='" + port + "," + port +
          "' user=postgres dbname=" + name + " target_session_attrs=standby",
      "host='/nonexistent,127.0.0.1' port='" + port + ",1'",
      "host=127.0.0.1 port=1 sslmode=bogus",
  };
  for (const std::string& conninfo : cases) {
    auto conn = Conn::Open(conninfo, RunDeadline());
    ASSERT_FALSE(conn.has_value()) << conninfo;
    EXPECT_EQ(conn.error().kind, ErrorKind::kConnectionLost) << conninfo;
    EXPECT_EQ(conn.error().message, LibpqSays(conninfo)) << conninfo;
  }
  // A connect_timeout libpq cannot read fails before any server is tried, with
  // libpq's reason (libpq itself puts the first server it tried before it).
  const std::string unreadable = "host=127.0.0.1 port=1 connect_timeout=2s";
  auto refused = Conn::Open(unreadable, RunDeadline());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kClient);
  EXPECT_EQ(refused.error().message,
            "invalid integer value \"2s\" for connection option \"connect_timeout\"");
  EXPECT_TRUE(LibpqSays(unreadable).ends_with(refused.error().message)) << LibpqSays(unreadable);
}

// target_session_attrs as libpq takes it: a server that does not qualify is
// passed over for the next host.
TEST(ConnectOneAddressAtATime, ServersThatDoNotQualifyArePassedOver) {
  TestDatabase db;
  billing::testing::PrivateCluster read_only;
  const config::DbConfig primary = db.Config();
  const config::DbConfig other = read_only.Config();
  read_only.sql().Exec("CREATE DATABASE \"" + db.name() + "\"");
  read_only.sql().Exec("ALTER SYSTEM SET default_transaction_read_only = on");
  read_only.sql().Exec("SELECT pg_reload_conf()");
  auto conninfo = [&](const config::DbConfig& first, const config::DbConfig& second,
                      const std::string& attrs) {
    return "host='" + first.host + "," + second.host + "' port='" + first.port + "," + second.port +
           "' user=postgres dbname='" + db.name() + "' target_session_attrs=" + attrs;
  };
  const struct {
    std::string conninfo;
    std::string reaches;  // the port of the server connected to
  } cases[] = {
      {conninfo(other, primary, "read-write"), primary.port},
      {conninfo(primary, other, "read-only"), other.port},
      {conninfo(other, primary, "primary"), other.port},  // neither is a standby
      {conninfo(primary, other, "prefer-standby"), primary.port},
      {conninfo(other, primary, "any"), other.port},
  };
  for (const auto& c : cases) {
    auto conn = Conn::Open(c.conninfo, RunDeadline());
    ASSERT_TRUE(conn.has_value()) << c.conninfo << ": " << conn.error().message;
    EXPECT_EQ(ServerPort(**conn), c.reaches) << c.conninfo;
  }
  const std::string none = conninfo(primary, other, "standby");
  auto refused = Conn::Open(none, RunDeadline());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, LibpqSays(none));
}

}  // namespace
}  // namespace billing::pg
