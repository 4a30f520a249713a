/*
 * Builds a primary and a streaming standby for one test by driving a shell script, then stops,
 * promotes or restarts either of them. The constructor's steps depend on each other: the primary
 * starts, gets its database and schema, is copied into the standby, and only then may be made
 * synchronous. Queries go through one cached session per server, which the methods that stop,
 * promote or restart a server drop first. Waiting for a server's state means polling a query until
 * it gives the wanted text or time runs out.
 */
#include "testing/standby.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/subprocess.h"

namespace billing::testing {
namespace {

constexpr const char* kDirs[] = {"a", "b"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

StandbyPair::StandbyPair(Replication replication) {
  char tmpl[] = "/tmp/billing-standby.XXXXXX";
  // mkdtemp makes the directory with mode 0700; the chmod below lets in the postgres user that the
  // servers run as.
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  for (const Server s : {kPrimary, kStandby}) clusters_[s].host = dir_ + "/" + kDirs[s];

  // A crash of the primary must not lose what it acknowledged, and a
  // synchronous standby needs commits that wait: synchronous commits on.
  if (!Script({"start", clusters_[kPrimary].host, "--crash-safe"})) return;
  std::getline(std::ifstream(clusters_[kPrimary].host + "/port"), clusters_[kPrimary].port);
  {
    // CREATE DATABASE needs a session on a database that exists already, and billing does not yet.
    config::DbConfig admin = Config(kPrimary);
    admin.name = "postgres";
    SqlSession(admin.Dsn()).Exec("CREATE DATABASE billing");
  }
  sql(kPrimary).Exec(ReadFile(std::string(BILLING_SOURCE_DIR) + "/db/schema.sql"));

  if (!Script({"standby", clusters_[kStandby].host, clusters_[kPrimary].host})) return;
  std::getline(std::ifstream(clusters_[kStandby].host + "/port"), clusters_[kStandby].port);

  // Only now, on the primary alone: the base backup holds no copy of it.
  if (replication == Replication::kSynchronous) {
    sql(kPrimary).Exec("ALTER SYSTEM SET synchronous_standby_names = '*'");
    sql(kPrimary).Exec("SELECT pg_reload_conf()");
  }
  const std::string want = replication == Replication::kSynchronous ? "sync" : "async";
  // string_agg joins all streaming rows, so the match needs exactly one: two would read
  // "async,async". Polling also covers the reload, which takes effect some time after
  // pg_reload_conf returns.
  ok_ = WaitFor(kPrimary,
                "SELECT string_agg(sync_state, ',') FROM pg_stat_replication "
                "WHERE state = 'streaming'",
                want, std::chrono::seconds(30));
  if (!ok_) ADD_FAILURE() << "the standby does not stream as " << want << " (see " << dir_ << ")";
}

StandbyPair::~StandbyPair() {
  for (auto& session : sessions_) session.reset();
  for (const Server s : {kStandby, kPrimary}) Script({"stop", clusters_[s].host, "immediate"});
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool StandbyPair::Script(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash",
                                   std::string(BILLING_SOURCE_DIR) + "/scripts/pgcluster"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The script gets PATH alone, so no PG* variable of the test's environment reaches it.
  const ProcessResult r = Run(argv, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
  if (r.status != 0) ADD_FAILURE() << "pgcluster " << args[0] << ": " << r.err;
  return r.status == 0;
}

config::DbConfig StandbyPair::Config() const {
  config::DbConfig cfg = Config(kPrimary);
  cfg.host += "," + clusters_[kStandby].host;
  cfg.port += "," + clusters_[kStandby].port;
  return cfg;
}

config::DbConfig StandbyPair::Config(Server server) const {
  return config::DbConfig{.host = clusters_[server].host,
                          .port = clusters_[server].port,
                          .user = "postgres",
                          .password = "",
                          .name = "billing",
                          .ssl_mode = "disable"};
}

const SqlSession& StandbyPair::sql(Server server) {
  auto& session = sessions_[server];
  // PQstatus turns bad only once libpq has met the lost connection: an idle session to a server
  // that went down still looks fine, hence the resets elsewhere. A returned reference dies when
  // its session is replaced or reset.
  if (!session || PQstatus(session->raw()) != CONNECTION_OK) {
    session = std::make_unique<SqlSession>(Config(server).Dsn());
  }
  return *session;
}

pid_t StandbyPair::Pid(Server server) const {
  pid_t pid = 0;
  std::ifstream(clusters_[server].host + "/data/postmaster.pid") >> pid;
  // The pid file can outlive a crashed postmaster, so signal 0 asks whether the process exists. A
  // missing file leaves pid at 0, which must not reach kill: there it means the caller's whole
  // process group.
  return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
}

void StandbyPair::StopImmediate(Server server) {
  sessions_[server].reset();
  const pid_t pid = Pid(server);
  ASSERT_GT(pid, 0) << "the server is not running";
  ::kill(pid, SIGQUIT);
  // 3000 rounds of 10 ms, so about 30 s at most.
  for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the postmaster " << pid << " outlived its immediate shutdown";
}

void StandbyPair::Promote(Server server) {
  sessions_[server].reset();
  ASSERT_TRUE(Script({"promote", clusters_[server].host}));
  EXPECT_TRUE(WaitFor(server, "SELECT pg_is_in_recovery()", "f", std::chrono::seconds(30)))
      << "the promoted server is still in recovery";
}

void StandbyPair::Restart(Server server) {
  sessions_[server].reset();
  ASSERT_TRUE(Script({"restart", clusters_[server].host}));
}

bool StandbyPair::WaitForReplay(Server from, Server to, std::chrono::seconds timeout) {
  // Read once, so later writes do not move the target. `from` must be out of recovery, or
  // pg_current_wal_lsn fails. The cast below compares positions as numbers: as text, 0/9000000
  // would sort after 0/10000000.
  const std::string lsn = sql(from).Value("SELECT pg_current_wal_lsn()");
  return WaitFor(to, "SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'::pg_lsn", "t", timeout);
}

bool StandbyPair::WaitFor(Server server, const std::string& sql_text, const std::string& want,
                          std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (sql(server).Value(sql_text) == want) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace billing::testing
