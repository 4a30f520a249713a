// Settings and the checked pool against the real test server.
#include "config/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "testing/pgtest.h"
#include "testing/scoped_env.h"
#include "testing/subprocess.h"

namespace billing::config {
namespace {

using namespace std::chrono_literals;
using billing::testing::ScopedEnv;
using billing::testing::SilentServer;
using billing::testing::TempDir;
using billing::testing::TestDatabase;
using billing::testing::TestRole;

pg::Deadline RunDeadline() { return pg::Deadline::After(120s); }

// Settings that reach a server that accepts connections and never answers.
DbConfig SilentServerConfig(const SilentServer& server) {
  return DbConfig{.host = "127.0.0.1",
                  .port = server.port(),
                  .user = "postgres",
                  .password = "",
                  .name = "dovo",
                  .ssl_mode = "disable"};
}

TEST(ConnectPool, PasswordsWithAwkwardCharactersLogIn) {
  TestDatabase db;
  for (const std::string password : {"s p", "it's", "back\\slash", "\\' x='y'", "\"q\" #"}) {
    TestRole role(db, password);
    auto pool = ConnectPool(RunDeadline(), role.Config());
    ASSERT_TRUE(pool.has_value()) << password << ": " << pool.error().message;
    EXPECT_TRUE((*pool)->Exec(RunDeadline(), "SELECT 1").has_value());
  }
}

// Every connection of the pool reports the application name, beside the
// connection string and without changing it; libpq's PGAPPNAME still wins
// where it is set (ApplicationName is then empty).
TEST(ConnectPool, ConnectionsReportTheApplicationName) {
  TestDatabase db;
  auto shown = [&](const DbConfig& cfg) {
    auto pool = ConnectPool(RunDeadline(), cfg);
    EXPECT_TRUE(pool.has_value()) << pool.error().message;
    if (!pool) return std::string();
    auto row = (*pool)->QueryRow(RunDeadline(), "SELECT current_setting('application_name')");
    std::string name;
    EXPECT_TRUE(row.has_value() && row->Scan(name).has_value());
    return name;
  };
  DbConfig cfg = db.Config();
  const std::string dsn = cfg.Dsn();
  cfg.application_name = "billing-cron org=it's";
  EXPECT_EQ(cfg.Dsn(), dsn);
  EXPECT_EQ(shown(cfg), "billing-cron org=it's");
  cfg.application_name = "";
  EXPECT_EQ(shown(cfg), "billing-cron");
  ScopedEnv app("PGAPPNAME", "mine");
  EXPECT_EQ(shown(cfg), "mine");
}

TEST(ConnectPool, FailuresNeverShowThePassword) {
  TestDatabase db;
  TestRole role(db, "right pass");
  const std::string secret = "wr'ong\\ pass";
  DbConfig wrong = role.Config();
  wrong.password = secret;
  DbConfig bad_port = wrong;
  bad_port.port = "abc";
  DbConfig bad_ssl = wrong;
  bad_ssl.ssl_mode = "Disable";
  DbConfig refused = wrong;
  // Not `= "1"`: at -O3, g++ 12 takes that assignment for an overlapping copy (-Wrestrict).
  refused.port = std::string("1");
  const struct {
    const char* name;
    DbConfig cfg;
    const char* mentions;
  } cases[] = {
      {"wrong password", wrong, "password authentication failed"},
      {"bad port", bad_port, "port"},
      {"bad sslmode", bad_ssl, "sslmode"},
      {"refused", refused, "refused"},
  };
  for (const auto& c : cases) {
    auto pool = ConnectPool(RunDeadline(), c.cfg);
    ASSERT_FALSE(pool.has_value()) << c.name;
    const std::string& message = pool.error().message;
    EXPECT_NE(message.find(c.mentions), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find("wr'ong"), std::string::npos) << message;
    EXPECT_EQ(message.find("ong\\ pass"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// A password that is short, or the same as the user name, leaves the message
// as libpq wrote it: the mask never searches a message for the password.
TEST(ConnectPool, ShortOrUserNamePasswordsLeaveTheMessageWhole) {
  TestDatabase db;
  TestRole role(db, "right pass");
  const DbConfig right = role.Config();
  for (const std::string& password : {std::string("pass"), std::string("a"), right.user}) {
    DbConfig cfg = right;
    cfg.password = password;
    auto pool = ConnectPool(RunDeadline(), cfg);
    ASSERT_FALSE(pool.has_value()) << password;
    const std::string& message = pool.error().message;
    EXPECT_NE(message.find("password authentication failed for user \"" + cfg.user + "\""),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find('*'), std::string::npos) << message;
  }
}

TEST(ConnectPool, EmptyPasswordComesFromThePasswordFileNotPGPASSWORD) {
  TestDatabase db;
  TestRole role(db, "from file");
  // With an application name the pool rewrites the connection string: the
  // empty password must survive that too.
  for (const char* application_name : {"", "billing-cron org=x"}) {
    SCOPED_TRACE(application_name);
    DbConfig cfg = role.Config();
    cfg.password = "";
    cfg.application_name = application_name;
    // The connection string's empty password wins over PGPASSWORD...
    ScopedEnv pgpassword("PGPASSWORD", "from file");
    TempDir dir;
    ScopedEnv passfile("PGPASSFILE", dir.path() + "/pgpass");
    EXPECT_FALSE(ConnectPool(RunDeadline(), cfg).has_value());
    // ...and libpq looks it up in the password file instead.
    dir.Write("pgpass", "127.0.0.1:" + cfg.port + ":" + cfg.name + ":" + cfg.user + ":from file\n");
    ::chmod((dir.path() + "/pgpass").c_str(), 0600);
    auto pool = ConnectPool(RunDeadline(), cfg);
    EXPECT_TRUE(pool.has_value()) << pool.error().message;
  }
}

// A host name is looked up by the layer and libpq connects to the addresses,
// keeping the name: the password file is searched by it, and messages name it.
TEST(ConnectPool, HostNamesReachTheServerByTheirAddresses) {
  TestDatabase db;
  TestRole role(db, "by name");
  DbConfig cfg = role.Config();
  cfg.host = "localhost";
  cfg.password = "";
  TempDir dir;
  dir.Write("pgpass", "localhost:" + cfg.port + ":" + cfg.name + ":" + cfg.user + ":by name\n");
  ::chmod((dir.path() + "/pgpass").c_str(), 0600);
  ScopedEnv passfile("PGPASSFILE", dir.path() + "/pgpass");
  auto pool = ConnectPool(RunDeadline(), cfg);
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  EXPECT_TRUE((*pool)->Exec(RunDeadline(), "SELECT 1").has_value());

  cfg.port = "1";
  auto refused = ConnectPool(RunDeadline(), cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find(
                "connection to server at \"localhost\" (127.0.0.1), port 1 failed"),
            std::string::npos)
      << refused.error().message;
}

TEST(ConnectPool, SilentServerFailsTheCheckInThreeSeconds) {
  SilentServer server;
  const DbConfig cfg = SilentServerConfig(server);
  const auto start = std::chrono::steady_clock::now();
  auto pool = ConnectPool(RunDeadline(), cfg);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().kind, pg::ErrorKind::kDeadline);
  EXPECT_TRUE(pool.error().message.starts_with("the connection check did not finish within 3 s: "))
      << pool.error().message;
  EXPECT_NE(pool.error().message.find("host=127.0.0.1 port=" + server.port()), std::string::npos)
      << pool.error().message;
  if (!billing::testing::TimingsAreMeaningless()) {
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 3s + billing::testing::kLoadSlack);
  }
  // The caller's own deadline, shorter than the check, is not the check's to tell.
  auto short_run = ConnectPool(pg::Deadline::After(300ms), cfg);
  ASSERT_FALSE(short_run.has_value());
  EXPECT_EQ(short_run.error().kind, pg::ErrorKind::kDeadline);
  EXPECT_EQ(short_run.error().message.find("connection check"), std::string::npos)
      << short_run.error().message;
}

TEST(ConnectPool, ConnectTimeoutFromTheEnvironmentIsHonoured) {
  SilentServer server;
  ScopedEnv timeout("PGCONNECT_TIMEOUT", "1");  // libpq takes 1 as 2 seconds
  const DbConfig cfg = SilentServerConfig(server);
  const auto start = std::chrono::steady_clock::now();
  auto pool = ConnectPool(RunDeadline(), cfg);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().kind, pg::ErrorKind::kConnectionLost);
  EXPECT_NE(pool.error().message.find("timeout expired"), std::string::npos)
      << pool.error().message;
  if (!billing::testing::TimingsAreMeaningless()) {
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2s + billing::testing::kLoadSlack);
  }
}

}  // namespace
}  // namespace billing::config
