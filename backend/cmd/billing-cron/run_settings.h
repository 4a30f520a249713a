// The settings that shape a run beyond the database's: how many sessions
// bill at once, the deadlines, the instance's name, where metrics of many
// organisations go. Pure: read from an environment given.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "config/env.h"

namespace billing::cmd {

struct RunSettings {
  int sessions = 4;                        // BILLING_CRON_SESSIONS
  std::chrono::seconds org_timeout{120};   // BILLING_CRON_ORG_TIMEOUT: one organisation's run
  std::chrono::seconds run_timeout{1800};  // BILLING_CRON_RUN_TIMEOUT: a run of many
  std::string instance;                    // BILLING_CRON_INSTANCE, else the host's name
  std::string metrics_dir;                 // BILLING_CRON_METRICS_DIR: a run of many
  int pooler_pool_size = 20;               // DB_POOL_SIZE: server connections behind a pooler
};

inline constexpr int kMaxSessions = 64;

// The settings, each trimmed; unset or empty ones take their defaults (the
// instance: host_name). A value that is not a whole number in its range
// (sessions 1 to 64, timeouts 1 to 86400 seconds, pool size 1 to 100000) is
// refused, with the variable named.
std::expected<RunSettings, std::string> ReadRunSettings(const config::Environment& env,
                                                        std::string_view host_name);

}  // namespace billing::cmd
