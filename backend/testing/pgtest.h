// Tests against a real PostgreSQL server: the throwaway cluster that
// scripts/test starts, with a database of its own for every test.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/db.h"
#include "pg/deadline.h"
#include "pg/pool.h"
#include "pg/session.h"

namespace billing::testing {

// Where the test cluster listens: its socket directory and port.
struct Cluster {
  std::string host;
  std::string port;
};
// From BILLING_TEST_PGHOST and BILLING_TEST_PGPORT; aborts with a hint when unset.
const Cluster& TestCluster();

// A plain blocking connection for setting up and inspecting test data.
// Every failure fails the running test.
class SqlSession {
 public:
  explicit SqlSession(const std::string& conninfo);
  ~SqlSession();
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;

  // Runs one or more statements.
  void Exec(std::string_view sql) const;
  // The first column of the first row; "NULL" for SQL NULL, "" when there is no row.
  std::string Value(std::string_view sql) const;
  // Whether Value(sql) comes to equal want within 10 s (polled every 10 ms),
  // for what the server finishes a moment after the client: a cancel, a
  // session's end. A moment on a loaded machine may be seconds; what the
  // tests wait out this way would otherwise take half a minute or more.
  bool Eventually(std::string_view sql, std::string_view want) const;
  // Every row, each column as text ("NULL" for SQL NULL).
  std::vector<std::vector<std::string>> Rows(std::string_view sql) const;
  PGconn* raw() const { return conn_; }

 private:
  PGconn* conn_;
};

// A database made from the reference-schema template, dropped at the end.
class TestDatabase {
 public:
  // template_name empty: the cluster's reference-schema template.
  explicit TestDatabase(const Cluster& cluster = TestCluster(), std::string template_name = "");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Settings that reach this database over the cluster's socket as the superuser.
  config::DbConfig Config() const;
  std::string ConnInfo() const { return Config().Dsn(); }
  const SqlSession& sql() const { return *session_; }

 private:
  Cluster cluster_;
  std::string name_;
  std::unique_ptr<SqlSession> session_;
};

// A cluster of its own, for a test that stops or breaks its server: started
// with scripts/pgcluster in a temporary directory, with synchronous commits
// on (so a server crash loses nothing it acknowledged), holding a database
// "billing" with the reference schema, and stopped and removed at the end.
class PrivateCluster {
 public:
  PrivateCluster();
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  config::DbConfig Config() const;
  // A session on the database; made anew after the server comes back.
  const SqlSession& sql();
  // Immediate shutdown: SIGQUIT to the postmaster, by its own process id,
  // and wait until it is gone.
  void Crash();
  // Starts the stopped server again on the same port.
  void Resume();

 private:
  bool Script(const std::string& command);
  std::string dir_;
  Cluster cluster_;
  std::unique_ptr<SqlSession> session_;
};

// A fresh database and a checked pool on it, for each test.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static pg::Deadline RunDeadline() { return pg::Deadline::After(std::chrono::seconds(60)); }
  const SqlSession& sql() const { return db_->sql(); }
  // A session on the pool as the run holds one, opened on first use.
  pg::Session& session();

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<pg::Pool> pool_;
  std::unique_ptr<pg::Session> session_;
};

// The path of the built command, and the command's environment for a test:
// only what is listed, plus PATH and a HOME without a password file.
std::string CommandPath();
// The command line that starts the command: its path, behind the words of
// BILLING_CMD_WRAPPER when that is set (for example a valgrind command line).
std::vector<std::string> CommandArgv();
std::vector<std::string> CommandEnv(const config::DbConfig& cfg,
                                    const std::vector<std::string>& extra = {});

// A SQL string literal holding s.
std::string SqlLiteral(std::string_view s);

// A login role with a SCRAM password, for connections over TCP; dropped at the end.
class TestRole {
 public:
  // With an empty password the role logs in over the cluster's Unix socket,
  // which trusts it: no password exchange to slow a test under valgrind.
  explicit TestRole(const TestDatabase& db, std::string password = "");
  ~TestRole();
  TestRole(const TestRole&) = delete;
  TestRole& operator=(const TestRole&) = delete;
  // Settings that reach db as this role: over 127.0.0.1 with its password,
  // or over the socket without one.
  config::DbConfig Config() const { return cfg_; }

 private:
  const TestDatabase& db_;
  config::DbConfig cfg_;
};

// A loopback TCP port that accepts connections but never says a word.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string port() const { return std::to_string(port_); }
  // How many connections have reached it so far.
  int Connections();

 private:
  int fd_ = -1;
  int port_ = 0;
  int connections_ = 0;
};

// A name server that takes queries and never answers: a UDP socket on port
// 53 of a loopback address (binding it takes root).
class SilentResolver {
 public:
  SilentResolver();
  ~SilentResolver();
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;
  // False when the port could not be had.
  bool listening() const { return listening_; }
  // A resolv.conf naming it alone, with the resolver's own patience long.
  std::string ResolvConf() const;
  // How many queries have reached it so far.
  int Queries();

 private:
  int fd_ = -1;
  bool listening_ = false;
  int queries_ = 0;
};

// Whether text is exactly one log line of the command: "YYYY/MM/DD HH:MM:SS message\n".
bool IsOneLogLine(const std::string& text);
// The messages of the command's log lines, stamps taken off; a line that is
// not a log line fails the running test.
std::vector<std::string> LogMessages(const std::string& text);

// True in builds where timings mean nothing (sanitizers, or a wrapper such as valgrind).
bool TimingsAreMeaningless();

// Upper bounds on wall-clock times, in the plain build, allow for the load
// the suite itself puts on the machine (ctest -j 4 on 2 cores): a command
// that takes 50 ms has been seen to take over a second. A path that waits
// for nothing ends within kQuickly, which is still short of the connection
// check's 3 s that such a path must not wait out; a path that waits for
// something ends within kLoadSlack past it.
inline constexpr std::chrono::milliseconds kQuickly{2500};
inline constexpr std::chrono::milliseconds kLoadSlack{2000};
// True in the same builds for memory figures and limits: a sanitizer reserves
// terabytes of address space, and valgrind keeps its own books.
bool MemoryFiguresAreMeaningless();

}  // namespace billing::testing
