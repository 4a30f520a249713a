#include "cmd/billing-cron/run_report.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "cmd/billing-cron/metrics.h"

namespace billing::cmd {
namespace {

using models::DesignedSkip;
using models::Refusal;

std::string_view WhatFailed(Refusal why) {
  switch (why) {
    case Refusal::kDuplicateCheck:
      return "the check for an earlier invoice failed";
    case Refusal::kColumnProbe:
      return "a catalogue probe of an optional column failed";
    case Refusal::kClientLookup:
      return "the lookup of the job's client failed";
    case Refusal::kInsert:
      return "the insert was refused";
    case Refusal::kDateMove:
      return "moving its next billing date was refused, so nothing was kept";
    case Refusal::kCommit:
      return "its transaction did not commit";
    case Refusal::kAmountTooLarge:
      return "its amount does not fit in 64 bits";
    case Refusal::kJobLock:
      return "beginning its transaction, or locking and reading its job again, failed";
    case Refusal::kRetriesSpent:
      return "the server asked for its transaction to be tried again, every time it was tried";
    case Refusal::kCount:
      break;
  }
  return "it failed";
}

// How a line begins, and its fields, for an organisation of a run of many
// (org_label not empty) or a run of one.
std::string LeadOf(std::string_view org_label) {
  return org_label.empty() ? "billing-cron: "
                           : "billing-cron: org " + std::string(org_label) + ": ";
}

LogFields WithOrgOf(std::string_view org_label, LogFields fields) {
  if (!org_label.empty()) fields.insert(fields.begin(), LogField("org", org_label));
  return fields;
}

}  // namespace

std::string QuoteForLine(std::string_view s) { return QuoteEscaped(s); }

std::string ReconnectionsNote(std::int64_t reconnections) {
  if (reconnections == 0) return "";
  return "; reconnected " + std::to_string(reconnections) + " time(s)";
}

std::string InDoubtNote(std::int64_t in_doubt) {
  if (in_doubt == 0) return "";
  return "; " + std::to_string(in_doubt) + " more in doubt (their COMMIT's answer was lost)";
}

std::string RunReport::Describe(const models::BillingItem& item) {
  if (item.kind == models::BillingKind::kPeriodic) return "job " + item.job_id;
  std::string out;
  if (!item.label.empty()) out += "milestone " + QuoteForLog(item.label) + " of ";
  out += "group " + QuoteForLog(item.group_name) + " of job " + item.job_id;
  return out;
}

void TellRunLockLost(std::string_view org_label) {
  LogLine(LogLevel::kWarning,
          LeadOf(org_label) +
              "the organisation's run lock was not held any more when the run let it "
              "go: the server session changed under the run (a connection pooler?), so other runs "
              "were not kept out; each invoice was still billed once. Set DB_POOL_MODE to say what "
              "is in between",
          WithOrgOf(org_label, {{"variable", "DB_POOL_MODE"}}));
}

LogFields RunReport::Fields(const models::BillingItem& item) {
  LogFields fields = {{"job", item.job_id}};
  if (item.kind == models::BillingKind::kMilestone) {
    fields.emplace_back("group", item.group_name);
    if (!item.label.empty()) fields.emplace_back("label", item.label);
  }
  return fields;
}

std::string RunReport::Lead() const { return LeadOf(org_label_); }

LogFields RunReport::WithOrg(LogFields fields) const {
  return WithOrgOf(org_label_, std::move(fields));
}

void RunReport::Raised(const models::RaisedInvoice& invoice) {
  std::lock_guard lock(mu_);
  ++raised_count_[models::IndexOf(invoice.item.kind)];
  if (keep_invoices_) raised_.push_back(invoice);
}

void RunReport::Progress(models::BillingKind phase, std::int64_t items) {
  std::lock_guard lock(mu_);
  if (progress_ != nullptr) progress_->Update(phase, items);
}

void RunReport::RunLockLost() { TellRunLockLost(org_label_); }

void RunReport::WaitingForRunLock(const std::string& holders) {
  LogLine(LogLevel::kWarning,
          Lead() + "waiting for the organisation's lock, which another session holds" +
              (holders.empty() ? std::string() : ": " + holders),
          WithOrg({}));
}

void RunReport::InDoubt(const models::RaisedInvoice& invoice, const pg::Error& error) {
  std::lock_guard lock(mu_);
  ++in_doubt_;
  LogFields fields = WithOrg(Fields(invoice.item));
  fields.emplace_back("invoice", invoice.invoice_id);
  if (!error.sqlstate.empty()) fields.emplace_back("sqlstate", error.sqlstate);
  LogLine(LogLevel::kError,
          Lead() + "in doubt: " + Describe(invoice.item) + ", invoice " + invoice.invoice_id +
              " (" + invoice.invoice_no +
              "): its COMMIT's answer was lost: it may have been "
              "raised: " +
              error.message,
          fields);
}

void RunReport::SessionLost(const std::string& where, const pg::Error& cause) {
  LogFields fields = WithOrg({{"host", where}});
  if (!cause.sqlstate.empty()) fields.emplace_back("sqlstate", cause.sqlstate);
  LogLine(LogLevel::kWarning,
          Lead() + "lost its session on " + where + ": " + cause.message + "; reconnecting",
          fields);
}

void RunReport::Reconnected(const std::string& where, std::chrono::milliseconds took) {
  std::int64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++reconnections_;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(took.count()) / 1000);
  LogLine(LogLevel::kInfo,
          Lead() + "reconnected to " + where + " after " + seconds + " s; carrying on",
          WithOrg({{"host", where},
                   {"milliseconds", static_cast<std::int64_t>(took.count())},
                   {"reconnections", n}}));
}

void RunReport::HandedOver(const std::string& holders) {
  LogLine(LogLevel::kInfo,
          Lead() + "once reconnected, found the organisation's lock held by another run" +
              (holders.empty() ? std::string() : " (" + holders + ")") +
              ": what is left is left to it",
          WithOrg({}));
}

void RunReport::Refused(const models::BillingItem& item, Refusal why, const pg::Error& error) {
  std::lock_guard lock(mu_);
  ++refused_total_;
  if (++refused_[models::IndexOf(why)] > kLinesPerCause) return;
  LogFields fields = WithOrg(Fields(item));
  if (!error.sqlstate.empty()) fields.emplace_back("sqlstate", error.sqlstate);
  LogLine(LogLevel::kWarning,
          Lead() + "not billed: " + Describe(item) + ": " + std::string(WhatFailed(why)) + ": " +
              error.message,
          fields);
}

void RunReport::Skipped(const models::BillingItem& item, DesignedSkip why,
                        std::string_view detail) {
  std::lock_guard lock(mu_);
  const std::int64_t n = ++skipped_[models::IndexOf(why)];
  if (n == 1) {
    first_skip_[models::IndexOf(why)] = Describe(item);
    if (!detail.empty()) first_skip_[models::IndexOf(why)] += ": " + std::string(detail);
    first_skip_fields_[models::IndexOf(why)] = Fields(item);
  }
  // A milestone passed over for a label billed earlier in this run is told
  // one by one: two milestones of a job share a label by mistake.
  if (why == DesignedSkip::kSharedLabel && n <= kLinesPerCause) {
    LogFields fields = WithOrg(Fields(item));
    fields.emplace_back("cause", SkipCauseName(why));
    LogLine(LogLevel::kWarning,
            Lead() + "not billed: " + Describe(item) +
                ": an invoice for its label was raised earlier in this run (the label names the "
                "milestone)",
            fields);
  }
}

std::vector<LogEntry> RunReport::ClosingLines() const {
  std::lock_guard lock(mu_);
  std::vector<LogEntry> lines;
  for (std::size_t i = 0; i < models::kRefusalCount; ++i) {
    if (refused_[i] > kLinesPerCause) {
      const std::int64_t more = refused_[i] - kLinesPerCause;
      lines.push_back({LogLevel::kWarning,
                       Lead() + "and " + std::to_string(more) + " more not billed because " +
                           std::string(WhatFailed(static_cast<Refusal>(i))),
                       WithOrg({{"count", more}})});
    }
  }
  auto count = [&](DesignedSkip why, std::string_view what) {
    const std::int64_t n = skipped_[models::IndexOf(why)];
    if (n == 0) return;
    LogFields fields = WithOrg({{"count", n}, {"cause", SkipCauseName(why)}});
    for (const LogField& f : first_skip_fields_[models::IndexOf(why)]) fields.push_back(f);
    lines.push_back({LogLevel::kWarning,
                     Lead() + "" + std::to_string(n) + " " + std::string(what) +
                         " (first: " + first_skip_[models::IndexOf(why)] + ")",
                     std::move(fields)});
  };
  if (const std::int64_t n = skipped_[models::IndexOf(DesignedSkip::kSharedLabel)];
      n > kLinesPerCause) {
    lines.push_back({LogLevel::kWarning,
                     Lead() + "and " + std::to_string(n - kLinesPerCause) +
                         " more milestones not billed for a label raised earlier in this run",
                     WithOrg({{"count", n - kLinesPerCause},
                              {"cause", SkipCauseName(DesignedSkip::kSharedLabel)}})});
  }
  count(DesignedSkip::kInvoiceNumberTaken,
        "item(s) not billed: the invoice number was taken by a draft of the same second; a later "
        "run bills them");
  count(DesignedSkip::kFiguresNotWritten,
        "recomputation(s) of a job's billed total and budget failed; the invoices stand, the "
        "figures are as they were");
  count(DesignedSkip::kNullAgreedFee,
        "recomputation(s) left a job's figures as they were: its agreed fee is NULL");
  count(DesignedSkip::kUndecodableGroup,
        "billing group(s) skipped: their services or milestones JSON does not decode");
  count(DesignedSkip::kUnknownDuplicates,
        "milestone(s) not billed: invoices has no invoice_kind column, so earlier milestone "
        "invoices cannot be found");
  count(DesignedSkip::kChangedSinceRunBegan,
        "item(s) not billed: changed since the run began (the job was paused, locked, billed or "
        "moved to a later date, or the milestone's group changed, meanwhile)");
  count(DesignedSkip::kUnreadableDueDate,
        "milestone(s) never billed: their due date is not a date written YYYY-MM-DD, or they "
        "have none");
  count(DesignedSkip::kJobLockedElsewhere,
        "item(s) not billed: another session held the job's row too long; a later run bills "
        "them");
  return lines;
}

}  // namespace billing::cmd
