// Database settings from the environment, and the checked connection pool.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/env.h"
#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"

namespace billing::config {

struct DbConfig {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string name;
  std::string ssl_mode;
  // Not part of Dsn(): the pool adds it to every connection when it is not
  // empty (see ApplicationName).
  std::string application_name;
  // Not part of Dsn(): "read-write" when DB_HOST names several hosts and
  // neither the string nor PGTARGETSESSIONATTRS says which servers qualify,
  // so that a run reaches the primary, also after a failover; else empty
  // (libpq's default, any server).
  std::string target_session_attrs;
  // DB_POOL_MODE: what stands between the command and the server: "auto"
  // (found out at start), "none", "session" or "transaction" (pooling).
  std::string pool_mode = "auto";

  // The keyword/value connection string: host, port, user, password, dbname
  // and sslmode, each value in single quotes with \ and ' escaped.
  std::string Dsn() const;
};

// DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME and DB_SSLMODE, taken as
// they stand; unset or empty ones fall back to 127.0.0.1, 5432, postgres, no
// password, dovo and disable. The one exception keeps a libpq user's TLS:
// with DB_SSLMODE unset or empty, a PGSSLMODE that asks for more protection
// than disable (allow, prefer, require, verify-ca, verify-full) is used.
DbConfig LoadDbConfigFromEnv(const Environment& env = ProcessEnvironment());

// One line for each of libpq's variables (PGHOST, PGHOSTADDR, PGPORT, PGUSER,
// PGPASSWORD, PGDATABASE, PGSSLMODE, PGSERVICE) that is set but gives way to
// a DB_ setting with another value, for example "PGHOST=db1 is set but
// DB_HOST (default 127.0.0.1) wins; set DB_HOST". Echoed values are cut
// (CutForLog); a password is never shown. PGHOSTADDR gives way to nothing
// (it gives the address of DB_HOST's server), so it has no line.
std::vector<std::string> OverriddenLibpqVariables(const DbConfig& cfg,
                                                  const Environment& env = ProcessEnvironment());

// The application name every connection reports to the server
// (pg_stat_activity): "billing-cron org=ORG", ORG being the organisation as
// given (canonical where it is a UUID). Empty when PGAPPNAME is set and not
// empty: libpq then reports that, as a libpq user expects.
// A run of many organisations names its instance instead ("billing-cron
// instance=NAME"), its sessions going from one organisation to the next.
std::string ApplicationName(std::string_view org_id, const Environment& env = ProcessEnvironment(),
                            std::string_view instance = "");

// The pool settings fixed in code.
pg::PoolOptions DefaultPoolOptions();

// Builds the pool and checks it with a ping under a 3-second deadline (never
// past the given one). Until the pooling mode is settled (SettlePooling), no
// statement is prepared by name. A DB_POOL_MODE that is none of auto, none,
// session and transaction is refused. A failed check closes the pool again; a check that ran
// out of its 3 seconds says so in its message ("the connection check did not
// finish within 3 s: ..."). Error texts may name the host, user and database,
// but never hold the password.
std::expected<std::unique_ptr<pg::Pool>, pg::Error> ConnectPool(const pg::Deadline& deadline,
                                                                const DbConfig& cfg);

// What stands between the pool and the server, settled: as DB_POOL_MODE says,
// or, for auto, found out by asking whether a pooler answers for the server
// (a pooler of unknown mode counts as a transaction pooler: the safe side).
struct Pooling {
  pg::Pooling pooling = pg::Pooling::kDirect;
  bool found_out = false;  // auto found a pooler
};
[[nodiscard]] std::expected<Pooling, pg::Error> SettlePooling(const pg::Deadline& deadline,
                                                              pg::Pool& pool, const DbConfig& cfg);

}  // namespace billing::config
