// What an operator sees of a run, in the conditions operators meet: its exit
// status, its standard output, its log lines and its metrics file.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/subprocess.h"

namespace billing {
namespace {

using namespace std::chrono_literals;
using testing::CommandArgv;
using testing::CommandEnv;
using testing::kOrg;
using testing::ProcessResult;
using testing::SqlLiteral;
using testing::TempDir;
using testing::TestDatabase;
using testing::TestRole;

std::string Summary(int created) {
  return "billing-cron: created " + std::to_string(created) + " draft invoice(s) for org " +
         std::string(kOrg) + "\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Replaced(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

// The command behind a shell that rearranges its standard streams first.
std::vector<std::string> Redirected(const std::string& redirections) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" " + redirections, "sh"};
  for (const std::string& word : CommandArgv()) argv.push_back(word);
  return argv;
}

// A metrics file as the run left it: what matters of it on one line
// ("refused: created 1+0, refused 1, shared labels 0"), or what is wrong
// with its text.
std::string MetricsSummary(const std::string& path) {
  const std::string text = ReadFile(path);
  if (text.empty()) return "no metrics file";
  static const std::regex kSample(
      R"re(([a-z_]+)\{org="([^"]*)"(?:,([a-z]+)="([a-z_]+)")?\} ([0-9.]+))re");
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    std::smatch m;
    if (!std::regex_match(line, m, kSample)) return "not a sample: " + line;
    if (m[2] != kOrg) return "another organisation: " + line;
    samples[m[1].str() + (m[3].matched ? "/" + m[3].str() + "/" + m[4].str() : "")] = m[5];
  }
  std::string outcome;
  for (const char* o : {"success", "refused", "failed", "stopped"}) {
    if (samples["billing_cron_last_run_outcome/outcome/" + std::string(o)] == "1") outcome += o;
  }
  return outcome + ": created " + samples["billing_cron_last_run_invoices_created/kind/periodic"] +
         "+" + samples["billing_cron_last_run_invoices_created/kind/milestone"] + ", refused " +
         samples["billing_cron_last_run_items_refused"] + ", shared labels " +
         samples["billing_cron_last_run_items_skipped/cause/shared_label"];
}

std::string DueJob(const TestDatabase& db) {
  return testing::InsertJob(db.sql(), {.next_billing_on = "current_date - 1"});
}

class RunOutcomeTest : public ::testing::Test {
 protected:
  std::string MetricsPath() const { return metrics_dir_.path() + "/billing-cron-test.prom"; }
  std::string LastSuccessPath() const {
    return metrics_dir_.path() + "/billing-cron-test-last-success.prom";
  }
  std::vector<std::string> Env(const config::DbConfig& cfg,
                               std::vector<std::string> extra = {}) const {
    extra.push_back(std::string("DEFAULT_ORG_ID=") + kOrg);
    extra.push_back("BILLING_CRON_METRICS_FILE=" + MetricsPath());
    return CommandEnv(cfg, extra);
  }
  ProcessResult Run(const config::DbConfig& cfg, std::vector<std::string> extra = {}) const {
    return testing::Run(CommandArgv(), Env(cfg, std::move(extra)), "/tmp");
  }
  TempDir metrics_dir_;
};

// A role for which locking a job's row fails the first `times` times with
// the error that asks for the transaction to be tried again (a row-level
// security policy on UPDATE, which a locking read applies too).
config::DbConfig AskedToTryAgain(const TestDatabase& db, std::unique_ptr<TestRole>& role,
                                 int times) {
  role = std::make_unique<TestRole>(db);
  const std::string user = "\"" + role->Config().user + "\"";
  db.sql().Exec(
      "CREATE SEQUENCE lock_tries; GRANT USAGE ON SEQUENCE lock_tries TO " + user +
      "; CREATE FUNCTION try_again() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN IF "
      "nextval('lock_tries') <= " +
      std::to_string(times) +
      " THEN RAISE EXCEPTION 'could not serialize access' USING ERRCODE = '40001'; END IF; "
      "RETURN true; END $$; ALTER TABLE jobs ENABLE ROW LEVEL SECURITY; CREATE POLICY seen ON "
      "jobs FOR SELECT USING (true); CREATE POLICY changed ON jobs FOR UPDATE USING (try_again())");
  return role->Config();
}

// One due job (and, where a case adds one, a second), and the conditions an
// operator meets: every refused item is told and fails the run; the wrong
// database is a fatal error that names it; a clean run is silent.
TEST(RunOutcome, ConditionsWithADueJob) {
  struct Condition {
    const char* name;
    // Prepares the database (the due job's id at hand) and gives the run's settings.
    std::function<config::DbConfig(const TestDatabase&, const std::string& job,
                                   std::unique_ptr<TestRole>& role)>
        setup;
    std::vector<std::string> env;
    int status;
    std::string out;
    std::vector<std::string> lines;  // {job} stands for the due job, {db} for the database
    std::string metrics;
  };
  const auto as_is = [](const TestDatabase& db, const std::string&, auto&) { return db.Config(); };
  const auto refusing_trigger = [](const std::string& condition, const std::string& raise) {
    return "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " + condition +
           " THEN " + raise + "; END IF; RETURN NEW; END $$; " +
           "CREATE TRIGGER refuse BEFORE INSERT ON invoices FOR EACH ROW EXECUTE FUNCTION "
           "refuse()";
  };
  const std::string refused_line = "billing-cron: not billed: job {job}: the insert was refused: ";
  const std::string one_refused = "billing-cron: 1 due item(s) could not be billed";
  const Condition conditions[] = {
      {"a clean run",
       as_is,
       {},
       0,
       Summary(1),
       {},
       "success: created 1+0, refused 0, shared labels 0"},
      {"a read-only database",
       [](const TestDatabase& db, const std::string&, auto&) {
         db.sql().Exec("ALTER DATABASE " + db.name() + " SET default_transaction_read_only = on");
         return db.Config();
       },
       {},
       1,
       // Reconnected once (a failover can leave a demoted primary answering),
       // then refused.
       "billing-cron: created 0 draft invoice(s) for org " + std::string(kOrg) +
           "; reconnected 1 time(s)\n",
       {"billing-cron: lost its session on {where}: the server is read-only: ERROR: cannot "
        "execute SELECT FOR UPDATE in a read-only transaction (SQLSTATE 25006); reconnecting",
        "billing-cron: reconnected to {where} after S s; carrying on",
        "billing-cron: not billed: job {job}: beginning its transaction, or locking and reading "
        "its job again, failed: ERROR: cannot execute SELECT FOR UPDATE in a read-only "
        "transaction (SQLSTATE 25006)",
        one_refused},
       "refused: created 0+0, refused 1, shared labels 0"},
      {"a role without INSERT on invoices",
       [](const TestDatabase& db, const std::string&, std::unique_ptr<TestRole>& role) {
         role = std::make_unique<TestRole>(db);
         db.sql().Exec("REVOKE INSERT ON invoices FROM " + role->Config().user);
         return role->Config();
       },
       {},
       1,
       Summary(0),
       {refused_line + "ERROR: permission denied for table invoices (SQLSTATE 42501)", one_refused},
       "refused: created 0+0, refused 1, shared labels 0"},
      {"a trigger that refuses one of two jobs",
       [&](const TestDatabase& db, const std::string& job, auto&) {
         DueJob(db);
         db.sql().Exec(
             refusing_trigger("NEW.job_id = " + SqlLiteral(job), "RAISE EXCEPTION 'job on hold'"));
         return db.Config();
       },
       {},
       1,
       Summary(1),
       {refused_line + "ERROR: job on hold (SQLSTATE P0001)", one_refused},
       "refused: created 1+0, refused 1, shared labels 0"},
      {"a full disk",
       [&](const TestDatabase& db, const std::string&, auto&) {
         db.sql().Exec(refusing_trigger(
             "true",
             "RAISE EXCEPTION 'could not extend file: No space left on device' USING ERRCODE = "
             "'53100'"));
         return db.Config();
       },
       {},
       1,
       Summary(0),
       {refused_line + "ERROR: could not extend file: No space left on device (SQLSTATE 53100)",
        one_refused},
       "refused: created 0+0, refused 1, shared labels 0"},
      {"a trigger that keeps the job's date as it is",
       [](const TestDatabase& db, const std::string&, auto&) {
         db.sql().Exec(
             "CREATE FUNCTION keep_date() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
             "NEW.next_billing_on IS DISTINCT FROM OLD.next_billing_on THEN RETURN NULL; END IF; "
             "RETURN NEW; END $$; CREATE TRIGGER keep_date BEFORE UPDATE ON jobs FOR EACH ROW "
             "EXECUTE FUNCTION keep_date()");
         return db.Config();
       },
       {},
       1,
       Summary(0),
       {"billing-cron: not billed: job {job}: moving its next billing date was refused, so "
        "nothing was kept: it changed 0 rows of jobs, not one (a trigger on jobs?)",
        one_refused},
       "refused: created 0+0, refused 1, shared labels 0"},
      {"a job whose lock the server asks to try again, once",
       [](const TestDatabase& db, const std::string&, std::unique_ptr<TestRole>& role) {
         return AskedToTryAgain(db, role, 1);
       },
       {},
       0,
       Summary(1),
       {},
       "success: created 1+0, refused 0, shared labels 0"},
      {"a job whose lock the server asks to try again, every time",
       [](const TestDatabase& db, const std::string&, std::unique_ptr<TestRole>& role) {
         return AskedToTryAgain(db, role, 1000);
       },
       {},
       1,
       Summary(0),
       {"billing-cron: not billed: job {job}: the server asked for its transaction to be tried "
        "again, every time it was tried: ERROR: could not serialize access (SQLSTATE 40001) "
        "(tried 5 times)",
        one_refused},
       "refused: created 0+0, refused 1, shared labels 0"},
      {"an actor that is not a UUID",
       as_is,
       {"BILLING_CRON_ACTOR_USER_ID=bob"},
       1,
       Summary(0),
       {refused_line + "ERROR: invalid input syntax for type uuid: \"bob\" (SQLSTATE 22P02)",
        one_refused},
       "refused: created 0+0, refused 1, shared labels 0"},
      {"a database without tables",
       [](const TestDatabase& db, const std::string&, auto&) {
         db.sql().Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
         return db.Config();
       },
       {},
       1,
       "",
       {"billing-cron: database {db} has no table jobs (in schema public, for user postgres): is "
        "DB_NAME right?"},
       "failed: created 0+0, refused 0, shared labels 0"},
      {"a database without invoices",
       [](const TestDatabase& db, const std::string&, auto&) {
         db.sql().Exec("DROP TABLE invoices");
         return db.Config();
       },
       {},
       1,
       "",
       {"billing-cron: database {db} has no table invoices (in schema public, for user "
        "postgres): is DB_NAME right?"},
       "failed: created 0+0, refused 0, shared labels 0"},
  };
  for (const Condition& c : conditions) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    const std::string job = DueJob(db);
    std::unique_ptr<TestRole> role;
    const config::DbConfig cfg = c.setup(db, job, role);
    TempDir metrics;
    const std::string path = metrics.path() + "/billing-cron-test.prom";
    std::vector<std::string> extra = c.env;
    extra.push_back(std::string("DEFAULT_ORG_ID=") + kOrg);
    extra.push_back("BILLING_CRON_METRICS_FILE=" + path);
    const ProcessResult r = testing::Run(CommandArgv(), CommandEnv(cfg, extra), "/tmp");

    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::vector<std::string> want;
    for (const std::string& line : c.lines) {
      want.push_back(Replaced(Replaced(Replaced(line, "{job}", job), "{db}", db.name()), "{where}",
                              cfg.host + ":" + cfg.port));
    }
    std::vector<std::string> got = testing::LogMessages(r.err);
    static const std::regex kSeconds(R"(after \d+\.\d s;)");
    for (std::string& line : got) line = std::regex_replace(line, kSeconds, "after S s;");
    EXPECT_EQ(got, want);
    EXPECT_EQ(MetricsSummary(path), c.metrics);
    EXPECT_EQ(std::filesystem::exists(metrics.path() + "/billing-cron-test-last-success.prom"),
              c.status == 0);
  }
}

// The summary is the run's answer: when it cannot be written, the run says so
// and fails, whatever it billed.
TEST_F(RunOutcomeTest, StandardOutputThatCannotBeWritten) {
  const struct {
    const char* redirections;
    const char* reason;
  } cases[] = {
      {">/dev/full", "No space left on device"},
      {"<&- >&-", "standard output was closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirections);
    TestDatabase db;
    DueJob(db);
    const ProcessResult r = testing::Run(Redirected(c.redirections), Env(db.Config()), "/tmp");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(
        testing::LogMessages(r.err),
        std::vector<std::string>{"billing-cron: cannot write the summary to standard output: " +
                                 std::string(c.reason)});
    EXPECT_EQ(db.sql().Value("SELECT count(*) FROM invoices"), "1");
    EXPECT_EQ(MetricsSummary(MetricsPath()), "failed: created 1+0, refused 0, shared labels 0");
  }
}

// With every standard stream closed, the run's files and connections must not
// take their numbers: the log line of a refused item, written mid-run, would
// land in one of them.
TEST_F(RunOutcomeTest, ClosedStandardStreams) {
  // valgrind keeps descriptor 2 for its own report, and closes whatever the
  // program opens there.
  if (const char* w = std::getenv("BILLING_CMD_WRAPPER"); w != nullptr && *w != '\0') {
    GTEST_SKIP() << "standard error must stay open for the wrapper";
  }
  TestDatabase db;
  const std::string refused = DueJob(db);
  DueJob(db);
  db.sql().Exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.job_id = " +
      SqlLiteral(refused) +
      " THEN RAISE EXCEPTION 'on hold'; END IF; RETURN NEW; END $$; CREATE TRIGGER refuse BEFORE "
      "INSERT ON invoices FOR EACH ROW EXECUTE FUNCTION refuse()");
  const ProcessResult r = testing::Run(Redirected("<&- >&- 2>&-"), Env(db.Config()), "/tmp");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The summary could not be shown, so the run failed; it billed all it could.
  EXPECT_EQ(MetricsSummary(MetricsPath()), "failed: created 1+0, refused 1, shared labels 0");
  EXPECT_EQ(db.sql().Value("SELECT count(*) FROM invoices"), "1");
}

// A stop: the metrics file tells it, and the last success is not touched.
// A run that waits for the organisation's lock says, within a few seconds,
// which session holds it, and bills once the lock is let go.
TEST_F(RunOutcomeTest, AWaitingRunNamesTheLocksHolder) {
  TestDatabase db;
  DueJob(db);
  auto other = std::make_unique<testing::SqlSession>(db.ConnInfo());
  other->Exec("SELECT pg_advisory_lock(hashtextextended('billing-cron:' || " + SqlLiteral(kOrg) +
              ", 0))");
  const std::string holder_pid = std::to_string(PQbackendPID(other->raw()));
  testing::Process run(CommandArgv(), Env(db.Config()), "/tmp");
  // Held until the run has told who holds it, however slowly it runs. (The
  // server's view of the run's connections cannot tell it: a statement shows
  // there once prepared, before it has run.)
  bool asked = false;
  for (int i = 0; i < 6000 && !asked; ++i) {
    std::this_thread::sleep_for(20ms);
    asked = run.ErrorSoFar().find("waiting for the organisation's lock") != std::string::npos;
  }
  EXPECT_TRUE(asked);
  other.reset();  // its lock goes with its session
  const ProcessResult r = run.Wait(60s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("created 1 draft invoice(s)"), std::string::npos) << r.out;
  const std::vector<std::string> lines = testing::LogMessages(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with(
      "billing-cron: waiting for the organisation's lock, which another session holds: pid " +
      holder_pid + " ("))
      << lines[0];
}

TEST_F(RunOutcomeTest, AStoppedRunWritesItsMetrics) {
  TestDatabase db;
  DueJob(db);
  // Another run of the organisation holds the lock: this one waits for it.
  testing::SqlSession other(db.ConnInfo());
  other.Exec("SELECT pg_advisory_lock(hashtextextended('billing-cron:' || " + SqlLiteral(kOrg) +
             ", 0))");
  testing::Process run(CommandArgv(), Env(db.Config()), "/tmp");
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    std::this_thread::sleep_for(20ms);
    waiting =
        db.sql().Value(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
            "application_name LIKE 'billing-cron%' AND query LIKE '%pg_try_advisory_lock%'") == "1";
  }
  ASSERT_TRUE(waiting);
  ::kill(run.pid(), SIGTERM);
  ProcessResult r = run.Wait(60s);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.out, "");
  // Under valgrind, a process that ends by a signal while the thread that
  // cancelled its lock wait is still on its way out gets that thread's stack
  // reported as possibly lost; only the command's own lines count here.
  r.err = std::regex_replace(r.err, std::regex("(^|\n)==[0-9]+==[^\n]*"), "");
  if (r.err.starts_with('\n')) r.err.erase(0, 1);
  EXPECT_EQ(testing::LogMessages(r.err),
            std::vector<std::string>{"billing-cron: stopped by SIGTERM after raising 0 draft "
                                     "invoice(s)"});
  EXPECT_EQ(MetricsSummary(MetricsPath()), "stopped: created 0+0, refused 0, shared labels 0");
  EXPECT_FALSE(std::filesystem::exists(LastSuccessPath()));
}

// The last success is kept apart: a failed run (here, one that cannot even
// connect) rewrites the metrics file but leaves the last success as it was.
TEST_F(RunOutcomeTest, TheLastSuccessSurvivesAFailedRun) {
  TestDatabase db;
  DueJob(db);
  ASSERT_EQ(Run(db.Config()).status, 0);
  const std::string success = ReadFile(LastSuccessPath());
  EXPECT_TRUE(success.starts_with("# HELP billing_cron_last_success_timestamp_seconds "))
      << success;

  config::DbConfig nowhere = db.Config();
  nowhere.host = "127.0.0.1";
  nowhere.port = "1";
  const ProcessResult failed = Run(nowhere);
  EXPECT_EQ(failed.status, 1);
  const std::vector<std::string> lines = testing::LogMessages(failed.err);
  ASSERT_EQ(lines.size(), 1u) << failed.err;
  EXPECT_TRUE(lines[0].starts_with("db: ")) << failed.err;
  EXPECT_EQ(MetricsSummary(MetricsPath()), "failed: created 0+0, refused 0, shared labels 0");
  EXPECT_EQ(ReadFile(LastSuccessPath()), success);
  // Both files, and nothing else: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(metrics_dir_.path())) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"billing-cron-test-last-success.prom",
                                             "billing-cron-test.prom"}));
}

// The last success cannot be written (a directory in its place): the run
// exits 1, and its metrics file must not say success.
TEST_F(RunOutcomeTest, ALastSuccessThatCannotBeWrittenFailsTheMetricsToo) {
  TestDatabase db;
  DueJob(db);
  std::filesystem::create_directory(LastSuccessPath());
  const ProcessResult r = Run(db.Config());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, Summary(1));
  const std::vector<std::string> lines = testing::LogMessages(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("billing-cron: cannot write the metrics file " +
                                   LastSuccessPath() + ": "))
      << lines[0];
  EXPECT_EQ(MetricsSummary(MetricsPath()), "failed: created 1+0, refused 0, shared labels 0");
}

// A label from the database is cut like every outside value: the line of a
// milestone with a 10,000-character label stays within the documented caps,
// its quotes whole.
TEST_F(RunOutcomeTest, AHugeLabelIsCutInItsQuotes) {
  TestDatabase db;
  const std::string job = testing::InsertJob(db.sql(), {.billing_type = "'one-time'"});
  const std::string label(10000, 'L');
  testing::InsertGroup(db.sql(), job, R"([{"price_cents":1000}])",
                       R"([{"label":")" + label + R"(","share":10,"due_date":"2000-01-01"},)" +
                           R"( {"label":")" + label + R"(","share":20,"due_date":"2000-01-01"}])");
  const ProcessResult r = Run(db.Config());
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  const std::vector<std::string> lines = testing::LogMessages(r.err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(r.err.size(), kMaxLoggedMessageBytes);
  EXPECT_EQ(lines[0], "billing-cron: not billed: milestone \"" + label.substr(0, kMaxEchoedBytes) +
                          std::string(kCutMark) + "\" of group \"Engagement\" of job " + job +
                          ": an invoice for its label was raised earlier in this run (the label "
                          "names the milestone)");
}

// Two due milestones of a group share a label: the label is the milestone's
// identity, so one is billed and the other is told, once; a label billed by
// an earlier run is passed over in silence. The group's name, quotes and line
// feed included, stays inside its quotes on the one line.
TEST_F(RunOutcomeTest, MilestonesSharingALabel) {
  TestDatabase db;
  const std::string job = testing::InsertJob(db.sql(), {.billing_type = "'one-time'"});
  testing::InsertGroup(db.sql(), job, R"([{"price_cents":1000}])",
                       R"([{"label":"Stage 1","share":10,"due_date":"2000-01-01"},)"
                       R"( {"label":" Stage 1","share":20,"due_date":"2000-01-01"}])",
                       "Audit \"FY\"\n2026");
  const ProcessResult first = Run(db.Config());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, Summary(1));
  EXPECT_EQ(testing::LogMessages(first.err),
            std::vector<std::string>{
                "billing-cron: not billed: milestone \"Stage 1\" of group "
                "\"Audit \\\"FY\\\"\\x0a2026\" of job " +
                job +
                ": an invoice for its label was raised earlier in this run (the label names the "
                "milestone)"});
  EXPECT_EQ(MetricsSummary(MetricsPath()), "success: created 0+1, refused 0, shared labels 1");

  const ProcessResult again = Run(db.Config());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, Summary(0));
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(MetricsSummary(MetricsPath()), "success: created 0+0, refused 0, shared labels 0");
}

// Run by hand in a terminal, the run shows a line that keeps itself up to
// date, and clears it before every log line and at the end. The terminal is
// script(1)'s: standard output and error both go to it.
TEST_F(RunOutcomeTest, ProgressInATerminal) {
  if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1)";
  TestDatabase db;
  testing::SeedDue(db.sql(), 1500, 0);
  // One insert in the middle is refused: its log line comes while the
  // progress line is shown.
  db.sql().Exec(
      "CREATE SEQUENCE inserts; CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ "
      "BEGIN IF nextval('inserts') = 700 THEN RAISE EXCEPTION 'on hold'; END IF; RETURN NEW; END "
      "$$; CREATE TRIGGER refuse BEFORE INSERT ON invoices FOR EACH ROW EXECUTE FUNCTION "
      "refuse()");
  std::string command;
  for (const std::string& word : CommandArgv()) command += "'" + word + "' ";
  const ProcessResult r =
      testing::Run({"/usr/bin/script", "-qfec", command, "/dev/null"}, Env(db.Config()), "/tmp");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string summary =
      "billing-cron: created 1499 draft invoice(s) for org " + std::string(kOrg);

  // What is left on each line of the terminal once every carriage return has
  // done its work: a log line or the summary, never a piece of progress.
  static const std::regex kProgress(R"(billing-cron: recurring jobs: \d+ done( \(\d+/s\))?)");
  int progress = 0, log_lines = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    std::string shown;
    std::size_t start = 0;
    for (std::size_t cr = line.find('\r'); start <= line.size(); cr = line.find('\r', start)) {
      const std::string piece = line.substr(start, cr == std::string::npos ? cr : cr - start);
      if (std::regex_match(piece, kProgress)) ++progress;
      // A later piece overwrites the start of the line.
      shown = piece.size() >= shown.size() ? piece : piece + shown.substr(piece.size());
      if (cr == std::string::npos) break;
      start = cr + 1;
    }
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    if (shown == summary) continue;
    EXPECT_TRUE(testing::IsOneLogLine(shown + "\n")) << shown;
    ++log_lines;
  }
  EXPECT_GT(progress, 0) << r.out;
  EXPECT_EQ(log_lines, 2) << r.out;
}

}  // namespace
}  // namespace billing
