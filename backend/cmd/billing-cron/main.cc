// billing-cron: raises the draft invoices of one organisation that have fallen
// due, prints how many, and ends. A scheduler starts it.
//
// Exit status 0 on success (or when switched off); 1 on a fatal error or when
// any due item could not be billed; ended by the signal when asked to stop.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cmd/billing-cron/log.h"
#include "cmd/billing-cron/run_report.h"
#include "cmd/billing-cron/signals.h"
#include "config/db.h"
#include "config/dotenv.h"
#include "config/env.h"
#include "models/job_billing_model.h"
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

// Logs and ends the process at once: nothing else runs, nothing is closed.
[[noreturn]] void Fatal(std::string_view message) {
  LogLine(CutForLog(message, kMaxLoggedMessageBytes));
  std::_Exit(1);
}

// A stop was asked for: says so, with what was raised, and ends by the signal.
[[noreturn]] void Stopped(const pg::StopSignal& stop, std::int64_t raised) {
  LogLine("billing-cron: stopped by " + cmd::SignalName(stop.signal_number()) + " after raising " +
          std::to_string(raised) + " draft invoice(s)");
  cmd::EndBySignal(stop.signal_number());
}

std::string TrimmedEnv(const config::Environment& env, std::string_view name) {
  return std::string(TrimSpace(env.Lookup(name).value_or("")));
}

std::string FatalMessage(const models::RunFailure& f, std::string_view org_id) {
  if (f.stage == models::RunStage::kLock && f.error.kind == pg::ErrorKind::kDeadline) {
    return "billing-cron: another run for org " + std::string(org_id) +
           " held the organisation's lock until the deadline passed";
  }
  return "billing-cron: " + f.error.message;
}

}  // namespace

int main() try {
  pg::StopSignal stop;
  cmd::HandleStopSignals(stop);

  config::Environment& env = config::ProcessEnvironment();
  if (TrimmedEnv(env, "BILLING_CRON_ENABLED") == "0") {
    LogLine("billing-cron: disabled (BILLING_CRON_ENABLED=0)");
    return 0;
  }

  for (const std::string& note : config::LoadDotEnvIfMissing(env)) LogLine("billing-cron: " + note);
  if (stop.requests() > 0) Stopped(stop, 0);
  const pg::Deadline deadline =
      pg::Deadline::After(kRunTimeout).Stoppable(&stop, pg::Deadline::OnStop::kEndNow);
  const config::DbConfig cfg = config::LoadDbConfigFromEnv(env);
  std::string org_id = TrimmedEnv(env, "DEFAULT_ORG_ID");
  if (org_id.empty()) org_id = kDefaultOrgId;
  const std::string actor_user_id = TrimmedEnv(env, "BILLING_CRON_ACTOR_USER_ID");

  auto pool = config::ConnectPool(deadline, cfg);
  if (stop.requests() > 0) Stopped(stop, 0);
  if (!pool) Fatal("db: " + pool.error().message);
  auto session = pg::Session::Open(**pool, deadline, {.sending = kSending});
  if (stop.requests() > 0) Stopped(stop, 0);
  if (!session) Fatal("db: " + session.error().message);

  cmd::RunReport report;
  auto created =
      models::RunRecurringBillingCron(deadline, **pool, **session, org_id, actor_user_id, report);
  if (stop.requests() > 0) Stopped(stop, report.raised());
  if (!created) {
    for (const std::string& line : report.ClosingLines()) LogLine(line);
    if (report.raised() > 0) {
      LogLine("billing-cron: raised " + std::to_string(report.raised()) +
              " draft invoice(s) before the run failed");
    }
    Fatal(FatalMessage(created.error(), org_id));
  }

  std::printf("billing-cron: created %lld draft invoice(s) for org %s\n",
              static_cast<long long>(*created), org_id.c_str());
  std::fflush(stdout);
  for (const std::string& line : report.ClosingLines()) LogLine(line);
  session->reset();
  (*pool)->Close();
  if (stop.requests() > 0) Stopped(stop, report.raised());
  if (report.refused() > 0) {
    LogLine("billing-cron: " + std::to_string(report.refused()) +
            " due item(s) could not be billed");
    return 1;
  }
  return 0;
} catch (const std::bad_alloc&) {
  Fatal("billing-cron: out of memory");
}
