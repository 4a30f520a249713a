/*
 * Tests the parts of the check that need no database: the two renderings, the settings and the
 * place of the metrics file. The rendering tests share one fixed list of findings, while the
 * metrics test changes a temporary directory step by step, each expectation resting on the state
 * the steps before it left.
 */
#include "cmd/billing-cron/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/subprocess.h"

namespace billing::cmd {
namespace {

using models::Finding;
using models::Severity;

// The tests pick these by position: a plain finding, a fatal one with columns, and a note with a
// lock holder whose visible flag is left at its default.
const std::vector<Finding> kFindings = {
    {.severity = Severity::kOk, .topic = "table", .subject = "jobs", .message = "present"},
    {.severity = Severity::kFatal,
     .topic = "privilege",
     .subject = "jobs",
     .message = "lacks UPDATE",
     .columns = {"next_billing_on"}},
    {.severity = Severity::kNote,
     .topic = "lock",
     .subject = "run lock",
     .message = "held by pid 7",
     .holders = {{.pid = 7, .application_name = "psql"}}},
};

TEST(Check, TextHasOneLinePerFindingThenTheVerdict) {
  EXPECT_EQ(CheckText(kFindings, "org-1"),
            "ok: jobs: present\n"
            "fatal: jobs: lacks UPDATE\n"
            "note: run lock: held by pid 7\n"
            "billing-cron: check for org org-1: 1 finding(s) stop a run\n");
  // Without the fatal finding the verdict changes its wording and gives no count.
  EXPECT_EQ(CheckText({kFindings[0]}, "org-1"),
            "ok: jobs: present\nbilling-cron: check for org org-1: nothing found stops a run\n");
}

TEST(Check, JsonIsOneDocumentWithTheSameFindings) {
  const auto doc = nlohmann::json::parse(CheckJson(kFindings, "org-1"));
  EXPECT_EQ(doc["check"], true);
  EXPECT_EQ(doc["org_id"], "org-1");
  EXPECT_EQ(doc["stops_a_run"], true);
  ASSERT_EQ(doc["findings"].size(), 3u);
  EXPECT_EQ(doc["findings"][1]["severity"], "fatal");
  EXPECT_EQ(doc["findings"][1]["topic"], "privilege");
  EXPECT_EQ(doc["findings"][1]["columns"], nlohmann::json::array({"next_billing_on"}));
  EXPECT_EQ(doc["findings"][2]["holders"][0]["pid"], 7);
  EXPECT_FALSE(doc["findings"][2]["holders"][0].contains("client"));  // not visible
  EXPECT_FALSE(doc["findings"][0].contains("columns"));
}

TEST(Check, SettingsThatStopARun) {
  // Braces and upper case are accepted in a UUID, and the other settings keep their defaults, so
  // nothing is found.
  EXPECT_TRUE(SettingsFindings({.org_id = "{0A0A0A0A-0000-4000-8000-000000000001}"}).empty());
  const auto findings = SettingsFindings(
      {.org_id = "acme", .enabled = false, .overridden = {"PGHOST=db1 is set but ..."}});
  // The order is fixed: the switch, the organisation id, then the overridden variables.
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].severity, Severity::kNote);
  EXPECT_EQ(findings[1].severity, Severity::kFatal);
  EXPECT_EQ(findings[1].subject, "DEFAULT_ORG_ID");
  EXPECT_EQ(findings[2].severity, Severity::kWarning);
  EXPECT_EQ(findings[2].subject, "PGHOST");
}

// Where the metrics file goes: a directory a run cannot write in, or a
// directory in the place of either file, fails a run; a link is replaced.
TEST(Check, TheMetricsFilesPlace) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/m.prom";
  // Each name is followed by a space, so "fatal " means exactly one finding and "" means none.
  auto severities = [](const std::vector<Finding>& findings) {
    std::string out;
    for (const Finding& f : findings) out += std::string(models::SeverityName(f.severity)) + " ";
    return out;
  };
  EXPECT_EQ(severities(MetricsFindings("")), "");
  EXPECT_EQ(severities(MetricsFindings(path)), "ok ");
  EXPECT_EQ(severities(MetricsFindings(dir.path() + "/missing/m.prom")), "fatal ");
  // The file for the last success stands beside m.prom under this name. m.prom itself is still
  // free, so the fatal finding comes from the second target alone.
  std::filesystem::create_directory(dir.path() + "/m-last-success.prom");
  EXPECT_EQ(severities(MetricsFindings(path)), "fatal ");
  std::filesystem::remove(dir.path() + "/m-last-success.prom");
  // The link dangles on purpose: it is seen only because the link itself is examined. The single
  // "note " also shows that no ok finding is added beside it.
  std::filesystem::create_symlink("/nonexistent", path);
  const auto linked = MetricsFindings(path);
  EXPECT_EQ(severities(linked), "note ");
  EXPECT_NE(linked[0].message.find("symbolic link"), std::string::npos);
  if (::geteuid() != 0) {  // root writes anywhere
    ::chmod(dir.path().c_str(), 0500);
    // The link is still there, but an unwritable directory ends the look before the targets, so
    // its note is gone.
    EXPECT_EQ(severities(MetricsFindings(path)), "fatal ");
    ::chmod(dir.path().c_str(), 0700);
  }
}

}  // namespace
}  // namespace billing::cmd
