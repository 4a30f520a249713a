// billing-cron --check: whether a run could do its work, found without
// running one. It connects as a run does, reads the catalogue, the server's
// state and the organisation's lock, looks at the metrics file's place, and
// writes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/db.h"
#include "models/run_requirements.h"
#include "pg/deadline.h"

namespace billing::cmd {

// What the check is given: the run's settings, as a run would read them.
struct CheckSettings {
  config::DbConfig db;
  std::string org_id;         // as given
  std::string actor_user_id;  // BILLING_CRON_ACTOR_USER_ID, trimmed
  std::string metrics_path;   // BILLING_CRON_METRICS_FILE, trimmed; empty: none
  bool enabled = true;        // BILLING_CRON_ENABLED is not 0
  // libpq variables that gave way to DB_ settings (config::OverriddenLibpqVariables).
  std::vector<std::string> overridden;
  // PGTARGETSESSIONATTRS as set, which servers of a host list a run takes.
  std::string target_session_attrs;
};

// Every finding, in order: the settings, the connection (a run's pool and its
// 3-second check), the server and the catalogue (models::AssessRunRequirements),
// the metrics file. A connection or read that fails is a fatal finding with
// the reason, and the catalogue's findings are then left out.
std::vector<models::Finding> CheckFindings(const CheckSettings& settings,
                                           const pg::Deadline& deadline);

// Where DB_HOST names several hosts: each host reached on its own (any
// server), and which one is the primary; a warning when a run would not rule
// standbys out. Nothing for a single host.
std::vector<models::Finding> HostListFindings(const CheckSettings& settings,
                                              const pg::Deadline& deadline);

// Findings on the settings alone: the organisation id and the switch.
std::vector<models::Finding> SettingsFindings(const CheckSettings& settings);
// Findings on the metrics file's place: a directory that cannot be written,
// a directory in the file's place, a symbolic link (replaced by a file).
std::vector<models::Finding> MetricsFindings(const std::string& metrics_path);

// One line per finding, "SEVERITY: SUBJECT: MESSAGE", then "billing-cron:
// check for org ORG: nothing found stops a run" or "... N finding(s) stop a run".
std::string CheckText(const std::vector<models::Finding>& findings, std::string_view org_id);
// The same as one JSON document: {"check": true, "org_id", "stops_a_run",
// "findings": [{"severity", "topic", "subject", "message", "columns"?,
// "holders"?}]}. Text that is not UTF-8 is written with replacement characters.
std::string CheckJson(const std::vector<models::Finding>& findings, std::string_view org_id);

}  // namespace billing::cmd
