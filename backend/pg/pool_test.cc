// The PostgreSQL layer against a real server.
#include "pg/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "pg/conn.h"
#include "testing/pgtest.h"

namespace billing::pg {
namespace {

using namespace std::chrono_literals;
using billing::testing::DatabaseTest;

// Runs the pool, its leases and its row streams against a live PostgreSQL server and checks both
// sides of each step. The client side is judged by results, error kinds and the open and idle
// counts, which tell whether a connection was given back or closed. The server side is read from
// pg_stat_activity through the fixture's sql() session, which stands apart from the pool under
// test. Later tests build their own pool on a clock they move by hand, so that limits of many
// minutes can pass at once.
class PoolTest : public DatabaseTest {
 protected:
  // Whether, soon (see SqlSession::Eventually), no other backend of this database runs a statement
  // like this.
  bool NoneActive(std::string_view like) const {
    // The asking session is excluded because its own query text contains the pattern and would
    // match itself. The count is polled, since the server may take a moment to act on a cancel or
    // a closed connection. The pattern is pasted into a quoted SQL literal, so it must hold no
    // single quote.
    return sql().Eventually(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
        " AND pid <> pg_backend_pid() AND state = 'active' AND query LIKE '" +
            std::string(like) + "'",
        "0");
  }
};

TEST_F(PoolTest, QueryRowReadsTypedTargets) {
  // The smallest bigint is written as a subtraction because C++ has no negative literals:
  // 9223372036854775808 alone would not fit a signed 64-bit type.
  auto row = pool_->QueryRow(RunDeadline(),
                             "SELECT $1::text, $2::bigint, true, '{\"a\": 1}'::jsonb, NULL::text",
                             {"it's", std::int64_t{-9223372036854775807 - 1}});
  ASSERT_TRUE(row.has_value()) << row.error().message;
  std::string text;
  std::int64_t n = 0;
  bool b = false;
  Bytes json, null_bytes;
  ASSERT_TRUE(row->Scan(text, n, b, json, null_bytes).has_value());
  EXPECT_EQ(text, "it's");
  EXPECT_EQ(n, INT64_MIN);
  EXPECT_TRUE(b);
  EXPECT_EQ(json.data, "{\"a\": 1}");
  // Bytes takes SQL NULL as empty data, whereas the string, integer and bool targets of the next
  // test refuse it.
  EXPECT_EQ(null_bytes.data, "");
}

TEST_F(PoolTest, ReadFailuresAndErrorKinds) {
  std::string text;
  std::int64_t n = 0;
  bool b = false;
  EXPECT_FALSE(pool_->QueryRow(RunDeadline(), "SELECT NULL::text")->Scan(text).has_value());
  EXPECT_FALSE(pool_->QueryRow(RunDeadline(), "SELECT NULL::bigint")->Scan(n).has_value());
  EXPECT_FALSE(pool_->QueryRow(RunDeadline(), "SELECT NULL::bool")->Scan(b).has_value());
  // The value is a valid numeric but far above the bigint maximum of about 9.2e18, so the read
  // must fail rather than wrap or truncate.
  EXPECT_FALSE(pool_->QueryRow(RunDeadline(), "SELECT 1e30::numeric")->Scan(n).has_value());
  // The number of targets must match the number of columns: two columns into one target is an
  // error, not a partial read.
  EXPECT_FALSE(pool_->QueryRow(RunDeadline(), "SELECT 1, 2")->Scan(n).has_value());

  // A missing row is reported by QueryRow itself, with a kind of its own, so callers can tell it
  // from a failed statement before they scan.
  auto none = pool_->QueryRow(RunDeadline(), "SELECT 1 WHERE false");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::kNoRows);

  // Untyped parameters take the type their place implies, and fail when they do not parse.
  auto bad_uuid =
      pool_->QueryRow(RunDeadline(), "SELECT count(*) FROM jobs WHERE org_id=$1", {"x"});
  ASSERT_FALSE(bad_uuid.has_value());
  EXPECT_EQ(bad_uuid.error().kind, ErrorKind::kServer);
  EXPECT_EQ(bad_uuid.error().sqlstate, "22P02");
  EXPECT_EQ(bad_uuid.error().message,
            "ERROR: invalid input syntax for type uuid: \"x\" (SQLSTATE 22P02)");
  // 1 << 40 is 1099511627776, beyond the int maximum of 2147483647. It fits the C++ argument, so
  // the refusal comes from the server, as SQLSTATE 22003 (out of range).
  auto too_big = pool_->Exec(RunDeadline(), "SELECT $1::int", {std::int64_t{1} << 40});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().sqlstate, "22003");
}

TEST_F(PoolTest, StreamHoldsItsConnectionUntilTheEnd) {
  auto rows = pool_->Query(RunDeadline(), "SELECT g, g::text FROM generate_series(1, 3) g");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  std::int64_t sum = 0;
  int seen = 0;
  while (rows->Next()) {
    // Other statements run beside the stream, on another connection.
    ASSERT_TRUE(pool_->Exec(RunDeadline(), "SELECT 1").has_value());
    // The stream keeps one connection leased, so the first Exec has to open a second. That one is
    // back in the pool after each round and is reused by the next, which keeps the idle count at
    // 1.
    EXPECT_EQ(pool_->idle_connections(), 1);
    std::int64_t g = 0;
    std::string text;
    ASSERT_TRUE(rows->Scan(g, text).has_value());
    EXPECT_EQ(std::to_string(g), text);
    sum += g;
    ++seen;
  }
  EXPECT_FALSE(rows->Err().has_value());
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(pool_->idle_connections(), 2);  // given back at the end, and reused
  EXPECT_FALSE(rows->Next());
}

TEST_F(PoolTest, StreamReportsAFailureAfterItsRows) {
  // The rows are 10/2 = 5 and 10/1 = 10; at g = 3 the divisor is 0 and the statement fails with
  // SQLSTATE 22012. Query itself succeeds, so a caller has to look at Err once Next returns false,
  // or it would take the two rows for the full result.
  auto rows = pool_->Query(RunDeadline(), "SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
  ASSERT_TRUE(rows.has_value());
  int seen = 0;
  while (rows->Next()) ++seen;
  EXPECT_EQ(seen, 2);
  ASSERT_TRUE(rows->Err().has_value());
  EXPECT_EQ(rows->Err()->sqlstate, "22012");
  // The connection survives a refused statement.
  EXPECT_EQ(pool_->open_connections(), pool_->idle_connections());
  EXPECT_TRUE(pool_->Exec(RunDeadline(), "SELECT 1").has_value());
}

TEST_F(PoolTest, FailedScanOrEarlyCloseCancelsAndDiscards) {
  {
    // NULL cannot be read into a string, so Scan fails and closes the stream with most of the
    // million rows unread. That is why the following Next returns false.
    auto rows = pool_->Query(RunDeadline(), "SELECT NULL::text FROM generate_series(1, 1000000)");
    ASSERT_TRUE(rows->Next());
    std::string text;
    EXPECT_FALSE(rows->Scan(text).has_value());
    EXPECT_FALSE(rows->Next());
  }
  {
    // A set-returning function in the select list streams its rows.
    auto rows = pool_->Query(RunDeadline(), "SELECT generate_series(1, 100000000)");
    ASSERT_TRUE(rows->Next());
    rows->Close();
  }
  EXPECT_EQ(pool_->open_connections(), 0);  // neither connection went back
  EXPECT_TRUE(NoneActive("%generate_series%"));
}

TEST_F(PoolTest, NullParameterIsSqlNull) {
  std::string answer;
  // The cast makes the argument a null character pointer, which must arrive as SQL NULL and not as
  // an empty string. The outer ::text makes the server answer "true" instead of its short boolean
  // form "t".
  ASSERT_TRUE(pool_
                  ->QueryRow(RunDeadline(), "SELECT ($1::text IS NULL)::text",
                             {static_cast<const char*>(nullptr)})
                  ->Scan(answer)
                  .has_value());
  EXPECT_EQ(answer, "true");
}

// A connection goes back to the pool only when it is idle: moving a stream or
// a lease over one whose statement still runs, or ending a lease inside a
// transaction, closes that connection instead of handing it on busy.
TEST_F(PoolTest, NoBusyConnectionGoesBackToThePool) {
  // A million rows keep this statement unfinished after one Next, so its connection is still busy
  // when the other stream is moved over it.
  auto busy = pool_->Query(RunDeadline(), "SELECT generate_series(1, 1000000)");
  auto done = pool_->Query(RunDeadline(), "SELECT 1");
  ASSERT_TRUE(busy.has_value() && done.has_value());
  ASSERT_TRUE(busy->Next());
  *busy = std::move(*done);
  // If the busy connection had gone back to the pool, one of these statements could be given it
  // and fail.
  for (int i = 0; i < 3; ++i) {
    auto r = pool_->Exec(RunDeadline(), "SELECT 1");
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // The variable now holds the one-row stream: one row, then a clean end, with no error carried
  // over from the stream it replaced.
  EXPECT_TRUE(busy->Next());
  EXPECT_FALSE(busy->Next());
  EXPECT_FALSE(busy->Err().has_value());

  auto running = pool_->Acquire(RunDeadline());
  auto spare = pool_->Acquire(RunDeadline());
  ASSERT_TRUE(running.has_value() && spare.has_value());
  // The statement is started and its result left unread, so the lease assigned over below ends
  // while its connection is still in use.
  ASSERT_TRUE(running->conn()->StartStream(RunDeadline(), "SELECT pg_sleep(0.2)", {}));
  *running = std::move(*spare);
  auto r = pool_->Exec(RunDeadline(), "SELECT 1");
  EXPECT_TRUE(r.has_value()) << r.error().message;

  {
    auto in_transaction = pool_->Acquire(RunDeadline());
    ASSERT_TRUE(in_transaction->Exec(RunDeadline(), "BEGIN").has_value());
  }
  EXPECT_TRUE(pool_->Exec(RunDeadline(), "SELECT 1").has_value());
  // Closing the connection makes the server roll the transaction back. The pattern also covers the
  // "idle in transaction (aborted)" state.
  EXPECT_EQ(sql().Value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                        " AND state LIKE 'idle in transaction%'"),
            "0");
}

TEST_F(PoolTest, ALeaseMayOutliveItsPool) {
  auto pool = Pool::Create(db_->ConnInfo());
  ASSERT_TRUE(pool.has_value());
  auto lease = (*pool)->Acquire(RunDeadline());
  ASSERT_TRUE(lease.has_value());
  // Destroys the Pool while the lease is out; the lease shares ownership of the pool's state, so
  // its connection stays usable.
  pool->reset();
  EXPECT_TRUE(lease->Exec(RunDeadline(), "SELECT 1").has_value());
  lease->Release();  // the pool is gone: the connection closes
  EXPECT_FALSE(lease->Exec(RunDeadline(), "SELECT 1").has_value());
  EXPECT_EQ(Lease().QueryRow(RunDeadline(), "SELECT 1").error().kind, ErrorKind::kClient);
}

TEST_F(PoolTest, NoCallStartsAfterTheDeadline) {
  const Deadline past = Deadline::After(-1s);
  auto row = pool_->QueryRow(past, "SELECT 1");
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().kind, ErrorKind::kDeadline);
  EXPECT_EQ(pool_->Exec(past, "SELECT 1").error().kind, ErrorKind::kDeadline);
  EXPECT_EQ(pool_->Query(past, "SELECT 1").error().kind, ErrorKind::kDeadline);
  EXPECT_EQ(pool_->Acquire(past).error().kind, ErrorKind::kDeadline);
}

TEST_F(PoolTest, StatementRunningAtTheDeadlineIsCancelled) {
  const auto start = std::chrono::steady_clock::now();
  auto r = pool_->Exec(Deadline::After(300ms), "SELECT pg_sleep(30)");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kDeadline);
  if (!billing::testing::TimingsAreMeaningless()) {
    EXPECT_LT(took, 1s);
  }
  EXPECT_EQ(pool_->open_connections(), 0);  // discarded, never reused
  EXPECT_TRUE(NoneActive("%pg_sleep%"));

  // The same for a stream that waits for its first row.
  auto rows = pool_->Query(Deadline::After(300ms), "SELECT pg_sleep(30)");
  // Query returns before the first row has arrived, so the expired deadline shows up in Next and
  // Err instead of here.
  ASSERT_TRUE(rows.has_value());
  EXPECT_FALSE(rows->Next());
  ASSERT_TRUE(rows->Err().has_value());
  EXPECT_EQ(rows->Err()->kind, ErrorKind::kDeadline);
  EXPECT_EQ(pool_->open_connections(), 0);
}

// A connection the server ended while it sat idle in the pool (an
// administrator, idle_session_timeout) is replaced when taken; one that breaks
// in use reports a lost connection and is never pooled again.
TEST_F(PoolTest, DeadConnectionsAreReplacedOrReported) {
  // Generic so that it takes a Pool or a Lease: the first asks on whichever connection the pool
  // hands out, the second on the leased one.
  auto pid = [&](auto& source) {
    std::string p;
    EXPECT_TRUE(source.QueryRow(RunDeadline(), "SELECT pg_backend_pid()::text")->Scan(p));
    return p;
  };
  const std::string idle = pid(*pool_);
  sql().Exec("SELECT pg_terminate_backend(" + idle + ")");
  // pg_terminate_backend merely signals the backend, so the test waits until it is gone; otherwise
  // the next statement might still reach it.
  ASSERT_TRUE(sql().Eventually("SELECT count(*) FROM pg_stat_activity WHERE pid = " + idle, "0"));
  EXPECT_NE(pid(*pool_), idle);
  EXPECT_EQ(pool_->open_connections(), 1);

  auto lease = pool_->Acquire(RunDeadline());
  ASSERT_TRUE(lease.has_value());
  const std::string used = pid(*lease);
  sql().Exec("SELECT pg_terminate_backend(" + used + ")");
  ASSERT_TRUE(sql().Eventually("SELECT count(*) FROM pg_stat_activity WHERE pid = " + used, "0"));
  // A leased connection is not swapped behind the caller's back, as session state could be lost
  // with it; the statement reports the loss instead.
  auto r = lease->Exec(RunDeadline(), "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kConnectionLost) << r.error().message;
  lease->Release();
  EXPECT_EQ(pool_->open_connections(), 0);
  EXPECT_TRUE(pool_->Exec(RunDeadline(), "SELECT 1").has_value());
}

TEST_F(PoolTest, StatementTextSurvivesASchemaChange) {
  sql().Exec("CREATE TABLE t (a int); INSERT INTO t VALUES (1)");
  for (int round = 0; round < 3; ++round) {
    // After the first round, a plan cached on the connection can no longer
    // return the new row type; the text then runs again, unprepared.
    auto row = pool_->QueryRow(RunDeadline(), "SELECT * FROM t");
    ASSERT_TRUE(row.has_value()) << row.error().message;
    auto rows = pool_->Query(RunDeadline(), "SELECT * FROM t");
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(rows->Next()) << (rows->Err() ? rows->Err()->message : "");
    EXPECT_FALSE(rows->Next());
    EXPECT_FALSE(rows->Err().has_value());
    sql().Exec("ALTER TABLE t ADD COLUMN b" + std::to_string(round) + " int DEFAULT 1");
  }
  std::int64_t a = 0, b0 = 0, b1 = 0, b2 = 0;
  // The table has gained b0, b1 and b2, each defaulting to 1, so the single row reads 1, 1, 1, 1
  // and adds up to 4.
  ASSERT_TRUE(pool_->QueryRow(RunDeadline(), "SELECT * FROM t")->Scan(a, b0, b1, b2).has_value());
  EXPECT_EQ(a + b0 + b1 + b2, 4);
}

// A pool whose clock the test moves.
class PoolLimitsTest : public DatabaseTest {
 protected:
  std::unique_ptr<Pool> MakePool(int max_open = 10) {
    PoolOptions options;
    options.max_open = max_open;
    // The clock reads the fixture's member through this, so the pool must not outlive the test
    // object.
    options.now = [this] { return now_; };
    auto pool = Pool::Create(db_->ConnInfo(), options);
    EXPECT_TRUE(pool.has_value());
    return *std::move(pool);
  }
  std::string BackendPid(Pool& pool) {
    std::string pid;
    EXPECT_TRUE(
        pool.QueryRow(RunDeadline(), "SELECT pg_backend_pid()::text")->Scan(pid).has_value());
    return pid;
  }
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(PoolLimitsTest, LifetimeReplacesEvenTheOnlyConnection) {
  auto pool = MakePool();
  const std::string first = BackendPid(*pool);
  // At 29 minutes the connection is past the 5 minute idle limit but is kept, as min_open is 1.
  // Two more minutes make 31, past the 30 minute lifetime, which min_open does not hold back.
  now_ += 29min;
  EXPECT_EQ(BackendPid(*pool), first);
  now_ += 2min;
  EXPECT_NE(BackendPid(*pool), first);
  EXPECT_EQ(pool->open_connections(), 1);
}

TEST_F(PoolLimitsTest, IdleConnectionsCloseWhileAnotherStaysOpen) {
  auto pool = MakePool();
  {
    // Both leases are held at once, which forces the pool to open a second connection.
    auto a = pool->Acquire(RunDeadline());
    auto b = pool->Acquire(RunDeadline());
    ASSERT_TRUE(a && b);
  }
  EXPECT_EQ(pool->idle_connections(), 2);
  now_ += 6min;
  const std::string pid = BackendPid(*pool);  // the stale ones go, but one is kept
  EXPECT_EQ(pool->open_connections(), 1);
  // The kept connection is now 12 minutes old and 6 minutes idle: within its lifetime, and spared
  // the idle limit as the last one open.
  now_ += 6min;
  EXPECT_EQ(BackendPid(*pool), pid);
}

TEST_F(PoolLimitsTest, WaitsForAFreeConnectionNoLongerThanTheDeadline) {
  auto pool = MakePool(2);
  auto a = pool->Acquire(RunDeadline());
  auto b = pool->Acquire(RunDeadline());
  ASSERT_TRUE(a && b);
  auto c = pool->Acquire(Deadline::After(100ms));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, ErrorKind::kDeadline);
  // The release has to come from another thread because this one blocks in Acquire. The lambda
  // refers to the local lease, so the thread is joined before the test ends.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    a->Release();
  });
  auto d = pool->Acquire(Deadline::After(10s));
  release.join();
  EXPECT_TRUE(d.has_value());
}

}  // namespace
}  // namespace billing::pg
