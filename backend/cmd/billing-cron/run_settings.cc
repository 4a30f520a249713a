/*
 * Turns environment variables into a RunSettings, or into an error text for the first number that
 * is refused. ReadRunSettings starts from the struct's defaults, passes each numeric one to Number
 * as its fallback, and copies the results in only after all four have passed. The two text
 * settings are trimmed but not checked.
 */
#include "cmd/billing-cron/run_settings.h"

#include <charconv>

#include "base/text.h"

namespace billing::cmd {
namespace {

// The variable's whole number within [low, high], or `fallback` when it is
// unset or empty.
std::expected<long long, std::string> Number(const config::Environment& env, std::string_view name,
                                             long long fallback, long long low, long long high) {
  // raw must outlive text, which is a view into it; the error quotes raw, untrimmed.
  const std::string raw = env.Lookup(name).value_or("");
  const std::string_view text = TrimSpace(raw);
  if (text.empty()) return fallback;
  long long value = 0;
  const char* end = text.data() + text.size();
  // Text after the digits leaves ptr short of end, as in 4x. A number too big for long long does
  // reach end but leaves value at 0, and is refused only because 0 is below low, so callers must
  // pass a low of at least 1.
  if (std::from_chars(text.data(), end, value).ptr != end || value < low || value > high) {
    return std::unexpected(std::string(name) + "=" + QuoteForLog(raw) +
                           " is not a whole number from " + std::to_string(low) + " to " +
                           std::to_string(high));
  }
  return value;
}

}  // namespace

std::expected<RunSettings, std::string> ReadRunSettings(const config::Environment& env,
                                                        std::string_view host_name) {
  RunSettings s;
  auto sessions = Number(env, "BILLING_CRON_SESSIONS", s.sessions, 1, kMaxSessions);
  if (!sessions) return std::unexpected(sessions.error());
  auto org = Number(env, "BILLING_CRON_ORG_TIMEOUT", s.org_timeout.count(), 1, 86400);
  if (!org) return std::unexpected(org.error());
  auto run = Number(env, "BILLING_CRON_RUN_TIMEOUT", s.run_timeout.count(), 1, 86400);
  if (!run) return std::unexpected(run.error());
  auto pool = Number(env, "DB_POOL_SIZE", s.pooler_pool_size, 1, 100000);
  if (!pool) return std::unexpected(pool.error());
  // The casts to int lose nothing, since Number has capped these two at 64 and 100000.
  s.sessions = static_cast<int>(*sessions);
  s.org_timeout = std::chrono::seconds(*org);
  s.run_timeout = std::chrono::seconds(*run);
  s.pooler_pool_size = static_cast<int>(*pool);
  s.instance = TrimSpace(env.Lookup("BILLING_CRON_INSTANCE").value_or(""));
  if (s.instance.empty()) s.instance = host_name;
  s.metrics_dir = TrimSpace(env.Lookup("BILLING_CRON_METRICS_DIR").value_or(""));
  return s;
}

}  // namespace billing::cmd
