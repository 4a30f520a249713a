// What the command makes of a run as it goes: a log line for every item that
// could not be billed (the first few of each cause, then a count), a count for
// each thing the billing rules pass over, and the invoices raised.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/billing-cron/log.h"
#include "cmd/billing-cron/progress.h"
#include "models/run_observer.h"

namespace billing::cmd {

// A value as a line shows it: in double quotes, with `"`, `\` and control
// characters escaped, so that the line stays one line (QuoteEscaped).
std::string QuoteForLine(std::string_view value);

// What a summary line adds for invoices in doubt: "; N more in doubt (their
// COMMIT's answer was lost)", or nothing when there are none.
std::string InDoubtNote(std::int64_t in_doubt);
// And for reconnections: "; reconnected N time(s)", or nothing.
std::string ReconnectionsNote(std::int64_t reconnections);

// Logs that the organisation's run lock was not held any more when the run
// let it go; org_label as RunReport's.
void TellRunLockLost(std::string_view org_label);

class RunReport final : public models::RunObserver {
 public:
  // Lines logged for one cause before the rest are only counted.
  static constexpr int kLinesPerCause = 10;

  // progress, when given, is shown the run's progress. org_label, when not
  // empty, names the organisation in every line (a run of many): "org ID: "
  // after "billing-cron: ", and an "org" field. Safe to call from several
  // threads (the sessions of one run).
  explicit RunReport(ProgressLine* progress = nullptr, std::string org_label = "")
      : progress_(progress), org_label_(std::move(org_label)) {}

  // Keeps every invoice raised, for a preview to list; otherwise only counts
  // are kept, so that a run's memory does not grow with its size.
  void KeepInvoices() { keep_invoices_ = true; }

  void Raised(const models::RaisedInvoice& invoice) override;
  void Refused(const models::BillingItem& item, models::Refusal why,
               const pg::Error& error) override;
  void Skipped(const models::BillingItem& item, models::DesignedSkip why,
               std::string_view detail) override;
  void Progress(models::BillingKind phase, std::int64_t items) override;
  void RunLockLost() override;
  void WaitingForRunLock(const std::string& holders) override;
  void InDoubt(const models::RaisedInvoice& invoice, const pg::Error& error) override;
  void SessionLost(const std::string& where, const pg::Error& cause) override;
  void Reconnected(const std::string& where, std::chrono::milliseconds took) override;
  void HandedOver(const std::string& holders) override;

  // The closing lines: how many more of each cause went unlogged, and one
  // line per thing the rules passed over, with its count. Nothing for a clean run.
  std::vector<LogEntry> ClosingLines() const;

  // What was counted so far. (The invoices kept are read once the run's
  // sessions are done.)
  std::int64_t raised() const {
    std::lock_guard lock(mu_);
    return raised_count_[0] + raised_count_[1];
  }
  std::int64_t raised(models::BillingKind kind) const {
    std::lock_guard lock(mu_);
    return raised_count_[models::IndexOf(kind)];
  }
  std::int64_t refused() const {
    std::lock_guard lock(mu_);
    return refused_total_;
  }
  // How many times the run reconnected after losing its session.
  std::int64_t reconnections() const {
    std::lock_guard lock(mu_);
    return reconnections_;
  }
  // Invoices whose COMMIT's answer was lost: each may have been raised.
  std::int64_t in_doubt() const {
    std::lock_guard lock(mu_);
    return in_doubt_;
  }
  // Empty unless KeepInvoices was called.
  const std::vector<models::RaisedInvoice>& raised_invoices() const { return raised_; }
  std::int64_t refused(models::Refusal why) const {
    std::lock_guard lock(mu_);
    return refused_[models::IndexOf(why)];
  }
  std::int64_t skipped(models::DesignedSkip why) const {
    std::lock_guard lock(mu_);
    return skipped_[models::IndexOf(why)];
  }

  // How an item is named in log lines: group names and labels cut and in
  // double quotes, with backslashes, double quotes and control characters
  // escaped so that the line stays one line.
  static std::string Describe(const models::BillingItem& item);
  // The item as JSON log fields: "job", and "group" and "label" for a milestone.
  static LogFields Fields(const models::BillingItem& item);

 private:
  // "billing-cron: ", and the organisation when the report names it.
  std::string Lead() const;
  LogFields WithOrg(LogFields fields) const;

  mutable std::mutex mu_;  // guards the counts and the invoices kept
  ProgressLine* progress_;
  const std::string org_label_;
  bool keep_invoices_ = false;
  std::vector<models::RaisedInvoice> raised_;
  std::array<std::int64_t, models::kBillingKindCount> raised_count_{};  // by kind
  std::array<std::int64_t, models::kRefusalCount> refused_{};
  std::int64_t refused_total_ = 0;
  std::int64_t in_doubt_ = 0;
  std::int64_t reconnections_ = 0;
  std::array<std::int64_t, models::kDesignedSkipCount> skipped_{};
  std::array<std::string, models::kDesignedSkipCount> first_skip_;  // the first, described
  std::array<LogFields, models::kDesignedSkipCount> first_skip_fields_;
};

}  // namespace billing::cmd
