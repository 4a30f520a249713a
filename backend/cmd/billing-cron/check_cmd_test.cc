// billing-cron --check through the built command, against the test server:
// its verdict and the findings an operator acts on, and that it writes and
// locks nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/subprocess.h"

namespace billing {
namespace {

using testing::ProcessResult;
using testing::SqlLiteral;
using testing::TempDir;
using testing::TestDatabase;
using testing::TestRole;

ProcessResult Check(const config::DbConfig& cfg, std::vector<std::string> args = {},
                    std::vector<std::string> env = {}) {
  std::vector<std::string> argv = testing::CommandArgv();
  argv.push_back("--check");
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back(std::string("DEFAULT_ORG_ID=") + testing::kOrg);
  return testing::Run(argv, testing::CommandEnv(cfg, env), "/tmp");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of one severity ("fatal: ", "note: "...).
std::vector<std::string> Starting(const std::string& text, std::string_view severity) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with(severity)) out.push_back(line);
  }
  return out;
}

const std::string kVerdictOk =
    std::string("billing-cron: check for org ") + testing::kOrg + ": nothing found stops a run";

// On the reference schema nothing stops a run; the check bills nothing and
// writes no metrics file, with a due job waiting.
TEST(CommandCheck, TheReferenceSchemaPasses) {
  TestDatabase db;
  testing::InsertJob(db.sql(), {.next_billing_on = "current_date - 1"});
  TestRole role(db, "pass");
  TempDir dir;
  const std::vector<std::string> env = {"BILLING_CRON_METRICS_FILE=" + dir.path() + "/m.prom"};
  const ProcessResult r = Check(role.Config(), {}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kVerdictOk);
  EXPECT_EQ(Starting(r.out, "fatal: "), std::vector<std::string>{});
  EXPECT_EQ(Starting(r.out, "warning: "), std::vector<std::string>{});
  EXPECT_NE(r.out.find("ok: jobs: role \"" + role.Config().user + "\" has SELECT, UPDATE on jobs"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(db.sql().Value("SELECT count(*) FROM invoices"), "0");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  const ProcessResult json = Check(role.Config(), {"--format=json"}, env);
  EXPECT_EQ(json.status, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["stops_a_run"], false);
  EXPECT_EQ(doc["org_id"], testing::kOrg);
  EXPECT_EQ(doc["findings"].size(), lines.size() - 1);
}

// What stops a run makes the check exit 1 and says why.
TEST(CommandCheck, WhatStopsARunIsNamed) {
  const struct {
    const char* name;
    std::string setup;  // {role} names the role
    std::vector<std::string> fatal;
  } cases[] = {
      {"UPDATE on jobs revoked",
       "REVOKE UPDATE ON jobs FROM {role}",
       {"fatal: jobs: role \"{role}\" lacks UPDATE on jobs for the columns a run writes: "
        "next_billing_on, billed_ytd_cents, budget_left_cents, updated_at: every due recurring "
        "job would be refused (its next billing date cannot move)"}},
      {"no table jobs",
       "DROP TABLE jobs CASCADE",
       {"fatal: jobs: no table jobs in schema public: a run fails (is DB_NAME right?)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    TestRole role(db, "pass");
    auto named = [&](std::string text) {
      for (std::size_t at = text.find("{role}"); at != std::string::npos;
           at = text.find("{role}")) {
        text.replace(at, 6, role.Config().user);
      }
      return text;
    };
    db.sql().Exec(named(c.setup));
    const ProcessResult r = Check(role.Config());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::vector<std::string> want;
    for (const std::string& line : c.fatal) want.push_back(named(line));
    EXPECT_EQ(Starting(r.out, "fatal: "), want) << r.out;
    EXPECT_TRUE(r.out.ends_with(": 1 finding(s) stop a run\n")) << r.out;
  }
}

// A run in progress holds the organisation's lock: a run now would wait, so
// the check names the holder and still exits 0.
TEST(CommandCheck, NamesTheHolderOfTheLock) {
  TestDatabase db;
  testing::SqlSession holder(db.ConnInfo() + " application_name='nightly run'");
  holder.Exec("SELECT pg_advisory_lock(hashtextextended('billing-cron:' || " +
              SqlLiteral(testing::kOrg) + ", 0))");
  const std::string pid = holder.Value("SELECT pg_backend_pid()");
  const ProcessResult r = Check(db.Config());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> notes = Starting(r.out, "note: run lock: ");
  ASSERT_EQ(notes.size(), 1u) << r.out;
  EXPECT_TRUE(notes[0].starts_with(std::string("note: run lock: the run lock of org \"") +
                                   testing::kOrg + "\" is held by pid " + pid +
                                   " (application_name \"nightly run\", user \"postgres\", client "
                                   "local, session since "))
      << notes[0];
  EXPECT_EQ(Lines(r.out).back(), kVerdictOk);
}

// Settings that cannot reach the server: the check says so and exits 1.
TEST(CommandCheck, NoConnectionIsFatal) {
  config::DbConfig nowhere = TestDatabase().Config();
  nowhere.host = "127.0.0.1";
  nowhere.port = "1";
  const ProcessResult r = Check(nowhere);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::vector<std::string> fatal = Starting(r.out, "fatal: database: cannot connect to ");
  ASSERT_EQ(fatal.size(), 1u) << r.out;
  EXPECT_NE(fatal[0].find(": db: "), std::string::npos) << fatal[0];
}

}  // namespace
}  // namespace billing
