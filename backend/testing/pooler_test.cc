// pgbouncer in front of the test cluster: what a libpq client meets in each
// of the usual pool modes, which is what the command meets in production.
#include "testing/pooler.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/db.h"
#include "testing/pgtest.h"

namespace billing::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// What one statement came to: the first value of its first row ("" when it
// has none), or its error.
struct Answer {
  bool ok = false;
  std::string value;
  std::string sqlstate;
  std::string message;  // the primary message, as the server or pgbouncer put it
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return a.ok ? os << "ok " << a.value : os << "error " << a.sqlstate << " " << a.message;
}

Answer AnswerOf(PGresult* r) {
  const ExecStatusType status = PQresultStatus(r);
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
    return {.ok = true, .value = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : ""};
  }
  const char* sqlstate = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  return {.sqlstate = sqlstate ? sqlstate : "",
          .message = message ? message : PQresultErrorMessage(r)};
}

// A plain blocking libpq connection, as a client of the pooler would hold.
class Client {
 public:
  explicit Client(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~Client() { PQfinish(conn_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  PGconn* raw() const { return conn_; }
  Answer Query(const std::string& sql) const {
    if (PQsendQuery(conn_, sql.c_str()) == 0) return {.message = PQerrorMessage(conn_)};
    return Collect();
  }
  // The answer to what was sent: its first error if any (pgbouncer may send
  // an error of its own before it closes the connection, which PQexec would
  // hide behind libpq's "server closed the connection"), else its last result.
  Answer Collect() const {
    std::optional<Answer> answer;
    while (Result r{PQgetResult(conn_)}) {
      Answer a = AnswerOf(r.get());
      if (!answer || answer->ok) answer = std::move(a);
    }
    return answer.value_or(Answer{.message = PQerrorMessage(conn_)});
  }
  std::string Value(const std::string& sql) const {
    const Answer a = Query(sql);
    EXPECT_TRUE(a.ok) << sql << ": " << a;
    return a.value;
  }
  std::string ServerPid() const { return Value("SELECT pg_backend_pid()"); }
  // The process id the connection's startup told the client.
  std::string StartupPid() const { return std::to_string(PQbackendPID(conn_)); }
  Answer Prepare(const std::string& name, const std::string& sql) const {
    return AnswerOf(Result(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr)).get());
  }
  Answer ExecPrepared(const std::string& name) const {
    return AnswerOf(
        Result(PQexecPrepared(conn_, name.c_str(), 0, nullptr, nullptr, nullptr, 0)).get());
  }

 private:
  PGconn* conn_;
};

// A client in libpq's pipeline mode: what it queues goes out together when
// read, and its results are read back under a time limit, so that a batch
// the pooler leaves unanswered shows as such instead of a stuck test.
class PipelineClient {
 public:
  explicit PipelineClient(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    EXPECT_EQ(PQsetnonblocking(conn_, 1), 0);
    EXPECT_EQ(PQenterPipelineMode(conn_), 1);
  }
  ~PipelineClient() { PQfinish(conn_); }
  PipelineClient(const PipelineClient&) = delete;
  PipelineClient& operator=(const PipelineClient&) = delete;

  // Queues a statement (extended protocol, unnamed), a sync point, or a flush request.
  void Send(const std::string& sql) {
    EXPECT_EQ(PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0), 1);
    ++pending_;
  }
  void Sync() {
    EXPECT_EQ(PQpipelineSync(conn_), 1);
    ++pending_;
  }
  void FlushRequest() { EXPECT_EQ(PQsendFlushRequest(conn_), 1); }

  // Sends what is queued, waiting no longer than the limit; false if it
  // could not all be sent.
  bool Push(std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    for (int f; (f = PQflush(conn_)) != 0;) {
      if (f < 0 || !Wait(POLLOUT, until)) return false;
    }
    return true;
  }

  // Sends what is queued and reads every answer owed: a statement's first
  // value, "ok" for one without rows, "sync" for a sync point, "aborted" for
  // one skipped after an error, "error SQLSTATE message"; then "timed out" or
  // "lost" when the rest did not come within the limit.
  std::vector<std::string> Read(std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    if (!Push(limit)) return {"lost"};
    std::vector<std::string> out;
    while (pending_ > 0) {
      while (PQisBusy(conn_)) {
        if (!Wait(POLLIN, until)) {
          out.push_back("timed out");
          return out;
        }
        if (PQconsumeInput(conn_) == 0) {
          out.push_back("lost");
          return out;
        }
      }
      Result r(PQgetResult(conn_));
      if (!r) continue;  // the end of one statement's results
      --pending_;
      switch (PQresultStatus(r.get())) {
        case PGRES_PIPELINE_SYNC:
          out.push_back("sync");
          break;
        case PGRES_PIPELINE_ABORTED:
          out.push_back("aborted");
          break;
        default:
          const Answer a = AnswerOf(r.get());
          out.push_back(!a.ok             ? "error " + a.sqlstate + " " + a.message
                        : a.value.empty() ? "ok"
                                          : a.value);
      }
    }
    return out;
  }

 private:
  bool Wait(short events, Clock::time_point until) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{.fd = PQsocket(conn_), .events = events, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  PGconn* conn_;
  int pending_ = 0;
};

// Whether the condition comes true within 10 s (polled every 10 ms).
template <typename Condition>
bool Until(Condition condition) {
  const auto until = Clock::now() + 10s;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string WithAppName(const std::string& conninfo) {
  return conninfo + " fallback_application_name=pooler-test";
}

TEST(PoolerDirectTest, StartupPidIsTheServersOwn) {
  TestDatabase db;
  Client direct(db.ConnInfo());
  EXPECT_EQ(direct.StartupPid(), direct.ServerPid());
}

class PoolerSetupTest : public ::testing::TestWithParam<PoolerSettings> {
 protected:
  void SetUp() override { ASSERT_TRUE(pooler_.running()); }
  bool TransactionMode() const { return GetParam().mode == PoolMode::kTransaction; }

  TestDatabase db_;
  Pooler pooler_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Standard, PoolerSetupTest, ::testing::ValuesIn(StandardPoolerSettings()),
                         PoolerSettingsName);

// A client that names itself goes through, and so does the command's own
// pool. The process id the client was told at startup is pgbouncer's
// invention, not the server's: that is how a client tells a pooler is there.
TEST_P(PoolerSetupTest, ServesClientsAndHidesTheServersPid) {
  Client client(WithAppName(pooler_.ConnInfo(db_)));
  EXPECT_EQ(client.Value("SELECT 1"), "1");
  EXPECT_EQ(client.Value("SELECT current_setting('application_name')"), "pooler-test");
  EXPECT_NE(client.StartupPid(), client.ServerPid());

  auto pool = config::ConnectPool(pg::Deadline::After(30s), pooler_.Config(db_));
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
}

// Client a's transaction, then b's begins (taking the only idle server, a's
// last one, when servers go back at each transaction's end), then a's next.
// In transaction mode a's two transactions run on different servers; in
// session mode a keeps its server and b gets another.
TEST_P(PoolerSetupTest, ConsecutiveTransactionsMayLandOnDifferentServers) {
  Client a(pooler_.ConnInfo(db_)), b(pooler_.ConnInfo(db_));
  a.Value("BEGIN");
  const std::string a1 = a.ServerPid();
  a.Value("COMMIT");
  if (TransactionMode()) {
    ASSERT_TRUE(pooler_.WaitUntilServersIdle(db_.name()));
  }

  b.Value("BEGIN");
  const std::string b1 = b.ServerPid();
  a.Value("BEGIN");
  const std::string a2 = a.ServerPid();
  a.Value("COMMIT");
  b.Value("COMMIT");

  if (TransactionMode()) {
    EXPECT_EQ(b1, a1);
    EXPECT_NE(a2, a1);
  } else {
    EXPECT_EQ(a2, a1);
    EXPECT_NE(b1, a1);
  }
}

// A named prepared statement lives on the server it was made on. In
// transaction mode the client's next statement may run elsewhere, where it
// is missing, while another client meets it on the first server (unless
// DISCARD ALL ran there in between).
TEST_P(PoolerSetupTest, PreparedStatementsStayOnTheirServer) {
  Client a(pooler_.ConnInfo(db_)), b(pooler_.ConnInfo(db_));
  ASSERT_TRUE(a.Prepare("s", "SELECT 1").ok);
  if (TransactionMode()) {
    ASSERT_TRUE(pooler_.WaitUntilServersIdle(db_.name()));
  }
  b.Value("BEGIN");

  const Answer run = a.ExecPrepared("s");
  const Answer clash = b.Prepare("s", "SELECT 2");
  b.Value("COMMIT");

  if (TransactionMode()) {
    EXPECT_EQ(run.sqlstate, "26000") << run;
    EXPECT_EQ(run.message, "prepared statement \"s\" does not exist");
  } else {
    EXPECT_TRUE(run.ok) << run;
    EXPECT_EQ(run.value, "1");
  }
  if (TransactionMode() && GetParam().reset_query.empty()) {
    EXPECT_EQ(clash.sqlstate, "42P05") << clash;
    EXPECT_EQ(clash.message, "prepared statement \"s\" already exists");
  } else {
    EXPECT_TRUE(clash.ok) << clash;
  }
}

// A session-level advisory lock belongs to the server connection that took
// it. In transaction mode that connection goes back to the pool at once:
// another client that lands on it holds the lock too (taking it again is
// re-entrant), or DISCARD ALL has let it go. Either way the lock keeps
// nobody out; in session mode it does.
TEST_P(PoolerSetupTest, SessionAdvisoryLocksExcludeOnlyInSessionMode) {
  Client a(pooler_.ConnInfo(db_)), b(pooler_.ConnInfo(db_));
  ASSERT_EQ(a.Value("SELECT pg_try_advisory_lock(7)"), "t");
  if (TransactionMode()) {
    ASSERT_TRUE(pooler_.WaitUntilServersIdle(db_.name()));
  }
  EXPECT_EQ(b.Value("SELECT pg_try_advisory_lock(7)"), TransactionMode() ? "t" : "f");
}

// A cancel request goes to pgbouncer (the key the client holds is
// pgbouncer's), which passes it on to the server running the statement.
TEST_P(PoolerSetupTest, CancelRequestsReachTheServer) {
  Client client(pooler_.ConnInfo(db_));
  ASSERT_EQ(PQsendQuery(client.raw(), "SELECT pg_sleep(60)"), 1);
  ASSERT_TRUE(Until([&] {
    return db_.sql().Value(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND state = 'active' AND query = 'SELECT pg_sleep(60)'") == "1";
  }));
  std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> cancel(PQgetCancel(client.raw()),
                                                            &PQfreeCancel);
  char why[256] = "";
  ASSERT_EQ(PQcancel(cancel.get(), why, sizeof why), 1) << why;
  const Answer answer = client.Collect();
  EXPECT_EQ(answer.sqlstate, "57014") << answer;
}

// Pipelined statements with several sync points, a transaction across two
// of them, and results asked for with a flush request inside an open
// transaction: every answer comes back, in order, from the transaction's
// one server. pgbouncer counts the client's sync points and keeps the
// server until the last one is answered.
TEST_P(PoolerSetupTest, PipelinedBatchesAreAnsweredWhole) {
  PipelineClient c(pooler_.ConnInfo(db_));
  c.Send("BEGIN");
  c.Send("SELECT pg_backend_pid()");
  c.Sync();
  c.Send("SELECT pg_backend_pid()");
  c.Send("COMMIT");
  c.Sync();
  c.Send("SELECT 2");
  c.Sync();
  std::vector<std::string> got = c.Read();
  ASSERT_EQ(got.size(), 8u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[3], got[1]) << "one transaction, one server";
  got[1] = got[3] = "pid";
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "pid", "sync", "pid", "ok", "sync", "2", "sync"}));

  c.Send("BEGIN");
  c.Send("SELECT pg_backend_pid()");
  c.FlushRequest();
  got = c.Read();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  const std::string pid = got[1];
  c.Send("SELECT pg_backend_pid()");
  c.Send("COMMIT");
  c.Sync();
  EXPECT_EQ(c.Read(), (std::vector<std::string>{pid, "ok", "sync"}));
}

// With one server for the database, client b waits while a's pipelined batch
// runs: a transaction held up by a lock, then a slow statement after its
// sync point. b gets the server only after a's last sync point, and its own
// answer; had pgbouncer let go of the server at a's first one, b would have
// read a's slow statement's answer.
TEST(PoolerPipelineTest, AWaitingClientGetsTheServerAfterTheBatchsLastSync) {
  TestDatabase db;
  Pooler pooler({.mode = PoolMode::kTransaction, .pool_size = 1});
  ASSERT_TRUE(pooler.running());
  Client holder(db.ConnInfo());
  holder.Value("SELECT pg_advisory_lock(42)");

  PipelineClient a(pooler.ConnInfo(db));
  a.Send("BEGIN");
  a.Send("SELECT pg_advisory_xact_lock(42)");
  a.Send("COMMIT");
  a.Sync();
  a.Send("SELECT 'a' FROM pg_sleep(0.2)");
  a.Sync();
  ASSERT_TRUE(a.Push());
  ASSERT_TRUE(Until([&] {
    return db.sql().Value(
               "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
               "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())") ==
           "1";
  }));

  Client b(pooler.ConnInfo(db));
  ASSERT_EQ(PQsendQuery(b.raw(), "SELECT 'b'"), 1);
  ASSERT_TRUE(Until([&] {
    for (const auto& row : pooler.Show("POOLS")) {
      if (row.at("database") == db.name() && row.at("cl_waiting") == "1") return true;
    }
    return false;
  }));
  holder.Value("SELECT pg_advisory_unlock(42)");

  EXPECT_EQ(a.Read(), (std::vector<std::string>{"ok", "ok", "ok", "sync", "a", "sync"}));
  EXPECT_EQ(b.Collect().value, "b");
}

TEST(PoolerStatementModeTest, RefusesTransactionBlocks) {
  TestDatabase db;
  Pooler pooler({.mode = PoolMode::kStatement});
  ASSERT_TRUE(pooler.running());
  Client client(pooler.ConnInfo(db));
  EXPECT_EQ(client.Value("SELECT 1"), "1");

  const Answer begin = client.Query("BEGIN");
  EXPECT_FALSE(begin.ok);
  EXPECT_EQ(begin.sqlstate, "08P01") << begin;
  EXPECT_EQ(begin.message, "transaction blocks not allowed in statement pooling mode");
  EXPECT_NE(PQstatus(client.raw()), CONNECTION_OK) << "pgbouncer closes the client";
}

}  // namespace
}  // namespace billing::testing
