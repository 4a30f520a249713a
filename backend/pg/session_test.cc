// The run's session against a real server, sending pipelined and one at a time.
#include "pg/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/pgtest.h"

namespace billing::pg {
namespace {

using namespace std::chrono_literals;
using Sending = SessionOptions::Sending;

}  // namespace

void PrintTo(SessionOptions::Sending s, std::ostream* os) {
  *os << (s == SessionOptions::Sending::kPipelined ? "pipelined" : "one at a time");
}

namespace {

std::string Text(const Outcome& o) {
  if (!o) {
    switch (o.error().kind) {
      case ErrorKind::kSkipped:
        return "error - skipped";
      case ErrorKind::kDeadline:
        return "error deadline";
      default:
        return "error " + (o.error().sqlstate.empty() ? std::string("-") : o.error().sqlstate);
    }
  }
  std::string v;
  if (o->RowCount() == 0 || o->ColumnCount() != 1) return "ok";
  return o->ScanRow(0, v) ? v : "unreadable";
}

// A stop request 200 ms from now, from another thread, as a signal would come.
std::jthread StopSoon(StopSignal& stop, int signal_number) {
  return std::jthread([&stop, signal_number] {
    std::this_thread::sleep_for(200ms);
    stop.Notify(signal_number);
  });
}

std::vector<std::string> Texts(const std::vector<Outcome>& out) {
  std::vector<std::string> t;
  for (const Outcome& o : out) t.push_back(Text(o));
  return t;
}

class SessionTest : public billing::testing::DatabaseTest,
                    public ::testing::WithParamInterface<Sending> {
 protected:
  // A dry run's session (kRollBack) only tries for locks, as the command's does.
  std::unique_ptr<Session> Open(SessionOptions::Ending ending = SessionOptions::Ending::kCommit) {
    const auto locking = ending == SessionOptions::Ending::kCommit ? SessionOptions::Locking::kWait
                                                                   : SessionOptions::Locking::kTry;
    auto s = Session::Open(*pool_, RunDeadline(),
                           {.sending = GetParam(), .ending = ending, .locking = locking});
    EXPECT_TRUE(s.has_value());
    return s ? *std::move(s) : nullptr;
  }
  static Statement Q(std::string sql) { return Statement::Query(std::move(sql)); }
  bool Gone(std::string_view like) {
    return sql().Eventually(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "pid <> pg_backend_pid() AND state = 'active' AND query LIKE '" +
            std::string(like) + "'",
        "0");
  }
};

// What a session tells of a script of calls, and what the server holds after
// it: the same, whichever way the statements travel. Once a statement of a
// transaction fails, the server skips the rest of it until it is rolled back,
// and what it says in the failed state is no answer; a statement outside a
// transaction stands alone; a COMMIT of a failed transaction ends it and
// fails; a deadline that passes inside a transaction ends it.
TEST_P(SessionTest, WhatEachScriptComesTo) {
  const Statement begin = Statement::Begin(), commit = Statement::Commit(),
                  rollback = Statement::Rollback();
  struct Call {
    std::vector<Statement> statements;
    std::vector<std::string> want;
    bool past_deadline = false;
  };
  const struct {
    const char* name;
    SessionOptions::Ending ending;
    std::vector<Call> calls;
    const char* rows;  // what t holds at the end
  } cases[] = {
      {"a failure skips the rest of its transaction until a rollback",
       SessionOptions::Ending::kCommit,
       {{{begin, Q("INSERT INTO t VALUES (1)"), Q("SELECT 1/0"), Q("INSERT INTO t VALUES (2)"),
          commit, Q("SELECT 'after'")},
         {"ok", "ok", "error 22012", "error - skipped", "error - skipped", "error - skipped"}},
        {{rollback, Q("SELECT 'after'"), Q("SELECT 1/0"), Q("SELECT 'alone'")},
         {"ok", "after", "error 22012", "alone"}}},
       ""},
      {"a savepoint takes a failure back, and the transaction goes on",
       SessionOptions::Ending::kCommit,
       {{{begin, Q("INSERT INTO t VALUES (1)"), Statement::Savepoint("s"), Q("SELECT 1/0"),
          Q("SELECT 'skipped'")},
         {"ok", "ok", "ok", "error 22012", "error - skipped"}},
        {{Statement::RollbackTo("s"), Statement::Release("s"), Q("INSERT INTO t VALUES (2)"),
          commit, Q("SELECT 'on'")},
         {"ok", "ok", "ok", "ok", "on"}}},
       "1,2"},
      {"a COMMIT sent after its transaction failed ends it, and fails",
       SessionOptions::Ending::kCommit,
       {{{begin, Q("INSERT INTO t VALUES (1)"), Q("SELECT 1/0")}, {"ok", "ok", "error 22012"}},
        {{commit, Q("SELECT 'after'")}, {"error -", "after"}}},
       ""},
      {"a dry run's ending after its transaction failed ends it, and fails",
       SessionOptions::Ending::kRollBack,
       {{{begin, Q("INSERT INTO t VALUES (1)"), Q("SELECT 1/0")}, {"ok", "ok", "error 22012"}},
        {{commit, Q("SELECT 'after'")}, {"error -", "after"}}},
       ""},
      {"a dry run's ending skipped after a failure leaves the transaction to the caller",
       SessionOptions::Ending::kRollBack,
       {{{begin, Q("INSERT INTO t VALUES (1)"), Statement::Savepoint("s"), Q("SELECT 1/0"), commit},
         {"ok", "ok", "ok", "error 22012", "error - skipped"}},
        {{Statement::RollbackTo("s"), commit, Q("SELECT 'after'")}, {"ok", "ok", "after"}}},
       ""},
      {"a deadline passed inside a transaction ends it",
       SessionOptions::Ending::kCommit,
       {{{begin, Q("INSERT INTO t VALUES (1)")}, {"ok", "ok"}},
        {{commit, Q("SELECT 'after'")}, {"error deadline", "error deadline"}, true}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql().Exec("DROP TABLE IF EXISTS t; CREATE TABLE t (a int)");
    auto session = Open(c.ending);
    for (const Call& call : c.calls) {
      const Deadline deadline = call.past_deadline ? Deadline::After(-1s) : RunDeadline();
      EXPECT_EQ(Texts(session->Run(deadline, call.statements)), call.want);
    }
    // Nothing is left open on the server, whatever the session came to.
    EXPECT_TRUE(sql().Eventually(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "state LIKE 'idle in transaction%'",
        "0"));
    session.reset();
    EXPECT_EQ(sql().Value("SELECT COALESCE(string_agg(a::text, ',' ORDER BY a), '') FROM t"),
              c.rows);
  }
}

// A connection that fetched rows one at a time before (libpq keeps that
// mode on) gives a session whole results, its statements prepared or not.
TEST_P(SessionTest, AConnectionThatStreamedGivesWholeResults) {
  for (Pooling pooling : {Pooling::kDirect, Pooling::kTransactionPooler}) {
    pool_->SetPooling(pooling);
    {
      auto rows = pool_->Query(RunDeadline(), "SELECT g FROM generate_series(1, 3) g");
      ASSERT_TRUE(rows.has_value());
      while (rows->Next()) {
      }
      ASSERT_FALSE(rows->Err().has_value());
    }
    auto session = Open();
    const Statement one[] = {Q("SELECT 'one'"), Q("SELECT 'two'")};
    EXPECT_EQ(Texts(session->Run(RunDeadline(), one)), (std::vector<std::string>{"one", "two"}));
  }
}

// A statement whose Prepare fails reports the Prepare's error, and is
// prepared afresh once the schema allows it.
TEST_P(SessionTest, AFailedPrepareIsTheStatementsError) {
  auto session = Open();
  const Statement read[] = {Q("SELECT count(b)::text FROM u"), Q("SELECT 'next'")};
  sql().Exec("CREATE TABLE u (a int)");
  EXPECT_EQ(Texts(session->Run(RunDeadline(), read)),
            (std::vector<std::string>{"error 42703", "next"}));
  sql().Exec("ALTER TABLE u ADD COLUMN b int");
  EXPECT_EQ(Texts(session->Run(RunDeadline(), read)), (std::vector<std::string>{"0", "next"}));
  // A plan the schema outdated outside a transaction runs again by itself.
  const Statement all[] = {Q("SELECT count(*)::text FROM (SELECT * FROM u) x"),
                           Q("SELECT * FROM u")};
  EXPECT_TRUE(session->Run(RunDeadline(), all)[1].has_value());
  sql().Exec("ALTER TABLE u ADD COLUMN c int");
  const auto again = session->Run(RunDeadline(), all);
  EXPECT_TRUE(again[1].has_value()) << again[1].error().message;
  EXPECT_EQ(again[1] ? again[1]->ColumnCount() : 0, 3);
}

// At the deadline the statement running is cancelled on the server and the
// session is lost for good: the run never writes on another connection.
TEST_P(SessionTest, TheDeadlineCancelsAndLosesTheSession) {
  auto session = Open();
  const Statement slow[] = {Statement::Begin(), Q("SELECT pg_sleep(30)"), Statement::Commit()};
  const auto start = std::chrono::steady_clock::now();
  const auto out = session->Run(Deadline::After(300ms), slow);
  EXPECT_EQ(out[1].error().kind, ErrorKind::kDeadline);
  if (!billing::testing::TimingsAreMeaningless()) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
  EXPECT_TRUE(Gone("%pg_sleep%"));
  ASSERT_TRUE(session->lost().has_value());
  const Statement one[] = {Q("SELECT 1")};
  EXPECT_EQ(session->Run(RunDeadline(), one)[0].error().kind, ErrorKind::kDeadline);
}

// A stop request leaves a statement a second to answer, ends a lock wait at
// once, and never cancels a COMMIT already sent.
TEST_P(SessionTest, StopRequests) {
  sql().Exec(
      "CREATE TABLE v (a int); CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql "
      "AS $$ BEGIN PERFORM pg_sleep(1.5); RETURN NULL; END $$; CREATE CONSTRAINT TRIGGER slow "
      "AFTER INSERT ON v DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION "
      "slow_commit()");
  {
    StopSignal stop;
    auto session = Open();
    const Deadline work = RunDeadline().Stoppable(&stop, Deadline::OnStop::kGrace);
    std::jthread signal = StopSoon(stop, 15);
    // The COMMIT outlasts the grace period, and still commits.
    const Statement insert[] = {Statement::Begin(), Q("INSERT INTO v VALUES (1)"),
                                Statement::Commit()};
    const auto out = session->Run(work, insert);
    EXPECT_TRUE(out[2].has_value()) << out[2].error().message;
    EXPECT_EQ(sql().Value("SELECT count(*) FROM v"), "1");
    // After the grace period nothing new starts.
    std::this_thread::sleep_for(1100ms);
    const Statement one[] = {Q("SELECT 1")};
    EXPECT_EQ(session->Run(work, one)[0].error().kind, ErrorKind::kInterrupted);
  }
  {
    // What runs before a COMMIT is cancelled after the grace period, and
    // the COMMIT then ends nothing: the transaction is left to roll back.
    StopSignal stop;
    auto session = Open();
    const Deadline work = RunDeadline().Stoppable(&stop, Deadline::OnStop::kGrace);
    std::jthread signal = StopSoon(stop, 15);
    const auto start = std::chrono::steady_clock::now();
    const Statement insert[] = {Statement::Begin(), Q("INSERT INTO v VALUES (2)"),
                                Q("SELECT pg_sleep(30)"), Statement::Commit()};
    const auto out = session->Run(work, insert);
    EXPECT_TRUE(out[1].has_value());
    EXPECT_FALSE(out[2].has_value());
    EXPECT_FALSE(out[3].has_value());
    if (!billing::testing::TimingsAreMeaningless()) {
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, 1100ms);
      EXPECT_LT(took, 2500ms);
    }
    // The transaction outlived the run's time: its connection is closed.
    EXPECT_TRUE(session->lost().has_value());
    EXPECT_TRUE(Gone("%pg_sleep%"));
    EXPECT_EQ(sql().Value("SELECT count(*) FROM v"), "1");
  }
  {
    StopSignal stop;
    auto session = Open();
    const Deadline work = RunDeadline().Stoppable(&stop, Deadline::OnStop::kGrace);
    std::jthread signal = StopSoon(stop, 15);
    const auto start = std::chrono::steady_clock::now();
    const Statement slow[] = {Q("SELECT pg_sleep(30)")};
    const auto out = session->Run(work, slow);
    EXPECT_EQ(out[0].error().kind, ErrorKind::kInterrupted);
    if (!billing::testing::TimingsAreMeaningless()) {
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, 1100ms);
      EXPECT_LT(took, 2500ms);
    }
    EXPECT_TRUE(Gone("%pg_sleep%"));
  }
  {
    StopSignal stop;
    auto holder = Open();
    ASSERT_TRUE(holder->Lock(RunDeadline(), "hashtextextended($1, 0)", {"k"}).has_value());
    auto waiter = Open();
    std::jthread signal = StopSoon(stop, 2);
    const auto start = std::chrono::steady_clock::now();
    auto locked = waiter->Lock(RunDeadline().Stoppable(&stop, Deadline::OnStop::kEndNow),
                               "hashtextextended($1, 0)", {"k"});
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().kind, ErrorKind::kInterrupted);
    if (!billing::testing::TimingsAreMeaningless()) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
  }
}

// A dry run's session keeps nothing, checks deferred constraints where a
// COMMIT would, and only tries for a lock.
TEST_P(SessionTest, ADryRunRollsBack) {
  sql().Exec(
      "CREATE TABLE w (a int UNIQUE DEFERRABLE INITIALLY DEFERRED); INSERT INTO w VALUES (1)");
  auto dry = Open(SessionOptions::Ending::kRollBack);
  const Statement fine[] = {Statement::Begin(), Q("INSERT INTO w VALUES (2)"), Statement::Commit(),
                            Q("SELECT count(*)::text FROM w")};
  EXPECT_EQ(Texts(dry->Run(RunDeadline(), fine)),
            (std::vector<std::string>{"ok", "ok", "ok", "1"}));
  const Statement clash[] = {Statement::Begin(), Q("INSERT INTO w VALUES (1)"), Statement::Commit(),
                             Q("SELECT 'after'")};
  EXPECT_EQ(Texts(dry->Run(RunDeadline(), clash)),
            (std::vector<std::string>{"ok", "ok", "error 23505", "after"}));
  EXPECT_EQ(sql().Value("SELECT count(*) FROM w"), "1");

  auto real = Open();
  ASSERT_TRUE(real->Lock(RunDeadline(), "hashtextextended($1, 0)", {"org"}).has_value());
  auto tried = dry->Lock(RunDeadline(), "hashtextextended($1, 0)", {"org"});
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error().kind, ErrorKind::kLocked);
  real.reset();  // its connection closes, and the lock goes with it
  EXPECT_TRUE(sql().Eventually(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
      "(SELECT oid FROM pg_database WHERE datname = current_database())",
      "0"));
  EXPECT_TRUE(dry->Lock(RunDeadline(), "hashtextextended($1, 0)", {"org"}).has_value());
}

INSTANTIATE_TEST_SUITE_P(BothWays, SessionTest,
                         ::testing::Values(Sending::kPipelined, Sending::kOneAtATime),
                         [](const auto& param_info) {
                           return param_info.param == Sending::kPipelined ? "Pipelined"
                                                                          : "OneAtATime";
                         });

}  // namespace
}  // namespace billing::pg
