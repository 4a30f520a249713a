// The run's metrics for node_exporter's textfile collector: the Prometheus
// text format of one run's record, and the names of the files it goes to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "models/run_observer.h"

namespace billing::cmd {

// How a run ended, as the metrics tell it.
enum class RunOutcome {
  kSuccess,  // exit status 0
  kRefused,  // the run finished, but due items could not be billed (exit status 1)
  kFailed,   // a fatal error, or the summary or metrics could not be written (exit status 1)
  kStopped,  // a stop signal ended it
};

// Every cause of a designed skip, in the order the metrics list them.
inline constexpr std::array kSkipCauses = {
    models::DesignedSkip::kInvoiceNumberTaken,   models::DesignedSkip::kFiguresNotWritten,
    models::DesignedSkip::kNullAgreedFee,        models::DesignedSkip::kUndecodableGroup,
    models::DesignedSkip::kSharedLabel,          models::DesignedSkip::kUnknownDuplicates,
    models::DesignedSkip::kChangedSinceRunBegan, models::DesignedSkip::kJobLockedElsewhere,
    models::DesignedSkip::kUnreadableDueDate,    models::DesignedSkip::kBilledAlready,
};
static_assert(kSkipCauses.size() == models::kDesignedSkipCount, "every cause has its series");

// What one run leaves for the metrics file.
struct RunMetrics {
  std::string org_id;
  SysTime started{};
  SysTime ended{};
  double duration_seconds = 0;  // measured on the monotonic clock
  RunOutcome outcome = RunOutcome::kFailed;
  std::int64_t periodic_created = 0;
  std::int64_t milestone_created = 0;
  std::int64_t refused = 0;
  std::int64_t in_doubt = 0;       // invoices whose COMMIT's answer was lost
  std::int64_t reconnections = 0;  // sessions lost and replaced
  std::array<std::int64_t, kSkipCauses.size()> skipped{};  // in the order of kSkipCauses
};

// The metrics file's text: every metric with its HELP and TYPE lines, each
// sample labelled with the organisation, every outcome and cause listed (0
// when it does not apply) so that no series comes and goes.
std::string MetricsText(const RunMetrics& run);

// The last-success file's text: billing_cron_last_success_timestamp_seconds.
std::string LastSuccessText(std::string_view org_id, SysTime at);

// Where the last-success file goes, beside the metrics file: "-last-success"
// before the file name's extension ("billing-cron-acme.prom" gives
// "billing-cron-acme-last-success.prom"), or at its end when it has none.
std::string LastSuccessPath(std::string_view metrics_path);

// A label value as the text format writes it between its double quotes:
// backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

// The label values of the outcomes and causes ("success", "invoice_number_taken").
std::string_view OutcomeName(RunOutcome outcome);
std::string_view SkipCauseName(models::DesignedSkip cause);

// The metrics files of a run of many organisations' earlier layout, one for
// each organisation ("billing-cron-org-ID.prom" and its "-last-success"
// sibling): a run of many writes none now, and removes those it finds.
bool IsOrgMetricsFileName(std::string_view name);

// Why a refused item could not be billed, as its label value ("insert").
std::string_view RefusalName(models::Refusal refusal);

// The totals of one instance's run of many organisations.
struct RunTotals {
  std::string instance;
  SysTime started{};
  SysTime ended{};
  double duration_seconds = 0;
  RunOutcome outcome = RunOutcome::kFailed;
  std::int64_t listed = 0;   // organisations the run was given: listed with work, or named
  std::int64_t billed = 0;   // their runs finished (those with refused items included)
  std::int64_t refused = 0;  // of those, with items refused or invoices in doubt
  std::int64_t skipped = 0;  // another run held their lock
  std::int64_t failed = 0;   // their runs ended early
  std::int64_t stopped = 0;  // a stop ended their runs
  std::int64_t created = 0;  // invoices, all organisations together
  std::array<std::int64_t, models::kBillingKindCount> created_by_kind{};
  std::array<std::int64_t, models::kRefusalCount> items_refused{};  // by Refusal
  std::array<std::int64_t, kSkipCauses.size()> items_skipped{};     // in the order of kSkipCauses
  std::int64_t in_doubt = 0;       // invoices whose COMMIT's answer was lost
  std::int64_t reconnections = 0;  // sessions lost and replaced, all organisations together
  // Due items overdue and not billed, whatever ran, as the run saw them at
  // its end; none when that could not be read.
  struct Backlog {
    std::int64_t items = 0;
    std::optional<SysTime> oldest;  // the oldest due date, at midnight UTC
  };
  std::optional<Backlog> backlog;
};

// The instance's file in that directory, and its text: every series labelled
// with the instance, so that instances sharing a directory never write the
// same series, and the series stay the same from run to run (but for
// invoices in doubt, and the backlog's oldest date, there only when there
// are any).
std::string InstanceMetricsFileName(std::string_view instance);
std::string InstanceMetricsText(const RunTotals& run);
// After its success, beside it (LastSuccessPath):
// billing_cron_instance_last_success_timestamp_seconds.
std::string InstanceLastSuccessText(std::string_view instance, SysTime at);

// An organisation in trouble in this instance's run: it failed, or had items
// refused or invoices in doubt.
struct TroubleOrg {
  std::string org_id;
  RunOutcome outcome = RunOutcome::kFailed;  // kFailed or kRefused
  std::int64_t refused = 0;
  std::int64_t in_doubt = 0;
};
// The instance's trouble file, rewritten whole at every run, and its text:
// for each organisation in trouble, the series a run of one writes for that
// (billing_cron_last_run_outcome with its outcome only,
// billing_cron_last_run_items_refused, billing_cron_last_run_invoices_in_doubt,
// the last two when not 0), labelled with the instance and the organisation;
// empty when there is none.
std::string TroubleMetricsFileName(std::string_view instance);
std::string TroubleMetricsText(std::string_view instance, const std::vector<TroubleOrg>& orgs);

// Replaces the file with the text (see ReplaceFile); false, and a line on
// standard error that says why, when it cannot.
bool WriteMetricsFile(const std::string& path, const std::string& text);

}  // namespace billing::cmd
