/*
 * Turns the record of a finished run into the Prometheus text format, and replaces a metrics file
 * with such a text. Each text function builds one string from top to bottom, and nothing is kept
 * from one call to the next. Most texts go through Family, which writes a metric's header as it is
 * made and its samples after that, so the order of the statements is the order of the file. The
 * trouble text gathers its samples first, since there a metric without samples must leave no
 * header. The file names are made apart from the texts, and the caller brings the two together in
 * WriteMetricsFile.
 */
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

// The outcome samples follow this order, in the text of one run and in that of an instance.
// Nothing checks the list against the enum: an outcome added there but not here would give a run
// with 0 for every outcome listed.
constexpr RunOutcome kOutcomes[] = {RunOutcome::kSuccess, RunOutcome::kRefused, RunOutcome::kFailed,
                                    RunOutcome::kStopped};

// The fraction of a second is kept: 1797310803250 ms after the epoch gives 1797310803.25.
double UnixSeconds(SysTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string Decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  return buf;
}

// `key="value"`, the value escaped.
std::string Label(std::string_view key, std::string_view value) {
  // The key is written as it stands and must be a valid label name. The value must come in raw:
  // one escaped before would be escaped twice.
  return std::string(key) + "=\"" + EscapeLabelValue(value) + "\"";
}

// Writes one metric family: its HELP and TYPE lines, then its samples.
class Family {
 public:
  // The samples are labelled with `key` (the organisation, or the instance),
  // whose value is escaped already.
  Family(std::string& out, std::string_view name, std::string_view help, std::string org_label,
         std::string_view key = "org")
      : out_(out), name_(name), labels_(std::string(key) + "=\"" + org_label + "\"") {
    // The header goes out on construction, so the place where a Family is made fixes its place in
    // the text. All its samples must be written before the next Family on the same string is made,
    // as the format wants a metric's lines in one group.
    out_ += "# HELP " + name_ + " " + std::string(help) + "\n";
    out_ += "# TYPE " + name_ + " gauge\n";
  }
  // A sample with the family's label and, when given, one more label.
  void Sample(const std::string& value, std::string_view label = "",
              std::string_view label_value = "") {
    // labels_ holds no braces, so that a second label can follow before the closing one:
    // name{org="acme",kind="periodic"} 12.
    out_ += name_ + "{" + labels_;
    if (!label.empty()) out_ += "," + Label(label, label_value);
    out_ += "} " + value + "\n";
  }

 private:
  // The caller's string, which must outlive the Family. The name and labels are copies, so
  // temporaries may be passed for them.
  std::string& out_;
  std::string name_;
  std::string labels_;
};

// A name in a file name: letters, digits, '.', '_' and '-' kept; anything
// else, a long name, or one that is a dot or two, stands as a hash instead.
std::string FileNamePart(std::string_view name) {
  // An empty name is hashed too, and 100 characters is the longest kept. A slash is not in the
  // set, so the result is one file name and cannot lead into another directory.
  const bool plain = !name.empty() && name.size() <= 100 && name != "." && name != ".." &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       // The ranges are spelled out so that the locale has no say, and a byte
                       // above 127 is simply not plain.
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                     });
  if (plain) return std::string(name);
  char hashed[32];
  // "h" and 16 hex digits, padded with zeros, make 17 characters and fit the buffer with their
  // end. The cast matches %llx whatever the width of size_t.
  std::snprintf(hashed, sizeof hashed, "h%016llx",
                static_cast<unsigned long long>(std::hash<std::string_view>{}(name)));
  return hashed;
}

}  // namespace

// One pass over the bytes, so a backslash added here is not escaped again: a"b gives a\"b. A
// second call on the result would change it once more, so each value must pass through here just
// once. The bytes of a UTF-8 character beyond ASCII match no case and go through unchanged.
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

// These names are label values: changing one ends its series and starts another. The switch has no
// default, so that a compiler can warn of an outcome without a case.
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
  // Reached only by a value that is none of the enumerators, which then counts as a failure.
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
    // Not a cause but the end of the enum. It has a case so that the switch is complete without a
    // default, and ends as "unknown".
    case models::DesignedSkip::kCount:
      break;
  }
  return "unknown";
}

std::string MetricsText(const RunMetrics& run) {
  // Escaped once here, because Family puts the value between its quotes as it is.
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
  // One sample is 1 and the rest are 0: a refused run gives 0, 1, 0, 0.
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
  // The Family is made inside the condition, so at 0 its header stays out along with its sample.
  // The reconnections below work the same way.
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
  // Counts and causes are paired by their position in kSkipCauses, not by the enum's value:
  // skipped[4] is the count for "shared_label". Reordering the list moves the meaning of each
  // slot, so whatever fills the array must use the same order.
  for (std::size_t i = 0; i < kSkipCauses.size(); ++i) {
    skipped.Sample(std::to_string(run.skipped[i]), "cause", SkipCauseName(kSkipCauses[i]));
  }
  return out;
}

// A text apart from MetricsText, which has no time of success, so that it can be written for
// successful runs alone and keep its value through the others.
std::string LastSuccessText(std::string_view org_id, SysTime at) {
  std::string out;
  Family(out, "billing_cron_last_success_timestamp_seconds",
         "When the last successful run ended, in seconds since the Unix epoch.",
         EscapeLabelValue(org_id))
      .Sample(Decimal(UnixSeconds(at)));
  return out;
}

// The split is at the last dot of the file name: "a.b.prom" becomes "a.b-last-success.prom". A
// name whose one dot comes first, as ".prom", has no extension, and gives ".prom-last-success".
std::string LastSuccessPath(std::string_view metrics_path) {
  const std::filesystem::path path(metrics_path);
  std::string name = path.stem().string() + "-last-success" + path.extension().string();
  // With no directory the parent is empty, and joining it to the name adds no slash.
  return (path.parent_path() / name).string();
}

// Takes the bare file name, as a path with a directory would fail the prefix. The "-last-success"
// sibling matches too, while the instance and trouble files do not, their prefixes being
// different. Matching files get removed, so a looser test here would delete more.
bool IsOrgMetricsFileName(std::string_view name) {
  return name.starts_with("billing-cron-org-") && name.ends_with(".prom");
}

// InstanceMetricsText asks for the name of every value below kRefusalCount. Two causes without a
// case would both become "unknown" and write the same series twice.
std::string_view RefusalName(models::Refusal refusal) {
  switch (refusal) {
    case models::Refusal::kDuplicateCheck:
      return "duplicate_check";
    case models::Refusal::kColumnProbe:
      return "column_probe";
    case models::Refusal::kClientLookup:
      return "client_lookup";
    case models::Refusal::kInsert:
      return "insert";
    case models::Refusal::kDateMove:
      return "date_move";
    case models::Refusal::kCommit:
      return "commit";
    case models::Refusal::kAmountTooLarge:
      return "amount_too_large";
    case models::Refusal::kJobLock:
      return "job_lock";
    case models::Refusal::kRetriesSpent:
      return "retries_spent";
    case models::Refusal::kCount:
      break;
  }
  return "unknown";
}

// The file name may hold a hash where the label keeps the real name: instance "1/4" has a slash,
// so its file is named by the hash, yet its samples say instance="1/4".
std::string InstanceMetricsFileName(std::string_view instance) {
  return "billing-cron-instance-" + FileNamePart(instance) + ".prom";
}

// The same last part as the instance's metrics file; the prefix alone keeps the two apart.
std::string TroubleMetricsFileName(std::string_view instance) {
  return "billing-cron-trouble-" + FileNamePart(instance) + ".prom";
}

std::string InstanceMetricsText(const RunTotals& run) {
  const std::string instance = EscapeLabelValue(run.instance);
  std::string out;
  // The Family is built straight in its caller's place, not copied, so its header is written once.
  auto family = [&](std::string_view name, std::string_view help) {
    return Family(out, name, help, instance, "instance");
  };
  family("billing_cron_instance_last_run_start_timestamp_seconds",
         "When the instance's last run of many organisations started, in seconds since the "
         "Unix epoch.")
      .Sample(Decimal(UnixSeconds(run.started)));
  family("billing_cron_instance_last_run_end_timestamp_seconds",
         "When the instance's last run of many organisations ended, in seconds since the Unix "
         "epoch.")
      .Sample(Decimal(UnixSeconds(run.ended)));
  family("billing_cron_instance_last_run_duration_seconds",
         "How long the instance's last run of many organisations took.")
      .Sample(Decimal(run.duration_seconds));
  Family outcome =
      family("billing_cron_instance_last_run_outcome",
             "How the instance's last run ended: 1 for its outcome, 0 for the others.");
  for (RunOutcome o : kOutcomes) {
    outcome.Sample(o == run.outcome ? "1" : "0", "outcome", OutcomeName(o));
  }
  family("billing_cron_instance_last_run_organisations_listed",
         "Organisations the instance's last run was given: listed with work today, or named.")
      .Sample(std::to_string(run.listed));
  Family orgs = family("billing_cron_instance_last_run_organisations",
                       "Organisations of the instance's last run by result: billed (every due "
                       "item billed), refused (items refused or invoices in doubt), skipped "
                       "(another run held their lock), failed, stopped.");
  // run.billed counts the organisations with refusals too, so they are taken out here and each
  // organisation appears under one result: 40000 billed with 2 refused gives 39998 and 2. This
  // needs refused to be no more than billed.
  orgs.Sample(std::to_string(run.billed - run.refused), "result", "billed");
  orgs.Sample(std::to_string(run.refused), "result", "refused");
  orgs.Sample(std::to_string(run.skipped), "result", "skipped");
  orgs.Sample(std::to_string(run.failed), "result", "failed");
  orgs.Sample(std::to_string(run.stopped), "result", "stopped");
  Family created = family("billing_cron_instance_last_run_invoices_created",
                          "Draft invoices the instance's last run created, all organisations "
                          "together, by kind.");
  // The slot comes from the kind itself, so the label stays right if the kinds are reordered. The
  // sum, run.created, is not written.
  created.Sample(
      std::to_string(run.created_by_kind[models::IndexOf(models::BillingKind::kPeriodic)]), "kind",
      "periodic");
  created.Sample(
      std::to_string(run.created_by_kind[models::IndexOf(models::BillingKind::kMilestone)]), "kind",
      "milestone");
  Family refused = family("billing_cron_instance_last_run_items_refused",
                          "Due items the instance's last run could not bill, by cause (each one "
                          "is logged).");
  // Here the index is the enum's value, unlike the skips below, which go by kSkipCauses. The cast
  // needs the refusals numbered from 0 without gaps.
  for (std::size_t i = 0; i < models::kRefusalCount; ++i) {
    refused.Sample(std::to_string(run.items_refused[i]), "cause",
                   RefusalName(static_cast<models::Refusal>(i)));
  }
  Family skipped = family("billing_cron_instance_last_run_items_skipped",
                          "Items the instance's last run passed over by its billing rules, by "
                          "cause.");
  for (std::size_t i = 0; i < kSkipCauses.size(); ++i) {
    skipped.Sample(std::to_string(run.items_skipped[i]), "cause", SkipCauseName(kSkipCauses[i]));
  }
  family("billing_cron_instance_last_run_reconnections",
         "Sessions the instance's last run lost and replaced, carrying on.")
      .Sample(std::to_string(run.reconnections));
  if (run.in_doubt > 0) {
    family("billing_cron_instance_last_run_invoices_in_doubt",
           "Invoices of the instance's last run whose COMMIT's answer was lost: each may have "
           "been raised. Written only when there are any.")
        .Sample(std::to_string(run.in_doubt));
  }
  // A backlog that could not be read writes nothing, as a 0 would claim that no item is overdue.
  if (run.backlog) {
    family("billing_cron_backlog_items",
           "Due items overdue and not billed (due before today), whatever ran, as the "
           "instance's last run saw them at its end; every instance sees the same.")
        .Sample(std::to_string(run.backlog->items));
    // Depends on the date being there, not on the count of items.
    if (run.backlog->oldest) {
      family("billing_cron_backlog_oldest_due_timestamp_seconds",
             "The oldest due date among them, at midnight UTC, in seconds since the Unix epoch. "
             "Written only when there are any.")
          .Sample(Decimal(UnixSeconds(*run.backlog->oldest)));
    }
  }
  return out;
}

std::string InstanceLastSuccessText(std::string_view instance, SysTime at) {
  std::string out;
  Family(out, "billing_cron_instance_last_success_timestamp_seconds",
         "When the instance's last successful run of many organisations ended, in seconds since "
         "the Unix epoch.",
         EscapeLabelValue(instance), "instance")
      .Sample(Decimal(UnixSeconds(at)));
  return out;
}

// Goes through the organisations once for each metric, as a metric's samples must stand together.
// Instance and ids come in raw, and Label escapes them.
std::string TroubleMetricsText(std::string_view instance, const std::vector<TroubleOrg>& orgs) {
  std::string out;
  // One family: its HELP and TYPE lines, then a sample for each organisation
  // that has a value, labelled with the instance and the organisation.
  auto family = [&](std::string_view name, std::string_view help,
                    const std::function<std::optional<std::string>(const TroubleOrg&)>& value) {
    // Gathered apart from the text, so that the header is written only once a sample is known to
    // exist.
    std::string samples;
    for (const TroubleOrg& t : orgs) {
      const std::optional<std::string> v = value(t);
      if (!v) continue;
      samples +=
          std::string(name) + "{" + Label("instance", instance) + "," + Label("org", t.org_id);
      // Only this metric has a third label. The name is compared as text, so renaming the metric
      // in the call below means renaming it here too.
      if (name == "billing_cron_last_run_outcome") {
        samples += "," + Label("outcome", OutcomeName(t.outcome));
      }
      samples += "} " + *v + "\n";
    }
    // With no organisations each of the metrics ends here, and the whole text is empty.
    if (samples.empty()) return;
    out += "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " +
           std::string(name) + " gauge\n" + samples;
  };
  // Each organisation gives one sample, for its own outcome; the other outcomes are not written as
  // 0, unlike in MetricsText.
  family("billing_cron_last_run_outcome",
         "How the last run ended, for an organisation in trouble in this instance's last run of "
         "many: 1 for its outcome (failed or refused).",
         [](const TroubleOrg&) { return std::optional<std::string>("1"); });
  family("billing_cron_last_run_items_refused",
         "Due items the last run could not bill (each one is logged), for an organisation in "
         "trouble in this instance's last run of many.",
         [](const TroubleOrg& t) {
           return t.refused > 0 ? std::optional(std::to_string(t.refused)) : std::nullopt;
         });
  family("billing_cron_last_run_invoices_in_doubt",
         "Invoices of the last run whose COMMIT's answer was lost, each of which may have been "
         "raised, for an organisation in trouble in this instance's last run of many.",
         [](const TroubleOrg& t) {
           return t.in_doubt > 0 ? std::optional(std::to_string(t.in_doubt)) : std::nullopt;
         });
  return out;
}

// The error is logged here, with the path as it stands in a field of its own, so the caller has
// only the result to act on.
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
