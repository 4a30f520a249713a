// The built command, run as a scheduler would run it: a clean environment,
// its own working directory, and only its output and exit status to go by.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/text.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/subprocess.h"

namespace billing {
namespace {

using namespace std::chrono_literals;
using testing::CommandArgv;
using testing::CommandEnv;
using testing::ProcessResult;
using testing::SilentServer;
using testing::TempDir;
using testing::TestDatabase;
using testing::TestRole;

constexpr const char* kDefaultOrg = "00000000-0000-0000-0000-000000000001";

ProcessResult RunCommand(const std::vector<std::string>& env, const std::string& cwd = "") {
  TempDir home;
  return testing::Run(CommandArgv(), env, cwd.empty() ? home.path() : cwd);
}

std::string Summary(std::string_view org, int created = 0) {
  return "billing-cron: created " + std::to_string(created) + " draft invoice(s) for org " +
         std::string(org) + "\n";
}

// Settings that lead nowhere: a run that gets past the switch fails with "db: ".
config::DbConfig Nowhere() {
  return {.host = "127.0.0.1",
          .port = "1",
          .user = "u",
          .password = "",
          .name = "d",
          .ssl_mode = "disable"};
}

TEST(Command, SwitchOff) {
  for (const char* value : {"0", " 0 ", "0\n", "\t0\xC2\xA0"}) {
    const ProcessResult r =
        RunCommand(CommandEnv(Nowhere(), {std::string("BILLING_CRON_ENABLED=") + value}));
    EXPECT_EQ(r.status, 0) << value;
    EXPECT_EQ(r.out, "") << value;
    EXPECT_TRUE(testing::IsOneLogLine(r.err)) << r.err;
    EXPECT_TRUE(r.err.ends_with(" billing-cron: disabled (BILLING_CRON_ENABLED=0)\n")) << r.err;
  }
}

TEST(Command, AnythingElseLeavesItOn) {
  TestDatabase db;
  for (const char* value : {"00", "false", "off", "no", ""}) {
    const ProcessResult r =
        RunCommand(CommandEnv(db.Config(), {std::string("BILLING_CRON_ENABLED=") + value}));
    EXPECT_EQ(r.status, 0) << value << ": " << r.err;
    EXPECT_EQ(r.out, Summary(kDefaultOrg)) << value;
  }
}

TEST(Command, SwitchInADotenvFileDoesNotCount) {
  TestDatabase db;
  TempDir dir;
  const config::DbConfig cfg = db.Config();
  dir.Write(".env", "BILLING_CRON_ENABLED=0\nDB_HOST=" + cfg.host + "\nDB_PORT=" + cfg.port +
                        "\nDB_NAME=" + cfg.name + "\n");
  dir.Write("backend/.env", "DEFAULT_ORG_ID=  11111111-1111-1111-1111-111111111111  \n");
  const ProcessResult r = RunCommand({"PATH=/usr/bin:/bin", "HOME=/nonexistent"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Summary("11111111-1111-1111-1111-111111111111"));
}

// A dotenv file that someone else could have written is skipped with one
// line: it cannot choose the server that receives the password.
TEST(Command, PlantedDotenvFileIsSkipped) {
  testing::SilentServer impostor;
  TempDir dir;
  dir.Write(".env", "DB_HOST=127.0.0.1\nDB_PORT=" + impostor.port() + "\n");
  const auto plant = [&](int mode, uid_t owner) {
    const std::string path = dir.path() + "/.env";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  };
  const struct {
    const char* name;
    int mode;
    uid_t owner;
    std::string why;
  } cases[] = {
      {"group-writable", 0664, ::geteuid(), "writable by group or others (mode 0664)"},
      {"another user's", 0644, 65534, "owned by user 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // giving a file away takes root
    plant(c.mode, c.owner);
    // The password is in the environment; the server is left to the files.
    const ProcessResult r = RunCommand(
        {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "DB_PASSWORD=s3cret", "DB_PORT=1"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" billing-cron: skipped dotenv file .env: " + c.why), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" db: "), std::string::npos) << r.err;
    EXPECT_EQ(impostor.Connections(), 0);
  }
}

// Files that would block the command, or never end, are skipped; long ones
// are read in part, quickly.
TEST(Command, DotenvFilesThatBlockOrFloodAreBounded) {
  TestDatabase db;
  const config::DbConfig cfg = db.Config();
  std::string settings = "DB_HOST=" + cfg.host + "\nDB_PORT=" + cfg.port + "\nDB_NAME=" + cfg.name +
                         "\nDEFAULT_ORG_ID=" + testing::kOrg + "\n";
  std::string many = settings;
  for (int i = 0; i < 100000; ++i)
    many += "VAR_" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  const struct {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::string note;
  } cases[] = {
      {"FIFO without a writer",
       [](const TempDir& dir) {
         ASSERT_EQ(::mkfifo((dir.path() + "/.env.local").c_str(), 0600), 0);
       },
       "skipped dotenv file .env.local: not a regular file"},
      {"link to a device",
       [](const TempDir& dir) {
         ASSERT_EQ(::symlink("/dev/urandom", (dir.path() + "/.env.local").c_str()), 0);
       },
       "skipped dotenv file .env.local: not a regular file"},
      {"100,000 variables", [&](const TempDir& dir) { dir.Write(".env.local", many); },
       "dotenv file .env.local read in part: stopped after line 2500: more than 2500 lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    dir.Write(".env", settings);
    const ProcessResult r =
        testing::Run(CommandArgv(), {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}, dir.path(), 60s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Summary(testing::kOrg));
    EXPECT_TRUE(testing::IsOneLogLine(r.err)) << r.err;
    EXPECT_TRUE(r.err.ends_with(" billing-cron: " + c.note + "\n")) << r.err;
    if (!testing::TimingsAreMeaningless()) {
      EXPECT_LT(r.elapsed, testing::kQuickly);
    }
  }
}

TEST(Command, DotenvFilesAreIgnoredWhenDBHostIsSet) {
  TestDatabase db;
  TempDir dir;
  dir.Write(".env", "DEFAULT_ORG_ID=22222222-2222-2222-2222-222222222222\n");
  const ProcessResult r = RunCommand(CommandEnv(db.Config()), dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Summary(kDefaultOrg));
}

TEST(Command, OrganisationIsTrimmedAndFallsBack) {
  TestDatabase db;
  const struct {
    const char* value;
    std::string org;
  } cases[] = {
      {"DEFAULT_ORG_ID=   ", kDefaultOrg},
      {"DEFAULT_ORG_ID=\t33333333-3333-3333-3333-333333333333 ",
       "33333333-3333-3333-3333-333333333333"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunCommand(CommandEnv(db.Config(), {c.value}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Summary(c.org));
    EXPECT_EQ(r.err, "");
  }
}

// Every way the connection can fail ends in one "db: " line, quickly, and
// neither output ever holds the password, whatever characters it has.
TEST(Command, FailuresToConnectNeverShowThePassword) {
  TestDatabase db;
  TestRole role(db, "the right one");
  SilentServer silent;
  const struct {
    const char* name;
    config::DbConfig cfg;
    const char* mentions;
  } paths[] = {
      {"bad port", {.host = "127.0.0.1", .port = "abc"}, "port"},
      {"bad SSL mode", {.host = "127.0.0.1", .port = "5432", .ssl_mode = "Disable"}, "sslmode"},
      {"wrong password", role.Config(), "password authentication failed"},
      {"refused", {.host = "127.0.0.1", .port = "1"}, "refused"},
      {"unreachable", {.host = "127.0.0.1", .port = silent.port()}, "deadline exceeded"},
  };
  const std::string passwords[] = {"s3cr3t pass", "it's-m1ne", "back\\sl4sh", "\\'q\"uot3d\""};
  for (const auto& path : paths) {
    for (const std::string& password : passwords) {
      if (std::string(path.name) == "unreachable" && password != passwords[0])
        continue;  // 3 s each
      config::DbConfig cfg = path.cfg;
      if (cfg.user.empty()) cfg.user = "u";
      if (cfg.name.empty()) cfg.name = "d";
      if (cfg.ssl_mode.empty()) cfg.ssl_mode = "disable";
      cfg.password = password;
      const ProcessResult r = RunCommand(CommandEnv(cfg));
      SCOPED_TRACE(std::string(path.name) + " / " + password);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(testing::IsOneLogLine(r.err)) << r.err;
      EXPECT_NE(r.err.find(" db: "), std::string::npos) << r.err;
      // Under valgrind the login's password hashing alone may outlast the
      // check; the line must still not show the password.
      if (!testing::TimingsAreMeaningless() || !r.err.ends_with(": deadline exceeded\n")) {
        EXPECT_NE(r.err.find(path.mentions), std::string::npos) << r.err;
      }
      // Neither the password nor any telling piece of it.
      for (const std::string& piece : {password, password.substr(0, 6), password.substr(4)}) {
        EXPECT_EQ(r.err.find(piece), std::string::npos) << piece << " in " << r.err;
      }
      if (std::string(path.name) != "unreachable" && !testing::TimingsAreMeaningless()) {
        EXPECT_LT(r.elapsed, testing::kQuickly);
      }
    }
  }
}

// A short password, or one equal to the user name, is not masked out of the
// message: masking it there would tell what it is.
TEST(Command, ShortOrUserNamePasswordsLeaveTheLineWhole) {
  TestDatabase db;
  TestRole role(db, "the right one");
  for (const std::string& password : {std::string("pass"), std::string("e"), role.Config().user}) {
    config::DbConfig cfg = role.Config();
    cfg.password = password;
    const ProcessResult r = RunCommand(CommandEnv(cfg));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(testing::IsOneLogLine(r.err)) << r.err;
    EXPECT_EQ(r.err.find('*'), std::string::npos) << r.err;
    // Under valgrind the login's password hashing alone may outlast the check.
    if (testing::TimingsAreMeaningless() && r.err.ends_with(": deadline exceeded\n")) continue;
    EXPECT_NE(r.err.find("password authentication failed for user \"" + cfg.user + "\""),
              std::string::npos)
        << r.err;
  }
}

// A huge value from outside is echoed cut, whether the server quotes it
// back or libpq does.
TEST(Command, HugeValuesAreEchoedCut) {
  TestDatabase db;
  const std::string huge(130000, '7');  // one string of the environment holds at most 128 KiB
  config::DbConfig huge_port = db.Config(), huge_ssl_mode = db.Config();
  huge_port.port = huge;
  huge_ssl_mode.ssl_mode = huge;
  const struct {
    const char* name;
    std::vector<std::string> env;
    const char* prefix;
    const char* mentions;
  } cases[] = {
      {"organisation", CommandEnv(db.Config(), {"DEFAULT_ORG_ID=" + huge}),
       " billing-cron: ", "invalid input syntax for type uuid"},
      {"port", CommandEnv(huge_port), " db: ", "for connection option \"port\""},
      {"SSL mode", CommandEnv(huge_ssl_mode), " db: ", "invalid sslmode value"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunCommand(c.env);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(testing::IsOneLogLine(r.err)) << r.err.substr(0, 2000);
    EXPECT_LT(r.err.size(), 2 * kMaxEchoedBytes) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find(c.prefix), std::string::npos) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find(std::string(77, '7') + std::string(kCutMark)), std::string::npos)
        << r.err.substr(0, 2000);
  }
}

TEST(Command, PasswordWithSpaceQuoteAndBackslashLogsIn) {
  TestDatabase db;
  TestRole role(db, "a b'c\\d");
  const ProcessResult r = RunCommand(CommandEnv(role.Config()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Summary(kDefaultOrg));
}

// The command looks the host name up itself and connects to the addresses
// found.
TEST(Command, ReachesTheServerByItsHostName) {
  TestDatabase db;
  TestRole role(db, "by name");
  config::DbConfig cfg = role.Config();
  cfg.host = "localhost";
  const ProcessResult r = RunCommand(CommandEnv(cfg));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Summary(kDefaultOrg));
}

// The command in a mount namespace of its own, where /etc/resolv.conf names
// a resolver that never answers; empty when that cannot be set up here.
std::vector<std::string> WithSilentResolver(const testing::SilentResolver& resolver,
                                            const TempDir& dir) {
  if (::geteuid() != 0 || !resolver.listening()) return {};
  if (testing::Run({"/usr/bin/unshare", "-m", "--", "/bin/true"}, {}).status != 0) return {};
  dir.Write("resolv.conf", resolver.ResolvConf());
  std::vector<std::string> argv = {"/usr/bin/unshare",
                                   "-m",
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                   dir.path() + "/resolv.conf"};
  for (const std::string& word : CommandArgv()) argv.push_back(word);
  return argv;
}

// libpq looks names up with a blocking call: a resolver that never answers
// held the command until the resolver gave up (150 s). The name is looked up
// within the check's 3 seconds; an address given by PGHOSTADDR, a socket or a
// numeric address needs no lookup at all. The command ends while glibc still
// waits for the resolver and would write into the lookup's request when it
// answered: under valgrind, none of it may be freed before, or count as lost.
TEST(Command, UnansweredNameLookupFailsTheCheckInThreeSeconds) {
  testing::SilentResolver resolver;
  TempDir dir;
  const std::vector<std::string> argv = WithSilentResolver(resolver, dir);
  if (argv.empty()) GTEST_SKIP() << "needs root, port 53 and unshare";
  config::DbConfig cfg = Nowhere();
  cfg.host = "db.billing.test";
  cfg.password = "s3cret";
  const ProcessResult r = testing::Run(argv, CommandEnv(cfg), dir.path(), 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(testing::IsOneLogLine(r.err)) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      " db: the connection check did not finish within 3 s: could not translate host name "
      "\"db.billing.test\" to address: deadline exceeded\n"))
      << r.err;
  EXPECT_GT(resolver.Queries(), 0);
  if (!testing::TimingsAreMeaningless()) {
    EXPECT_GE(r.elapsed, 2900ms);
    EXPECT_LT(r.elapsed, 3s + testing::kLoadSlack);
  }

  const struct {
    const char* name;
    config::DbConfig cfg;
    std::vector<std::string> extra;
    const char* mentions;
  } no_lookup[] = {
      {"PGHOSTADDR", cfg, {"PGHOSTADDR=127.0.0.1"}, "port 1 failed: Connection refused"},
      {"numeric address", Nowhere(), {}, "port 1 failed: Connection refused"},
      {"socket", {.host = dir.path(), .port = "1"}, {}, "No such file or directory"},
  };
  for (const auto& c : no_lookup) {
    SCOPED_TRACE(c.name);
    const int before = resolver.Queries();
    const ProcessResult quick = testing::Run(argv, CommandEnv(c.cfg, c.extra), dir.path(), 60s);
    EXPECT_EQ(quick.status, 1);
    EXPECT_NE(quick.err.find(c.mentions), std::string::npos) << quick.err;
    EXPECT_EQ(resolver.Queries(), before);
    if (!testing::TimingsAreMeaningless()) {
      EXPECT_LT(quick.elapsed, testing::kQuickly);
    }
  }
}

TEST(Command, SilentServerFailsTheCheckInThreeSeconds) {
  SilentServer server;
  config::DbConfig cfg = Nowhere();
  cfg.port = server.port();
  const ProcessResult r = RunCommand(CommandEnv(cfg));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(testing::IsOneLogLine(r.err)) << r.err;
  EXPECT_NE(r.err.find(" db: the connection check did not finish within 3 s: "), std::string::npos)
      << r.err;
  if (!testing::TimingsAreMeaningless()) {
    EXPECT_GE(r.elapsed, 2900ms);
    EXPECT_LT(r.elapsed, 3s + testing::kLoadSlack);
  }
}

// The billing run through the command, with the real clock: dates are relative to today.
class CommandRun : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> extra = {}) {
    extra.push_back(std::string("DEFAULT_ORG_ID=") + testing::kOrg);
    return RunCommand(CommandEnv(db_.Config(), extra));
  }
  std::string Due() {
    return testing::InsertJob(db_.sql(), {.next_billing_on = "current_date - 1"});
  }
  TestDatabase db_;
};

TEST_F(CommandRun, BillsADueJobAndAMilestone) {
  const std::string job = Due();
  testing::InsertGroup(db_.sql(), job, R"([{"price_cents":1000}])",
                       R"([{"label":"Start","share":25,"due_date":"2000-01-01"}])");
  const ProcessResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Summary(testing::kOrg, 2));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(db_.sql().Value("SELECT string_agg(invoice_kind || ':' || amount_cents, ',' "
                            "ORDER BY invoice_kind) FROM invoices"),
            "milestone:250,periodic:500");
  EXPECT_EQ(db_.sql().Value("SELECT next_billing_on > current_date FROM jobs"), "t");
  EXPECT_EQ(Run().out, Summary(testing::kOrg, 0));
}

TEST_F(CommandRun, FailuresThatEndTheRun) {
  Due();
  const struct {
    const char* name;
    std::string setup;
    std::vector<std::string> env;
    const char* mentions;
  } cases[] = {
      {"organisation not a UUID",
       "",
       {"DEFAULT_ORG_ID=acme"},
       "invalid input syntax for type uuid"},
      {"NULL recurring amount",
       "UPDATE jobs SET recurring_amount_cents = NULL",
       {},
       "cannot read NULL"},
      {"stored text that is not JSON",
       "UPDATE jobs SET recurring_amount_cents = 1; "
       "ALTER TABLE engagement_letter_billing_groups ALTER COLUMN services_json TYPE text; "
       "INSERT INTO engagement_letter_billing_groups (org_id, job_id, services_json) "
       "SELECT org_id, id, '[1,' FROM jobs",
       {},
       "invalid input syntax for type json"},
  };
  for (const auto& c : cases) {
    if (!c.setup.empty()) db_.sql().Exec(c.setup);
    std::vector<std::string> env = c.env;
    if (env.empty()) env.push_back(std::string("DEFAULT_ORG_ID=") + testing::kOrg);
    const ProcessResult r = RunCommand(CommandEnv(db_.Config(), env));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The fatal line comes last; a run that raised drafts first says how many.
    const std::vector<std::string> lines = testing::LogMessages(r.err);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(lines.back().starts_with("billing-cron: ")) << r.err;
    EXPECT_NE(lines.back().find(c.mentions), std::string::npos) << c.name << ": " << r.err;
    if (lines.size() > 1) {
      EXPECT_EQ(lines.size(), 2u) << r.err;
      EXPECT_EQ(lines[0], "billing-cron: raised 1 draft invoice(s) before the run failed");
    }
  }
}

// Every insert is refused: the summary still comes, then each refusal is
// told and the run fails.
TEST_F(CommandRun, ActorThatIsNotAUuidBillsNothingAndFails) {
  const std::string job = Due();
  const ProcessResult r = Run({"BILLING_CRON_ACTOR_USER_ID= bob "});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, Summary(testing::kOrg, 0));
  EXPECT_EQ(db_.sql().Value("SELECT count(*) FROM invoices"), "0");
  const std::vector<std::string> lines = testing::LogMessages(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0],
            "billing-cron: not billed: job " + job +
                ": the insert was refused: ERROR: invalid input syntax for type uuid: \"bob\" "
                "(SQLSTATE 22P02)");
  EXPECT_EQ(lines[1], "billing-cron: 1 due item(s) could not be billed");
}

TEST_F(CommandRun, WithoutBillingTypeNothingIsBilled) {
  Due();
  db_.sql().Exec("ALTER TABLE jobs DROP COLUMN billing_type");
  const ProcessResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Summary(testing::kOrg, 0));
}

}  // namespace
}  // namespace billing
