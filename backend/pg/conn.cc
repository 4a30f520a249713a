#include "pg/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "base/text.h"
#include "pg/hosts.h"
#include "pg/resolve.h"

namespace billing::pg {
namespace {

using SteadyTime = Deadline::Clock::time_point;

// How long a cancel request may take before the connection is dropped without it.
constexpr std::chrono::milliseconds kCancelBound{500};
#ifdef BILLING_STATEMENT_CACHE
constexpr bool kCacheStatements = true;
#else
constexpr bool kCacheStatements = false;
#endif
// Statements prepared per connection at most; the program uses about twenty texts.
constexpr std::size_t kMaxPrepared = 64;

enum class Wait { kReady, kTimedOut, kFailed };

// What a wait came to; for kFailed, why.
struct WaitResult {
  Wait wait;
  std::string why;  // kFailed: the system's words, or ours when no call failed
};

// Waits for the socket to be ready for events, until the deadline's end of
// wait (which a stop request can bring forward) or `cap`, whichever is first.
WaitResult WaitFor(int fd, short events, const Deadline& deadline,
                   SteadyTime cap = SteadyTime::max()) {
  if (fd < 0) return {Wait::kFailed, "the connection has no socket"};
  for (;;) {
    const auto now = Deadline::Clock::now();
    const SteadyTime until = std::min(deadline.EndOfWait(), cap);
    if (now >= until) return {Wait::kTimedOut, ""};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p[2] = {{.fd = fd, .events = events, .revents = 0},
                   {.fd = deadline.WakeFd(), .events = POLLIN, .revents = 0}};
    const nfds_t count = p[1].fd >= 0 ? 2 : 1;
    const int n = ::poll(p, count, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (n < 0 && errno != EINTR) return {Wait::kFailed, std::strerror(errno)};
    // Errors and hang-ups count as ready too: libpq reports them. A stop
    // request only moves the end of the wait; the loop looks again.
    if (n > 0 && p[0].revents != 0) return {Wait::kReady, ""};
  }
}

std::string DescribeTarget(const PGconn* c) {
  auto text = [](const char* s) { return CutForLog(s ? s : ""); };
  return std::string("host=") + text(PQhost(c)) + " port=" + text(PQport(c)) +
         " user=" + text(PQuser(c)) + " dbname=" + text(PQdb(c));
}

// The value libpq took for an option (from the string, the environment or a
// service file), or "".
std::string OptionValue(PGconn* c, const char* keyword) {
  std::string value;
  PQconninfoOption* options = PQconninfo(c);
  if (options == nullptr) return value;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, keyword) == 0 && o->val != nullptr) value = o->val;
  }
  PQconninfoFree(options);
  return value;
}

struct PGconnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using OwnedPGconn = std::unique_ptr<PGconn, PGconnCloser>;

// How an attempt that did not connect ended.
struct Failed {
  Error error;
  // Whether libpq would give up the connection here instead of trying the
  // next address: a server that refused the session (a password, a database
  // that does not exist), the deadline, a stop, bad settings.
  bool ends_all = false;
  // Whether libpq refused it before it tried any server (settings it refuses).
  bool at_start = false;
};

// Whether the socket is connected: libpq has reached the server at least.
bool Reached(ConnStatusType status) {
  return status != CONNECTION_STARTED && status != CONNECTION_NEEDED && status != CONNECTION_BAD;
}

std::string ConnMessage(PGconn* c) { return CutEchoes(OneLine(PQerrorMessage(c))); }

// One connection attempt: the connection string with `options` after it,
// within the deadline and connect_timeout as this attempt's libpq took it.
std::expected<OwnedPGconn, Failed> Attempt(const std::string& conninfo, const ConnOptions& options,
                                           const Deadline& deadline) {
  std::vector<const char*> keys = {"dbname", "fallback_application_name"};
  std::vector<const char*> values = {conninfo.c_str(), "billing-cron"};
  for (const auto& [key, value] : options) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  OwnedPGconn conn(PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/1));
  PGconn* raw = conn.get();
  if (raw == nullptr) return std::unexpected(Failed{Error::Client("out of memory"), true});
  auto failed = [&](bool ends_all, bool at_start = false) {
    std::string message = ConnMessage(raw);
    if (message.empty()) message = "connection failure";
    return std::unexpected(Failed{Error::Lost(std::move(message)), ends_all, at_start});
  };
  if (PQstatus(raw) == CONNECTION_BAD) return failed(false, true);
  // libpq would print the server's notices and warnings to standard error;
  // the command alone decides what is written there.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  const auto timeout = ParseConnectTimeout(OptionValue(raw, "connect_timeout"));
  if (!timeout) return std::unexpected(Failed{Error::Client(timeout.error()), true});
  const SteadyTime cap = *timeout ? Deadline::Clock::now() + **timeout : SteadyTime::max();
  bool reached = false;  // as the last poll left it
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;
       st = PQconnectPoll(raw)) {
    if (st == PGRES_POLLING_FAILED) {
      // libpq moves on from an address it cannot reach, and from a server
      // that does not qualify under target_session_attrs, which it can only
      // tell once the session is up (the server has sent its parameters); a
      // server that refused the session ends the connection.
      const bool session_was_up = PQparameterStatus(raw, "server_version") != nullptr;
      return failed(reached && !session_was_up);
    }
    reached = Reached(PQstatus(raw));
    const WaitResult waited =
        WaitFor(PQsocket(raw), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, cap);
    switch (waited.wait) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut: {
        if (deadline.Expired()) {
          Error e = deadline.Expiry();
          e.message = "connecting to " + DescribeTarget(raw) + ": " + e.message;
          return std::unexpected(Failed{std::move(e), true});
        }
        // In libpq's words: the server it was connecting to, then why not.
        std::string message = ConnMessage(raw);
        if (message.empty()) message = "connecting to " + DescribeTarget(raw) + ":";
        return std::unexpected(Failed{Error::Lost(message + " timeout expired"), false});
      }
      case Wait::kFailed:
        return std::unexpected(
            Failed{Error::Lost("connecting to " + DescribeTarget(raw) + ": " + waited.why), true});
    }
  }
  return conn;
}

}  // namespace

Error Conn::ErrorFrom(const PGresult* r) {
  Error e;
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  e.sqlstate = state ? state : "";
  if (primary != nullptr) {
    e.message = OneLine(std::string(severity ? severity : "ERROR") + ": " + CutEchoes(primary));
    if (!e.sqlstate.empty()) e.message += " (SQLSTATE " + e.sqlstate + ")";
  } else {
    e.message = CutEchoes(OneLine(PQresultErrorMessage(r)));
    if (e.message.empty()) e.message = PQresStatus(PQresultStatus(r));
  }
  const bool lost = PQstatus(conn_) == CONNECTION_BAD || IsConnectionSqlState(e.sqlstate);
  e.kind = lost ? ErrorKind::kConnectionLost : ErrorKind::kServer;
  // A named statement that is not there, or is there already, where nothing
  // else could have dropped or made it: the statements did not all reach
  // one server session.
  if (e.sqlstate == "42P05" || (e.sqlstate == "26000" && pooling_ != Pooling::kDirect)) {
    e.kind = ErrorKind::kConnectionLost;
    e.message =
        "the server session changed between statements: a transaction pooler? (" + e.message + ")";
  }
  if (e.lost()) broken_ = true;
  return e;
}

std::expected<std::unique_ptr<Conn>, Error> Conn::Open(const std::string& conninfo,
                                                       const Deadline& deadline) {
  if (deadline.Expired()) return std::unexpected(deadline.Expiry());
  // libpq would look host names up with a blocking call: they are looked up
  // here, under the deadline, and libpq gets the addresses. It would also
  // apply connect_timeout to each address in turn only when it blocks, so
  // each address is an attempt of its own here.
  std::vector<ConnOptions> attempts = {{}};
  std::vector<std::string> passes = {""};
  ResolvedHosts resolved;
  if (const std::optional<HostSettings> settings = ReadHostSettings(conninfo)) {
    if (auto timeout = ParseConnectTimeout(settings->connect_timeout); !timeout) {
      return std::unexpected(Error::Client(timeout.error()));
    }
    auto found = ResolveHosts(*settings, deadline);
    if (!found) return std::unexpected(found.error());
    resolved = *std::move(found);
    if (auto each = ConnectAttempts(*settings, resolved)) {
      attempts = *std::move(each);
    } else {
      attempts = {resolved.options};  // libpq goes through the hosts itself
    }
    // libpq looks for a standby first, then takes any server, on every host.
    if (settings->target_session_attrs == "prefer-standby" && attempts.size() > 1) {
      passes = {"standby", "any"};
    }
  }
  std::vector<std::string> failures;
  for (const std::string& pass : passes) {
    for (ConnOptions options : attempts) {
      if (!pass.empty()) options.emplace_back("target_session_attrs", pass);
      auto attempt = Attempt(conninfo, options, deadline);
      if (attempt) return Adopt(attempt->release());
      Failed& f = attempt.error();
      if (f.error.kind != ErrorKind::kConnectionLost) return std::unexpected(std::move(f.error));
      // libpq joins what each host said; settings it refuses fail every
      // attempt alike, and are said once.
      if (!f.at_start || failures.empty() || failures.back() != f.error.message) {
        failures.push_back(std::move(f.error.message));
      }
      if (f.ends_all)
        return std::unexpected(WithHostNames(Error::Lost(JoinWith(failures, " ")), resolved));
    }
  }
  return std::unexpected(WithHostNames(Error::Lost(JoinWith(failures, " ")), resolved));
}

std::expected<std::unique_ptr<Conn>, Error> Conn::Adopt(PGconn* connected) {
  std::unique_ptr<Conn> conn(new Conn(connected));
  if (PQsetnonblocking(connected, 1) != 0) return std::unexpected(conn->ConnError());
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(PQsocket(connected), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    conn->tcp_ = local.ss_family == AF_INET || local.ss_family == AF_INET6;
  }
  return conn;
}

Conn::Conn(PGconn* c) : conn_(c), prepare_(kCacheStatements) {}

std::string Conn::Where() const {
  auto text = [](const char* s) { return CutForLog(s ? s : ""); };
  std::string where = text(PQhost(conn_));
  const std::string address = text(PQhostaddr(conn_));
  if (!address.empty() && address != where) where += " (" + address + ")";
  return where + ":" + text(PQport(conn_));
}

Conn::~Conn() { PQfinish(conn_); }

std::string Conn::NextStatementName() {
  // A server session a pooler hands from client to client without a reset
  // keeps the statements the last client prepared: names of one connection's
  // own never meet another's.
  if (statement_prefix_.empty()) {
    std::random_device random;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "billing_%08x%08x_", random(), random());
    statement_prefix_ = prefix;
  }
  return statement_prefix_ + std::to_string(++statements_prepared_);
}

void Conn::set_pooling(Pooling pooling) {
  pooling_ = pooling;
  prepare_ = kCacheStatements && pooling != Pooling::kTransactionPooler;
}

Error Conn::ConnError() {
  broken_ = true;
  std::string message = CutEchoes(OneLine(PQerrorMessage(conn_)));
  if (message.empty()) message = "connection failure";
  return PQstatus(conn_) == CONNECTION_BAD ? Error::Lost(std::move(message))
                                           : Error::Client(std::move(message));
}

std::expected<Result, Error> Conn::Exec(const Deadline& deadline, std::string_view sql,
                                        const Params& params) {
  if (auto sent = Send(deadline, sql, params, Fetch::kAllAtOnce,
                       prepare_ ? Caching::kCached : Caching::kUnprepared);
      !sent) {
    return std::unexpected(sent.error());
  }
  auto result = Finish(deadline);
  if (!prepare_ || result || !IsStalePlan(result.error())) return result;
  ForgetPrepared(sql);
  // Once more unprepared, unless a transaction failed with it (the caller
  // then decides what to run again).
  if (!broken() && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    if (auto sent = Send(deadline, sql, params, Fetch::kAllAtOnce, Caching::kUnprepared); !sent) {
      return std::unexpected(sent.error());
    }
    result = Finish(deadline);
  }
  return result;
}

std::expected<Result, Error> Conn::ExecReadingOn(const Deadline& deadline, const Deadline& read_on,
                                                 std::string_view sql, const Params& params) {
  if (auto sent = Send(deadline, sql, params, Fetch::kAllAtOnce, Caching::kUnprepared); !sent) {
    return std::unexpected(sent.error());
  }
  return Finish(deadline, &read_on);
}

std::expected<void, Error> Conn::StartStream(const Deadline& deadline, std::string_view sql,
                                             const Params& params, Caching caching) {
  return Send(deadline, sql, params, Fetch::kOneAtATime, prepare_ ? caching : Caching::kUnprepared);
}

std::expected<Result, Error> Conn::NextResult(const Deadline& deadline, OnTimeout on_timeout) {
  while (PQisBusy(conn_)) {
    const WaitResult waited = WaitFor(PQsocket(conn_), POLLIN, deadline);
    switch (waited.wait) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        if (on_timeout == OnTimeout::kAbandon) Abandon();
        return std::unexpected(deadline.Expiry());
      case Wait::kFailed:
        broken_ = true;
        return std::unexpected(Error::Lost("waiting for the server: " + waited.why));
    }
    if (PQconsumeInput(conn_) == 0) return std::unexpected(ConnError());
  }
  return Wrap(PQgetResult(conn_));
}

Error Conn::LostStep(std::string_view what) {
  broken_ = true;
  std::string message(what);
  if (const std::string libpq = CutEchoes(OneLine(PQerrorMessage(conn_))); !libpq.empty()) {
    message += ": " + libpq;
  }
  return Error::Lost(std::move(message));
}

void Conn::Abandon() {
  broken_ = true;
  RequestCancel();
}

void Conn::RequestCancel() {
  PGcancel* cancel = PQgetCancel(conn_);
  if (cancel == nullptr) return;
  // PQcancel blocks while it connects to the server; give it a bounded time on
  // a thread of its own, which owns the cancel object. A thread done in time
  // is joined; one still waiting on the network is left to finish alone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread canceller;
  try {
    canceller = std::thread([cancel, state] {
      char errbuf[256];
      PQcancel(cancel, errbuf, sizeof errbuf);
      PQfreeCancel(cancel);
      std::lock_guard lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    return;
  }
  std::unique_lock lock(state->mu);
  const bool done = state->cv.wait_for(lock, kCancelBound, [&] { return state->done; });
  lock.unlock();
  if (done) {
    canceller.join();
  } else {
    canceller.detach();
  }
}

bool Conn::SendQuery(const std::string& name, std::string_view sql, const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p.c_str());
  const int n = static_cast<int>(values.size());
  const int ok = name.empty() ? PQsendQueryParams(conn_, std::string(sql).c_str(), n, nullptr,
                                                  values.data(), nullptr, nullptr, 0)
                              : PQsendQueryPrepared(conn_, name.c_str(), n, values.data(), nullptr,
                                                    nullptr, 0);
  return ok != 0;
}

void Conn::ForgetPrepared(std::string_view sql) { prepared_.erase(std::string(sql)); }

std::expected<void, Error> Conn::Send(const Deadline& deadline, std::string_view sql,
                                      const Params& params, Fetch fetch, Caching caching) {
  if (deadline.Expired()) return std::unexpected(deadline.Expiry());
  if (broken()) return std::unexpected(Error::Lost("connection is broken"));
  std::string name;
  if (caching == Caching::kCached) {
    auto prepared = PreparedName(deadline, sql);
    if (!prepared) return std::unexpected(prepared.error());
    name = *std::move(prepared);
  }
  if (!SendQuery(name, sql, params)) return std::unexpected(ConnError());
  if (fetch == Fetch::kOneAtATime) single_row_used_ = true;
  if (fetch == Fetch::kOneAtATime && PQsetSingleRowMode(conn_) == 0) {
    Abandon();
    return std::unexpected(Error::Client("cannot fetch rows one at a time"));
  }
  return Flush(deadline);
}

void Conn::HoldWrites() {
  // libpq writes at every sync point of a pipeline; corked, the kernel sends
  // a batch as whole segments when Flush lets go, instead of one per sync.
  if (corked_ || !tcp_) return;
  const int on = 1;
  corked_ = ::setsockopt(PQsocket(conn_), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

void Conn::LetWritesGo() {
  if (!corked_) return;
  const int off = 0;
  (void)::setsockopt(PQsocket(conn_), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  corked_ = false;
}

std::expected<void, Error> Conn::Flush(const Deadline& deadline) {
  for (;;) {
    const int pending = PQflush(conn_);
    if (pending == 0) {
      LetWritesGo();
      return {};
    }
    if (pending < 0) return std::unexpected(ConnError());
    const WaitResult waited = WaitFor(PQsocket(conn_), POLLIN | POLLOUT, deadline);
    switch (waited.wait) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        Abandon();
        return std::unexpected(deadline.Expiry());
      case Wait::kFailed:
        broken_ = true;
        return std::unexpected(Error::Lost("sending to the server: " + waited.why));
    }
    // Read whatever the server sends meanwhile, so that neither side stalls.
    if (PQconsumeInput(conn_) == 0) return std::unexpected(ConnError());
  }
}

std::expected<std::string, Error> Conn::PreparedName(const Deadline& deadline,
                                                     std::string_view sql) {
  std::string text(sql);
  if (auto it = prepared_.find(text); it != prepared_.end()) return it->second.name;
  if (prepared_.size() >= kMaxPrepared) return std::string();  // run it unprepared
  std::string name = NextStatementName();
  if (PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr) == 0) {
    return std::unexpected(ConnError());
  }
  if (auto flushed = Flush(deadline); !flushed) return std::unexpected(flushed.error());
  if (auto done = Finish(deadline); !done) return std::unexpected(done.error());
  prepared_.emplace(std::move(text), Prepared{name, true});
  return name;
}

std::expected<void, Error> Conn::EnterPipelineMode(const Deadline& deadline) {
  // libpq 15 leaves single-row mode on after a statement that used it, and
  // only a statement sent outside a pipeline turns it off: the first
  // statement of the pipeline would come back one row at a time.
  if (single_row_used_) {
    if (auto reset = Exec(deadline, "-- single-row mode off", {}); !reset) {
      return std::unexpected(reset.error());
    }
    single_row_used_ = false;
  }
  if (PQenterPipelineMode(conn_) == 0) return std::unexpected(ConnError());
  return {};
}

std::expected<bool, Error> Conn::Queue(std::string_view sql, const Params& params,
                                       Caching caching) {
  if (broken()) return std::unexpected(Error::Lost("connection is broken"));
  std::string name;
  bool prepare = false;
  if (prepare_ && caching == Caching::kCached) {
    std::string text(sql);
    if (auto it = prepared_.find(text); it != prepared_.end()) {
      name = it->second.name;
    } else if (prepared_.size() < kMaxPrepared) {
      name = NextStatementName();
      if (PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr) == 0) {
        return std::unexpected(ConnError());
      }
      prepared_.emplace(std::move(text), Prepared{name, false});
      prepare = true;
    }
  }
  if (!SendQuery(name, sql, params)) return std::unexpected(ConnError());
  return prepare;
}

std::expected<void, Error> Conn::QueueSync() {
  if (PQpipelineSync(conn_) == 0) return std::unexpected(ConnError());
  return {};
}

std::expected<void, Error> Conn::QueueFlushRequest() {
  if (PQsendFlushRequest(conn_) == 0) return std::unexpected(ConnError());
  return {};
}

void Conn::SettlePrepare(std::string_view sql, bool accepted) {
  auto it = prepared_.find(std::string(sql));
  if (it == prepared_.end()) return;
  if (accepted) {
    it->second.accepted = true;
  } else if (!it->second.accepted) {
    prepared_.erase(it);
  }
}

bool Conn::StillIdle() {
  if (broken() || !Idle()) return false;
  pollfd p{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
  if (p.fd < 0) return false;
  const int n = ::poll(&p, 1, 0);
  if (n < 0 && errno != EINTR) return false;
  return n == 0;
}

std::expected<Result, Error> Conn::Finish(const Deadline& deadline, const Deadline* read_on) {
  Result first;
  const Deadline* wait = &deadline;
  for (;;) {
    const bool may_read_on = read_on != nullptr && wait != read_on;
    auto next = NextResult(*wait, may_read_on ? OnTimeout::kReturn : OnTimeout::kAbandon);
    if (!next && may_read_on && next.error().ended() && !broken()) {
      RequestCancel();
      wait = read_on;
      continue;
    }
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    if (!first) first = *std::move(next);
  }
  if (!first) return std::unexpected(Error::Client("the server sent no result"));
  switch (PQresultStatus(Raw(first))) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      return first;
    default:
      return std::unexpected(ErrorFrom(Raw(first)));
  }
}

}  // namespace billing::pg
