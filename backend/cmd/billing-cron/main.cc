// billing-cron: raises the draft invoices of one organisation that have fallen
// due, prints how many, and ends. A scheduler starts it; it takes no arguments.
//
// Exit status 0 on success (or when switched off), 1 on a fatal error.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/text.h"
#include "config/db.h"
#include "config/dotenv.h"
#include "config/env.h"
#include "models/job_billing_model.h"

namespace {

using namespace billing;

constexpr std::string_view kDefaultOrgId = "00000000-0000-0000-0000-000000000001";
constexpr auto kRunTimeout = std::chrono::seconds(120);

// Writes "YYYY/MM/DD HH:MM:SS message" in local time to standard error.
void LogLine(std::string_view message) {
  const CivilTime t = LocalTime(SystemClock().Now());
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string line = stamp;
  line += message;
  if (!line.ends_with('\n')) line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Logs and ends the process at once: nothing else runs, nothing is closed.
[[noreturn]] void Fatal(std::string_view message) {
  LogLine(CutForLog(message, kMaxLoggedMessageBytes));
  std::_Exit(1);
}

std::string TrimmedEnv(const config::Environment& env, std::string_view name) {
  return std::string(TrimSpace(env.Lookup(name).value_or("")));
}

}  // namespace

int main() try {
  config::Environment& env = config::ProcessEnvironment();
  if (TrimmedEnv(env, "BILLING_CRON_ENABLED") == "0") {
    LogLine("billing-cron: disabled (BILLING_CRON_ENABLED=0)");
    return 0;
  }

  for (const std::string& note : config::LoadDotEnvIfMissing(env)) LogLine("billing-cron: " + note);
  const pg::Deadline deadline = pg::Deadline::After(kRunTimeout);
  const config::DbConfig cfg = config::LoadDbConfigFromEnv(env);
  auto pool = config::ConnectPool(deadline, cfg);
  if (!pool) Fatal("db: " + pool.error().message);

  std::string org_id = TrimmedEnv(env, "DEFAULT_ORG_ID");
  if (org_id.empty()) org_id = kDefaultOrgId;
  const std::string actor_user_id = TrimmedEnv(env, "BILLING_CRON_ACTOR_USER_ID");

  auto created = models::RunRecurringBillingCron(deadline, **pool, org_id, actor_user_id);
  if (!created) Fatal("billing-cron: " + created.error().error.message);

  std::printf("billing-cron: created %lld draft invoice(s) for org %s\n",
              static_cast<long long>(*created), org_id.c_str());
  std::fflush(stdout);
  (*pool)->Close();
  return 0;
} catch (const std::bad_alloc&) {
  Fatal("billing-cron: out of memory");
}
