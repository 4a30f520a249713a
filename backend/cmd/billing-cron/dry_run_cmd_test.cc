// The dry run through the built command, on the demo firm: what it previews
// is what a run then raises, and it writes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <tuple>

#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/subprocess.h"

namespace billing {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;

// Drafts() spells the same id out in its query, so the two must change together.
constexpr const char* kDemoOrg = "0a0a0a0a-0000-4000-8000-000000000001";

// kind, job, period or label, amount, currency
using Billed = std::tuple<std::string, std::string, std::string, long long, std::string>;

// Gives each test its own database loaded with the demo firm, so a real run in one test cannot
// change what is due in another.
class DryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream demo(std::string(BILLING_SOURCE_DIR) + "/db/demo.sql");
    std::stringstream text;
    text << demo.rdbuf();
    db_.sql().Exec(text.str());
  }
  ProcessResult Run(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = testing::CommandArgv();
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(
        argv, testing::CommandEnv(db_.Config(), {std::string("DEFAULT_ORG_ID=") + kDemoOrg}),
        "/tmp");
  }
  // Every row of the tables a run touches, as one digest.
  std::string Digest() {
    // Whole rows are cast to text, so a change in any column changes the digest. The letter in
    // front keeps equal text from two tables apart, and the ordering makes the result independent
    // of how the server returns the rows.
    return db_.sql().Value(
        "SELECT md5(string_agg(r, E'\\n' ORDER BY r)) FROM ("
        " SELECT 'j' || t::text AS r FROM jobs t UNION ALL"
        " SELECT 'i' || t::text FROM invoices t UNION ALL"
        " SELECT 'g' || t::text FROM engagement_letter_billing_groups t) x");
  }
  // The invoice number is left out because it comes from the clock and may differ between the
  // preview and the run.
  std::set<Billed> Drafts() {
    std::set<Billed> out;
    for (const auto& r : db_.sql().Rows(
             "SELECT invoice_kind, job_id::text, period, amount_cents, currency FROM invoices "
             "WHERE status = 'draft' AND org_id = '0a0a0a0a-0000-4000-8000-000000000001'")) {
      out.emplace(r[0], r[1], r[2], std::stoll(r[3]), r[4]);
    }
    return out;
  }
  testing::TestDatabase db_;
};

TEST_F(DryRun, PreviewsWhatTheRunThenRaisesAndWritesNothing) {
  // Drafts that the demo data already holds are not the run's work; they are taken out of the
  // comparison below.
  const std::set<Billed> drafts_before = Drafts();
  const std::string before = Digest();
  const ProcessResult json = Run({"--dry-run", "--format=json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(Digest(), before);
  const ProcessResult text = Run({"--dry-run"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(Digest(), before);

  const auto doc = nlohmann::json::parse(json.out);
  std::set<Billed> previewed;
  for (const auto& i : doc["invoices"]) {
    // A milestone's row keeps its label in the period column, so the label is what matches the
    // third field that Drafts() reads.
    previewed.emplace(i["kind"], i["job_id"], i["kind"] == "periodic" ? i["period"] : i["label"],
                      i["amount_cents"].get<long long>(), i["currency"]);
  }
  // The set merges equal entries, so this also fails if one invoice was previewed twice.
  EXPECT_EQ(doc["would_create"], previewed.size());
  // Without a lower bound, an empty preview followed by a run that raises nothing would pass.
  EXPECT_GE(previewed.size(), 5u);
  // The text shows the same invoices, one line each, then the summary.
  const std::string summary = "billing-cron: would create " + std::to_string(previewed.size()) +
                              " draft invoice(s) for org " + kDemoOrg + "\n";
  EXPECT_TRUE(text.out.ends_with(summary)) << text.out;
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'),
            static_cast<long>(previewed.size()) + 1);

  // The real run comes last: it writes drafts, after which neither the digest nor the list of due
  // items would match the preview.
  const ProcessResult real = Run();
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(real.out, "billing-cron: created " + std::to_string(previewed.size()) +
                          " draft invoice(s) for org " + kDemoOrg + "\n");
  std::set<Billed> raised = Drafts();
  for (const Billed& b : drafts_before) raised.erase(b);
  EXPECT_EQ(raised, previewed);
}

// A job the server refuses is told as a real run tells it, in the same
// words, and the dry run fails the same way; the others are listed.
TEST_F(DryRun, TellsWhatARunCouldNotBill) {
  // The trigger fires on the insert itself, so the dry run can report this refusal because it
  // sends its inserts to the server too. RAISE EXCEPTION without a code gives SQLSTATE P0001,
  // which the expected message below contains.
  db_.sql().Exec(
      "CREATE FUNCTION refuse_one() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.job_id = '0a0a0a0a-0001-4000-8000-000000000002' THEN "
      "RAISE EXCEPTION 'this job is under review'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER refuse_one BEFORE INSERT ON invoices FOR EACH ROW EXECUTE FUNCTION "
      "refuse_one()");
  // The dry run goes first, while the items that the real run will bill are still due.
  const ProcessResult dry = Run({"--dry-run"});
  const ProcessResult real = Run();
  EXPECT_EQ(dry.status, 1) << dry.err;
  EXPECT_EQ(real.status, 1) << real.err;
  std::vector<std::string> told = testing::LogMessages(dry.err);
  for (std::string& line : told) {
    EXPECT_TRUE(line.starts_with("dry run: ")) << line;
    // Removes the nine characters of "dry run: ", leaving the words to be compared with the real
    // run's, in the same order.
    line.erase(0, 9);
  }
  EXPECT_EQ(told, testing::LogMessages(real.err));
  EXPECT_NE(dry.err.find("job 0a0a0a0a-0001-4000-8000-000000000002: the insert was refused: "
                         "ERROR: this job is under review (SQLSTATE P0001)"),
            std::string::npos)
      << dry.err;
  EXPECT_EQ(dry.out.find("0a0a0a0a-0001-4000-8000-000000000002"), std::string::npos);
  const long lines = std::count(dry.out.begin(), dry.out.end(), '\n');
  // Cuts out the last line. The search starts before the closing line break: in "a\nb\n", of size
  // 4, it starts at 2, finds the break at 1 and leaves "b\n". The summary is itself one of the
  // counted lines, so five lines mean four invoices.
  EXPECT_EQ(dry.out.substr(dry.out.rfind('\n', dry.out.size() - 2) + 1),
            "billing-cron: would create " + std::to_string(lines - 1) +
                " draft invoice(s) for org " + kDemoOrg + "\n");
  // The space after the number keeps "created 4 " from matching "created 40 ".
  EXPECT_NE(real.out.find("created " + std::to_string(lines - 1) + " "), std::string::npos)
      << real.out;
}

// A real run holds the organisation's lock: a dry run says so at once and fails.
TEST_F(DryRun, DoesNotWaitForARunInProgress) {
  // A session-level advisory lock lasts until its session ends, so holder must stay open while the
  // command runs. The key text and the seed 0 must be the ones the command uses, or the two would
  // not meet on one lock.
  testing::SqlSession holder(db_.ConnInfo());
  holder.Exec(std::string("SELECT pg_advisory_lock(hashtextextended('billing-cron:' || '") +
              kDemoOrg + "', 0))");
  const std::string before = Digest();
  const ProcessResult r = Run({"--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The line names the session that holds the lock.
  const std::vector<std::string> lines = testing::LogMessages(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // The client library knows the pid of its own server session, so the expected holder needs no
  // query.
  EXPECT_TRUE(lines[0].starts_with(std::string("dry run: billing-cron: a run for org ") + kDemoOrg +
                                   " is in progress (it holds the organisation's lock: pid " +
                                   std::to_string(PQbackendPID(holder.raw())) + " ("))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); a dry run does not wait for it")) << lines[0];
  // The time limit is checked only where timings mean something; the checks on status and wording
  // hold at any speed.
  if (!testing::TimingsAreMeaningless()) {
    EXPECT_LT(r.elapsed, testing::kQuickly);
  }
  EXPECT_EQ(Digest(), before);
}

}  // namespace
}  // namespace billing
