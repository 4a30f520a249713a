// The built command with arguments. It answers them before it reads anything:
// the database below holds a due job and the settings reach it, so a command
// that ran by mistake would bill it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cmd/billing-cron/args.h"
#include "cmd/billing-cron/build_info.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/subprocess.h"

namespace billing {
namespace {

using testing::ProcessResult;

constexpr std::string_view kUsage =
    "usage: billing-cron [--dry-run | --check] [--format=text|json]\n"
    "       billing-cron [--dry-run] [--format=text|json]\n"
    "                    --all-orgs | --org=ID... | --orgs-from=PATH\n"
    "       billing-cron --help | --version\n";

TEST(CommandArguments, AnswerWithoutReadingSettingsOrBilling) {
  testing::TestDatabase db;
  const std::string job = testing::InsertJob(db.sql(), {.next_billing_on = "current_date - 1"});
  const std::string due_on = db.sql().Value("SELECT next_billing_on FROM jobs");
  const std::string version =
      "billing-cron " BILLING_VERSION " (commit " + std::string(cmd::BuildCommit()) + ")\n";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    int status;
    std::string out;  // when empty: nothing; else the start of standard output
    std::string err;  // exactly
  } cases[] = {
      {{"--help"}, {}, 0, std::string(kUsage), ""},
      {{"-h"}, {}, 0, std::string(kUsage), ""},
      {{"--version"}, {}, 0, version, ""},
      // Arguments come before the switch, and before dotenv files would be read.
      {{"--version"}, {"BILLING_CRON_ENABLED=0"}, 0, version, ""},
      {{"--bogus"}, {}, 2, "", "billing-cron: unknown option '--bogus'\n" + std::string(kUsage)},
      {{"--help", "now"},
       {},
       2,
       "",
       "billing-cron: unexpected argument 'now': the command takes options only\n" +
           std::string(kUsage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> env = c.extra_env;
    env.push_back(std::string("DEFAULT_ORG_ID=") + testing::kOrg);
    std::vector<std::string> argv = testing::CommandArgv();
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::TempDir cwd;
    const ProcessResult r = testing::Run(argv, testing::CommandEnv(db.Config(), env), cwd.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(c.out.empty() ? r.out.empty() : r.out.starts_with(c.out)) << r.out;
    EXPECT_EQ(r.err, c.err);
    // Exactly what the pure module answers, on the same streams.
    std::vector<std::string_view> views(c.args.begin(), c.args.end());
    const auto reply =
        cmd::ReplyInsteadOfRunning(cmd::ParseArgs(views), cmd::BuildVersion(), cmd::BuildCommit());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(r.out, reply->out);
    EXPECT_EQ(r.err, reply->err);
  }
  EXPECT_EQ(db.sql().Value("SELECT count(*) FROM invoices"), "0");
  EXPECT_EQ(db.sql().Value("SELECT next_billing_on FROM jobs"), due_on);

  // The job was there to be billed: a run without arguments bills it.
  const ProcessResult run = testing::Run(
      testing::CommandArgv(),
      testing::CommandEnv(db.Config(), {std::string("DEFAULT_ORG_ID=") + testing::kOrg}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(db.sql().Value("SELECT count(*) FROM invoices WHERE job_id = '" + job + "'"), "1");
}

TEST(CommandArguments, VersionNamesTheProjectVersionAndACommit) {
  EXPECT_EQ(cmd::BuildVersion(), BILLING_VERSION);
  // An abbreviated hash (marked when the tree had changes), or "unknown" outside a checkout.
  EXPECT_TRUE(std::regex_match(std::string(cmd::BuildCommit()),
                               std::regex("[0-9a-f]{12}(-dirty)?|unknown")))
      << cmd::BuildCommit();
}

}  // namespace
}  // namespace billing
