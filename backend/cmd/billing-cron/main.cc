// billing-cron: raises the draft invoices that have fallen due, of one
// organisation or of many, prints how many, and ends. A scheduler starts it;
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
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/text.h"
#include "cmd/billing-cron/args.h"
#include "cmd/billing-cron/build_info.h"
#include "cmd/billing-cron/check.h"
#include "cmd/billing-cron/log.h"
#include "cmd/billing-cron/org_list_file.h"
#include "cmd/billing-cron/progress.h"
#include "cmd/billing-cron/run_settings.h"
#include "cmd/billing-cron/run_teller.h"
#include "cmd/billing-cron/signals.h"
#include "cmd/billing-cron/standard_streams.h"
#include "config/connection_budget.h"
#include "config/db.h"
#include "config/dotenv.h"
#include "config/env.h"
#include "models/billing_rules.h"
#include "models/org_list.h"
#include "pg/stop.h"
#include "run/organisations_run.h"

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
// each once: those with work (--all-orgs: the list also says what work each
// has), or those the command line names.
struct ToBill {
  std::vector<std::string> orgs;
  std::shared_ptr<const models::KnownWork> known_work;  // --all-orgs
};
std::expected<ToBill, pg::Error> OrganisationsToBill(const cmd::Args& args,
                                                     const pg::Deadline& deadline, pg::Pool& pool,
                                                     std::string_view today,
                                                     models::SharedSchema& schema) {
  ToBill to_bill;
  if (args.all_orgs) {
    const auto started = std::chrono::steady_clock::now();
    auto listed = models::OrganisationsWithWork(deadline, pool, today, schema);
    if (!listed) return std::unexpected(listed.error());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto known = std::make_shared<models::KnownWork>();
    known->reserve(listed->size());
    to_bill.orgs.reserve(listed->size());
    for (models::OrgWork& w : *listed) {
      to_bill.orgs.push_back(w.org_id);
      known->emplace(w.org_id, std::move(w));
    }
    char took[32];
    std::snprintf(took, sizeof took, "%.3f", seconds);
    LogLine(LogLevel::kInfo,
            "billing-cron: " + std::to_string(to_bill.orgs.size()) +
                " organisation(s) with work today, listed in " + took + " s",
            {{"count", static_cast<std::int64_t>(to_bill.orgs.size())}});
    to_bill.known_work = std::move(known);
    return to_bill;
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
  std::set<std::string> seen;
  for (const std::string& org : named) {
    if (seen.insert(models::RunLockOrgId(org)).second) to_bill.orgs.push_back(org);
  }
  return to_bill;
}

// What is overdue and not billed, for the instance's metrics: told in a line
// when there is any; none when it cannot be read.
std::optional<cmd::RunTotals::Backlog> ReadBacklog(pg::Pool& pool, std::string_view today,
                                                   std::string_view period,
                                                   models::SharedSchema& schema,
                                                   const models::KnownWork* listed) {
  // Its own bound: the run's deadline may have passed, and this is what
  // tells what that left undone.
  constexpr auto kBacklogBound = std::chrono::seconds(30);
  auto backlog =
      models::ReadBacklog(pg::Deadline::After(kBacklogBound), pool, today, period, schema, listed);
  if (!backlog) {
    LogLine(LogLevel::kWarning,
            "billing-cron: cannot tell what is overdue and not billed: " + backlog.error().message,
            ErrorFields(backlog.error()));
    return std::nullopt;
  }
  cmd::RunTotals::Backlog b{.items = backlog->items};
  if (auto oldest = ParseIsoDate(backlog->oldest)) b.oldest = *oldest;
  if (b.items > 0) {
    LogLine(LogLevel::kWarning,
            "billing-cron: " + std::to_string(b.items) +
                " due item(s) overdue and not billed, the oldest due " + backlog->oldest,
            {{"count", b.items}, {"oldest", backlog->oldest}});
  }
  return b;
}

// How a run goes about its work for what stands between it and the server:
// behind a transaction pooler a session-level lock holds nothing and a job
// locked by another session is left to it; behind any pooler, the catalogue's
// answers are remembered for the run (statements are not prepared there).
run::RunOptions RunOptionsFor(pg::Pooling pooling) {
  run::RunOptions options;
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
  cmd::RunTeller teller(stop, &progress, closed);
  const bool dry_run = args->dry_run;
  const bool check = args->check;
  if (dry_run) cmd::SetLogPrefix("dry run: ");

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
                  .overridden = overridden,
                  .target_session_attrs = TrimmedEnv(env, "PGTARGETSESSIONATTRS")},
                 org, args->format, deadline, stop, closed);
  }
  for (const std::string& line : overridden) {
    LogLine(LogLevel::kWarning, "billing-cron: " + line,
            {{"variable", line.substr(0, line.find_first_of("= "))}});
  }
  teller.Configure({.many = many,
                    .dry_run = dry_run,
                    .format = args->format,
                    .metrics_file = many ? "" : TrimmedEnv(env, "BILLING_CRON_METRICS_FILE"),
                    .metrics_dir = many ? settings->metrics_dir : "",
                    .db_name = cfg.name,
                    .db_user = cfg.user,
                    .org_timeout = settings->org_timeout,
                    .run_timeout = settings->run_timeout,
                    .instance = settings->instance},
                   org, deadline);
  teller.StopIfAsked();

  auto pool = config::ConnectPool(deadline, cfg);
  teller.StopIfAsked();
  if (!pool) teller.Fatal("db: " + pool.error().message, ErrorFields(pool.error()));
  auto pooling = config::SettlePooling(deadline, **pool, cfg);
  teller.StopIfAsked();
  if (!pooling) teller.Fatal("db: " + pooling.error().message, ErrorFields(pooling.error()));
  if (pooling->found_out) {
    LogLine(LogLevel::kWarning,
            "billing-cron: a connection pooler answers for the server: runs for one organisation "
            "are not kept apart as a whole (each invoice is still billed once, in its own "
            "transaction); set DB_POOL_MODE to transaction, session or none to say what is in "
            "between",
            {{"variable", "DB_POOL_MODE"}});
  }
  const int sessions = FitSessions(deadline, **pool, pooling->pooling, *settings, many);
  teller.StopIfAsked();
  (*pool)->SetMaxOpen(config::ConnectionsFor(sessions, many) + 1);

  run::OrganisationsRunOptions options{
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
  // A dry run moves no dates: run again after a reconnection, it would show
  // recurring items twice. It ends with its lost session.
  options.run.reconnect = !dry_run;
  if (many) {
    // The catalogue is asked once for the run: the schema is the
    // database's, not an organisation's.
    auto answers = models::AskSchema(deadline, **pool);
    teller.StopIfAsked();
    if (!answers) {
      teller.Fatal("billing-cron: " + answers.error().message, ErrorFields(answers.error()));
    }
    auto schema = std::make_shared<models::SharedSchema>(*std::move(answers));
    options.run.schema = schema;
    const CivilTime start = UtcTime(SystemClock().Now());
    const std::string today = FormatIsoDate(start);
    auto to_bill = OrganisationsToBill(*args, deadline, **pool, today, *schema);
    teller.StopIfAsked();
    if (!to_bill) {
      teller.Fatal("billing-cron: " + to_bill.error().message, ErrorFields(to_bill.error()));
    }
    options.run.known_work = std::move(to_bill->known_work);
    teller.Listed(static_cast<std::int64_t>(to_bill->orgs.size()));
    const auto ended = run::BillOrganisations(
        deadline, **pool, models::InInstanceOrder(std::move(to_bill->orgs), settings->instance),
        actor_user_id, teller, options);
    std::optional<cmd::RunTotals::Backlog> backlog;
    if (!dry_run && stop.requests() == 0) {
      backlog =
          ReadBacklog(**pool, today, FormatPeriod(start), *schema, options.run.known_work.get());
    }
    return teller.FinishMany(ended, std::move(backlog));
  }

  const auto ended =
      run::BillOrganisations(deadline, **pool, {org_id}, actor_user_id, teller, options);
  teller.StopIfAsked();
  if (!teller.ended()) teller.Fatal("db: " + ended.error().message, ErrorFields(ended.error()));
  // Its fatal line told, a failed run ends at once, nothing closed.
  if (teller.failed()) std::_Exit(1);
  (*pool)->Close();
  teller.StopIfAsked();
  return teller.ExitStatus();
} catch (const std::bad_alloc&) {
  // Decoding and the like are bounded; this is the last guard, never an abort.
  LogLine(LogLevel::kError, "billing-cron: out of memory");
  std::_Exit(1);
}
