// Every organisation in one run, several sessions at once: each due item of
// each organisation is billed exactly once, and what an organisation's run
// comes to stays its own. (Runs of many stopped or killed mid-run are heavy
// trials, kept apart: see many_orgs_fault_test.cc.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/subprocess.h"

namespace billing {
namespace {

using namespace std::chrono_literals;
using testing::BilledExactlyOnce;
using testing::CommandArgv;
using testing::CommandEnv;
using testing::ProcessResult;
using testing::SeedManyOrgs;
using testing::SqlLiteral;

constexpr int kOrgs = 12, kJobs = 8, kGroups = 2;
constexpr int kEach = kJobs + 2 * kGroups;

std::vector<std::string> Argv(std::vector<std::string> args) {
  std::vector<std::string> argv = CommandArgv();
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// "billing-cron: created N draft invoice(s) for org ORG" lines: org -> N. A
// run of many logs them (standard error); a run of one writes them out.
std::map<std::string, long long> Created(const std::string& out) {
  static const std::regex kLine(R"(billing-cron: created (\d+) draft invoice\(s\) for org (\S+))");
  std::map<std::string, long long> created;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kLine); it != std::sregex_iterator();
       ++it) {
    created[(*it)[2]] += std::stoll((*it)[1]);
  }
  return created;
}

long long Total(const std::map<std::string, long long>& created) {
  long long n = 0;
  for (const auto& [org, count] : created) n += count;
  return n;
}

// The log's lines but for the ones every run of many logs: the list's size
// and each organisation's summary.
std::vector<std::string> Noteworthy(const std::string& err) {
  static const std::regex kUsual(
      R"(billing-cron: (\d+ organisation\(s\) with work today, listed in .*|created \d+ draft invoice\(s\) for org \S+))");
  std::vector<std::string> lines;
  for (std::string& line : testing::LogMessages(err)) {
    if (!std::regex_match(line, kUsual)) lines.push_back(std::move(line));
  }
  return lines;
}

// The totals line: billed, skipped, failed, created.
std::optional<std::array<long long, 4>> Totals(const std::string& out) {
  static const std::regex kLine(
      R"(billing-cron: (\d+) organisation\(s\) billed, (\d+) skipped \(another run held them\), )"
      R"((\d+) failed; (?:would create|created) (\d+) draft invoice\(s\)\n$)");
  std::smatch m;
  if (!std::regex_search(out, m, kLine)) return std::nullopt;
  return std::array<long long, 4>{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]),
                                  std::stoll(m[4])};
}

class ManyOrgs : public ::testing::Test {
 protected:
  std::vector<std::string> Env(const config::DbConfig& cfg, std::vector<std::string> extra = {}) {
    return CommandEnv(cfg, std::move(extra));
  }
  testing::TestDatabase db_;
};

// All organisations with work, four sessions: each item once, one summary line
// per organisation in the log, the totals alone on standard output; an
// organisation that is not named stays as it was, and the others, billed,
// are not listed again.
TEST_F(ManyOrgs, EachOrganisationOnceAndTheOthersUntouched) {
  const std::vector<std::string> orgs = SeedManyOrgs(db_.sql(), kOrgs, kJobs, kGroups);
  // Named one by one, every organisation but the last, and one twice (as
  // another spelling of its id): it is billed once.
  std::vector<std::string> args;
  for (std::size_t i = 0; i + 1 < orgs.size(); ++i) args.push_back("--org=" + orgs[i]);
  args.push_back("--org={" + orgs[0] + "}");
  const ProcessResult named =
      testing::Run(Argv(args), Env(db_.Config(), {"BILLING_CRON_SESSIONS=4"}), "/tmp", 2min);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(Created(named.err).size(), orgs.size() - 1) << named.err;
  EXPECT_EQ(Total(Created(named.err)), (kOrgs - 1) * kEach);
  EXPECT_EQ(std::count(named.out.begin(), named.out.end(), '\n'), 1) << named.out;
  EXPECT_EQ(Totals(named.out), (std::array<long long, 4>{kOrgs - 1, 0, 0, (kOrgs - 1) * kEach}))
      << named.out;
  EXPECT_EQ(
      db_.sql().Value("SELECT count(*) FROM invoices WHERE org_id = " + SqlLiteral(orgs.back())),
      "0");

  // Then every organisation with work: the last one's items, and nothing twice.
  const ProcessResult all = testing::Run(
      Argv({"--all-orgs"}), Env(db_.Config(), {"BILLING_CRON_SESSIONS=4"}), "/tmp", 2min);
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(Total(Created(all.err)), kEach);
  EXPECT_EQ(Created(all.err)[orgs.back()], kEach);
  EXPECT_NE(all.err.find("billing-cron: 1 organisation(s) with work today"), std::string::npos)
      << all.err;
  EXPECT_EQ(BilledExactlyOnce(db_.sql(), kOrgs * kJobs, kOrgs * kGroups), "");
  EXPECT_EQ(Noteworthy(all.err), std::vector<std::string>{}) << all.err;
}

// One large organisation, eight sessions sharing its items: each once.
TEST_F(ManyOrgs, SessionsShareOneOrganisationsItems) {
  testing::SeedDueFor(db_.sql(), testing::kOrg, 400, 40);
  const ProcessResult r =
      testing::Run(CommandArgv(),
                   Env(db_.Config(),
                       {std::string("DEFAULT_ORG_ID=") + testing::kOrg, "BILLING_CRON_SESSIONS=8"}),
                   "/tmp", 2min);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Total(Created(r.out)), 400 + 80);
  EXPECT_EQ(BilledExactlyOnce(db_.sql(), 400, 40), "");
  EXPECT_EQ(testing::LogMessages(r.err), std::vector<std::string>{}) << r.err;
}

// An organisation whose lock another run holds is skipped, counted and told
// once, in the log and on standard output; the run still ends well.
TEST_F(ManyOrgs, ALockedOrganisationIsSkipped) {
  const std::vector<std::string> orgs = SeedManyOrgs(db_.sql(), 4, kJobs, kGroups);
  testing::SqlSession holder(db_.ConnInfo());
  holder.Exec("SELECT pg_advisory_lock(hashtextextended('billing-cron:' || " + SqlLiteral(orgs[1]) +
              ", 0))");
  {
    const ProcessResult r = testing::Run(
        Argv({"--all-orgs"}), Env(db_.Config(), {"BILLING_CRON_SESSIONS=2"}), "/tmp", 2min);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Totals(r.out), (std::array<long long, 4>{3, 1, 0, 3 * kEach})) << r.out;
    const std::vector<std::string> lines = Noteworthy(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    const std::string skipped =
        "billing-cron: org " + orgs[1] + ": skipped: another run holds its lock (pid ";
    EXPECT_TRUE(lines[0].starts_with(skipped)) << lines[0];
    // What it leaves due, all of it overdue (the seed's items are due long
    // ago), is read once the run has ended.
    EXPECT_EQ(lines[1], "billing-cron: " + std::to_string(kEach) +
                            " due item(s) overdue and not billed, the oldest due 2000-01-01");
    EXPECT_TRUE(r.out.starts_with(skipped)) << r.out;
  }
}

// An organisation whose run fails fails alone, named in its lines: one
// whose commits a deferred trigger refuses (each item refused), one whose
// selection fails (a NULL currency); the others are billed.
TEST_F(ManyOrgs, AFailingOrganisationFailsAlone) {
  const std::vector<std::string> orgs = SeedManyOrgs(db_.sql(), 4, kJobs, kGroups);
  db_.sql().Exec(
      "CREATE FUNCTION refuse_org() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.org_id = " +
      SqlLiteral(orgs[1]) +
      " THEN RAISE EXCEPTION 'this organisation is closed'; END IF; RETURN NULL; END $$; "
      "CREATE CONSTRAINT TRIGGER refuse_org AFTER INSERT ON invoices DEFERRABLE INITIALLY "
      "DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_org()");
  // And a NULL currency that fails the third organisation's selection.
  db_.sql().Exec("UPDATE jobs SET currency = NULL WHERE org_id = " + SqlLiteral(orgs[2]));
  // A metrics directory an earlier release filled with a file per organisation.
  const testing::TempDir dir;
  for (const char* name : {"billing-cron-org-x.prom", "billing-cron-org-x-last-success.prom"}) {
    std::ofstream(dir.path() + "/" + name) << "# old\n";
  }
  const ProcessResult r = testing::Run(
      Argv({"--all-orgs"}),
      Env(db_.Config(), {"BILLING_CRON_SESSIONS=2", "BILLING_CRON_METRICS_DIR=" + dir.path(),
                         "BILLING_CRON_INSTANCE=a"}),
      "/tmp", 2min);
  EXPECT_EQ(r.status, 1) << r.err;
  // Billed: the two others, and the one whose items were all refused; failed:
  // the one whose selection fails.
  EXPECT_EQ(Totals(r.out), (std::array<long long, 4>{3, 0, 1, 2 * kEach})) << r.out;
  bool named_refusal = false, named_failure = false;
  for (const std::string& line : testing::LogMessages(r.err)) {
    named_refusal |= line.starts_with("billing-cron: org " + orgs[1] + ": not billed: ");
    named_failure |= line.starts_with("billing-cron: org " + orgs[2] + ": ");
  }
  EXPECT_TRUE(named_refusal) << r.err;
  EXPECT_TRUE(named_failure) << r.err;
  EXPECT_EQ(db_.sql().Value("SELECT string_agg(DISTINCT org_id::text, ',') FROM invoices"),
            orgs[0] + "," + orgs[3]);
  // Both on standard output, beside the totals; in the metrics directory the
  // instance's file and its trouble file name them, and nothing else is left.
  EXPECT_NE(r.out.find("org " + orgs[2] + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("for org " + orgs[1]), std::string::npos) << r.out;
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files,
            (std::set<std::string>{"billing-cron-instance-a.prom", "billing-cron-trouble-a.prom"}));
  std::stringstream trouble;
  trouble << std::ifstream(dir.path() + "/billing-cron-trouble-a.prom").rdbuf();
  EXPECT_NE(trouble.str().find("billing_cron_last_run_outcome{instance=\"a\",org=\"" + orgs[2] +
                               "\",outcome=\"failed\"} 1"),
            std::string::npos)
      << trouble.str();
  EXPECT_NE(trouble.str().find("billing_cron_last_run_items_refused{instance=\"a\",org=\"" +
                               orgs[1] + "\"} " + std::to_string(kEach)),
            std::string::npos)
      << trouble.str();
  EXPECT_EQ(trouble.str().find(orgs[0]), std::string::npos) << trouble.str();
}

// A dry run across organisations tells what the real run then does.
TEST_F(ManyOrgs, ADryRunAcrossOrganisationsTellsWhatTheRunDoes) {
  SeedManyOrgs(db_.sql(), 5, kJobs, kGroups);
  const ProcessResult dry =
      testing::Run(Argv({"--dry-run", "--all-orgs"}),
                   Env(db_.Config(), {"BILLING_CRON_SESSIONS=3"}), "/tmp", 2min);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(db_.sql().Value("SELECT count(*) FROM invoices"), "0");
  static const std::regex kWould(
      R"(billing-cron: would create (\d+) draft invoice\(s\) for org (\S+))");
  std::map<std::string, long long> would;
  for (auto it = std::sregex_iterator(dry.out.begin(), dry.out.end(), kWould);
       it != std::sregex_iterator(); ++it) {
    would[(*it)[2]] = std::stoll((*it)[1]);
  }
  const ProcessResult real = testing::Run(
      Argv({"--all-orgs"}), Env(db_.Config(), {"BILLING_CRON_SESSIONS=3"}), "/tmp", 2min);
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(would, Created(real.err));
  const auto dry_totals = Totals(dry.out), real_totals = Totals(real.out);
  EXPECT_EQ(dry_totals, real_totals);
  EXPECT_EQ(BilledExactlyOnce(db_.sql(), 5 * kJobs, 5 * kGroups), "");
}

}  // namespace
}  // namespace billing
