// What the command tells of a run, for a run of one organisation and a run
// of many alike: each organisation's summary (or preview) on standard output
// as its run ends, its lines on standard error, its metrics; the fatal line of
// a run that fails; and, for a run of many, the totals and the instance's
// metrics. In a run of many every line names its organisation ("org ID: ").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "cmd/billing-cron/args.h"
#include "cmd/billing-cron/log.h"
#include "cmd/billing-cron/metrics.h"
#include "cmd/billing-cron/progress.h"
#include "cmd/billing-cron/run_report.h"
#include "cmd/billing-cron/standard_streams.h"
#include "pg/deadline.h"
#include "pg/stop.h"
#include "run/organisations_run.h"

namespace billing::cmd {

class RunTeller final : public run::OrganisationsListener {
 public:
  struct Settings {
    bool many = false;
    bool dry_run = false;  // a preview: no metrics either
    Format format = Format::kText;
    // Where the metrics go: a file for a run of one, a directory for a run
    // of many; none when empty.
    std::string metrics_file;
    std::string metrics_dir;
    std::string db_name, db_user;  // for the line of a run that finds no table
    std::chrono::seconds org_timeout{120};
    std::chrono::seconds run_timeout{1800};
    std::string instance;  // a run of many
  };

  // progress, when given, is shown the run of one's progress.
  RunTeller(const pg::StopSignal& stop, ProgressLine* progress, const ClosedStreams& closed);

  // Once the settings are read: from here on every end of a run of one
  // writes its metrics file (when there is one). org is the organisation of
  // a run of one, canonical where it is a UUID; deadline is the whole run's.
  void Configure(Settings settings, std::string org, const pg::Deadline& deadline);

  // OrganisationsListener.
  models::RunObserver& Begin(const std::string& org_id) override;
  void End(const std::string& org_id,
           const std::expected<std::int64_t, models::RunFailure>& result) override;
  void RunLockLost(const std::string& org_id) override;

  // A run of one that failed before its organisation's run ended: what it
  // raised, its metrics, then the fatal line; the process ends at once with
  // status 1, nothing closed.
  [[noreturn]] void Fatal(std::string_view message, const LogFields& fields = {});
  // Whether the organisation of a run of one has ended, and failed (its
  // fatal line told): the process then ends with status 1.
  bool ended() const { return one_ended_; }
  bool failed() const { return one_failed_; }
  // A stop was asked for: a run of one says so, with what it raised, and
  // ends by the signal.
  void StopIfAsked();
  // The exit status of a run of one that ended: 0 when it billed every due
  // item it did not pass over and everything was written, else 1.
  int ExitStatus() const;

  // A run of many is given this many organisations.
  void Listed(std::int64_t organisations) {
    std::lock_guard lock(mu_);
    totals_.listed = organisations;
  }
  // After a run of many (ended: how BillOrganisations came back; backlog:
  // what is overdue, when it could be read): the totals line, the instance's
  // metrics; ends by the signal after a stop. The exit status.
  int FinishMany(const std::expected<void, pg::Error>& ended,
                 std::optional<RunTotals::Backlog> backlog = std::nullopt);

 private:
  struct Org {
    explicit Org(ProgressLine* progress, std::string label)
        : started(SystemClock().Now()),
          steady_started(std::chrono::steady_clock::now()),
          report(progress, std::move(label)) {}
    SysTime started;
    std::chrono::steady_clock::time_point steady_started;
    RunReport report;
  };

  // "billing-cron: org ID: " and the rest of a line of a run of many.
  std::string ForOrg(std::string_view org, std::string_view line) const;
  LogFields WithOrg(std::string_view org, LogFields fields) const;
  // An organisation's run that finished: its summary (or preview), its
  // closing lines, its refusals; its outcome.
  RunOutcome Finished(const std::string& org_id, const std::string& org, Org& o,
                      std::int64_t created);
  // An organisation's run that failed: what it raised and why it failed.
  void Failed(const std::string& org, Org& o, const models::RunFailure& f);
  // A run of one's metrics file (and, after a success, its last-success
  // file); false (and logged) when one could not be written. The metrics
  // file then says so (outcome failed) wherever it can still be written, so
  // that it never tells a success the exit status denies. A run of many
  // records nothing per organisation.
  bool Record(const std::string& org, const Org& o, RunOutcome outcome) const;
  // A run of many's files in the metrics directory: the trouble file, the
  // instance's file, and after a success its last-success file; false (and
  // logged) when one could not be written, the instance's file then telling
  // it failed. Then removes the files an earlier release wrote there for
  // each organisation.
  bool RecordMany();
  static void RemoveOrgMetricsFiles(const std::filesystem::path& dir);
  // Writes to standard output, one writer at a time; false when it did not get there.
  bool Write(const std::string& text);
  std::chrono::seconds DeadlineThatPassed() const;
  // Whether the run ended as it did because, once reconnected, it found the
  // organisation taken by another run (counted as held by another run).
  static bool HandedOver(const models::RunFailure& f, const Org& o);
  // Adds what an organisation's run raised, refused, skipped and lost to the
  // run's totals; with mu_ held.
  void AddToTotals(const RunReport& report);

  const pg::StopSignal& stop_;
  ProgressLine* const progress_;
  const ClosedStreams& closed_;
  Settings settings_;
  std::string one_org_;
  pg::Deadline deadline_ = pg::Deadline::After(std::chrono::hours(24));
  std::unique_ptr<Org> one_;  // a run of one's organisation, from the start

  std::mutex mu_;                                     // guards what follows
  std::map<std::string, std::unique_ptr<Org>> orgs_;  // a run of many's organisations going
  RunTotals totals_;
  std::vector<TroubleOrg> trouble_orgs_;  // failed, or with items refused or in doubt
  bool trouble_ = false;  // an organisation with refused items, or a file not written
  bool one_ended_ = false;
  bool one_failed_ = false;
  RunOutcome one_outcome_ = RunOutcome::kFailed;
  bool one_recorded_ = false;
  std::mutex out_mu_;
  bool written_ = true;
};

}  // namespace billing::cmd
