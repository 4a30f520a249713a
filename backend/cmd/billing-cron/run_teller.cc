/*
 * Tells how a billing run went, for one organisation or for many, through the log, standard
 * output, metrics files and the exit status. Configure comes before Begin, which hands out the
 * report that a run fills; End then turns the run's result into lines and totals. A run of one
 * keeps its state in one_ and finishes with StopIfAsked and ExitStatus. A run of many keeps an
 * entry per organisation in orgs_, sums them in totals_ under mu_ and finishes with FinishMany.
 */
#include "cmd/billing-cron/run_teller.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/text.h"
#include "base/uuid.h"
#include "cmd/billing-cron/atomic_file.h"
#include "cmd/billing-cron/dry_run.h"
#include "cmd/billing-cron/fatal_message.h"
#include "cmd/billing-cron/signals.h"

namespace billing::cmd {
namespace {

// An id that is not a UUID is kept as given, so that lines about it can still name it.
std::string CanonicalOrg(std::string_view org_id) {
  return CanonicalUuid(org_id).value_or(std::string(org_id));
}

// An error without an SQLSTATE gets no field at all, rather than an empty one.
LogFields ErrorFields(const pg::Error& e) {
  if (e.sqlstate.empty()) return {};
  return {{"sqlstate", e.sqlstate}};
}

}  // namespace

// one_ is built here, not in Configure, because Fatal dereferences it in either mode, and
// FinishMany takes the start time of a run of many from it.
RunTeller::RunTeller(const pg::StopSignal& stop, ProgressLine* progress,
                     const ClosedStreams& closed)
    : stop_(stop),
      progress_(progress),
      closed_(closed),
      one_(std::make_unique<Org>(progress, "")) {}

void RunTeller::Configure(Settings settings, std::string org, const pg::Deadline& deadline) {
  settings_ = std::move(settings);
  one_org_ = std::move(org);
  deadline_ = deadline;
  if (settings_.dry_run) one_->report.KeepInvoices();
}

// In a run of many the organisation goes in after the program's name: "billing-cron: skipped"
// becomes "billing-cron: org X: skipped". A line without that lead gets it added. In a run of one
// the line comes back unchanged.
std::string RunTeller::ForOrg(std::string_view org, std::string_view line) const {
  if (!settings_.many) return std::string(line);
  constexpr std::string_view kLead = "billing-cron: ";
  if (line.starts_with(kLead)) line.remove_prefix(kLead.size());
  return std::string(kLead) + "org " + std::string(org) + ": " + std::string(line);
}

LogFields RunTeller::WithOrg(std::string_view org, LogFields fields) const {
  if (settings_.many) fields.insert(fields.begin(), LogField("org", org));
  return fields;
}

// A run of many gets a fresh entry per organisation, filed under the id exactly as given, so End
// must be called with the same spelling. The reference stays good while other organisations come
// and go, since the map holds pointers, but only until End for this id. Beginning the same id
// again before its End would destroy the report still in use.
models::RunObserver& RunTeller::Begin(const std::string& org_id) {
  if (!settings_.many) return one_->report;
  auto org = std::make_unique<Org>(nullptr, CanonicalOrg(org_id));
  if (settings_.dry_run) org->report.KeepInvoices();
  std::lock_guard lock(mu_);
  // Taken before the move below, which leaves org null.
  Org& o = *org;
  orgs_[org_id] = std::move(org);
  return o.report;
}

void RunTeller::RunLockLost(const std::string& org_id) {
  TellRunLockLost(settings_.many ? CanonicalOrg(org_id) : std::string());
}

// A run of one stores its outcome for ExitStatus. A run of many takes the entry out of orgs_,
// tells its lines and then adds it to totals_, with mu_ held only at the two ends, so that logging
// and output do not hold up other organisations.
void RunTeller::End(const std::string& org_id,
                    const std::expected<std::int64_t, models::RunFailure>& result) {
  if (!settings_.many) {
    // A stop is told once the run is over (StopIfAsked), whatever the
    // organisation's run came to.
    if (stop_.requests() > 0) return;
    one_ended_ = true;
    if (result) {
      // A run that lost its organisation to another run after reconnecting counts as finished,
      // with the number it had created by then taken from the failure.
      one_outcome_ = Finished(org_id, one_org_, *one_, *result);
    } else if (HandedOver(result.error(), *one_)) {
      one_outcome_ = Finished(org_id, one_org_, *one_, result.error().created);
    } else {
      one_failed_ = true;
      Failed(one_org_, *one_, result.error());
    }
    return;
  }
  std::unique_ptr<Org> org_run;
  {
    std::lock_guard lock(mu_);
    auto it = orgs_.find(org_id);
    // An id that was never begun, or has already ended, is ignored, so nothing is counted twice.
    if (it == orgs_.end()) return;
    org_run = std::move(it->second);
    orgs_.erase(it);
  }
  Org& o = *org_run;
  const std::string org = CanonicalOrg(org_id);
  // Stands for the last branch below, where Failed returns no outcome of its own.
  RunOutcome outcome = RunOutcome::kFailed;
  if (result) {
    outcome = Finished(org_id, org, o, *result);
  } else if (result.error().stage == models::RunStage::kLock &&
             result.error().error.kind == pg::ErrorKind::kLocked) {
    // Another run bills it: nothing is wrong, and nothing is recorded here
    // (but what this run raised before it handed the organisation over).
    for (const LogEntry& line : o.report.ClosingLines()) LogLine(line);
    // The skip line is for an organisation that was locked from the start. One handed over after a
    // reconnection goes without it, but both count as skipped and both add what they raised to the
    // totals.
    if (!HandedOver(result.error(), o)) {
      const std::string& holders = result.error().lock_holders;
      const std::string line =
          ForOrg(org, "billing-cron: skipped: another run holds its lock" +
                          (holders.empty() ? std::string() : " (" + holders + ")"));
      LogLine(LogLevel::kInfo, line, {{"org", org}});
      if (settings_.many) Write(line + "\n");
    }
    std::lock_guard lock(mu_);
    ++totals_.skipped;
    AddToTotals(o.report);
    return;
  } else if (result.error().stage == models::RunStage::kStopped) {
    for (const LogEntry& line : o.report.ClosingLines()) LogLine(line);
    outcome = RunOutcome::kStopped;
  } else {
    Failed(org, o, result.error());
  }
  const RunReport& report = o.report;
  std::lock_guard lock(mu_);
  switch (outcome) {
    // A refused organisation was still billed for its other items, so it counts in both: 10
    // finished organisations of which 2 had refusals give billed 10 and refused 2.
    case RunOutcome::kRefused:
      ++totals_.refused;
      [[fallthrough]];
    case RunOutcome::kSuccess:
      ++totals_.billed;
      break;
    case RunOutcome::kFailed:
      ++totals_.failed;
      break;
    case RunOutcome::kStopped:
      ++totals_.stopped;
      break;
  }
  // RecordMany writes this list to the trouble file; stopped organisations are counted but not
  // listed.
  if (outcome == RunOutcome::kFailed || outcome == RunOutcome::kRefused) {
    trouble_orgs_.push_back(TroubleOrg{.org_id = org,
                                       .outcome = outcome,
                                       .refused = report.refused(),
                                       .in_doubt = report.in_doubt()});
  }
  AddToTotals(report);
}

// Guarded by mu_, which the caller must already hold, as both places in End do; locking it again
// here would deadlock.
void RunTeller::AddToTotals(const RunReport& report) {
  totals_.created += report.raised();
  for (models::BillingKind kind :
       {models::BillingKind::kPeriodic, models::BillingKind::kMilestone}) {
    totals_.created_by_kind[models::IndexOf(kind)] += report.raised(kind);
  }
  // The cast needs the values of Refusal to run from 0 to kRefusalCount - 1 without gaps.
  for (std::size_t i = 0; i < models::kRefusalCount; ++i) {
    totals_.items_refused[i] += report.refused(static_cast<models::Refusal>(i));
  }
  // A skip count's position is that of its cause in kSkipCauses, the order Record uses too.
  for (std::size_t i = 0; i < kSkipCauses.size(); ++i) {
    totals_.items_skipped[i] += report.skipped(kSkipCauses[i]);
  }
  totals_.in_doubt += report.in_doubt();
  totals_.reconnections += report.reconnections();
}

// With no reconnection the same lock error means that another run was there first: a skip in a run
// of many, a failure in a run of one.
bool RunTeller::HandedOver(const models::RunFailure& f, const Org& o) {
  // The lock found held once the run had reconnected: another run took the
  // organisation meanwhile.
  return f.stage == models::RunStage::kLock && f.error.kind == pg::ErrorKind::kLocked &&
         o.report.reconnections() > 0;
}

// Tells a run that reached its end: the summary or dry-run preview first, then the report's
// closing lines, the metrics, and last the errors for refused and doubtful items. The outcome
// returned feeds ExitStatus or the totals.
RunOutcome RunTeller::Finished(const std::string& org_id, const std::string& org, Org& o,
                               std::int64_t created) {
  RunReport& report = o.report;
  // The progress line is cleared before the summary is written, so that the two do not share a
  // line on a terminal.
  if (progress_ != nullptr && !settings_.many) progress_->Clear();
  const bool trouble = report.refused() > 0 || report.in_doubt() > 0;
  std::string output;
  if (!settings_.dry_run) {
    output = "billing-cron: created " + std::to_string(created) + " draft invoice(s) for org " +
             org_id + InDoubtNote(report.in_doubt()) + ReconnectionsNote(report.reconnections()) +
             "\n";
  } else if (settings_.format == Format::kJson) {
    output = DryRunJson(report.raised_invoices(), org_id, report.refused());
  } else {
    output = DryRunText(report.raised_invoices(), org_id);
  }
  bool written = true;
  if (settings_.many && !settings_.dry_run) {
    // Every organisation's summary is logged, for audits; only one in
    // trouble has it on standard output too, beside the totals.
    LogFields fields = {{"org", org},
                        {"count", created},
                        {"periodic", report.raised(models::BillingKind::kPeriodic)},
                        {"milestone", report.raised(models::BillingKind::kMilestone)}};
    if (report.in_doubt() > 0) fields.emplace_back("in_doubt", report.in_doubt());
    LogLine(LogLevel::kInfo, output, fields);
    if (trouble) written = Write(output);
  } else {
    written = Write(output);
  }
  for (const LogEntry& line : report.ClosingLines()) LogLine(line);
  // For a run of one the summary is its result, so failing to write it outweighs refusals. A run
  // of many judges the organisation by its items alone; the failed write is kept in written_,
  // which FinishMany reads.
  const RunOutcome outcome = !written && !settings_.many ? RunOutcome::kFailed
                             : trouble                   ? RunOutcome::kRefused
                                                         : RunOutcome::kSuccess;
  const bool recorded = Record(org, o, outcome);
  if (!settings_.many) one_recorded_ = recorded;
  if (report.refused() > 0) {
    LogLine(LogLevel::kError,
            ForOrg(org, "billing-cron: " + std::to_string(report.refused()) +
                            " due item(s) could not be billed"),
            WithOrg(org, {{"count", report.refused()}}));
  }
  if (report.in_doubt() > 0) {
    LogLine(LogLevel::kError,
            ForOrg(org, "billing-cron: " + std::to_string(report.in_doubt()) +
                            " invoice(s) in doubt: their COMMIT's answer was lost (each is "
                            "named above)"),
            WithOrg(org, {{"in_doubt", report.in_doubt()}}));
  }
  // A refused organisation does not raise totals_.failed, so this flag is what carries the trouble
  // into the outcome of the whole run.
  if (settings_.many && (outcome == RunOutcome::kRefused || !recorded)) {
    std::lock_guard lock(mu_);
    trouble_ = true;
  }
  return outcome;
}

// Closing lines and the count of invoices already raised come before the error itself, so that the
// reason for the failure is the last thing logged. Invoices raised before the failure are still
// reported.
void RunTeller::Failed(const std::string& org, Org& o, const models::RunFailure& f) {
  const RunReport& report = o.report;
  for (const LogEntry& line : report.ClosingLines()) LogLine(line);
  if (report.raised() > 0 || report.in_doubt() > 0) {
    LogFields counts = {{"count", report.raised()}};
    if (report.in_doubt() > 0) counts.emplace_back("in_doubt", report.in_doubt());
    LogLine(LogLevel::kInfo,
            ForOrg(org, "billing-cron: raised " + std::to_string(report.raised()) +
                            " draft invoice(s) before " + (settings_.many ? "its" : "the") +
                            " run failed" + InDoubtNote(report.in_doubt())),
            WithOrg(org, std::move(counts)));
  }
  if (!Record(org, o, RunOutcome::kFailed) && settings_.many) {
    std::lock_guard lock(mu_);
    trouble_ = true;
  }
  // A run of one that could not open a session could not reach the server.
  const std::string message = f.stage == models::RunStage::kSession && !settings_.many
                                  ? "db: " + f.error.message
                                  : FatalMessage(f, {.org_id = org,
                                                     .db_name = settings_.db_name,
                                                     .db_user = settings_.db_user,
                                                     .run_timeout = DeadlineThatPassed()});
  LogLine(LogLevel::kError, ForOrg(org, message), WithOrg(org, ErrorFields(f.error)));
  if (settings_.many) Write(ForOrg(org, message) + "\n");
}

// Returns false only when a file that should exist could not be written; a dry run or an unset
// path has nothing to write and gives true.
bool RunTeller::Record(const std::string& org, const Org& o, RunOutcome outcome) const {
  // A run of many tells its organisations in the instance's own files.
  if (settings_.dry_run || settings_.many) return true;
  const std::string& path = settings_.metrics_file;
  if (path.empty()) return true;
  const RunReport& report = o.report;
  // One reading of the clock serves both files, so their times agree. The duration comes from the
  // steady clock instead, which a change of the system time cannot distort.
  const SysTime ended = SystemClock().Now();
  RunMetrics m{
      .org_id = org,
      .started = o.started,
      .ended = ended,
      .duration_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - o.steady_started)
              .count(),
      .outcome = outcome,
      .periodic_created = report.raised(models::BillingKind::kPeriodic),
      .milestone_created = report.raised(models::BillingKind::kMilestone),
      .refused = report.refused(),
      .in_doubt = report.in_doubt(),
      .reconnections = report.reconnections(),
  };
  for (std::size_t i = 0; i < kSkipCauses.size(); ++i)
    m.skipped[i] = report.skipped(kSkipCauses[i]);
  if (!WriteMetricsFile(path, MetricsText(m))) return false;
  // Any other outcome leaves the last-success file as it was, still telling the earlier success.
  if (outcome != RunOutcome::kSuccess) return true;
  // Written after the metrics file, so that a last success is only ever
  // recorded beside a metrics file that tells it.
  if (WriteMetricsFile(LastSuccessPath(path), LastSuccessText(org, ended))) return true;
  // The metrics file already says success, so it is written again as failed. The result of this
  // write does not matter, since false is returned either way.
  m.outcome = RunOutcome::kFailed;
  WriteMetricsFile(path, MetricsText(m));
  return false;
}

// out_mu_ keeps the texts of organisations that end at the same moment from mixing, and guards
// written_. Once a write has failed written_ stays false, and later failures in a run of many are
// not logged again.
bool RunTeller::Write(const std::string& text) {
  std::lock_guard lock(out_mu_);
  auto written = WriteStandardOutput(text, closed_);
  if (written) return true;
  // A run of many says it once.
  if (written_ || !settings_.many) {
    LogLine(LogLevel::kError,
            "billing-cron: cannot write the summary to standard output: " + written.error());
  }
  written_ = false;
  return false;
}

// Picks the timeout that an error message should name. With the default settings that is 1800
// seconds if the whole run's deadline has passed without a stop being asked for, and 120
// otherwise.
std::chrono::seconds RunTeller::DeadlineThatPassed() const {
  if (!settings_.many) return settings_.org_timeout;
  // An organisation's run met the whole run's deadline when that one has
  // passed, else its own.
  return deadline_.Expired() && !deadline_.StopRequested() ? settings_.run_timeout
                                                           : settings_.org_timeout;
}

// Ends the process with status 1. std::_Exit runs no destructors or exit handlers, so whatever has
// to be logged or recorded must be done before it. A run of many logs the message alone and leaves
// the metrics files untouched.
void RunTeller::Fatal(std::string_view message, const LogFields& fields) {
  Org& o = *one_;
  if (!settings_.many) {
    for (const LogEntry& line : o.report.ClosingLines()) LogLine(line);
    if (o.report.raised() > 0 || o.report.in_doubt() > 0) {
      LogFields counts = {{"count", o.report.raised()}};
      if (o.report.in_doubt() > 0) counts.emplace_back("in_doubt", o.report.in_doubt());
      LogLine(LogLevel::kInfo,
              "billing-cron: raised " + std::to_string(o.report.raised()) +
                  " draft invoice(s) before the run failed" + InDoubtNote(o.report.in_doubt()),
              counts);
    }
    Record(one_org_, o, RunOutcome::kFailed);
  }
  LogLine(LogLevel::kError, message, fields);
  std::_Exit(1);
}

// Does nothing unless a stop was asked for. For a run of one this is where a stop is told and
// recorded, since End returns early in that case. Recording comes before EndBySignal.
void RunTeller::StopIfAsked() {
  if (stop_.requests() == 0) return;
  if (!settings_.many) Record(one_org_, *one_, RunOutcome::kStopped);
  const std::string signal = SignalName(stop_.signal_number());
  const std::int64_t raised = one_->report.raised();
  LogLine(LogLevel::kWarning,
          "billing-cron: stopped by " + signal +
              (settings_.dry_run ? " after previewing " : " after raising ") +
              std::to_string(raised) + " draft invoice(s)",
          {{"signal", signal}, {"count", raised}});
  EndBySignal(stop_.signal_number());
}

// For a run of one. Refused items, invoices in doubt or an unwritten metrics file give 1, even
// though other invoices were created.
int RunTeller::ExitStatus() const {
  return one_outcome_ == RunOutcome::kSuccess && one_recorded_ ? 0 : 1;
}

// Call it once all organisations have ended: it reads and changes totals_ and trouble_ without
// taking mu_.
int RunTeller::FinishMany(const std::expected<void, pg::Error>& ended,
                          std::optional<RunTotals::Backlog> backlog) {
  RunTotals& totals = totals_;
  totals.instance = settings_.instance;
  totals.started = one_->started;
  totals.ended = SystemClock().Now();
  totals.duration_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - one_->steady_started)
          .count();
  totals.backlog = std::move(backlog);
  const bool stopped = stop_.requests() > 0;
  // The first match wins: a stop hides failures, and a failure hides refusals. With 9
  // organisations billed, 1 of them refused, and 1 failed, the outcome is kFailed.
  totals.outcome = stopped                       ? RunOutcome::kStopped
                   : !ended || totals.failed > 0 ? RunOutcome::kFailed
                   : trouble_ || !written_       ? RunOutcome::kRefused
                                                 : RunOutcome::kSuccess;
  Write("billing-cron: " + std::to_string(totals.billed) + " organisation(s) billed, " +
        std::to_string(totals.skipped) + " skipped (another run held them), " +
        std::to_string(totals.failed) + " failed; " +
        (settings_.dry_run ? "would create " : "created ") + std::to_string(totals.created) +
        " draft invoice(s)" + InDoubtNote(totals.in_doubt) + "\n");
  // Without a metrics directory, or in a dry run, nothing needs recording and this counts as done.
  // It comes before the branch for a stop, so that a stopped run is recorded too.
  const bool recorded = settings_.metrics_dir.empty() || settings_.dry_run || RecordMany();
  if (stopped) {
    const std::string signal = SignalName(stop_.signal_number());
    LogLine(LogLevel::kWarning,
            "billing-cron: stopped by " + signal +
                (settings_.dry_run ? " after previewing " : " after raising ") +
                std::to_string(totals.created) + " draft invoice(s)",
            {{"signal", signal}, {"count", totals.created}});
    EndBySignal(stop_.signal_number());
  }
  if (!ended) {
    LogLine(LogLevel::kError,
            "billing-cron: the run of many organisations ended early: " + ended.error().message);
    return 1;
  }
  return totals.outcome == RunOutcome::kSuccess && recorded ? 0 : 1;
}

// Writes the trouble file, then the instance's file, then the last success, and lowers
// totals_.outcome when a write fails, which FinishMany then reads for the exit status.
bool RunTeller::RecordMany() {
  const std::filesystem::path dir(settings_.metrics_dir);
  const std::string instance_path = (dir / InstanceMetricsFileName(settings_.instance)).string();
  const std::string trouble_path = (dir / TroubleMetricsFileName(settings_.instance)).string();
  // Organisations are listed in the order they ended, which can differ between runs; sorting by id
  // gives the file a steady order.
  std::sort(trouble_orgs_.begin(), trouble_orgs_.end(),
            [](const TroubleOrg& a, const TroubleOrg& b) { return a.org_id < b.org_id; });
  bool recorded =
      WriteMetricsFile(trouble_path, TroubleMetricsText(settings_.instance, trouble_orgs_));
  // Set before the instance's file is written, so that this file reports the missing trouble file
  // as a failure.
  if (!recorded) totals_.outcome = RunOutcome::kFailed;
  // The write stands to the left of the && so that it happens even when the trouble file failed.
  recorded = WriteMetricsFile(instance_path, InstanceMetricsText(totals_)) && recorded;
  // Written after the instance's file, so that a last success is only ever
  // recorded beside a file that tells it.
  if (recorded && totals_.outcome == RunOutcome::kSuccess &&
      !WriteMetricsFile(LastSuccessPath(instance_path),
                        InstanceLastSuccessText(settings_.instance, totals_.ended))) {
    recorded = false;
    totals_.outcome = RunOutcome::kFailed;
    WriteMetricsFile(instance_path, InstanceMetricsText(totals_));
  }
  RemoveOrgMetricsFiles(dir);
  return recorded;
}

void RunTeller::RemoveOrgMetricsFiles(const std::filesystem::path& dir) {
  // A directory an earlier release filled with a file or two per
  // organisation: the collector would serve them for ever.
  std::error_code error;
  std::int64_t removed = 0;
  // The error_code forms keep file system errors from throwing. A directory that cannot be opened
  // gives no entries, and an error on the way ends the loop.
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (!IsOrgMetricsFileName(it->path().filename().string())) continue;
    std::error_code kind;
    // is_regular_file follows links, so a link to a regular file would pass it; the second test
    // leaves links in place.
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    if (std::filesystem::remove(it->path(), kind)) ++removed;
  }
  if (removed > 0) {
    LogLine(LogLevel::kInfo,
            "billing-cron: removed " + std::to_string(removed) +
                " metrics file(s) of single organisations from " + CutForLog(dir.string()) +
                ": a run of many writes the instance's files alone",
            {{"count", removed}});
  }
}

}  // namespace billing::cmd
