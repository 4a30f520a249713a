// Database settings from the environment, and the checked connection pool.
#pragma once

#include <expected>
#include <memory>
#include <string>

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

  // The keyword/value connection string: host, port, user, password, dbname
  // and sslmode, each value in single quotes with \ and ' escaped.
  std::string Dsn() const;
};

// DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME and DB_SSLMODE, taken as
// they stand; unset or empty ones fall back to 127.0.0.1, 5432, postgres, no
// password, dovo and disable.
DbConfig LoadDbConfigFromEnv(const Environment& env = ProcessEnvironment());

// The pool settings fixed in code.
pg::PoolOptions DefaultPoolOptions();

// Builds the pool and checks it with a ping under a 3-second deadline (never
// past the given one). A failed check closes the pool again; a check that ran
// out of its 3 seconds says so in its message ("the connection check did not
// finish within 3 s: ..."). Error texts may name the host, user and database,
// but never hold the password.
std::expected<std::unique_ptr<pg::Pool>, pg::Error> ConnectPool(const pg::Deadline& deadline,
                                                                const DbConfig& cfg);

}  // namespace billing::config
