// The latency proxy between libpq and the test cluster.
#include "latency_proxy/latency_proxy.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pg/pool.h"
#include "testing/pgtest.h"

namespace billing::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using billing::testing::TestCluster;
using billing::testing::TestDatabase;
using billing::testing::TimingsAreMeaningless;

struct PgConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConn = std::unique_ptr<PGconn, PgConnCloser>;
struct PgResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

// How a statement sent by the client ended.
enum class Outcome { kOk, kFailed, kLost, kTimedOut };

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
  constexpr const char* kNames[] = {"ok", "failed", "lost connection", "timed out"};
  return out << kNames[static_cast<int>(outcome)];
}

// Reads every result of what was sent, waiting no longer than `limit`, so that
// a connection that hangs shows as kTimedOut instead of a stuck test.
Outcome AwaitResults(PGconn* conn, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  Outcome outcome = Outcome::kOk;
  while (true) {
    while (PQstatus(conn) == CONNECTION_OK && PQisBusy(conn)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return Outcome::kTimedOut;
      pollfd ready{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
      ::poll(&ready, 1, static_cast<int>(left.count()));
      if (PQconsumeInput(conn) == 0) break;
    }
    const PgResult result(PQgetResult(conn));
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) outcome = Outcome::kFailed;
  }
  return PQstatus(conn) == CONNECTION_BAD ? Outcome::kLost : outcome;
}

Outcome RunWithin(PGconn* conn, const char* sql, std::chrono::milliseconds limit = 10s) {
  if (PQsendQuery(conn, sql) == 0) {
    return PQstatus(conn) == CONNECTION_BAD ? Outcome::kLost : Outcome::kFailed;
  }
  return AwaitResults(conn, limit);
}

// Runs "SELECT $1::int" for 0 .. count - 1 in one pipeline batch; true when
// every answer came back right.
bool RunPipelined(PGconn* conn, int count) {
  if (PQenterPipelineMode(conn) != 1) return false;
  for (int i = 0; i < count; ++i) {
    const std::string value = std::to_string(i);
    const char* values[] = {value.c_str()};
    if (PQsendQueryParams(conn, "SELECT $1::int", 1, nullptr, values, nullptr, nullptr, 0) != 1) {
      return false;
    }
  }
  if (PQpipelineSync(conn) != 1) return false;
  bool right = true;
  for (int i = 0; i < count; ++i) {
    const PgResult result(PQgetResult(conn));
    right = right && PQresultStatus(result.get()) == PGRES_TUPLES_OK &&
            PQgetvalue(result.get(), 0, 0) == std::to_string(i);
    right = right && PQgetResult(conn) == nullptr;  // the end of this statement's results
  }
  const PgResult sync(PQgetResult(conn));
  return right && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC &&
         PQexitPipelineMode(conn) == 1;
}

// Whether `done` comes true within five seconds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The test cluster's Unix socket, where local connections are trusted.
std::string ClusterSocket() { return TestCluster().host + "/.s.PGSQL." + TestCluster().port; }

// A proxy in front of the test cluster, and a database of this test's own.
class LatencyProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto proxy = LatencyProxy::Start({.target = ProxyTarget::Unix(ClusterSocket())});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    proxy_.emplace(*std::move(proxy));
  }

  // Reaches the database through `proxy` over TCP, as the superuser, without a
  // password, and with nothing sent before the start-up message (no SSL or
  // GSSAPI encryption request).
  std::string ConnInfo(const LatencyProxy& proxy) const {
    return "host=127.0.0.1 port=" + std::to_string(proxy.port()) +
           " user=postgres dbname=" + db_.name() +
           " sslmode=disable gssencmode=disable connect_timeout=10";
  }
  PgConn Connect(const LatencyProxy& proxy) const {
    PgConn conn(PQconnectdb(ConnInfo(proxy).c_str()));
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return conn;
  }
  PgConn Connect() const { return Connect(*proxy_); }
  // The id of the connection the proxy accepted last.
  ConnectionId LastId() const {
    const ProxyStats stats = proxy_->Stats();
    return stats.connections.empty() ? 0 : stats.connections.back().id;
  }

  TestDatabase db_;
  std::optional<LatencyProxy> proxy_;
};

TEST_F(LatencyProxyTest, CountsRoundTripsAndBytesOneByOneAndPipelined) {
  PgConn conn = Connect();
  const ProxyStats startup = proxy_->TakeStats();
  EXPECT_EQ(startup.accepted, 1u);
  // The start-up message and its answer: a trusted connection exchanges no password.
  EXPECT_EQ(startup.round_trips, 1u);
  EXPECT_GT(startup.bytes_to_server, 0u);
  EXPECT_GT(startup.bytes_to_client, 0u);

  constexpr int kQueries = 10;
  for (int i = 0; i < kQueries; ++i) {
    const PgResult result(PQexec(conn.get(), "SELECT 1"));
    ASSERT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK);
  }
  const ProxyStats one_by_one = proxy_->TakeStats();
  EXPECT_EQ(one_by_one.accepted, 0u);
  EXPECT_EQ(one_by_one.round_trips, kQueries);
  // Each a Query message: its type byte, a four-byte length, the text and a NUL.
  EXPECT_EQ(one_by_one.bytes_to_server, kQueries * (1 + 4 + sizeof "SELECT 1"));
  ASSERT_EQ(one_by_one.connections.size(), 1u);
  const ConnectionStats& counted = one_by_one.connections[0];
  EXPECT_TRUE(counted.open);
  EXPECT_EQ(counted.round_trips, kQueries);
  EXPECT_EQ(counted.bytes_to_server, one_by_one.bytes_to_server);
  EXPECT_EQ(counted.bytes_to_client, one_by_one.bytes_to_client);

  ASSERT_TRUE(RunPipelined(conn.get(), kQueries)) << PQerrorMessage(conn.get());
  const ProxyStats pipelined = proxy_->TakeStats();
  EXPECT_EQ(pipelined.round_trips, 1u);
  EXPECT_GT(pipelined.bytes_to_server, 0u);

  // The session's end waits for nothing: no round trip; both sides close in order.
  conn.reset();
  ASSERT_TRUE(Eventually([&] { return !proxy_->Stats().connections.at(0).open; }));
  const ProxyStats ended = proxy_->Stats();
  EXPECT_EQ(ended.round_trips, 0u);
  EXPECT_FALSE(ended.connections[0].cut);
}

TEST_F(LatencyProxyTest, RelaysManyConnectionsAtOnce) {
  proxy_->SetRoundTrip(2ms);
  constexpr int kConnections = 10;
  constexpr int kQueries = 20;
  std::vector<PgConn> conns(kConnections);
  std::vector<int> answered(kConnections);
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&, c] {
        conns[c] = Connect();
        for (int q = 0; q < kQueries; ++q) {
          const PgResult result(PQexec(conns[c].get(), "SELECT repeat('x', 1000)"));
          if (PQresultStatus(result.get()) == PGRES_TUPLES_OK &&
              PQgetlength(result.get(), 0, 0) == 1000) {
            ++answered[c];
          }
        }
      });
    }
  }
  const ProxyStats stats = proxy_->Stats();
  EXPECT_EQ(stats.accepted, kConnections);
  EXPECT_EQ(stats.round_trips, kConnections * (1 + kQueries));
  ASSERT_EQ(stats.connections.size(), kConnections);
  for (int c = 0; c < kConnections; ++c) {
    EXPECT_EQ(answered[c], kQueries);
    const ConnectionStats& s = stats.connections[c];
    EXPECT_TRUE(s.open);
    EXPECT_EQ(s.round_trips, 1 + kQueries);
    // The same exchange on every connection, byte for byte.
    EXPECT_EQ(s.bytes_to_server, stats.connections[0].bytes_to_server);
    EXPECT_EQ(s.bytes_to_client, stats.connections[0].bytes_to_client);
  }
}

TEST_F(LatencyProxyTest, LargeValuesPassIntactBothWays) {
  proxy_->SetRoundTrip(1ms);
  PgConn conn = Connect();
  // Larger than what the proxy holds for one direction, so it must wait for
  // its destination to drain; any reordering or loss would change the echo.
  std::string value(6 << 20, ' ');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = 'a' + (i * 7919 + i / 4093) % 26;
  const char* values[] = {value.c_str()};
  const PgResult result(
      PQexecParams(conn.get(), "SELECT $1::text", 1, nullptr, values, nullptr, nullptr, 0));
  ASSERT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  ASSERT_EQ(static_cast<std::size_t>(PQgetlength(result.get(), 0, 0)), value.size());
  EXPECT_TRUE(value == PQgetvalue(result.get(), 0, 0));
  const ProxyStats stats = proxy_->Stats();
  EXPECT_GT(stats.bytes_to_server, value.size());
  EXPECT_GT(stats.bytes_to_client, value.size());
  // However many reads the statement took, the client sent it in one go.
  EXPECT_EQ(stats.round_trips, 2u);  // with the start-up's
}

TEST_F(LatencyProxyTest, AddsTheSetRoundTripAndNoMore) {
  constexpr auto kRoundTrip = 200ms;
  proxy_->SetRoundTrip(kRoundTrip);
  EXPECT_EQ(proxy_->round_trip(), kRoundTrip);
  PgConn conn = Connect();

  // Load on the machine only ever adds to a time: each figure held to an
  // upper bound is the least of up to three tries, taken while one is over.
  Clock::duration total = Clock::duration::max(), pipelined = Clock::duration::max(),
                  undelayed = Clock::duration::max();
  const auto within = [&] {
    return total < 5 * kRoundTrip + 500ms && pipelined < kRoundTrip + 200ms && undelayed < 500ms;
  };
  for (int attempt = 0; attempt < 3 && (attempt == 0 || (!TimingsAreMeaningless() && !within()));
       ++attempt) {
    proxy_->SetRoundTrip(kRoundTrip);
    Clock::duration one_by_one{};
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      ASSERT_EQ(RunWithin(conn.get(), "SELECT 1"), Outcome::kOk);
      const auto took = Clock::now() - start;
      if (!TimingsAreMeaningless()) {
        EXPECT_GE(took, kRoundTrip);
      }
      one_by_one += took;
    }
    total = std::min(total, one_by_one);
    auto start = Clock::now();
    ASSERT_TRUE(RunPipelined(conn.get(), 10));
    const auto together = Clock::now() - start;
    if (!TimingsAreMeaningless()) {
      // Ten statements sent together wait for one round trip, not ten.
      EXPECT_GE(together, kRoundTrip);
    }
    pipelined = std::min(pipelined, together);

    proxy_->SetRoundTrip(0us);
    start = Clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(RunWithin(conn.get(), "SELECT 1"), Outcome::kOk);
    undelayed = std::min(undelayed, Clock::now() - start);
  }

  if (!TimingsAreMeaningless()) {
    EXPECT_LT(total, 5 * kRoundTrip + 500ms);
    EXPECT_LT(pipelined, kRoundTrip + 200ms);
    EXPECT_LT(undelayed, 500ms);  // a second with the round trip still set
    const ProxyStats stats = proxy_->Stats();
    ASSERT_GT(stats.chunks, 0u);
    EXPECT_LT(stats.late_total / static_cast<long long>(stats.chunks), 20ms);
  }
}

// A fault on connection `a` while another connection, `b`, is open, then one
// statement on each. The bytes are those that passed from the fault on.
struct CutCase {
  const char* name;
  std::function<void(LatencyProxy&, ConnectionId a)> fault;
  bool b_survives;
  std::uint64_t to_server;
  std::uint64_t to_client;
};

TEST_F(LatencyProxyTest, CutsShowAsALostConnectionNotAHang) {
  // A Query message of 30 bytes, whose answer is longer than 40.
  constexpr const char* kQuery = "SELECT repeat('x', 1000)";
  constexpr std::uint64_t kQueryBytes = 30;
  const CutCase cases[] = {
      {"every connection on demand",
       [](LatencyProxy& p, ConnectionId) { EXPECT_EQ(p.CutAll(), 2); }, false, 0, 0},
      {"one connection on demand", [](LatencyProxy& p, ConnectionId a) { EXPECT_TRUE(p.Cut(a)); },
       true, 0, 0},
      {"after 7 bytes to the server",
       [](LatencyProxy& p, ConnectionId a) { EXPECT_TRUE(p.CutAfter(a, Direction::kToServer, 7)); },
       true, 7, 0},
      {"at the next byte to the server",
       [](LatencyProxy& p, ConnectionId a) { EXPECT_TRUE(p.CutAfter(a, Direction::kToServer, 0)); },
       true, 0, 0},
      {"after 20 bytes to the client",
       [](LatencyProxy& p, ConnectionId a) {
         EXPECT_TRUE(p.CutAfter(a, Direction::kToClient, 20));
       },
       true, kQueryBytes, 20},
      {"after 40 bytes either way",
       [](LatencyProxy& p, ConnectionId a) { EXPECT_TRUE(p.CutAfter(a, Direction::kEither, 40)); },
       true, kQueryBytes, 40 - kQueryBytes},
      {"after 5 bytes to the client, on every connection",
       [](LatencyProxy& p, ConnectionId) { p.CutAfter(Direction::kToClient, 5); }, false,
       kQueryBytes, 5},
  };
  proxy_->SetRoundTrip(2ms);
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->ClearFaults();
    PgConn a = Connect();
    const ConnectionId a_id = LastId();
    PgConn b = Connect();
    ASSERT_EQ(RunWithin(a.get(), kQuery), Outcome::kOk);
    proxy_->TakeStats();

    c.fault(*proxy_, a_id);
    EXPECT_EQ(RunWithin(a.get(), kQuery), Outcome::kLost);
    EXPECT_EQ(RunWithin(b.get(), kQuery), c.b_survives ? Outcome::kOk : Outcome::kLost);

    const ProxyStats stats = proxy_->Stats();
    const ConnectionStats* counted = stats.Find(a_id);
    ASSERT_NE(counted, nullptr);
    EXPECT_FALSE(counted->open);
    EXPECT_TRUE(counted->cut);
    EXPECT_EQ(counted->bytes_to_server, c.to_server);
    EXPECT_EQ(counted->bytes_to_client, c.to_client);
  }
  EXPECT_FALSE(proxy_->Cut(LastId() + 1));
  EXPECT_FALSE(proxy_->CutAfter(LastId() + 1, Direction::kEither, 0));
}

TEST_F(LatencyProxyTest, ThePoolSeesLostConnectionsAndRecovers) {
  auto pool = pg::Pool::Create(ConnInfo(*proxy_));
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  const pg::Deadline deadline = pg::Deadline::After(60s);
  const auto exec = [&] { return (*pool)->Exec(deadline, "SELECT 1"); };
  ASSERT_TRUE(exec().has_value());

  // Every answer is cut, on the open connection and on each one opened later.
  proxy_->CutAfter(Direction::kToClient, 0);
  for (const char* when : {"running a statement", "connecting"}) {
    SCOPED_TRACE(when);
    auto cut = exec();
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, pg::ErrorKind::kConnectionLost) << cut.error().message;
  }
  proxy_->ClearFaults();
  EXPECT_TRUE(exec().has_value());
  EXPECT_EQ(proxy_->Stats().accepted, 3u);
}

TEST_F(LatencyProxyTest, AServersLastWordsReachTheClientBeforeTheReset) {
  PgConn conn = Connect();
  const std::string pid = std::to_string(PQbackendPID(conn.get()));
  proxy_->SetRoundTrip(1s);
  db_.sql().Exec("SELECT pg_terminate_backend(" + pid + ")");
  ASSERT_TRUE(
      db_.sql().Eventually("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid, "0"));
  // The backend said why and left; its words are held for half a second.
  // The client's statement now goes straight through, meets a closed socket,
  // and the reset that answers it follows those words.
  proxy_->SetRoundTrip(0us);
  EXPECT_EQ(RunWithin(conn.get(), "SELECT 1"), Outcome::kLost);
  EXPECT_NE(std::string(PQerrorMessage(conn.get()))
                .find("terminating connection due to administrator command"),
            std::string::npos)
      << PQerrorMessage(conn.get());
}

TEST_F(LatencyProxyTest, ReachesTcpTargetsAndResetsWhenTheTargetRefuses) {
  // A second proxy in front of the first reaches it over TCP; the two count alike.
  auto front = LatencyProxy::Start(
      {.target = ProxyTarget::Tcp("127.0.0.1", proxy_->port()), .round_trip = 1ms});
  ASSERT_TRUE(front.has_value()) << front.error();
  {
    PgConn conn = Connect(*front);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(RunWithin(conn.get(), "SELECT 1"), Outcome::kOk);
    const ProxyStats outer = front->Stats();
    const ProxyStats inner = proxy_->Stats();
    EXPECT_EQ(outer.round_trips, 4u);
    EXPECT_EQ(inner.round_trips, 4u);
    EXPECT_EQ(outer.bytes_to_server, inner.bytes_to_server);
    EXPECT_EQ(outer.bytes_to_client, inner.bytes_to_client);
  }

  // Nothing listens at the target: the client is reset at once.
  auto nowhere = LatencyProxy::Start(
      {.target = ProxyTarget::Unix(TestCluster().host + "/.s.PGSQL.no-such-socket")});
  ASSERT_TRUE(nowhere.has_value()) << nowhere.error();
  const auto start = Clock::now();
  PgConn refused(PQconnectdb(ConnInfo(*nowhere).c_str()));
  EXPECT_EQ(PQstatus(refused.get()), CONNECTION_BAD);
  EXPECT_LT(Clock::now() - start, 10s) << "not by connect_timeout";
  const ProxyStats stats = nowhere->Stats();
  ASSERT_EQ(stats.connections.size(), 1u);
  EXPECT_FALSE(stats.connections[0].open);
  EXPECT_TRUE(stats.connections[0].cut);

  // What Start cannot serve: a port in use, a socket path too long for its address.
  EXPECT_FALSE(LatencyProxy::Start(
                   {.target = ProxyTarget::Unix(ClusterSocket()), .listen_port = proxy_->port()})
                   .has_value());
  EXPECT_FALSE(LatencyProxy::Start({.target = ProxyTarget::Unix("/tmp/" + std::string(200, 's'))})
                   .has_value());
}

TEST_F(LatencyProxyTest, StoppingCutsWhatIsOpenAndHeld) {
  proxy_->SetRoundTrip(200ms);
  PgConn idle = Connect();
  PgConn busy = Connect();
  // The statement is still held in the proxy when it stops.
  ASSERT_EQ(PQsendQuery(busy.get(), "SELECT 1"), 1);
  proxy_.reset();
  EXPECT_EQ(AwaitResults(busy.get()), Outcome::kLost);
  EXPECT_EQ(RunWithin(idle.get(), "SELECT 1"), Outcome::kLost);
}

TEST(ProxyTargetTest, ParsesAddressesAndSocketPaths) {
  struct Case {
    const char* text;
    std::string host;
    std::uint16_t port;
    std::string unix_path;
  };
  for (const Case& c : {
           Case{"127.0.0.1:5432", "127.0.0.1", 5432, ""},
           Case{"db.internal:1", "db.internal", 1, ""},
           Case{"[::1]:65535", "::1", 65535, ""},
           Case{"/tmp/pg/.s.PGSQL.5432", "", 0, "/tmp/pg/.s.PGSQL.5432"},
           Case{"run/pg:5432/socket", "", 0, "run/pg:5432/socket"},
       }) {
    SCOPED_TRACE(c.text);
    auto target = ProxyTarget::Parse(c.text);
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->unix_path, c.unix_path);
    EXPECT_EQ(target->ToString(), c.text);
  }
  for (const char* text : {"", "localhost", "localhost:", ":5432", "::1:5432", "[::1]", "host:0",
                           "host:65536", "host:54x", "host:-1", "host: 5432"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ProxyTarget::Parse(text).has_value());
  }
}

}  // namespace
}  // namespace billing::proxy
