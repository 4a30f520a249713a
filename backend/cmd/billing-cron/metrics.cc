#include "cmd/billing-cron/metrics.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/text.h"
#include "cmd/billing-cron/atomic_file.h"
#include "cmd/billing-cron/log.h"

namespace billing::cmd {
namespace {

constexpr RunOutcome kOutcomes[] = {RunOutcome::kSuccess, RunOutcome::kRefused, RunOutcome::kFailed,
                                    RunOutcome::kStopped};

double UnixSeconds(SysTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string Decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  return buf;
}

// Writes one metric family: its HELP and TYPE lines, then its samples.
class Family {
 public:
  // The samples are labelled with `key` (the organisation, or the instance).
  Family(std::string& out, std::string_view name, std::string_view help, std::string org_label,
         std::string_view key = "org")
      : out_(out), name_(name), key_(key), org_label_(std::move(org_label)) {
    out_ += "# HELP " + name_ + " " + std::string(help) + "\n";
    out_ += "# TYPE " + name_ + " gauge\n";
  }
  // A sample labelled with the organisation and, when given, one more label.
  void Sample(const std::string& value, std::string_view label = "",
              std::string_view label_value = "") {
    out_ += name_ + "{" + key_ + "=\"" + org_label_ + "\"";
    if (!label.empty()) {
      out_ += "," + std::string(label) + "=\"" + EscapeLabelValue(label_value) + "\"";
    }
    out_ += "} " + value + "\n";
  }

 private:
  std::string& out_;
  std::string name_;
  std::string key_;
  std::string org_label_;
};

// A name in a file name: letters, digits, '.', '_' and '-' kept; anything
// else, a long name, or one that is a dot or two, stands as a hash instead.
std::string FileNamePart(std::string_view name) {
  const bool plain = !name.empty() && name.size() <= 100 && name != "." && name != ".." &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                     });
  if (plain) return std::string(name);
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "h%016llx",
                static_cast<unsigned long long>(std::hash<std::string_view>{}(name)));
  return hashed;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string_view OutcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kSuccess:
      return "success";
    case RunOutcome::kRefused:
      return "refused";
    case RunOutcome::kFailed:
      return "failed";
    case RunOutcome::kStopped:
      return "stopped";
  }
  return "failed";
}

std::string_view SkipCauseName(models::DesignedSkip cause) {
  switch (cause) {
    case models::DesignedSkip::kInvoiceNumberTaken:
      return "invoice_number_taken";
    case models::DesignedSkip::kFiguresNotWritten:
      return "figures_not_written";
    case models::DesignedSkip::kNullAgreedFee:
      return "null_agreed_fee";
    case models::DesignedSkip::kUndecodableGroup:
      return "undecodable_group";
    case models::DesignedSkip::kSharedLabel:
      return "shared_label";
    case models::DesignedSkip::kUnknownDuplicates:
      return "unknown_duplicates";
    case models::DesignedSkip::kChangedSinceRunBegan:
      return "changed_since_run_began";
    case models::DesignedSkip::kJobLockedElsewhere:
      return "job_locked_elsewhere";
    case models::DesignedSkip::kUnreadableDueDate:
      return "unreadable_due_date";
    case models::DesignedSkip::kBilledAlready:
      return "billed_already";
    case models::DesignedSkip::kCount:
      break;
  }
  return "unknown";
}

std::string MetricsText(const RunMetrics& run) {
  const std::string org = EscapeLabelValue(run.org_id);
  std::string out;
  Family(out, "billing_cron_last_run_start_timestamp_seconds",
         "When the last run started, in seconds since the Unix epoch.", org)
      .Sample(Decimal(UnixSeconds(run.started)));
  Family(out, "billing_cron_last_run_end_timestamp_seconds",
         "When the last run ended, in seconds since the Unix epoch.", org)
      .Sample(Decimal(UnixSeconds(run.ended)));
  Family(out, "billing_cron_last_run_duration_seconds", "How long the last run took.", org)
      .Sample(Decimal(run.duration_seconds));

  Family outcome(out, "billing_cron_last_run_outcome",
                 "How the last run ended: 1 for its outcome, 0 for the others.", org);
  for (RunOutcome o : kOutcomes) {
    outcome.Sample(o == run.outcome ? "1" : "0", "outcome", OutcomeName(o));
  }

  Family created(out, "billing_cron_last_run_invoices_created",
                 "Draft invoices the last run created, by kind.", org);
  created.Sample(std::to_string(run.periodic_created), "kind", "periodic");
  created.Sample(std::to_string(run.milestone_created), "kind", "milestone");

  Family(out, "billing_cron_last_run_items_refused",
         "Due items the last run could not bill (each one is logged).", org)
      .Sample(std::to_string(run.refused));
  if (run.in_doubt > 0) {
    Family(out, "billing_cron_last_run_invoices_in_doubt",
           "Invoices of the last run whose COMMIT's answer was lost: each may have been raised "
           "(each one is logged). Written only when there are any.",
           org)
        .Sample(std::to_string(run.in_doubt));
  }
  if (run.reconnections > 0) {
    Family(out, "billing_cron_last_run_reconnections",
           "Sessions the last run lost and replaced, carrying on. Written only when there were "
           "any.",
           org)
        .Sample(std::to_string(run.reconnections));
  }

  Family skipped(out, "billing_cron_last_run_items_skipped",
                 "Items the last run passed over by its billing rules, by cause.", org);
  for (std::size_t i = 0; i < kSkipCauses.size(); ++i) {
    skipped.Sample(std::to_string(run.skipped[i]), "cause", SkipCauseName(kSkipCauses[i]));
  }
  return out;
}

std::string LastSuccessText(std::string_view org_id, SysTime at) {
  std::string out;
  Family(out, "billing_cron_last_success_timestamp_seconds",
         "When the last successful run ended, in seconds since the Unix epoch.",
         EscapeLabelValue(org_id))
      .Sample(Decimal(UnixSeconds(at)));
  return out;
}

std::string LastSuccessPath(std::string_view metrics_path) {
  const std::filesystem::path path(metrics_path);
  std::string name = path.stem().string() + "-last-success" + path.extension().string();
  return (path.parent_path() / name).string();
}

std::string OrgMetricsFileName(std::string_view org_id) {
  return "billing-cron-org-" + FileNamePart(org_id) + ".prom";
}

std::string InstanceMetricsFileName(std::string_view instance) {
  return "billing-cron-instance-" + FileNamePart(instance) + ".prom";
}

std::string InstanceMetricsText(const RunTotals& run) {
  const std::string instance = EscapeLabelValue(run.instance);
  std::string out;
  Family(out, "billing_cron_instance_last_run_start_timestamp_seconds",
         "When the instance's last run of many organisations started, in seconds since the "
         "Unix epoch.",
         instance, "instance")
      .Sample(Decimal(UnixSeconds(run.started)));
  Family(out, "billing_cron_instance_last_run_end_timestamp_seconds",
         "When the instance's last run of many organisations ended, in seconds since the Unix "
         "epoch.",
         instance, "instance")
      .Sample(Decimal(UnixSeconds(run.ended)));
  Family(out, "billing_cron_instance_last_run_duration_seconds",
         "How long the instance's last run of many organisations took.", instance, "instance")
      .Sample(Decimal(run.duration_seconds));
  Family outcome(out, "billing_cron_instance_last_run_outcome",
                 "How the instance's last run ended: 1 for its outcome, 0 for the others.",
                 instance, "instance");
  for (RunOutcome o : kOutcomes) {
    outcome.Sample(o == run.outcome ? "1" : "0", "outcome", OutcomeName(o));
  }
  Family orgs(out, "billing_cron_instance_last_run_organisations",
              "Organisations the instance's last run billed, skipped (another run held their "
              "lock) and failed.",
              instance, "instance");
  orgs.Sample(std::to_string(run.billed), "result", "billed");
  orgs.Sample(std::to_string(run.skipped), "result", "skipped");
  orgs.Sample(std::to_string(run.failed), "result", "failed");
  Family(out, "billing_cron_instance_last_run_invoices_created",
         "Draft invoices the instance's last run created, all organisations together.", instance,
         "instance")
      .Sample(std::to_string(run.created));
  Family(out, "billing_cron_instance_last_run_reconnections",
         "Sessions the instance's last run lost and replaced, carrying on.", instance, "instance")
      .Sample(std::to_string(run.reconnections));
  if (run.in_doubt > 0) {
    Family(out, "billing_cron_instance_last_run_invoices_in_doubt",
           "Invoices of the instance's last run whose COMMIT's answer was lost: each may have "
           "been raised. Written only when there are any.",
           instance, "instance")
        .Sample(std::to_string(run.in_doubt));
  }
  return out;
}

bool WriteMetricsFile(const std::string& path, const std::string& text) {
  if (auto written = ReplaceFile(path, text); !written) {
    LogLine(
        LogLevel::kError,
        "billing-cron: cannot write the metrics file " + CutForLog(path) + ": " + written.error(),
        {{"path", path}});
    return false;
  }
  return true;
}

}  // namespace billing::cmd
