// The command's log as a journal, a log pipeline and a libpq user see it:
// syslog priorities when standard error is the journal, JSON lines when asked
// for, the organisation named one way, and libpq's variables that give way.
#include <gtest/gtest.h>

#include <fstream>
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

// kOrg as an operator may write it: upper case, in braces, without hyphens.
constexpr const char* kOrgSpelled = "{11111111111111111111111111111111}";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Two due jobs, one refused by a trigger: a warning and an error line.
class CommandLog : public ::testing::Test {
 protected:
  void SetUp() override {
    refused_ = testing::InsertJob(db_.sql(), {.next_billing_on = "current_date - 1"});
    testing::InsertJob(db_.sql(), {.next_billing_on = "current_date - 1"});
    db_.sql().Exec(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.job_id = " +
        SqlLiteral(refused_) +
        " THEN RAISE EXCEPTION 'on hold' USING ERRCODE = 'P0001'; END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER refuse BEFORE INSERT ON invoices FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  std::vector<std::string> Env(std::vector<std::string> extra) const {
    extra.push_back(std::string("DEFAULT_ORG_ID=") + kOrgSpelled);
    extra.push_back("BILLING_CRON_METRICS_FILE=" + dir_.path() + "/m.prom");
    return testing::CommandEnv(db_.Config(), extra);
  }
  // The command with standard error on a file of its own and JOURNAL_STREAM
  // naming that file's device and inode (or, with `matching` false, another
  // file's), as systemd sets it when standard error is the journal.
  ProcessResult RunUnderJournal(std::vector<std::string> extra, bool matching = true) {
    const std::string err = dir_.path() + "/stderr";
    const std::string other = dir_.path() + "/other";
    dir_.Write("other", "");
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "exec 2>\"$0\"; JOURNAL_STREAM=$(stat -c %d:%i \"$1\") && export JOURNAL_STREAM && "
        "shift && exec \"$@\"",
        err, matching ? err : other};
    for (const std::string& word : testing::CommandArgv()) argv.push_back(word);
    ProcessResult r = testing::Run(argv, Env(std::move(extra)), "/tmp");
    r.err = ReadFile(err);
    return r;
  }
  TestDatabase db_;
  TempDir dir_;
  std::string refused_;
};

TEST_F(CommandLog, UnderTheJournalEachLineCarriesItsPriority) {
  const ProcessResult r = RunUnderJournal({});
  EXPECT_EQ(r.status, 1) << r.err;
  // The summary keeps the id as given.
  EXPECT_EQ(r.out,
            std::string("billing-cron: created 1 draft invoice(s) for org ") + kOrgSpelled + "\n");
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("<4>")) << lines[0];
  EXPECT_TRUE(testing::IsOneLogLine(lines[0].substr(3) + "\n")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" billing-cron: not billed: job " + refused_ +
                                 ": the insert was refused: ERROR: on hold (SQLSTATE P0001)"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("<3>")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" billing-cron: 1 due item(s) could not be billed")) << lines[1];

  // Standard error elsewhere than the journal: today's lines, unchanged.
  const ProcessResult elsewhere = RunUnderJournal({}, /*matching=*/false);
  EXPECT_EQ(testing::LogMessages(elsewhere.err).size(), 2u) << elsewhere.err;
}

// One JSON object per line, about the organisation as its lock names it
// (also in the metrics), the item, and the server's SQLSTATE.
TEST_F(CommandLog, JsonLinesForALogPipeline) {
  const ProcessResult r = RunUnderJournal({"BILLING_CRON_LOG_FORMAT=json"}, /*matching=*/false);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  const auto refused = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(refused["level"], "warning");
  EXPECT_EQ(refused["message"], "billing-cron: not billed: job " + refused_ +
                                    ": the insert was refused: ERROR: on hold (SQLSTATE P0001)");
  EXPECT_EQ(refused["org"], testing::kOrg);
  EXPECT_EQ(refused["job"], refused_);
  EXPECT_EQ(refused["sqlstate"], "P0001");
  EXPECT_TRUE(refused["time"].get<std::string>().ends_with("Z"));
  const auto last = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(last["level"], "error");
  EXPECT_EQ(last["count"], 1);
  EXPECT_NE(ReadFile(dir_.path() + "/m.prom")
                .find(std::string("billing_cron_last_run_items_refused{org=\"") + testing::kOrg +
                      "\"} 1\n"),
            std::string::npos);

  // A value it does not know is told, and the log stays text.
  const ProcessResult xml = RunUnderJournal({"BILLING_CRON_LOG_FORMAT=xml"}, /*matching=*/false);
  const std::vector<std::string> messages = testing::LogMessages(xml.err);
  ASSERT_FALSE(messages.empty()) << xml.err;
  EXPECT_EQ(messages[0],
            "billing-cron: BILLING_CRON_LOG_FORMAT=\"xml\" is neither text nor json; the log is "
            "text");
}

// libpq's own variables: PGSSLMODE is honoured where DB_SSLMODE is unset (the
// test server has no TLS, so asking for it fails the connection), and the
// variables that give way are told.
TEST(CommandLibpqVariables, PgSslModeAndTheVariablesThatGiveWay) {
  TestDatabase db;
  TestRole role(db, "pass");
  config::DbConfig cfg = role.Config();  // over TCP: TLS applies
  cfg.ssl_mode = "";
  const ProcessResult tls =
      testing::Run(testing::CommandArgv(), testing::CommandEnv(cfg, {"PGSSLMODE=require"}), "/tmp");
  EXPECT_EQ(tls.status, 1) << tls.err;
  EXPECT_NE(tls.err.find("db: "), std::string::npos) << tls.err;
  EXPECT_NE(tls.err.find("SSL"), std::string::npos) << tls.err;

  cfg.ssl_mode = "disable";
  const ProcessResult r = testing::Run(
      testing::CommandArgv(),
      testing::CommandEnv(cfg, {"PGSSLMODE=require", "PGHOST=db1.invalid", "PGPASSWORD=s3cret"}),
      "/tmp");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::LogMessages(r.err),
            (std::vector<std::string>{
                "billing-cron: PGHOST=db1.invalid is set but DB_HOST=127.0.0.1 wins",
                "billing-cron: PGPASSWORD is set but DB_PASSWORD wins",
                "billing-cron: PGSSLMODE=require is set but DB_SSLMODE=disable wins"}));
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace billing
