// The metrics file's text and the names of the files.
#include "cmd/billing-cron/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace billing::cmd {
namespace {

using namespace std::chrono_literals;

// Compiles only while SysTime counts in milliseconds or finer, so no test time is rounded on its
// way in.
SysTime At(std::chrono::milliseconds since_epoch) { return SysTime(since_epoch); }

// Compares the whole text, so the order of the metrics, the wording of the help and each line's
// end are fixed here: a change to any of them in MetricsText needs the same change below.
TEST(MetricsText, OneRunInTheTextFormat) {
  // The fields not named keep their defaults. In doubt and reconnections are thus 0, and the
  // expected text has neither metric. The duration, 3.2504, is printed as 3.250.
  RunMetrics run{
      .org_id = "6f1c2d9e-8a7b-4c3d-9e2f-1a2b3c4d5e6f",
      .started = At(1797310800000ms),
      .ended = At(1797310803250ms),
      .duration_seconds = 3.2504,
      .outcome = RunOutcome::kRefused,
      .periodic_created = 12,
      .milestone_created = 3,
      .refused = 2,
  };
  // The slots follow kSkipCauses, so these two must show up as the first and the fifth cause
  // below, with 0 for the other eight.
  run.skipped[0] = 1;  // kInvoiceNumberTaken
  run.skipped[4] = 5;  // kSharedLabel
  // The brace is left open, so that either the closing one or a further label can follow.
  const std::string org = "{org=\"6f1c2d9e-8a7b-4c3d-9e2f-1a2b3c4d5e6f\"";
  EXPECT_EQ(
      MetricsText(run),
      "# HELP billing_cron_last_run_start_timestamp_seconds When the last run started, in "
      "seconds since the Unix epoch.\n"
      "# TYPE billing_cron_last_run_start_timestamp_seconds gauge\n"
      "billing_cron_last_run_start_timestamp_seconds" +
          org +
          "} 1797310800.000\n"
          "# HELP billing_cron_last_run_end_timestamp_seconds When the last run ended, in "
          "seconds since the Unix epoch.\n"
          "# TYPE billing_cron_last_run_end_timestamp_seconds gauge\n"
          "billing_cron_last_run_end_timestamp_seconds" +
          org +
          "} 1797310803.250\n"
          "# HELP billing_cron_last_run_duration_seconds How long the last run took.\n"
          "# TYPE billing_cron_last_run_duration_seconds gauge\n"
          "billing_cron_last_run_duration_seconds" +
          org +
          "} 3.250\n"
          "# HELP billing_cron_last_run_outcome How the last run ended: 1 for its outcome, 0 "
          "for the others.\n"
          "# TYPE billing_cron_last_run_outcome gauge\n"
          "billing_cron_last_run_outcome" +
          org +
          ",outcome=\"success\"} 0\n"
          "billing_cron_last_run_outcome" +
          org +
          ",outcome=\"refused\"} 1\n"
          "billing_cron_last_run_outcome" +
          org +
          ",outcome=\"failed\"} 0\n"
          "billing_cron_last_run_outcome" +
          org +
          ",outcome=\"stopped\"} 0\n"
          "# HELP billing_cron_last_run_invoices_created Draft invoices the last run created, "
          "by kind.\n"
          "# TYPE billing_cron_last_run_invoices_created gauge\n"
          "billing_cron_last_run_invoices_created" +
          org +
          ",kind=\"periodic\"} 12\n"
          "billing_cron_last_run_invoices_created" +
          org +
          ",kind=\"milestone\"} 3\n"
          "# HELP billing_cron_last_run_items_refused Due items the last run could not bill "
          "(each one is logged).\n"
          "# TYPE billing_cron_last_run_items_refused gauge\n"
          "billing_cron_last_run_items_refused" +
          org +
          "} 2\n"
          "# HELP billing_cron_last_run_items_skipped Items the last run passed over by its "
          "billing rules, by cause.\n"
          "# TYPE billing_cron_last_run_items_skipped gauge\n"
          "billing_cron_last_run_items_skipped" +
          org +
          ",cause=\"invoice_number_taken\"} 1\n"
          "billing_cron_last_run_items_skipped" +
          org +
          ",cause=\"figures_not_written\"} 0\n"
          "billing_cron_last_run_items_skipped" +
          org +
          ",cause=\"null_agreed_fee\"} 0\n"
          "billing_cron_last_run_items_skipped" +
          org +
          ",cause=\"undecodable_group\"} 0\n"
          "billing_cron_last_run_items_skipped" +
          org +
          ",cause=\"shared_label\"} 5\n"
          "billing_cron_last_run_items_skipped" +
          org + ",cause=\"unknown_duplicates\"} 0\n" + "billing_cron_last_run_items_skipped" + org +
          ",cause=\"changed_since_run_began\"} 0\n" + "billing_cron_last_run_items_skipped" + org +
          ",cause=\"job_locked_elsewhere\"} 0\n" + "billing_cron_last_run_items_skipped" + org +
          ",cause=\"unreadable_due_date\"} 0\n" + "billing_cron_last_run_items_skipped" + org +
          ",cause=\"billed_already\"} 0\n");
  // Invoices in doubt have their series only when there are any.
  EXPECT_EQ(MetricsText(run).find("in_doubt"), std::string::npos);
  // The same record with one field changed, so the new series can come from nothing else. The line
  // feed in the wanted text keeps a value such as 20 from passing as 2.
  run.in_doubt = 2;
  EXPECT_NE(MetricsText(run).find("billing_cron_last_run_invoices_in_doubt" + org + "} 2\n"),
            std::string::npos);
  EXPECT_EQ(LastSuccessText("acme", At(1797310803250ms)),
            "# HELP billing_cron_last_success_timestamp_seconds When the last successful run "
            "ended, in seconds since the Unix epoch.\n"
            "# TYPE billing_cron_last_success_timestamp_seconds gauge\n"
            "billing_cron_last_success_timestamp_seconds{org=\"acme\"} 1797310803.250\n");
}

// The organisation comes from the environment as it stands: whatever it
// holds stays inside its label's quotes, and every sample on its own line.
TEST(MetricsText, LabelValuesAreEscaped) {
  // Seven bytes go in and ten come out: the backslash, the quote and the line feed each become two
  // characters, and the four letters stay.
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd"), R"(a\\b\"c\nd)");
  // Nothing else is escaped: the two bytes of the accented letter and the tab come back as they
  // were.
  EXPECT_EQ(EscapeLabelValue("caf\xC3\xA9 \t"), "caf\xC3\xA9 \t");
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  // Left raw, this id would end its label at the quote and break each sample in two at the line
  // feed.
  const std::string odd = MetricsText({.org_id = "x\"} 1\ny"});
  // Both records differ in the id alone, so equal counts show that the id added no line.
  EXPECT_EQ(lines(odd), lines(MetricsText({.org_id = "acme"})));
  EXPECT_NE(odd.find(R"(billing_cron_last_run_items_refused{org="x\"} 1\ny"} 0)"),
            std::string::npos)
      << odd;
  // A backslash at the very end is the case where, unescaped, it would take the closing quote with
  // it. The epoch itself prints as 0.000.
  EXPECT_NE(LastSuccessText("a\\", At(0ms)).find(R"({org="a\\"} 0.000)"), std::string::npos);
}

// Both checks are needed. The set merges equal names, so a name used twice makes it smaller than
// the list; but a single cause without a name would add "unknown" once and leave the size right.
TEST(MetricsText, EveryCauseHasItsOwnName) {
  std::set<std::string_view> names;
  for (models::DesignedSkip cause : kSkipCauses) names.insert(SkipCauseName(cause));
  EXPECT_EQ(names.size(), kSkipCauses.size());
  EXPECT_FALSE(names.contains("unknown"));
}

// The samples of a text, without its HELP and TYPE lines.
std::vector<std::string> Samples(const std::string& text) {
  // An empty text gives an empty list.
  std::vector<std::string> out;
  std::size_t at = 0;
  // Each turn takes the text up to the next line feed and starts again just after it. Whatever
  // follows the last line feed is dropped, so a sample without its line's end would be missing
  // from the result and fail the test that wants it.
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    if (!line.starts_with("#")) out.push_back(std::move(line));
  }
  return out;
}

// A run of many's aggregates: as many series whatever the number of
// organisations; refused organisations counted apart from the clean ones;
// the backlog when it was read, its oldest date only when there is one.
TEST(InstanceMetricsText, TheRunsAggregatesLabelledWithTheInstance) {
  // The results add up to the organisations listed: 40000 billed (the 2 refused among them), 40
  // skipped, 3 failed and 1 stopped make 40044.
  RunTotals run{.instance = "1/4",
                .started = At(1797310800000ms),
                .ended = At(1797310830000ms),
                .duration_seconds = 30,
                .outcome = RunOutcome::kFailed,
                .listed = 40044,
                .billed = 40000,
                .refused = 2,
                .skipped = 40,
                .failed = 3,
                .stopped = 1,
                .created = 46076,
                .in_doubt = 1,
                .reconnections = 2};
  // Filled by position, with the periodic count expected first; together they make the 46076
  // created.
  run.created_by_kind = {40000, 6076};
  // Refusals are indexed by the enum's value, the skips on the next line by their place in
  // kSkipCauses.
  run.items_refused[static_cast<std::size_t>(models::Refusal::kInsert)] = 4;
  run.items_skipped[0] = 7;
  // A midnight in UTC, as the field asks: 1797206400 seconds are 20801 whole days.
  run.backlog = RunTotals::Backlog{.items = 12, .oldest = At(1797206400000ms)};
  const std::vector<std::string> samples = Samples(InstanceMetricsText(run));
  const std::string i = "{instance=\"1/4\"";
  // Each sample is looked for anywhere in the list, so neither the order nor further samples
  // matter here. The value for "billed" is 39998, not the 40000 put in, since the 2 with refusals
  // are shown apart. "commit" stands for the causes that did not occur and must still be written,
  // with 0.
  for (const std::string& want : {
           "billing_cron_instance_last_run_organisations_listed" + i + "} 40044",
           "billing_cron_instance_last_run_organisations" + i + ",result=\"billed\"} 39998",
           "billing_cron_instance_last_run_organisations" + i + ",result=\"refused\"} 2",
           "billing_cron_instance_last_run_organisations" + i + ",result=\"skipped\"} 40",
           "billing_cron_instance_last_run_organisations" + i + ",result=\"failed\"} 3",
           "billing_cron_instance_last_run_organisations" + i + ",result=\"stopped\"} 1",
           "billing_cron_instance_last_run_invoices_created" + i + ",kind=\"periodic\"} 40000",
           "billing_cron_instance_last_run_invoices_created" + i + ",kind=\"milestone\"} 6076",
           "billing_cron_instance_last_run_items_refused" + i + ",cause=\"insert\"} 4",
           "billing_cron_instance_last_run_items_refused" + i + ",cause=\"commit\"} 0",
           "billing_cron_instance_last_run_items_skipped" + i +
               ",cause=\"invoice_number_taken\"} 7",
           "billing_cron_instance_last_run_invoices_in_doubt" + i + "} 1",
           "billing_cron_instance_last_run_reconnections" + i + "} 2",
           "billing_cron_instance_last_run_outcome" + i + ",outcome=\"failed\"} 1",
           "billing_cron_backlog_items" + i + "} 12",
           "billing_cron_backlog_oldest_due_timestamp_seconds" + i + "} 1797206400.000",
       }) {
    // Compares whole lines, so a longer value that begins with the same digits does not pass.
    EXPECT_NE(std::find(samples.begin(), samples.end(), want), samples.end()) << want;
  }
  const std::size_t series = samples.size();
  // Two series must go: the invoices in doubt, now 0, and the oldest date, which this backlog does
  // not have. The count of items stays and reads 0, which tells an empty backlog from one that was
  // not read.
  run.backlog = RunTotals::Backlog{.items = 0};
  run.in_doubt = 0;
  const std::string clean = InstanceMetricsText(run);
  EXPECT_EQ(Samples(clean).size(), series - 2) << clean;
  EXPECT_NE(clean.find("billing_cron_backlog_items" + i + "} 0\n"), std::string::npos);
  // With no backlog at all the word must not appear anywhere, so the header lines are covered as
  // well as the samples.
  run.backlog.reset();
  EXPECT_EQ(InstanceMetricsText(run).find("backlog"), std::string::npos);
}

// Only organisations in trouble, each with the instance; a clean run's file
// is empty.
TEST(TroubleMetricsText, OrganisationsInTroubleOnly) {
  // Empty to the last character: not even a header is left.
  EXPECT_EQ(TroubleMetricsText("a", {}), "");
  // The first organisation has no counts and so gives an outcome sample alone, while the second
  // gives one in each of the three metrics. The quote in its id checks that ids are escaped here
  // too.
  const std::vector<std::string> samples = Samples(TroubleMetricsText(
      "a", {{.org_id = "o1", .outcome = RunOutcome::kFailed},
            {.org_id = "o\"2", .outcome = RunOutcome::kRefused, .refused = 3, .in_doubt = 1}}));
  // Compares the full list, so a sample with 0 for the first organisation would fail it. The
  // samples come metric by metric, and within a metric in the order the organisations were given.
  EXPECT_EQ(samples,
            (std::vector<std::string>{
                R"(billing_cron_last_run_outcome{instance="a",org="o1",outcome="failed"} 1)",
                R"(billing_cron_last_run_outcome{instance="a",org="o\"2",outcome="refused"} 1)",
                R"(billing_cron_last_run_items_refused{instance="a",org="o\"2"} 3)",
                R"(billing_cron_last_run_invoices_in_doubt{instance="a",org="o\"2"} 1)",
            }));
}

TEST(LastSuccessPath, BesideTheMetricsFileAndStillAProm) {
  // Beyond the plain cases: a dot in the directory's name is not taken for an extension, only the
  // last dot of a file name splits it, and a name that starts with its only dot counts as having
  // no extension.
  const struct {
    const char* metrics;
    const char* last_success;
  } cases[] = {
      {"/var/lib/node_exporter/textfile/billing-cron-acme.prom",
       "/var/lib/node_exporter/textfile/billing-cron-acme-last-success.prom"},
      {"billing-cron-acme.prom", "billing-cron-acme-last-success.prom"},
      {"/srv/metrics.d/acme", "/srv/metrics.d/acme-last-success"},
      {"/srv/a.b.prom", "/srv/a.b-last-success.prom"},
      {"/srv/.prom", "/srv/.prom-last-success"},
  };
  // The input is printed on failure, as the line number is the same for every case.
  for (const auto& c : cases) EXPECT_EQ(LastSuccessPath(c.metrics), c.last_success) << c.metrics;
}

}  // namespace
}  // namespace billing::cmd
