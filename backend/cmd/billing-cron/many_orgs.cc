/*
 * Bills a list of organisations in one process and turns each one's result into output, log lines,
 * metrics and counts that together decide the exit status. BillManyOrganisations passes a Teller
 * to run::BillOrganisations as its listener: Begin hands out a report for a run to fill, and End
 * takes it back, tells it and adds it to the totals. Runs may overlap, so the open reports and
 * totals sit behind one mutex and standard output behind another. The totals line and the
 * instance's metrics file come after the last run, and a stop signal is acted on after both. Two
 * helpers read and parse a list of ids.
 */
#include "cmd/billing-cron/many_orgs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cmd/billing-cron/atomic_file.h"
#include "cmd/billing-cron/dry_run.h"
#include "cmd/billing-cron/fatal_message.h"
#include "cmd/billing-cron/log.h"
#include "cmd/billing-cron/metrics.h"
#include "cmd/billing-cron/run_report.h"
#include "cmd/billing-cron/signals.h"

namespace billing::cmd {
namespace {

// "billing-cron: org ID: " and the rest of a line that begins "billing-cron: ".
std::string ForOrg(std::string_view org, std::string_view line) {
  constexpr std::string_view kLead = "billing-cron: ";
  // Drops a lead already there so it isn't doubled: "billing-cron: skipped" for org X becomes
  // "billing-cron: org X: skipped", and so does a bare "skipped".
  if (line.starts_with(kLead)) line.remove_prefix(kLead.size());
  return std::string(kLead) + "org " + std::string(org) + ": " + std::string(line);
}

// What the command hears of each organisation's run, and what it tells.
class Teller final : public run::OrganisationsListener {
 public:
  Teller(const ManyOrgsRun& run, const pg::Deadline& run_deadline, const ClosedStreams& closed)
      : run_(run), run_deadline_(run_deadline), closed_(closed) {}

  // The report returned stays valid until End is called with the same spelling of the id, since
  // the map is keyed by the text as given. Two open runs must not share an id: the second would
  // destroy the report the first still writes to.
  models::RunObserver& Begin(const std::string& org_id) override {
    auto begun = std::make_unique<Begun>(org_id);
    // End prints a dry run from the invoices themselves, not from a count, so the report has to
    // keep them.
    if (run_.dry_run) begun->report.KeepInvoices();
    std::lock_guard lock(mu_);
    // Taken before the move, which leaves the pointer null.
    Begun& b = *begun;
    begun_[org_id] = std::move(begun);
    return b.report;
  }

  void End(const std::string& org_id,
           const std::expected<std::int64_t, models::RunFailure>& result) override {
    std::unique_ptr<Begun> begun;
    {
      // Held only to take the record out of the map. The telling below then works on a record no
      // other thread can find, and its slow output doesn't hold up other runs.
      std::lock_guard lock(mu_);
      auto it = begun_.find(org_id);
      if (it == begun_.end()) return;
      begun = std::move(it->second);
      begun_.erase(it);
    }
    RunReport& report = begun->report;
    const std::string org = CanonicalOrg(org_id);
    for (const LogEntry& line : report.ClosingLines()) LogLine(line);
    RunOutcome outcome = RunOutcome::kSuccess;
    if (result) {
      std::string output;
      if (!run_.dry_run) {
        output = "billing-cron: created " + std::to_string(*result) + " draft invoice(s) for org " +
                 org_id + InDoubtNote(report.in_doubt()) + "\n";
      } else if (run_.format == Format::kJson) {
        output = DryRunJson(report.raised_invoices(), org_id, report.refused());
      } else {
        output = DryRunText(report.raised_invoices(), org_id);
      }
      Write(output);
      // A run can return a count and still have commits in doubt; that is enough to deny it
      // success, and so a new last-success file.
      if (report.in_doubt() > 0) outcome = RunOutcome::kRefused;
      if (report.refused() > 0) {
        outcome = RunOutcome::kRefused;
        LogLine(LogLevel::kError,
                ForOrg(org, std::to_string(report.refused()) + " due item(s) could not be billed"),
                {{"org", org}, {"count", report.refused()}});
      }
    } else if (result.error().stage == models::RunStage::kLock &&
               result.error().error.kind == pg::ErrorKind::kLocked) {
      // Another run bills it: nothing is wrong, and nothing is recorded here.
      const std::string& holders = result.error().lock_holders;
      LogLine(LogLevel::kInfo,
              ForOrg(org, "skipped: another run holds its lock" +
                              (holders.empty() ? std::string() : " (" + holders + ")")),
              {{"org", org}});
      // Returning here leaves the trouble flag alone, so a skip by itself doesn't change the exit
      // status.
      std::lock_guard lock(mu_);
      ++totals_.skipped;
      return;
    } else {
      const models::RunFailure& f = result.error();
      // A stopped run counts as neither billed nor failed, but its invoices still go into the
      // totals and its outcome into its metrics file.
      outcome = f.stage == models::RunStage::kStopped ? RunOutcome::kStopped : RunOutcome::kFailed;
      if (outcome == RunOutcome::kFailed) {
        // Invoices raised before the failure remain, so they are told apart from the error that
        // follows.
        if (report.raised() > 0 || report.in_doubt() > 0) {
          LogFields fields = {{"org", org}, {"count", report.raised()}};
          if (report.in_doubt() > 0) fields.emplace_back("in_doubt", report.in_doubt());
          LogLine(LogLevel::kInfo,
                  ForOrg(org, "raised " + std::to_string(report.raised()) +
                                  " draft invoice(s) before its run failed" +
                                  InDoubtNote(report.in_doubt())),
                  fields);
        }
        LogFields fields = {{"org", org}};
        if (!f.error.sqlstate.empty()) fields.emplace_back("sqlstate", f.error.sqlstate);
        LogLine(LogLevel::kError,
                ForOrg(org, FatalMessage(f, {.org_id = org,
                                             .db_name = run_.db_name,
                                             .db_user = run_.db_user,
                                             .run_timeout = DeadlineThatPassed()})),
                fields);
      }
    }
    // Done before taking the mutex, so that file writes don't block other runs.
    const bool recorded = Record(*begun, org, outcome);
    std::lock_guard lock(mu_);
    if (outcome == RunOutcome::kSuccess || outcome == RunOutcome::kRefused) ++totals_.billed;
    if (outcome == RunOutcome::kFailed) ++totals_.failed;
    // A metrics file that couldn't be written spoils the exit status too, though the organisation
    // still counts as billed.
    if (outcome == RunOutcome::kRefused || !recorded) trouble_ = true;
    // Added whatever the outcome: one organisation with 12 raised and another that failed after 3
    // give 15 created, 1 billed, 1 failed.
    totals_.created += report.raised();
    totals_.in_doubt += report.in_doubt();
  }

  // The totals, once every organisation has ended.
  RunTotals& totals() { return totals_; }
  // Takes no lock, so it is for use after the runs have ended.
  bool trouble() const { return trouble_ || !written_; }

  // Writes the line to standard output, one writer at a time.
  void Write(const std::string& text) {
    std::lock_guard lock(out_mu_);
    // Later writes are still tried after a failure, but only the first failure is logged.
    if (auto written = WriteStandardOutput(text, closed_); !written && written_) {
      written_ = false;
      LogLine(LogLevel::kError,
              "billing-cron: cannot write the summary to standard output: " + written.error());
    }
  }

 private:
  struct Begun {
    // The wall clock gives the times to publish; the steady clock gives the duration, which a
    // clock adjustment during the run can't distort.
    explicit Begun(const std::string& org)
        : started(SystemClock().Now()),
          steady_started(std::chrono::steady_clock::now()),
          report(nullptr, CanonicalOrg(org)) {}
    SysTime started;
    std::chrono::steady_clock::time_point steady_started;
    RunReport report;
  };

  // The deadline an organisation's run met: the whole run's, when that one
  // has passed, else its own.
  std::chrono::seconds DeadlineThatPassed() const {
    // After a stop request the organisation's own timeout is given, even if the whole run's
    // deadline has expired.
    return run_deadline_.Expired() && !run_deadline_.StopRequested() ? run_.settings.run_timeout
                                                                     : run_.settings.org_timeout;
  }

  // Gives the spellings of one UUID a single form for logs and file names; text that isn't a UUID
  // is kept as it came.
  static std::string CanonicalOrg(std::string_view org_id) {
    return CanonicalUuid(org_id).value_or(std::string(org_id));
  }

  // The organisation's metrics file (and, after a success, its last-success
  // file) in the metrics directory, when there is one and this is no dry run.
  bool Record(const Begun& b, const std::string& org, RunOutcome outcome) {
    // Having nothing to write counts as recorded, so it raises no trouble.
    if (run_.settings.metrics_dir.empty() || run_.dry_run) return true;
    const RunReport& report = b.report;
    const SysTime ended = SystemClock().Now();
    RunMetrics m{
        .org_id = org,
        .started = b.started,
        .ended = ended,
        .duration_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - b.steady_started)
                .count(),
        .outcome = outcome,
        .periodic_created = report.raised(models::BillingKind::kPeriodic),
        .milestone_created = report.raised(models::BillingKind::kMilestone),
        .refused = report.refused(),
        .in_doubt = report.in_doubt(),
    };
    // The slots of m.skipped follow the order of kSkipCauses.
    for (std::size_t i = 0; i < kSkipCauses.size(); ++i) {
      m.skipped[i] = report.skipped(kSkipCauses[i]);
    }
    const std::string path =
        (std::filesystem::path(run_.settings.metrics_dir) / OrgMetricsFileName(org)).string();
    if (!WriteMetricsFile(path, MetricsText(m))) return false;
    // Any other outcome leaves the last-success file of an earlier run as it was.
    if (outcome != RunOutcome::kSuccess) return true;
    if (WriteMetricsFile(LastSuccessPath(path), LastSuccessText(org, ended))) return true;
    // The metrics file already says success while the last-success file was not updated, so it is
    // written again as failed to keep the two from disagreeing.
    m.outcome = RunOutcome::kFailed;
    WriteMetricsFile(path, MetricsText(m));
    return false;
  }

  const ManyOrgsRun& run_;
  // A copy, unlike the two references beside it, whose objects must outlive the Teller.
  const pg::Deadline run_deadline_;
  const ClosedStreams& closed_;
  std::mutex mu_;  // guards what follows
  std::map<std::string, std::unique_ptr<Begun>> begun_;
  RunTotals totals_;
  bool trouble_ = false;
  // Serialises standard output and guards written_; kept apart from mu_ so that a slow reader of
  // the output doesn't block Begin.
  std::mutex out_mu_;
  bool written_ = true;
};

}  // namespace

// Returns the text or the reason it couldn't be read. Empty input gives an empty text, not an
// error, and standard input is left open.
std::expected<std::string, std::string> ReadOrgListFile(const std::string& path) {
  constexpr std::size_t kMaxBytes = 16 << 20;
  const bool standard_input = path == "-";
  const int fd = standard_input ? 0 : ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      const int err = n < 0 ? errno : 0;
      if (!standard_input) ::close(fd);
      if (err != 0) return std::unexpected(std::string(std::strerror(err)));
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so memory passes the limit by at most one buffer. Exactly
    // 16777216 bytes are accepted, one more is not.
    if (text.size() > kMaxBytes) {
      if (!standard_input) ::close(fd);
      return std::unexpected("longer than 16 MiB");
    }
  }
}

// Keeps order and duplicates and doesn't check that a line is a valid id.
std::vector<std::string> ParseOrgList(std::string_view text) {
  std::vector<std::string> orgs;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = TrimSpace(text.substr(0, nl));
    // A last line without a newline uses up the rest, which ends the loop. For "a\n#b\n c" the
    // passes remove 2, 3 and 2 characters and yield "a" and "c".
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Tested after trimming, so an indented "#" line is skipped as well.
    if (line.empty() || line.starts_with('#')) continue;
    orgs.emplace_back(line);
  }
  return orgs;
}

int BillManyOrganisations(const pg::Deadline& deadline, pg::Pool& pool, const ManyOrgsRun& run,
                          const pg::StopSignal& stop, const ClosedStreams& closed) {
  Teller teller(run, deadline, closed);
  const SysTime started = SystemClock().Now();
  const auto steady_started = std::chrono::steady_clock::now();
  const auto ended =
      run::BillOrganisations(deadline, pool, run.orgs, run.actor_user_id, teller, run.options);

  // A reference into the Teller, used without its lock because the runs are over; the fields set
  // below complete what End added up.
  RunTotals& totals = teller.totals();
  totals.instance = run.settings.instance;
  totals.started = started;
  totals.ended = SystemClock().Now();
  totals.duration_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - steady_started).count();
  const bool stopped = stop.requests() > 0;
  // The first match wins: a stop hides failures, and a failure hides refusals. With 3 billed, one
  // of them with refused items, and 1 failed, the outcome is kFailed.
  totals.outcome = stopped                       ? RunOutcome::kStopped
                   : !ended || totals.failed > 0 ? RunOutcome::kFailed
                   : teller.trouble()            ? RunOutcome::kRefused
                                                 : RunOutcome::kSuccess;
  teller.Write("billing-cron: " + std::to_string(totals.billed) + " organisation(s) billed, " +
               std::to_string(totals.skipped) + " skipped (another run held them), " +
               std::to_string(totals.failed) + " failed; " +
               (run.dry_run ? "would create " : "created ") + std::to_string(totals.created) +
               " draft invoice(s)" + InDoubtNote(totals.in_doubt) + "\n");
  // Kept apart from the outcome, which is already in the text being written; the two are joined in
  // the exit status.
  bool recorded = true;
  if (!run.settings.metrics_dir.empty() && !run.dry_run) {
    const std::string path = (std::filesystem::path(run.settings.metrics_dir) /
                              InstanceMetricsFileName(run.settings.instance))
                                 .string();
    if (auto written = ReplaceFile(path, InstanceMetricsText(totals)); !written) {
      recorded = false;
      LogLine(
          LogLevel::kError,
          "billing-cron: cannot write the metrics file " + CutForLog(path) + ": " + written.error(),
          {{"path", path}});
    }
  }
  // Comes after the totals line and the metrics file, since EndBySignal ends the process and
  // nothing later would be written.
  if (stopped) {
    const std::string signal = SignalName(stop.signal_number());
    LogLine(LogLevel::kWarning,
            "billing-cron: stopped by " + signal +
                (run.dry_run ? " after previewing " : " after raising ") +
                std::to_string(totals.created) + " draft invoice(s)",
            {{"signal", signal}, {"count", totals.created}});
    EndBySignal(stop.signal_number());
  }
  // The runs that did end have been told and counted above, so only the cause is added here.
  if (!ended) {
    LogLine(LogLevel::kError,
            "billing-cron: the run of many organisations ended early: " + ended.error().message);
    return 1;
  }
  return totals.outcome == RunOutcome::kSuccess && recorded ? 0 : 1;
}

}  // namespace billing::cmd
