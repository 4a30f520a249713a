// Who holds an organisation's run lock: the sessions the server lists in
// pg_locks for it, with what pg_stat_activity says of each. For the preflight
// check, and for a run that waits to name what it waits for.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::models {

// The run lock's key as SQL over the organisation id ($1, canonical where it
// is a UUID: see RunLockOrgId): the session advisory lock every run takes.
inline constexpr std::string_view kRunLockKeySql = "hashtextextended('billing-cron:' || $1, 0)";

// A session that holds the lock, or waits for it.
struct LockHolder {
  std::int64_t pid = 0;
  bool granted = true;  // false: it waits for the lock
  // Whether the role may see the session's details (its own sessions, or
  // pg_read_all_stats); the fields below are empty when it may not, except
  // application_name, which the server shows to every role.
  bool visible = false;
  std::string application_name;
  std::string user;
  std::string client;         // "10.0.0.5:53122", "local" for a Unix socket
  std::string session_start;  // "2026-12-15T06:00:01Z"
};

// The holders of the lock first, then the sessions waiting for it, in the
// database the pool connects to (advisory locks of other databases are
// other locks). A plain read of pg_locks and pg_stat_activity on a pooled
// connection: it takes no lock itself.
std::expected<std::vector<LockHolder>, pg::Error> FindRunLockHolders(const pg::Deadline& deadline,
                                                                     pg::Pool& pool,
                                                                     std::string_view org_id);

// The sessions as one JSON array (pg_locks joined with pg_stat_activity,
// built by the server), read into records; an error for text of another shape.
std::expected<std::vector<LockHolder>, std::string> ParseLockHolders(std::string_view json);

// "pid 4242 (application_name \"billing-cron org=...\", user billing, client
// 10.0.0.5:53122, session since 2026-12-15T06:00:01Z)"; for a session the role
// cannot see, the pid and application name, and that seeing more needs
// pg_read_all_stats. Values from outside are cut and quoted.
std::string DescribeLockHolder(const LockHolder& holder);

}  // namespace billing::models
