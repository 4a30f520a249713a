/*
 * Gives tests real PostgreSQL databases, roles and servers, endpoints that never answer, and
 * helpers to start the command and read its log. The resource classes make what they hold in the
 * constructor and remove it in the destructor, so a role must go before the database it was made
 * on. Databases are created and dropped through short superuser sessions on the postgres database,
 * while a test's own SQL uses a longer-lived SqlSession. Many setup problems are recorded as test
 * failures and execution goes on.
 */
#include "testing/pgtest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/subprocess.h"

namespace billing::testing {
namespace {

std::string QuoteIdent(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The process id keeps test processes running side by side apart, and the counter, shared by all
// prefixes, keeps names within one apart: process 4321 may make t_4321_1 and then role_4321_2.
std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

std::string SuperuserConnInfo(const Cluster& c, std::string_view dbname) {
  config::DbConfig cfg{.host = c.host,
                       .port = c.port,
                       .user = "postgres",
                       .password = "",
                       .name = std::string(dbname),
                       .ssl_mode = "disable"};
  return cfg.Dsn();
}

}  // namespace

const Cluster& TestCluster() {
  static const Cluster cluster = [] {
    const char* host = std::getenv("BILLING_TEST_PGHOST");
    const char* port = std::getenv("BILLING_TEST_PGPORT");
    if (host == nullptr || port == nullptr) {
      std::fprintf(stderr,
                   "BILLING_TEST_PGHOST and BILLING_TEST_PGPORT are not set: run the tests "
                   "through scripts/test, which starts a throwaway PostgreSQL.\n");
      std::abort();
    }
    return Cluster{host, port};
  }();
  return cluster;
}

SqlSession::SqlSession(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    // Construction goes on after this; later statements on the dead connection fail the test again
    // rather than crash.
    ADD_FAILURE() << "cannot connect: " << PQerrorMessage(conn_);
  }
  PQclear(PQexec(conn_, "SET client_min_messages = warning"));
}

SqlSession::~SqlSession() { PQfinish(conn_); }

void SqlSession::Exec(std::string_view sql) const { Rows(sql); }

std::string SqlSession::Value(std::string_view sql) const {
  auto rows = Rows(sql);
  if (rows.empty() || rows[0].empty()) return "";
  return rows[0][0];
}

bool SqlSession::Eventually(std::string_view sql, std::string_view want) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (Value(sql) == want) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// PQexec runs several statements in one string as one transaction, unless they hold their own
// BEGIN or COMMIT, and returns only the last one's result, so only its rows come back. A SQL NULL
// and the text NULL look alike to the caller.
std::vector<std::vector<std::string>> SqlSession::Rows(std::string_view sql) const {
  std::vector<std::vector<std::string>> out;
  PGresult* r = PQexec(conn_, std::string(sql).c_str());
  const ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    ADD_FAILURE() << "statement failed: " << PQresultErrorMessage(r) << "\n  in: " << sql;
  } else {
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(r); ++j) {
        row.push_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
      }
      out.push_back(std::move(row));
    }
  }
  PQclear(r);
  return out;
}

TestDatabase::TestDatabase(const Cluster& cluster, std::string template_name)
    : cluster_(cluster), name_(UniqueName("t_")) {
  if (template_name.empty()) {
    const char* t = std::getenv("BILLING_TEST_TEMPLATE");
    template_name = t ? t : "billing_template";
  }
  // The admin session sits on postgres because CREATE DATABASE refuses a template that other
  // sessions are using.
  SqlSession admin(SuperuserConnInfo(cluster_, "postgres"));
  admin.Exec("CREATE DATABASE " + QuoteIdent(name_) + " TEMPLATE " + QuoteIdent(template_name));
  session_ = std::make_unique<SqlSession>(SuperuserConnInfo(cluster_, name_));
}

TestDatabase::~TestDatabase() {
  // This session must close first; FORCE ends those a test left behind, which would otherwise make
  // the drop fail.
  session_.reset();
  SqlSession admin(SuperuserConnInfo(cluster_, "postgres"));
  admin.Exec("DROP DATABASE IF EXISTS " + QuoteIdent(name_) + " WITH (FORCE)");
}

config::DbConfig TestDatabase::Config() const {
  return config::DbConfig{.host = cluster_.host,
                          .port = cluster_.port,
                          .user = "postgres",
                          .password = "",
                          .name = name_,
                          .ssl_mode = "disable"};
}

PrivateCluster::PrivateCluster() {
  char tmpl[] = "/tmp/billing-private.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  // After a failed start the object has no host or port; the destructor still runs and clears the
  // directory.
  if (!Script("start")) return;
  std::ifstream port_file(dir_ + "/port");
  std::getline(port_file, cluster_.port);
  cluster_.host = dir_;
  SqlSession admin(SuperuserConnInfo(cluster_, "postgres"));
  // The database has to exist before sql() is called, as that connects to it by name.
  admin.Exec("CREATE DATABASE billing");
  std::ifstream schema(std::string(BILLING_SOURCE_DIR) + "/db/schema.sql");
  std::stringstream text;
  text << schema.rdbuf();
  sql().Exec(text.str());
}

PrivateCluster::~PrivateCluster() {
  session_.reset();
  Script("stop");
  // With an error code to fill, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool PrivateCluster::Script(const std::string& command) {
  std::vector<std::string> argv = {
      "/bin/bash", std::string(BILLING_SOURCE_DIR) + "/scripts/pgcluster", command, dir_};
  if (command == "stop") argv.push_back("immediate");
  // A crash must not lose what the server acknowledged.
  if (command == "start") argv.push_back("--crash-safe");
  const ProcessResult r = Run(argv, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
  if (r.status != 0) ADD_FAILURE() << "pgcluster " << command << ": " << r.err;
  return r.status == 0;
}

config::DbConfig PrivateCluster::Config() const {
  return config::DbConfig{.host = cluster_.host,
                          .port = cluster_.port,
                          .user = "postgres",
                          .password = "",
                          .name = "billing",
                          .ssl_mode = "disable"};
}

const SqlSession& PrivateCluster::sql() {
  // PQstatus reports only what libpq has already noticed, so a break shows after a failed
  // statement, not at once. A reference returned earlier dangles once the session is remade.
  if (!session_ || PQstatus(session_->raw()) != CONNECTION_OK) {
    session_ = std::make_unique<SqlSession>(Config().Dsn());
  }
  return *session_;
}

void PrivateCluster::Crash() {
  session_.reset();
  std::ifstream pid_file(dir_ + "/data/postmaster.pid");
  pid_t pid = 0;
  pid_file >> pid;
  // With pid 0, kill would signal the test's own process group; the assertion returns before that.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGQUIT);
  // Signal 0 only asks whether the process exists; 1000 rounds of 10 ms allow it about 10 s.
  for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PrivateCluster::Resume() { Script("resume"); }

void DatabaseTest::SetUp() {
  db_ = std::make_unique<TestDatabase>();
  auto pool = config::ConnectPool(RunDeadline(), db_->Config());
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  // As the command settles it: directly to the server, statements prepared.
  auto pooling = config::SettlePooling(RunDeadline(), **pool, db_->Config());
  ASSERT_TRUE(pooling.has_value()) << pooling.error().message;
  pool_ = *std::move(pool);
}

pg::Session& DatabaseTest::session() {
  if (!session_) {
    auto opened = pg::Session::Open(*pool_, RunDeadline());
    if (!opened) {
      ADD_FAILURE() << "cannot open a session: " << opened.error().message;
      std::abort();
    }
    session_ = *std::move(opened);
  }
  return *session_;
}

void DatabaseTest::TearDown() {
  // The reverse of the order of making: the session came from the pool, and the pool leads to the
  // database, which is dropped last.
  session_.reset();
  pool_.reset();
  db_.reset();
}

std::string CommandPath() { return BILLING_CRON_BINARY; }

std::vector<std::string> CommandArgv() {
  std::vector<std::string> argv;
  // The words are split at white space with no regard to quotes: valgrind -q gives valgrind, -q,
  // then the command's path.
  if (const char* wrapper = std::getenv("BILLING_CMD_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string w; words >> w;) argv.push_back(w);
  }
  argv.push_back(CommandPath());
  return argv;
}

std::vector<std::string> CommandEnv(const config::DbConfig& cfg,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",  "HOME=/nonexistent",          "DB_HOST=" + cfg.host,
      "DB_PORT=" + cfg.port, "DB_USER=" + cfg.user,        "DB_PASSWORD=" + cfg.password,
      "DB_NAME=" + cfg.name, "DB_SSLMODE=" + cfg.ssl_mode,
  };
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Doubles single quotes, so O'Brien becomes 'O''Brien'. Backslashes stay as they are, which fits
// standard_conforming_strings being on, PostgreSQL's default.
std::string SqlLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

TestRole::TestRole(const TestDatabase& db, std::string password) : db_(db), cfg_(db.Config()) {
  // Roles belong to the whole cluster, not to one database, so the name must be unique across
  // tests.
  cfg_.user = UniqueName("role_");
  cfg_.password = std::move(password);
  std::string create = "CREATE ROLE " + QuoteIdent(cfg_.user) + " LOGIN";
  if (!cfg_.password.empty()) {
    cfg_.host = "127.0.0.1";
    create += " PASSWORD " + SqlLiteral(cfg_.password);
  }
  // The grant covers only the tables that exist now; ones made later need their own.
  db_.sql().Exec(create + "; GRANT ALL ON ALL TABLES IN SCHEMA public TO " + QuoteIdent(cfg_.user));
}

TestRole::~TestRole() {
  // DROP ROLE refuses a role that still holds privileges, so DROP OWNED takes them away first; db_
  // must still be alive here.
  db_.sql().Exec("DROP OWNED BY " + QuoteIdent(cfg_.user) + "; DROP ROLE " + QuoteIdent(cfg_.user));
}

SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a free one, and getsockname reads it back. The kernel completes
  // connections for the listen queue, so a client gets connected before anything here accepts it.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() { ::close(fd_); }

int SilentServer::Connections() {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  // A zero timeout takes only what is already waiting. Each connection is closed as it is counted,
  // so a client still waiting for an answer sees the end at this call.
  while (::poll(&p, 1, 0) > 0) {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) break;
    ::close(conn);
    ++connections_;
  }
  return connections_;
}

namespace {
constexpr const char* kSilentResolverAddress = "127.0.83.1";
}  // namespace

SilentResolver::SilentResolver() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Runs of this test side by side share the port; none of them answers.
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  ::inet_pton(AF_INET, kSilentResolverAddress, &addr.sin_addr);
  listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

SilentResolver::~SilentResolver() { ::close(fd_); }

std::string SilentResolver::ResolvConf() const {
  // With one server, 5 tries of 30 s let a lookup last about 150 s.
  return std::string("nameserver ") + kSilentResolverAddress + "\noptions timeout:30 attempts:5\n";
}

int SilentResolver::Queries() {
  // The socket does not block, so recv fails once the queue is empty and ends the loop.
  char buf[512];
  while (::recv(fd_, buf, sizeof buf, 0) >= 0) ++queries_;
  return queries_;
}

bool IsOneLogLine(const std::string& text) {
  // regex_match must cover the whole text and the message may hold no newline, so two lines fail;
  // an empty message passes.
  static const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");
  return std::regex_match(text, kLine);
}

std::vector<std::string> LogMessages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!IsOneLogLine(line + "\n")) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    // The stamp takes 10 + 1 + 8 + 1 = 20 characters: "2026/01/02 03:04:05 done" gives "done".
    out.push_back(line.substr(20));
  }
  return out;
}

bool TimingsAreMeaningless() {
#ifdef BILLING_SANITIZE
  return true;
#else
  const char* wrapper = std::getenv("BILLING_CMD_WRAPPER");
  // An empty wrapper counts as none, as in CommandArgv, where it adds no words.
  return wrapper != nullptr && *wrapper != '\0';
#endif
}

bool MemoryFiguresAreMeaningless() { return TimingsAreMeaningless(); }

}  // namespace billing::testing
