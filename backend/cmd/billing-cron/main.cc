// billing-cron: raises the draft invoices of one organisation that have fallen
// due, prints how many, and ends. A scheduler starts it, without arguments;
// --help and --version answer and end before anything else is read. The
// PostgreSQL layer starts it again, with a hidden first argument, to look a
// host name up.
//
// Exit status 0 on success (or when switched off); 1 on a fatal error, when
// any due item could not be billed, or when the summary or the metrics could
// not be written; 2 when the command line is refused; ended by the signal when
// asked to stop.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/text.h"
#include "cmd/billing-cron/args.h"
#include "cmd/billing-cron/atomic_file.h"
#include "cmd/billing-cron/build_info.h"
#include "cmd/billing-cron/dry_run.h"
#include "cmd/billing-cron/fatal_message.h"
#include "cmd/billing-cron/log.h"
#include "cmd/billing-cron/metrics.h"
#include "cmd/billing-cron/progress.h"
#include "cmd/billing-cron/run_report.h"
#include "cmd/billing-cron/signals.h"
#include "cmd/billing-cron/standard_streams.h"
#include "config/db.h"
#include "config/dotenv.h"
#include "config/env.h"
#include "models/job_billing_model.h"
#include "pg/resolve.h"
#include "pg/session.h"
#include "pg/stop.h"

namespace {

using namespace billing;
using cmd::LogLine;

constexpr std::string_view kDefaultOrgId = "00000000-0000-0000-0000-000000000001";
constexpr auto kRunTimeout = std::chrono::seconds(120);
#ifdef BILLING_ONE_STATEMENT_AT_A_TIME
constexpr auto kSending = pg::SessionOptions::Sending::kOneAtATime;  // for comparisons only
#else
constexpr auto kSending = pg::SessionOptions::Sending::kPipelined;
#endif

// This program's own file, for the PostgreSQL layer to start it again to look
// a host name up; empty when it cannot be told (no lookup can then be made).
std::string OwnExecutable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return "";
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::string TrimmedEnv(const config::Environment& env, std::string_view name) {
  return std::string(TrimSpace(env.Lookup(name).value_or("")));
}

// The run as the command keeps it for its last words and its metrics file:
// when it started, what it reported, and the three ways it ends early.
class Run {
 public:
  Run(const pg::StopSignal& stop, cmd::ProgressLine& progress)
      : stop_(stop),
        started_(SystemClock().Now()),
        steady_started_(std::chrono::steady_clock::now()),
        report_(&progress) {}

  // Once the settings are read: from here on every end writes the metrics
  // file, when there is one.
  void SetSettings(std::string org_id, std::string metrics_path) {
    org_id_ = std::move(org_id);
    metrics_path_ = std::move(metrics_path);
  }

  cmd::RunReport& report() { return report_; }
  // A dry run writes nothing: not the metrics file either.
  void SetDryRun() { dry_run_ = true; }

  // Writes the metrics file and, after a success, the last-success file.
  // False (and logged) when either could not be written.
  bool Record(cmd::RunOutcome outcome) {
    if (metrics_path_.empty() || dry_run_) return true;
    const SysTime ended = SystemClock().Now();
    cmd::RunMetrics m{
        .org_id = org_id_,
        .started = started_,
        .ended = ended,
        .duration_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - steady_started_)
                .count(),
        .outcome = outcome,
        .periodic_created = report_.raised(models::BillingKind::kPeriodic),
        .milestone_created = report_.raised(models::BillingKind::kMilestone),
        .refused = report_.refused(),
    };
    for (std::size_t i = 0; i < cmd::kSkipCauses.size(); ++i) {
      m.skipped[i] = report_.skipped(cmd::kSkipCauses[i]);
    }
    bool ok = Write(metrics_path_, cmd::MetricsText(m));
    if (ok && outcome == cmd::RunOutcome::kSuccess) {
      ok = Write(cmd::LastSuccessPath(metrics_path_), cmd::LastSuccessText(org_id_, ended));
    }
    return ok;
  }

  // Logs and ends the process at once (nothing is closed): what was raised
  // before, the metrics, then the fatal line last.
  [[noreturn]] void Fatal(std::string_view message) {
    for (const std::string& line : report_.ClosingLines()) LogLine(line);
    if (report_.raised() > 0) {
      LogLine("billing-cron: raised " + std::to_string(report_.raised()) +
              " draft invoice(s) before the run failed");
    }
    Record(cmd::RunOutcome::kFailed);
    LogLine(CutForLog(message, kMaxLoggedMessageBytes));
    std::_Exit(1);
  }

  // A stop was asked for: says so, with what was raised, and ends by the signal.
  [[noreturn]] void Stopped() {
    Record(cmd::RunOutcome::kStopped);
    LogLine("billing-cron: stopped by " + cmd::SignalName(stop_.signal_number()) +
            (dry_run_ ? " after previewing " : " after raising ") +
            std::to_string(report_.raised()) + " draft invoice(s)");
    cmd::EndBySignal(stop_.signal_number());
  }
  void StopIfAsked() {
    if (stop_.requests() > 0) Stopped();
  }

 private:
  static bool Write(const std::string& path, const std::string& text) {
    if (auto written = cmd::ReplaceFile(path, text); !written) {
      LogLine("billing-cron: cannot write the metrics file " + path + ": " + written.error());
      return false;
    }
    return true;
  }

  const pg::StopSignal& stop_;
  const SysTime started_;
  const std::chrono::steady_clock::time_point steady_started_;
  cmd::RunReport report_;
  std::string org_id_;
  std::string metrics_path_;
  bool dry_run_ = false;
};

}  // namespace

int main(int argc, char* argv[]) try {
  // Started again by itself to look a host name up: that, and nothing else.
  if (pg::IsLookupHelperCall(argc, argv)) return pg::LookupHelperMain(argc, argv);
  const cmd::ClosedStreams closed = cmd::OpenClosedStandardStreams();
  const auto args = cmd::ParseArgs(argc, argv);
  if (const auto reply =
          cmd::ReplyInsteadOfRunning(args, cmd::BuildVersion(), cmd::BuildCommit())) {
    std::fputs(reply->err.c_str(), stderr);
    if (!reply->out.empty() && !cmd::WriteStandardOutput(reply->out, closed)) return 1;
    return reply->status;
  }

  pg::SetLookupHelper({.path = OwnExecutable()});
  pg::StopSignal stop;
  cmd::HandleStopSignals(stop);
  static cmd::ProgressLine progress(stderr);
  cmd::SetBeforeLogHook([] { progress.Clear(); });
  Run run(stop, progress);
  const bool dry_run = args->dry_run;
  if (dry_run) {
    run.SetDryRun();
    run.report().KeepInvoices();
    cmd::SetLogPrefix("dry run: ");
  }

  config::Environment& env = config::ProcessEnvironment();
  if (TrimmedEnv(env, "BILLING_CRON_ENABLED") == "0") {
    LogLine("billing-cron: disabled (BILLING_CRON_ENABLED=0)");
    return 0;
  }

  for (const std::string& note : config::LoadDotEnvIfMissing(env)) LogLine("billing-cron: " + note);
  const config::DbConfig cfg = config::LoadDbConfigFromEnv(env);
  std::string org_id = TrimmedEnv(env, "DEFAULT_ORG_ID");
  if (org_id.empty()) org_id = kDefaultOrgId;
  const std::string actor_user_id = TrimmedEnv(env, "BILLING_CRON_ACTOR_USER_ID");
  run.SetSettings(org_id, TrimmedEnv(env, "BILLING_CRON_METRICS_FILE"));
  run.StopIfAsked();
  const pg::Deadline deadline =
      pg::Deadline::After(kRunTimeout).Stoppable(&stop, pg::Deadline::OnStop::kEndNow);

  auto pool = config::ConnectPool(deadline, cfg);
  run.StopIfAsked();
  if (!pool) run.Fatal("db: " + pool.error().message);
  // A dry run is the same run on a session that rolls each invoice back and
  // only tries for the organisation's lock.
  auto session = pg::Session::Open(**pool, deadline,
                                   {.sending = kSending,
                                    .ending = dry_run ? pg::SessionOptions::Ending::kRollBack
                                                      : pg::SessionOptions::Ending::kCommit});
  run.StopIfAsked();
  if (!session) run.Fatal("db: " + session.error().message);

  cmd::RunReport& report = run.report();
  auto created =
      models::RunRecurringBillingCron(deadline, **pool, **session, org_id, actor_user_id, report);
  run.StopIfAsked();
  if (!created) {
    run.Fatal(cmd::FatalMessage(
        created.error(),
        {.org_id = org_id, .db_name = cfg.name, .db_user = cfg.user, .run_timeout = kRunTimeout}));
  }

  progress.Clear();
  std::string output;
  if (!dry_run) {
    output = "billing-cron: created " + std::to_string(*created) + " draft invoice(s) for org " +
             org_id + "\n";
  } else if (args->format == cmd::Format::kJson) {
    output = cmd::DryRunJson(report.raised_invoices(), org_id, report.refused());
  } else {
    output = cmd::DryRunText(report.raised_invoices(), org_id);
  }
  const auto summary = cmd::WriteStandardOutput(output, closed);
  if (!summary) {
    LogLine("billing-cron: cannot write the summary to standard output: " + summary.error());
  }
  for (const std::string& line : report.ClosingLines()) LogLine(line);
  session->reset();
  (*pool)->Close();
  run.StopIfAsked();

  const cmd::RunOutcome outcome = !summary               ? cmd::RunOutcome::kFailed
                                  : report.refused() > 0 ? cmd::RunOutcome::kRefused
                                                         : cmd::RunOutcome::kSuccess;
  const bool recorded = run.Record(outcome);
  if (report.refused() > 0) {
    LogLine("billing-cron: " + std::to_string(report.refused()) +
            " due item(s) could not be billed");
  }
  return outcome == cmd::RunOutcome::kSuccess && recorded ? 0 : 1;
} catch (const std::bad_alloc&) {
  // Decoding and the like are bounded; this is the last guard, never an abort.
  LogLine("billing-cron: out of memory");
  std::_Exit(1);
}
