#include "testing/pooler.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "testing/subprocess.h"

namespace billing::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;
constexpr auto kStopGrace = 5s;
constexpr int kPortAttempts = 5;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The pgbouncer on PATH, or in the sbin directories that a user's PATH often
// lacks; "" when there is none that answers --version.
std::string FindPgbouncer() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');) {
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/local/sbin"});
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/pgbouncer";
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    const ProcessResult r = Run({candidate, "--version"}, {"PATH=/usr/bin:/bin"}, "", 10s);
    if (r.status == 0 && r.out.starts_with("PgBouncer ")) return candidate;
  }
  return "";
}

// A loopback port that was free a moment ago. Another process may take it
// before pgbouncer binds it; Start sees that and tries another.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Whether every character of s is one of the allowed ones: pgbouncer's
// settings file takes a value to the end of its line, and its connection
// strings split at spaces, so nothing else may reach them.
bool OnlyOf(std::string_view s, std::string_view allowed_punctuation) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           allowed_punctuation.find(c) != std::string_view::npos;
  });
}

// Why the settings cannot go into a settings file, or "".
std::string Unfit(const PoolerSettings& s, const Cluster& cluster) {
  if (!OnlyOf(cluster.host, "/._-")) return "the cluster's socket directory: " + cluster.host;
  if (!OnlyOf(cluster.port, "")) return "the cluster's port: " + cluster.port;
  if (!s.reset_query.empty() && !OnlyOf(s.reset_query, " _")) {
    return "the reset query: " + s.reset_query;
  }
  if (s.pool_size < 1) return "the pool size: " + std::to_string(s.pool_size);
  return "";
}

std::string SettingsFile(const PoolerSettings& s, const Cluster& cluster, const std::string& dir,
                         int port) {
  std::ostringstream ini;
  ini << "[databases]\n"
      // Any database name the client gives, on the cluster, as postgres.
      << "* = host=" << cluster.host << " port=" << cluster.port << " user=postgres\n"
      << "\n[pgbouncer]\n"
      << "listen_addr = 127.0.0.1\n"
      << "listen_port = " << port << "\n"
      << "unix_socket_dir = " << dir
      << "\n"
      // Client user names are ignored: every database logs in as the user
      // named above, as auth_type any requires. The console lets anyone in.
      << "auth_type = any\n"
      << "admin_users = postgres\n"
      << "pool_mode = " << PoolModeName(s.mode) << "\n"
      << "server_reset_query = " << s.reset_query << "\n"
      << "server_reset_query_always = " << (s.reset_always ? 1 : 0) << "\n"
      << "default_pool_size = " << s.pool_size << "\n"
      << "max_client_conn = 500\n"
      // libpq's JDBC-era startup parameters that pgbouncer does not track
      // itself (it does track application_name).
      << "ignore_startup_parameters = extra_float_digits,options\n"
      // A server that went away (a test that restarts the cluster) is tried
      // again after a second, not the default 15.
      << "server_login_retry = 1\n"
      << "logfile = " << dir << "/pgbouncer.log\n"
      << "pidfile = " << dir << "/pgbouncer.pid\n";
  return ini.str();
}

// Starts argv[0] (a path) as a child of its own process group, with the
// signal mask and dispositions reset and no descriptor of ours but the
// output file; -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {env_path, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::vector<std::map<std::string, std::string>> Rows(PGresult* r) {
  std::vector<std::map<std::string, std::string>> rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    std::map<std::string, std::string> row;
    for (int j = 0; j < PQnfields(r); ++j) row[PQfname(r, j)] = PQgetvalue(r, i, j);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string Field(const std::map<std::string, std::string>& row, const std::string& column) {
  const auto it = row.find(column);
  return it == row.end() ? "" : it->second;
}

}  // namespace

std::string_view PoolModeName(PoolMode mode) {
  switch (mode) {
    case PoolMode::kSession:
      return "session";
    case PoolMode::kTransaction:
      return "transaction";
    case PoolMode::kStatement:
      return "statement";
  }
  return "?";
}

std::string PoolerSettings::Name() const {
  std::string name(PoolModeName(mode));
  if (reset_query.empty()) return name + "_no_reset";
  name.push_back('_');
  for (unsigned char c : reset_query) {
    name.push_back(std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_');
  }
  return reset_always ? name + "_always" : name;
}

std::vector<PoolerSettings> StandardPoolerSettings() {
  return {
      {.mode = PoolMode::kSession},
      {.mode = PoolMode::kSession, .reset_query = "DISCARD ALL"},
      {.mode = PoolMode::kTransaction},
      {.mode = PoolMode::kTransaction, .reset_query = "DISCARD ALL", .reset_always = true},
  };
}

std::string PoolerSettingsName(const ::testing::TestParamInfo<PoolerSettings>& info) {
  return info.param.Name();
}

void PrintTo(const PoolerSettings& settings, std::ostream* os) {
  *os << PoolModeName(settings.mode) << " mode, reset query \"" << settings.reset_query << "\""
      << (settings.reset_always ? " always" : "") << ", pool size " << settings.pool_size;
}

Pooler::Pooler(PoolerSettings settings, const Cluster& cluster)
    : settings_(std::move(settings)), cluster_(cluster) {
  if (const std::string unfit = Unfit(settings_, cluster_); !unfit.empty()) {
    ADD_FAILURE() << "pgbouncer cannot be given " << unfit;
    return;
  }
  const std::string binary = FindPgbouncer();
  if (binary.empty()) {
    ADD_FAILURE() << "pgbouncer is not installed (scripts/install-deps --test installs it)";
    return;
  }
  // Under /tmp whatever TMPDIR says: the postgres user must reach it, and
  // the socket's path must stay short.
  std::string tmpl = "/tmp/billing-pooler.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a directory for pgbouncer under " << tmpl;
    return;
  }
  dir_ = tmpl;
  // pgbouncer refuses to run as root: as root, it runs as the cluster's own
  // user, in a directory of that user. Either way it is sent SIGTERM when the
  // test process dies (setpriv sets that after the change of user, which
  // would otherwise clear it).
  std::vector<std::string> argv = {kSetpriv};
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      ADD_FAILURE() << "cannot hand " << dir_ << " to the postgres user";
      return;
    }
    argv.insert(argv.end(), {"--reuid=postgres", "--regid=postgres", "--init-groups"});
  }
  argv.insert(argv.end(), {"--pdeathsig=TERM", "--", binary, dir_ + "/pgbouncer.ini"});
  argv_ = argv;

  std::string why;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const int port = FreePort();
    const std::string ini = SettingsFile(settings_, cluster_, dir_, port);
    std::ofstream(dir_ + "/pgbouncer.ini") << ini;
    std::error_code ignored;
    std::filesystem::permissions(dir_ + "/pgbouncer.ini", std::filesystem::perms(0644), ignored);
    std::filesystem::remove(dir_ + "/pgbouncer.log", ignored);
    pid_ = Spawn(argv, dir_ + "/pgbouncer.out");
    port_ = port;
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot start " << kSetpriv << " for pgbouncer";
      return;
    }
    const Started started = Start(port, why);
    if (started == Started::kUp) return;
    Stop();
    if (started != Started::kPortTaken) break;
  }
  ADD_FAILURE() << "pgbouncer did not come up: " << why << "\n--- its output:\n"
                << ReadFile(dir_ + "/pgbouncer.out");
}

Pooler::Started Pooler::Start(int port, std::string& why) {
  // pgbouncer only warns when it cannot listen on the port, and goes on with
  // its Unix socket alone.
  const std::string taken = "cannot listen on 127.0.0.1:" + std::to_string(port);
  const auto until = Clock::now() + kStartLimit;
  while (Clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                              : "it was ended by signal " + std::to_string(WTERMSIG(status));
      return Started::kFailed;
    }
    if (Log().find(taken) != std::string::npos) {
      why = "port " + std::to_string(port) + " taken";
      return Started::kPortTaken;
    }
    // The answer must come from this pgbouncer, not from whatever else may
    // listen on the port: its console tells where its socket is.
    Conn admin(PQconnectdb((AdminConnInfo() + " connect_timeout=2").c_str()));
    if (PQstatus(admin.get()) == CONNECTION_OK) {
      Result r(PQexec(admin.get(), "SHOW CONFIG"));
      for (const auto& row : Rows(r.get())) {
        if (Field(row, "key") != "unix_socket_dir") continue;
        if (Field(row, "value") == dir_) return Started::kUp;
        why = "port " + std::to_string(port) + " taken by another pgbouncer";
        return Started::kPortTaken;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  why = "no answer within 10 s";
  return Started::kFailed;
}

void Pooler::Stop() {
  if (pid_ <= 0) return;
  // SIGTERM: pgbouncer closes every connection at once. SIGINT would wait
  // for the clients' servers to be given back, which a test's leftover
  // session-mode client never does.
  ::kill(pid_, SIGTERM);
  const auto until = Clock::now() + kStopGrace;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

void Pooler::Restart() {
  Stop();
  pid_ = Spawn(argv_, dir_ + "/pgbouncer.restarted.out");
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start " << kSetpriv << " for pgbouncer again";
    return;
  }
  std::string why;
  if (Start(port_, why) != Started::kUp) {
    Stop();
    ADD_FAILURE() << "pgbouncer did not come up again: " << why;
  }
}

Pooler::~Pooler() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

config::DbConfig Pooler::Config(const TestDatabase& db) const {
  return config::DbConfig{.host = "127.0.0.1",
                          .port = port(),
                          .user = "postgres",
                          .password = "",
                          .name = db.name(),
                          .ssl_mode = "disable"};
}

std::string Pooler::AdminConnInfo() const {
  return "host=127.0.0.1 port=" + port() + " dbname=pgbouncer user=postgres sslmode=disable";
}

std::vector<std::map<std::string, std::string>> Pooler::Show(std::string_view what) const {
  if (!OnlyOf(what, "_ ")) {
    ADD_FAILURE() << "not a SHOW command of pgbouncer's console: " << what;
    return {};
  }
  Conn admin(PQconnectdb((AdminConnInfo() + " connect_timeout=5").c_str()));
  if (PQstatus(admin.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot reach pgbouncer's console: " << PQerrorMessage(admin.get());
    return {};
  }
  Result r(PQexec(admin.get(), ("SHOW " + std::string(what)).c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "SHOW " << what << ": " << PQresultErrorMessage(r.get());
    return {};
  }
  return Rows(r.get());
}

bool Pooler::WaitUntilServersIdle(std::string_view database) const {
  const auto until = Clock::now() + kStartLimit;
  for (;;) {
    int busy = 0;
    for (const auto& row : Show("POOLS")) {
      if (Field(row, "database") != database) continue;
      for (const char* column : {"sv_active", "sv_active_cancel", "sv_being_canceled", "sv_used",
                                 "sv_tested", "sv_login"}) {
        busy += std::atoi(Field(row, column).c_str());
      }
    }
    if (busy == 0) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string Pooler::Log() const { return dir_.empty() ? "" : ReadFile(dir_ + "/pgbouncer.log"); }

}  // namespace billing::testing
