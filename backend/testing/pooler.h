// A real connection pooler (Debian's pgbouncer) in front of the test cluster,
// for tests of what a client meets when production puts one between it and
// the server.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/db.h"
#include "testing/pgtest.h"

namespace billing::testing {

// When a client gives its server connection back to the pool: at the end of
// its session, of each transaction, or of each statement (where a transaction
// block is refused).
enum class PoolMode { kSession, kTransaction, kStatement };

// pgbouncer's word for the mode: "session", "transaction" or "statement".
std::string_view PoolModeName(PoolMode mode);

struct PoolerSettings {
  PoolMode mode = PoolMode::kTransaction;
  // What a server connection is sent when a client gives it back: "" for
  // nothing, or "DISCARD ALL" (which drops prepared statements, temporary
  // tables, session settings and advisory locks). pgbouncer sends it in
  // session mode only, unless reset_always.
  std::string reset_query;
  bool reset_always = false;
  // Server connections per database (default_pool_size).
  int pool_size = 20;

  // A name for test parameters, such as "session_no_reset" or
  // "transaction_discard_all_always".
  std::string Name() const;
};

// The setups production poolers commonly run: session mode without and with
// DISCARD ALL, and transaction mode without a reset and with DISCARD ALL at
// every release.
std::vector<PoolerSettings> StandardPoolerSettings();

// For INSTANTIATE_TEST_SUITE_P(..., ValuesIn(StandardPoolerSettings()), PoolerSettingsName).
std::string PoolerSettingsName(const ::testing::TestParamInfo<PoolerSettings>& info);
void PrintTo(const PoolerSettings& settings, std::ostream* os);

// One pgbouncer process in front of a cluster, started by the constructor and
// stopped by the destructor, in a temporary directory of its own (settings,
// log, pid file and its Unix socket). It listens on a free port of
// 127.0.0.1, lets any client in under any user name (auth_type any), and
// logs in to the cluster over its socket as postgres, to whichever database
// the client names. It runs as a child of the test process, as postgres when
// the test runs as root, and ends with the test process if that dies first.
//
// A pooler that could not be started (pgbouncer missing, or not answering
// within 10 s) has failed the running test and is not running(); a test
// should ASSERT_TRUE(pooler.running()) before using it.
class Pooler {
 public:
  explicit Pooler(PoolerSettings settings = {}, const Cluster& cluster = TestCluster());
  ~Pooler();
  Pooler(const Pooler&) = delete;
  Pooler& operator=(const Pooler&) = delete;

  bool running() const { return pid_ > 0; }
  const PoolerSettings& settings() const { return settings_; }
  pid_t pid() const { return pid_; }
  std::string port() const { return std::to_string(port_); }

  // Settings that reach db through the pooler: 127.0.0.1, the pooler's port,
  // as postgres without a password (like db.Config(), which goes direct).
  config::DbConfig Config(const TestDatabase& db) const;
  std::string ConnInfo(const TestDatabase& db) const { return Config(db).Dsn(); }

  // The admin console's answer to "SHOW <what>" (POOLS, SERVERS, CLIENTS,
  // STATS, ...): one map per row from column name to value ("" for NULL).
  // A failure fails the running test and gives no rows.
  std::vector<std::map<std::string, std::string>> Show(std::string_view what) const;
  // Waits up to 10 s until no server connection of the database is in use,
  // being reset, checked or logging in (each is idle, or gone); false when
  // the time ran out. A client's next transaction then takes an idle server
  // if there is one, whatever the timing. (In session mode a connected
  // client keeps its server in use.)
  bool WaitUntilServersIdle(std::string_view database) const;
  // pgbouncer's log so far, for failure messages.
  std::string Log() const;
  // Stops pgbouncer (SIGTERM: every client connection closed at once) and
  // starts it again on the same port, as an operator's restart does; waits
  // until it answers. A failure fails the running test.
  void Restart();

 private:
  enum class Started { kUp, kPortTaken, kFailed };
  // Waits for the pgbouncer just spawned to answer on the port; when it does
  // not, says why.
  Started Start(int port, std::string& why);
  void Stop();
  std::string AdminConnInfo() const;
  std::vector<std::string> argv_;

  PoolerSettings settings_;
  Cluster cluster_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace billing::testing
