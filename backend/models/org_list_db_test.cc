// The list of organisations with work today, against what a full run of
// every organisation bills, on random days: every organisation billed is
// listed, whatever the data holds; and where the data holds nothing SQL
// cannot read the command's way, no organisation is listed without work.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "models/org_list.h"
#include "models/schema_answers.h"
#include "pg/pool.h"
#include "testing/fixtures.h"
#include "testing/pgtest.h"
#include "testing/subprocess.h"

namespace billing::models {
namespace {

using namespace std::chrono_literals;
using testing::SqlLiteral;

// What a day's random data may hold.
enum class Shapes {
  kPlain,  // only what the list's SQL reads as the command does
  kOdd,    // besides, keys in another case, elements that are not objects, odd dates and labels
};

// A date `days` from today (UTC), YYYY-MM-DD.
std::string Day(int days) {
  return FormatIsoDate(UtcTime(SystemClock().Now() + std::chrono::days(days)));
}

class RandomDay {
 public:
  RandomDay(const testing::SqlSession& sql, unsigned seed, Shapes shapes)
      : sql_(sql), random_(seed), shapes_(shapes) {}

  // Seeds `orgs` organisations and gives their ids.
  std::vector<std::string> Seed(int orgs) {
    std::vector<std::string> ids;
    for (int i = 1; i <= orgs; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "5f000000-0000-4000-8000-%012d", i);
      ids.emplace_back(id);
      SeedOrg(id);
    }
    return ids;
  }

 private:
  template <class T>
  const T& Pick(const std::vector<T>& plain, const std::vector<T>& odd = {}) {
    const std::size_t n = plain.size() + (shapes_ == Shapes::kOdd ? odd.size() : 0);
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    return at < plain.size() ? plain[at] : odd[at - plain.size()];
  }
  bool OneIn(int n) { return std::uniform_int_distribution<int>(1, n)(random_) == 1; }

  void SeedOrg(const std::string& org) {
    testing::JobRow job;
    job.org_id = SqlLiteral(org);
    for (int n = std::uniform_int_distribution<int>(0, 2)(random_); n > 0; --n) {
      job.status = Pick<std::string>({"'active'", "'paused'"});
      job.is_locked = OneIn(5) ? "true" : "false";
      job.next_billing_on =
          Pick<std::string>({SqlLiteral(Day(-3)), SqlLiteral(Day(0)), SqlLiteral(Day(5)), "NULL"});
      testing::InsertJob(sql_, job);
    }
    for (int n = std::uniform_int_distribution<int>(0, 2)(random_); n > 0; --n) SeedGroup(org);
  }

  void SeedGroup(const std::string& org) {
    testing::JobRow job;
    job.org_id = SqlLiteral(org);
    job.billing_type = "'one-time'";
    job.next_billing_on = "NULL";
    job.status = Pick<std::string>({"'active'", "'Active'", "' active '", "'paused'", "'done'"},
                                   {"E'\\u00a0active'", "'act ive'"});
    job.is_locked = OneIn(5) ? "true" : "false";
    const std::string job_id = testing::InsertJob(sql_, job);
    const std::string services =
        Pick<std::string>({R"([{"price_cents":100000}])",
                           R"([{"service_key":"a","price_cents":50000},{"price_cents":-5}])",
                           R"([{"price_cents":0}])", "[]", "null"},
                          {R"([{"Price_Cents":100000}])", R"({"price_cents":100000})",
                           R"([5,{"price_cents":100000}])", R"([{"price_cents":"100000"}])",
                           R"([{"price_cents":1e5}])"});
    std::string milestones = "[";
    std::vector<std::string> labels;
    for (int n = std::uniform_int_distribution<int>(1, 3)(random_); n > 0; --n) {
      const std::string label =
          Pick<std::string>({"Start", "End", " Mid ", ""}, {"\\u00a0Start", "\\u2003End"});
      const std::string date = Pick<std::string>(
          {Day(-40), Day(-1), Day(0), Day(1), Day(30), ""},
          {Day(-1) + "T09:00", " " + Day(-2), "2020-02-30", "yesterday", Day(0) + " "});
      std::string element = R"({"label":")" + label + R"(","share":)" +
                            Pick<std::string>({"40", "60"}) + R"(,"due_date":")" + date + R"("})";
      if (shapes_ == Shapes::kOdd && OneIn(8)) {
        element = Pick<std::string>(
            {}, {R"({"Due_Date":")" + Day(-1) + R"(","label":"X","share":50})", "7", R"(["x"])",
                 R"({"label":"Y","share":50,"due_date":20200101})"});
      }
      if (milestones.size() > 1) milestones += ",";
      milestones += element;
      labels.push_back(label);
    }
    milestones += "]";
    if (shapes_ == Shapes::kOdd && OneIn(10)) milestones = R"({"label":"Z"})";
    const std::string mode = Pick<std::string>({"NULL", "'one-time'", "'recurring'"});
    sql_.Exec(
        "INSERT INTO engagement_letter_billing_groups (org_id, job_id, name, billing_mode, "
        "services_json, milestones_json) VALUES (" +
        SqlLiteral(org) + ", " + SqlLiteral(job_id) + ", 'Audit', " + mode + ", " +
        (services == "null" ? "NULL" : SqlLiteral(services)) + ", " + SqlLiteral(milestones) + ")");
    // Some milestones billed already, by the duplicate check's rule.
    for (const std::string& label : labels) {
      if (!OneIn(3)) continue;
      sql_.Exec(
          "INSERT INTO invoices (org_id, job_id, invoice_no, period, amount_cents, status, "
          "invoice_kind, billing_trigger) VALUES (" +
          SqlLiteral(org) + ", " + SqlLiteral(job_id) +
          ", 'INV-OLD', '', 100, 'sent', 'milestone', " +
          SqlLiteral(label == " Mid " ? "Mid" : label) + ")");
    }
  }

  const testing::SqlSession& sql_;
  std::mt19937 random_;
  Shapes shapes_;
};

class OrganisationsWithWorkTest : public ::testing::Test {
 protected:
  // The organisations the list names today.
  std::set<std::string> Listed() {
    auto pool = pg::Pool::Create(db_.ConnInfo());
    EXPECT_TRUE(pool.has_value());
    if (!pool) return {};
    const pg::Deadline deadline = pg::Deadline::After(1min);
    auto answers = AskSchema(deadline, **pool);
    EXPECT_TRUE(answers.has_value()) << answers.error().message;
    if (!answers) return {};
    SharedSchema schema(*std::move(answers));
    auto listed = OrganisationsWithWork(deadline, **pool, Day(0), schema);
    EXPECT_TRUE(listed.has_value()) << listed.error().message;
    if (!listed) return {};
    std::set<std::string> orgs;
    for (const OrgWork& w : *listed) {
      EXPECT_TRUE(w.recurring || w.milestones) << w.org_id;
      orgs.insert(w.org_id);
    }
    EXPECT_EQ(orgs.size(), listed->size()) << "an organisation listed twice";
    return orgs;
  }

  // What is overdue and not billed, asked of every group and of the groups
  // of the organisations the list names with milestone work.
  std::pair<Backlog, Backlog> Backlogs() {
    auto pool = pg::Pool::Create(db_.ConnInfo());
    EXPECT_TRUE(pool.has_value());
    if (!pool) return {};
    const pg::Deadline deadline = pg::Deadline::After(1min);
    SharedSchema schema(*AskSchema(deadline, **pool));
    auto listed = OrganisationsWithWork(deadline, **pool, Day(0), schema);
    EXPECT_TRUE(listed.has_value()) << listed.error().message;
    if (!listed) return {};
    KnownWork known;
    for (const OrgWork& w : *listed) known.emplace(w.org_id, w);
    const std::string period = Day(0).substr(0, 7);
    auto whole = ReadBacklog(deadline, **pool, Day(0), period, schema);
    auto among_listed = ReadBacklog(deadline, **pool, Day(0), period, schema, &known);
    EXPECT_TRUE(whole.has_value() && among_listed.has_value());
    if (!whole || !among_listed) return {};
    return {*whole, *among_listed};
  }

  // The organisations a run of every one of them, each named, bills.
  std::set<std::string> BilledByAFullRun(const std::vector<std::string>& orgs) {
    const std::string path = ::testing::TempDir() + "/orgs-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    {
      std::ofstream file(path);
      for (const std::string& org : orgs) file << org << "\n";
    }
    std::vector<std::string> argv = testing::CommandArgv();
    argv.push_back("--orgs-from=" + path);
    const testing::ProcessResult r = testing::Run(
        argv, testing::CommandEnv(db_.Config(), {"BILLING_CRON_SESSIONS=2"}), "/tmp", 2min);
    EXPECT_NE(r.status, -1) << r.err;
    std::set<std::string> billed;
    for (const auto& row : db_.sql().Rows(
             "SELECT DISTINCT org_id::text FROM invoices WHERE invoice_no <> 'INV-OLD'")) {
      billed.insert(row[0]);
    }
    return billed;
  }

  static std::vector<std::string> Missing(const std::set<std::string>& from,
                                          const std::set<std::string>& in) {
    std::vector<std::string> out;
    std::set_difference(from.begin(), from.end(), in.begin(), in.end(), std::back_inserter(out));
    return out;
  }

  testing::TestDatabase db_;
};

TEST_F(OrganisationsWithWorkTest, EveryOrganisationBilledIsListedAndOnlyThoseWhenPlain) {
  constexpr int kOrgs = 60;
  for (const Shapes shapes : {Shapes::kPlain, Shapes::kOdd}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message()
                   << (shapes == Shapes::kPlain ? "plain" : "odd") << " day, seed " << seed);
      db_.sql().Exec("TRUNCATE invoices, engagement_letter_billing_groups, jobs CASCADE");
      const std::vector<std::string> orgs = RandomDay(db_.sql(), seed, shapes).Seed(kOrgs);
      const std::set<std::string> listed = Listed();
      // The groups of the organisations listed with milestone work hold
      // every overdue milestone.
      const auto [whole, among_listed] = Backlogs();
      EXPECT_GT(whole.items, 0);
      EXPECT_EQ(among_listed.items, whole.items);
      EXPECT_EQ(among_listed.oldest, whole.oldest);
      const std::set<std::string> billed = BilledByAFullRun(orgs);
      // The day is not empty, nor all work.
      EXPECT_GT(billed.size(), 5u);
      EXPECT_LT(billed.size(), orgs.size());
      EXPECT_EQ(Missing(billed, listed), std::vector<std::string>{}) << "billed, not listed";
      if (shapes == Shapes::kPlain) {
        EXPECT_EQ(Missing(listed, billed), std::vector<std::string>{}) << "listed, no work";
      }
    }
  }
}

// Where the groups' columns are text, one document that is not JSON must
// not fail the list: every organisation with a one-time group on an active,
// unlocked job is named, as before, and its own run finds what is due.
TEST_F(OrganisationsWithWorkTest, TextColumnsKeepTheLooseRule) {
  db_.sql().Exec(
      "ALTER TABLE engagement_letter_billing_groups ALTER services_json TYPE text, "
      "ALTER milestones_json TYPE text");
  const std::vector<std::string> orgs = RandomDay(db_.sql(), 4, Shapes::kOdd).Seed(40);
  db_.sql().Exec(
      "UPDATE engagement_letter_billing_groups SET milestones_json = '[{' WHERE ctid = "
      "(SELECT min(ctid) FROM engagement_letter_billing_groups)");
  const std::set<std::string> listed = Listed();
  std::set<std::string> loose;
  for (const auto& row : db_.sql().Rows(
           "SELECT DISTINCT g.org_id::text FROM engagement_letter_billing_groups g JOIN jobs j ON "
           "j.id = g.job_id WHERE COALESCE(g.billing_mode, 'one-time') = 'one-time' AND "
           "lower(j.status) LIKE '%active%' AND NOT COALESCE(j.is_locked, false)")) {
    loose.insert(row[0]);
  }
  EXPECT_EQ(Missing(loose, listed), std::vector<std::string>{});
  // No milestone is read for the backlog here: with the list or without, the same.
  const auto [whole, among_listed] = Backlogs();
  EXPECT_EQ(among_listed.items, whole.items);
  const std::set<std::string> billed = BilledByAFullRun(orgs);
  EXPECT_EQ(Missing(billed, listed), std::vector<std::string>{}) << "billed, not listed";
}

// Organisation ids are the database's text: the array of them carries any.
TEST_F(OrganisationsWithWorkTest, ATextArrayLiteralCarriesAnyText) {
  const std::vector<std::string> items = {"5f000000-0000-4000-8000-000000000001",
                                          "a,b",
                                          "{c}",
                                          "say \"hi\"",
                                          "back\\slash",
                                          " spaced ",
                                          "",
                                          "NULL"};
  std::vector<std::string> read;
  for (const auto& row :
       db_.sql().Rows("SELECT x FROM unnest(" + SqlLiteral(TextArrayLiteral(items)) +
                      "::text[]) WITH ORDINALITY u(x, n) ORDER BY n")) {
    read.push_back(row[0]);
  }
  EXPECT_EQ(read, items);
}

// Answers asked before the schema moved: a statement built from them that
// fails with 42703 or 42P01 has the catalogue asked again, once for all who
// saw the same answers, and goes out again, built from the new ones.
TEST_F(OrganisationsWithWorkTest, AStatementOfStaleAnswersAsksTheCatalogueAgainOnce) {
  RandomDay(db_.sql(), 5, Shapes::kPlain).Seed(20);
  auto pool = pg::Pool::Create(db_.ConnInfo());
  ASSERT_TRUE(pool.has_value());
  const pg::Deadline deadline = pg::Deadline::After(1min);
  auto answers = AskSchema(deadline, **pool);
  ASSERT_TRUE(answers.has_value()) << answers.error().message;
  EXPECT_TRUE(answers->groups_jsonb && answers->is_locked && answers->billing_trigger);
  const std::set<std::string> before = Listed();
  SharedSchema schema(*std::move(answers));
  db_.sql().Exec("ALTER TABLE invoices DROP COLUMN billing_trigger, DROP COLUMN invoice_kind");
  auto listed = OrganisationsWithWork(deadline, **pool, Day(0), schema);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(schema.asked_again(), 1);
  EXPECT_FALSE(schema.Current()->billing_trigger);
  // No milestone can be told billed now: as many or more.
  EXPECT_GE(listed->size(), before.size());
  auto backlog = ReadBacklog(deadline, **pool, Day(0), Day(0).substr(0, 7), schema);
  ASSERT_TRUE(backlog.has_value()) << backlog.error().message;
  EXPECT_EQ(schema.asked_again(), 1) << "the answers were asked again already";
  // A table gone: asked again, and failing again, the list fails.
  SharedSchema stale(*AskSchema(deadline, **pool));
  db_.sql().Exec("ALTER TABLE engagement_letter_billing_groups RENAME TO groups_elsewhere");
  listed = OrganisationsWithWork(deadline, **pool, Day(0), stale);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(stale.asked_again(), 1);
  EXPECT_FALSE(stale.Current()->groups);
}

}  // namespace
}  // namespace billing::models
