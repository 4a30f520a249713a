// The run's metrics for node_exporter's textfile collector: the Prometheus
// text format of one run's record, and the names of the files it goes to.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

// A run of many organisations writes one file for each organisation, into a
// directory: the metrics above, under this name (and its "-last-success"
// sibling). An id that is not a plain file name stands as a hash.
std::string OrgMetricsFileName(std::string_view org_id);

// The totals of one instance's run of many organisations.
struct RunTotals {
  std::string instance;
  SysTime started{};
  SysTime ended{};
  double duration_seconds = 0;
  RunOutcome outcome = RunOutcome::kFailed;
  std::int64_t billed = 0;         // organisations billed (their runs finished)
  std::int64_t skipped = 0;        // another run held their lock
  std::int64_t failed = 0;         // their runs ended early
  std::int64_t created = 0;        // invoices, all organisations together
  std::int64_t in_doubt = 0;       // invoices whose COMMIT's answer was lost
  std::int64_t reconnections = 0;  // sessions lost and replaced, all organisations together
};

// The instance's file in that directory, and its text: every series labelled
// with the instance, so that instances sharing a directory never write the
// same series, and the series stay the same from run to run.
std::string InstanceMetricsFileName(std::string_view instance);
std::string InstanceMetricsText(const RunTotals& run);

// Replaces the file with the text (see ReplaceFile); false, and a line on
// standard error that says why, when it cannot.
bool WriteMetricsFile(const std::string& path, const std::string& text);

}  // namespace billing::cmd
