// billing-cron: raises the draft invoices of one organisation that have fallen
// due, prints how many, and ends. A scheduler starts it, without arguments;
// --help and --version answer and end before anything else is read; --check
// reads the settings as a run does and tells what would stop a run.
//
// Exit status 0 on success (or when switched off); 1 on a fatal error, when
// any due item could not be billed, or when the summary or the metrics could
// not be written; 2 when the command line is refused; ended by the signal when
// asked to stop.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/text.h"
#include "cmd/billing-cron/args.h"
#include "cmd/billing-cron/atomic_file.h"
#include "cmd/billing-cron/build_info.h"
#include "cmd/billing-cron/check.h"
#include "cmd/billing-cron/dry_run.h"
#include "cmd/billing-cron/fatal_message.h"
#include "cmd/billing-cron/log.h"
#include "cmd/billing-cron/many_orgs.h"
#include "cmd/billing-cron/metrics.h"
#include "cmd/billing-cron/progress.h"
#include "cmd/billing-cron/run_report.h"
#include "cmd/billing-cron/run_settings.h"
#include "cmd/billing-cron/signals.h"
#include "cmd/billing-cron/standard_streams.h"
#include "config/connection_budget.h"
#include "config/db.h"
#include "config/dotenv.h"
#include "config/env.h"
#include "models/billing_rules.h"
#include "models/billing_run.h"
#include "models/org_list.h"
#include "models/organisations_run.h"
#include "pg/session.h"
#include "pg/stop.h"

namespace {

using namespace billing;
using cmd::LogFields;
using cmd::LogLevel;
using cmd::LogLine;

constexpr std::string_view kDefaultOrgId = "00000000-0000-0000-0000-000000000001";
#ifdef BILLING_ONE_STATEMENT_AT_A_TIME
constexpr auto kSending = pg::SessionOptions::Sending::kOneAtATime;  // for comparisons only
#else
constexpr auto kSending = pg::SessionOptions::Sending::kPipelined;
#endif

std::string TrimmedEnv(const config::Environment& env, std::string_view name) {
  return std::string(TrimSpace(env.Lookup(name).value_or("")));
}

// How log lines look: with the journal's priorities when standard error is
// the journal, and in the format BILLING_CRON_LOG_FORMAT asks for. False when
// that value is neither text nor json (text is used then).
bool ChooseLogStyle(const config::Environment& env) {
  cmd::LogStyle style = cmd::CurrentLogStyle();
  style.priorities = cmd::StandardErrorIsJournal(env.Lookup("JOURNAL_STREAM").value_or(""));
  const auto format = cmd::ParseLogFormat(env.Lookup("BILLING_CRON_LOG_FORMAT").value_or(""));
  style.format = format.value_or(cmd::LogFormat::kText);
  cmd::SetLogStyle(std::move(style));
  return format.has_value();
}

LogFields ErrorFields(const pg::Error& e) {
  if (e.sqlstate.empty()) return {};
  return {{"sqlstate", e.sqlstate}};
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
  // False (and logged) when either could not be written: the run then exits
  // 1, and the metrics file says so (outcome failed) wherever it can still be
  // written, so that it never tells a success the exit status denies.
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
    if (!cmd::WriteMetricsFile(metrics_path_, cmd::MetricsText(m))) return false;
    if (outcome != cmd::RunOutcome::kSuccess) return true;
    // Written after the metrics file, so that a last success is only ever
    // recorded beside a metrics file that tells it.
    if (cmd::WriteMetricsFile(cmd::LastSuccessPath(metrics_path_),
                              cmd::LastSuccessText(org_id_, ended))) {
      return true;
    }
    m.outcome = cmd::RunOutcome::kFailed;
    cmd::WriteMetricsFile(metrics_path_, cmd::MetricsText(m));
    return false;
  }

  // Logs and ends the process at once (nothing is closed): what was raised
  // before, the metrics, then the fatal line last.
  [[noreturn]] void Fatal(std::string_view message, const LogFields& fields = {}) {
    for (const cmd::LogEntry& line : report_.ClosingLines()) LogLine(line);
    if (report_.raised() > 0) {
      LogLine(LogLevel::kInfo,
              "billing-cron: raised " + std::to_string(report_.raised()) +
                  " draft invoice(s) before the run failed",
              {{"count", report_.raised()}});
    }
    Record(cmd::RunOutcome::kFailed);
    LogLine(LogLevel::kError, message, fields);
    std::_Exit(1);
  }

  // A stop was asked for: says so, with what was raised, and ends by the signal.
  [[noreturn]] void Stopped() {
    Record(cmd::RunOutcome::kStopped);
    const std::string signal = cmd::SignalName(stop_.signal_number());
    LogLine(LogLevel::kWarning,
            "billing-cron: stopped by " + signal +
                (dry_run_ ? " after previewing " : " after raising ") +
                std::to_string(report_.raised()) + " draft invoice(s)",
            {{"signal", signal}, {"count", report_.raised()}});
    cmd::EndBySignal(stop_.signal_number());
  }
  void StopIfAsked() {
    if (stop_.requests() > 0) Stopped();
  }

 private:
  const pg::StopSignal& stop_;
  const SysTime started_;
  const std::chrono::steady_clock::time_point steady_started_;
  cmd::RunReport report_;
  std::string org_id_;
  std::string metrics_path_;
  bool dry_run_ = false;
};

// --check: the findings on standard output, exit 1 when one stops a run.
int Check(const cmd::CheckSettings& settings, const std::string& org, cmd::Format format,
          const pg::Deadline& deadline, const pg::StopSignal& stop,
          const cmd::ClosedStreams& closed) {
  const std::vector<models::Finding> findings = cmd::CheckFindings(settings, deadline);
  if (stop.requests() > 0) {
    const std::string signal = cmd::SignalName(stop.signal_number());
    LogLine(LogLevel::kWarning, "billing-cron: check stopped by " + signal, {{"signal", signal}});
    cmd::EndBySignal(stop.signal_number());
  }
  const std::string output =
      format == cmd::Format::kJson ? cmd::CheckJson(findings, org) : cmd::CheckText(findings, org);
  if (auto written = cmd::WriteStandardOutput(output, closed); !written) {
    LogLine(
        LogLevel::kError,
        "billing-cron: cannot write the check's findings to standard output: " + written.error());
    return 1;
  }
  return models::StopsARun(findings) ? 1 : 0;
}

// This host's name, for an instance that is given none.
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The one organisation of a run of one, as its run ends.
class OneOrganisation final : public models::OrganisationsListener {
 public:
  explicit OneOrganisation(cmd::RunReport& report) : report_(report) {}
  models::RunObserver& Begin(const std::string&) override { return report_; }
  void End(const std::string&,
           const std::expected<std::int64_t, models::RunFailure>& ended) override {
    result = ended;
  }
  std::optional<std::expected<std::int64_t, models::RunFailure>> result;

 private:
  cmd::RunReport& report_;
};

// How many sessions bill at once: as many as asked for, fewer when their
// connections would not fit the room the server (or the pooler) has, with a
// line that says so.
int FitSessions(const pg::Deadline& deadline, pg::Pool& pool, pg::Pooling pooling,
                const cmd::RunSettings& settings, bool many) {
  auto room = config::RoomForConnections(deadline, pool, pooling, settings.pooler_pool_size);
  if (!room) {
    LogLine(LogLevel::kWarning,
            "billing-cron: cannot tell how many connections the server has room for (" +
                room.error().message + "); " + std::to_string(settings.sessions) +
                " session(s) bill at once",
            ErrorFields(room.error()));
    return settings.sessions;
  }
  const int sessions = config::SessionsThatFit(settings.sessions, many, room->free);
  if (sessions < settings.sessions) {
    LogLine(LogLevel::kWarning,
            "billing-cron: " + std::to_string(sessions) + " session(s) bill at once, not " +
                std::to_string(settings.sessions) + ": their connections must fit " + room->why +
                " (room for " + std::to_string(room->free) + ")",
            {{"variable", "BILLING_CRON_SESSIONS"}, {"count", sessions}});
  }
  return sessions;
}

// The organisations a run of many bills, canonical where they are UUIDs and
// each once: those with work (--all-orgs), or those the command line names.
std::expected<std::vector<std::string>, pg::Error> OrganisationsToBill(const cmd::Args& args,
                                                                       const pg::Deadline& deadline,
                                                                       pg::Pool& pool) {
  if (args.all_orgs) {
    return models::OrganisationsWithWork(deadline, pool,
                                         FormatIsoDate(UtcTime(SystemClock().Now())));
  }
  std::vector<std::string> named = args.orgs;
  if (!args.orgs_file.empty()) {
    auto text = cmd::ReadOrgListFile(args.orgs_file);
    if (!text) {
      return std::unexpected(pg::Error::Client("cannot read the organisations from " +
                                               CutForLog(args.orgs_file) + ": " + text.error()));
    }
    for (std::string& org : cmd::ParseOrgList(*text)) named.push_back(std::move(org));
  }
  std::vector<std::string> orgs;
  std::set<std::string> seen;
  for (const std::string& org : named) {
    if (seen.insert(models::RunLockOrgId(org)).second) orgs.push_back(org);
  }
  return orgs;
}

// How a run goes about its work for what stands between it and the server:
// behind a transaction pooler a session-level lock holds nothing and a job
// locked by another session is left to it; behind any pooler, the catalogue's
// answers are remembered for the run (statements are not prepared there).
models::RunOptions RunOptionsFor(pg::Pooling pooling) {
  models::RunOptions options;
  options.take_run_lock = pooling != pg::Pooling::kTransactionPooler;
  options.remember_probes = pooling != pg::Pooling::kDirect;
  if (pooling == pg::Pooling::kTransactionPooler)
    options.job_lock_wait = std::chrono::milliseconds(0);
  return options;
}

}  // namespace

int main(int argc, char* argv[]) try {
  const cmd::ClosedStreams closed = cmd::OpenClosedStandardStreams();
  const auto args = cmd::ParseArgs(argc, argv);
  if (const auto reply =
          cmd::ReplyInsteadOfRunning(args, cmd::BuildVersion(), cmd::BuildCommit())) {
    std::fputs(reply->err.c_str(), stderr);
    if (!reply->out.empty() && !cmd::WriteStandardOutput(reply->out, closed)) return 1;
    return reply->status;
  }

  config::Environment& env = config::ProcessEnvironment();
  ChooseLogStyle(env);
  const pg::StopSignal& stop = cmd::HandleStopSignals();
  static cmd::ProgressLine progress(stderr);
  cmd::SetBeforeLogHook([] { progress.Clear(); });
  Run run(stop, progress);
  const bool dry_run = args->dry_run;
  const bool check = args->check;
  if (dry_run) {
    run.SetDryRun();
    run.report().KeepInvoices();
    cmd::SetLogPrefix("dry run: ");
  }
  if (check) run.SetDryRun();  // writes no metrics either

  // A check tells the switch among its findings, and checks all the same.
  const bool enabled = TrimmedEnv(env, "BILLING_CRON_ENABLED") != "0";
  if (!enabled && !check) {
    LogLine("billing-cron: disabled (BILLING_CRON_ENABLED=0)");
    return 0;
  }

  const std::vector<std::string> dotenv_notes = config::LoadDotEnvIfMissing(env);
  // A dotenv file may have set the format: every line from here on follows it.
  if (!ChooseLogStyle(env)) {
    LogLine(LogLevel::kWarning,
            "billing-cron: BILLING_CRON_LOG_FORMAT=" +
                QuoteForLog(env.Lookup("BILLING_CRON_LOG_FORMAT").value_or("")) +
                " is neither text nor json; the log is text",
            {{"variable", "BILLING_CRON_LOG_FORMAT"}});
  }
  for (const std::string& note : dotenv_notes) LogLine(LogLevel::kWarning, "billing-cron: " + note);
  config::DbConfig cfg = config::LoadDbConfigFromEnv(env);
  std::string org_id = TrimmedEnv(env, "DEFAULT_ORG_ID");
  if (org_id.empty()) org_id = kDefaultOrgId;
  // Logs, metrics and the server's view of the sessions name the organisation
  // as its lock does, so that every spelling of one id is one series; the
  // summary keeps the id as given.
  const std::string org = models::RunLockOrgId(org_id);
  const bool many = args->ManyOrgs();
  const auto settings = cmd::ReadRunSettings(env, HostName());
  if (!settings) {
    LogLine(LogLevel::kError, "billing-cron: " + settings.error());
    return 1;
  }
  // One organisation's lines name it in their fields; a run of many names
  // each organisation in its own lines, and the server sees the instance.
  if (!many) cmd::SetLogOrg(org);
  cfg.application_name =
      config::ApplicationName(many ? "" : org, env, many ? settings->instance : "");
  const std::string actor_user_id = TrimmedEnv(env, "BILLING_CRON_ACTOR_USER_ID");
  const std::vector<std::string> overridden = config::OverriddenLibpqVariables(cfg, env);
  const pg::Deadline deadline =
      pg::Deadline::After(many ? settings->run_timeout : settings->org_timeout)
          .Stoppable(&stop, pg::Deadline::OnStop::kEndNow);
  if (check) {
    return Check({.db = cfg,
                  .org_id = org_id,
                  .actor_user_id = actor_user_id,
                  .metrics_path = TrimmedEnv(env, "BILLING_CRON_METRICS_FILE"),
                  .enabled = enabled,
                  .overridden = overridden},
                 org, args->format, deadline, stop, closed);
  }
  for (const std::string& line : overridden) {
    LogLine(LogLevel::kWarning, "billing-cron: " + line,
            {{"variable", line.substr(0, line.find_first_of("= "))}});
  }
  if (!many) run.SetSettings(org, TrimmedEnv(env, "BILLING_CRON_METRICS_FILE"));
  run.StopIfAsked();

  auto pool = config::ConnectPool(deadline, cfg);
  run.StopIfAsked();
  if (!pool) run.Fatal("db: " + pool.error().message, ErrorFields(pool.error()));
  auto pooling = config::SettlePooling(deadline, **pool, cfg);
  run.StopIfAsked();
  if (!pooling) run.Fatal("db: " + pooling.error().message, ErrorFields(pooling.error()));
  if (pooling->found_out) {
    LogLine(LogLevel::kWarning,
            "billing-cron: a connection pooler answers for the server: runs for one organisation "
            "are not kept apart as a whole (each invoice is still billed once, in its own "
            "transaction); set DB_POOL_MODE to transaction, session or none to say what is in "
            "between",
            {{"variable", "DB_POOL_MODE"}});
  }
  const int sessions = FitSessions(deadline, **pool, pooling->pooling, *settings, many);
  run.StopIfAsked();
  (*pool)->SetMaxOpen(config::ConnectionsFor(sessions, many) + 1);

  models::OrganisationsRunOptions options{
      .sessions = sessions,
      // A dry run is the same run on sessions that roll each invoice back
      // and only try for an organisation's lock; so does a run of many,
      // which leaves an organisation another run holds to that run.
      .session = {.sending = kSending,
                  .ending = dry_run ? pg::SessionOptions::Ending::kRollBack
                                    : pg::SessionOptions::Ending::kCommit,
                  .locking = dry_run || many ? pg::SessionOptions::Locking::kTry
                                             : pg::SessionOptions::Locking::kWait},
      .run = RunOptionsFor(pooling->pooling),
      .org_timeout = settings->org_timeout,
  };
  if (many) {
    // Each organisation's run asks the catalogue once for the invoices' columns.
    options.run.remember_probes = true;
    cmd::ManyOrgsRun many_run{.actor_user_id = actor_user_id,
                              .db_name = cfg.name,
                              .db_user = cfg.user,
                              .dry_run = dry_run,
                              .format = args->format,
                              .settings = *settings,
                              .options = options};
    auto orgs = OrganisationsToBill(*args, deadline, **pool);
    run.StopIfAsked();
    if (!orgs) run.Fatal("billing-cron: " + orgs.error().message, ErrorFields(orgs.error()));
    many_run.orgs = models::InInstanceOrder(*std::move(orgs), settings->instance);
    return cmd::BillManyOrganisations(deadline, **pool, many_run, stop, closed);
  }

  cmd::RunReport& report = run.report();
  OneOrganisation one(report);
  const auto ended =
      models::BillOrganisations(deadline, **pool, {org_id}, actor_user_id, one, options);
  run.StopIfAsked();
  if (!one.result) run.Fatal("db: " + ended.error().message, ErrorFields(ended.error()));
  const auto& created = *one.result;
  if (!created) {
    run.Fatal(cmd::FatalMessage(created.error(), {.org_id = org,
                                                  .db_name = cfg.name,
                                                  .db_user = cfg.user,
                                                  .run_timeout = settings->org_timeout}),
              ErrorFields(created.error().error));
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
    LogLine(LogLevel::kError,
            "billing-cron: cannot write the summary to standard output: " + summary.error());
  }
  for (const cmd::LogEntry& line : report.ClosingLines()) LogLine(line);
  (*pool)->Close();
  run.StopIfAsked();

  const cmd::RunOutcome outcome = !summary               ? cmd::RunOutcome::kFailed
                                  : report.refused() > 0 ? cmd::RunOutcome::kRefused
                                                         : cmd::RunOutcome::kSuccess;
  const bool recorded = run.Record(outcome);
  if (report.refused() > 0) {
    LogLine(
        LogLevel::kError,
        "billing-cron: " + std::to_string(report.refused()) + " due item(s) could not be billed",
        {{"count", report.refused()}});
  }
  return outcome == cmd::RunOutcome::kSuccess && recorded ? 0 : 1;
} catch (const std::bad_alloc&) {
  // Decoding and the like are bounded; this is the last guard, never an abort.
  LogLine(LogLevel::kError, "billing-cron: out of memory");
  std::_Exit(1);
}
