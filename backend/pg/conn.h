// One connection to the server over libpq, driven without blocking so that
// every wait honours a deadline. Internal to the PostgreSQL layer: nothing
// outside backend/pg includes this header or sees a libpq type.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"
#include "pg/result.h"

namespace billing::pg {

// libpq's result behind the layer's Result.
class Result::Handle {
 public:
  explicit Handle(PGresult* r) : r_(r) {}
  ~Handle() { PQclear(r_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

// Wraps what libpq returned (null included: the end of a statement's results).
inline Result Wrap(PGresult* r) {
  return r == nullptr ? Result() : Result(std::make_unique<Result::Handle>(r));
}
inline PGresult* Raw(const Result& r) { return r ? r.handle()->get() : nullptr; }

class Conn {
 public:
  // Connects without blocking past the deadline. As libpq does, it tries the
  // hosts in turn, and a name's addresses in the resolver's order, each
  // within connect_timeout (from the connection string or PGCONNECT_TIMEOUT)
  // when that is set, passing over a server that target_session_attrs rules
  // out; a server that refuses the session ends it.
  [[nodiscard]] static std::expected<std::unique_ptr<Conn>, Error> Open(const std::string& conninfo,
                                                                        const Deadline& deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement to its end and returns its result (rows, a command
  // status or an empty query).
  [[nodiscard]] std::expected<Result, Error> Exec(const Deadline& deadline, std::string_view sql,
                                                  const Params& params);

  // Whether a statement may use the connection's cache of prepared statements.
  enum class Caching { kCached, kUnprepared };
  // How the rows of a statement come back.
  enum class Fetch { kAllAtOnce, kOneAtATime };

  // Starts a statement whose rows come back one at a time through NextResult.
  [[nodiscard]] std::expected<void, Error> StartStream(const Deadline& deadline,
                                                       std::string_view sql, const Params& params,
                                                       Caching caching = Caching::kCached);
  // What a wait that reaches its deadline does.
  enum class OnTimeout {
    kAbandon,  // cancels what runs and marks the connection broken
    kReturn,   // only returns the expiry: the caller decides (see RequestCancel)
  };
  // The next result of the running statement, or null once it is complete.
  // Waits no longer than the deadline.
  [[nodiscard]] std::expected<Result, Error> NextResult(const Deadline& deadline,
                                                        OnTimeout on_timeout = OnTimeout::kAbandon);
  // Runs one statement whose answer must not be given up at the deadline:
  // a COMMIT. Past the deadline the server is asked to cancel it, and the
  // answer is waited for until `read_on` (a synchronous-replication wait
  // that is cancelled still answers, committed); only then is the
  // connection abandoned.
  [[nodiscard]] std::expected<Result, Error> ExecReadingOn(const Deadline& deadline,
                                                           const Deadline& read_on,
                                                           std::string_view sql,
                                                           const Params& params);

  // Pipeline mode: statements are queued without waiting, sent by Flush, and
  // their results read in order with NextResult (each followed by a null; a
  // sync point gives one PGRES_PIPELINE_SYNC result and no null).
  [[nodiscard]] std::expected<void, Error> EnterPipelineMode(const Deadline& deadline);
  // Queues a statement. With a cached plan, a text not yet prepared on this
  // connection is prepared in the same pipeline just before it: then the
  // answer is true, and the Prepare's own result comes first (see SettlePrepare).
  [[nodiscard]] std::expected<bool, Error> Queue(std::string_view sql, const Params& params,
                                                 Caching caching);
  [[nodiscard]] std::expected<void, Error> QueueSync();
  // Asks the server to send what it has so far, without a sync point.
  [[nodiscard]] std::expected<void, Error> QueueFlushRequest();
  // Holds back what is queued from here on (TCP only) until Flush, so that a
  // batch leaves in as few segments as it fits in.
  void HoldWrites();
  // Sends everything queued, waiting no longer than the deadline.
  [[nodiscard]] std::expected<void, Error> Flush(const Deadline& deadline);
  // Records whether the server accepted a Prepare that Queue sent: only an
  // accepted one is used again; a refused one is prepared afresh next time.
  void SettlePrepare(std::string_view sql, bool accepted);

  // Cancels whatever runs on the server (waiting a bounded time for the cancel
  // request to go through) and marks the connection broken.
  void Abandon();
  // Asks the server to cancel what it runs, and keeps the connection: its
  // results still come, and tell whether the cancel took effect.
  void RequestCancel();

  // A broken connection is closed instead of being reused.
  void MarkBroken() { broken_ = true; }
  // No statement running and no transaction open: safe to hand to the next user.
  bool Idle() const { return !PQisBusy(conn_) && PQtransactionStatus(conn_) == PQTRANS_IDLE; }
  // An idle connection the server has said nothing on since: a connection
  // that has something to read (a termination notice, an end of file) or has
  // broken is not. Never waits.
  bool StillIdle();
  bool broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

  // The error a failed result carries; a lost connection marks this one broken.
  Error ErrorFrom(const PGresult* r);
  // The connection is no longer in step with the server: marks it broken,
  // and says what went wrong, with libpq's own words when it has any.
  Error LostStep(std::string_view what);

  // Forgets a prepared statement whose plan the server can no longer use.
  void ForgetPrepared(std::string_view sql);

  // What stands between this connection and the server (see Pooling):
  // statements are prepared once and run by name (where the build's
  // statement cache is on) but behind a transaction pooler, which may run the
  // next statement on another server session.
  void set_pooling(Pooling pooling);
  // The server process's id as libpq knows it, from the key data the server
  // (or a pooler in its place) sent when the connection started.
  int BackendPid() const { return PQbackendPID(conn_); }
  // The server it reached, as a log line names it: "host:port" (the host as
  // given, with its address when libpq was given one).
  std::string Where() const;

  // When the pool opened it, against the pool's clock.
  std::chrono::steady_clock::time_point created_at() const { return created_at_; }
  void set_created_at(std::chrono::steady_clock::time_point t) { created_at_ = t; }

 private:
  explicit Conn(PGconn* c);
  // Takes over a connection that has just been made.
  [[nodiscard]] static std::expected<std::unique_ptr<Conn>, Error> Adopt(PGconn* connected);
  [[nodiscard]] std::expected<void, Error> Send(const Deadline& deadline, std::string_view sql,
                                                const Params& params, Fetch fetch, Caching caching);
  [[nodiscard]] std::expected<std::string, Error> PreparedName(const Deadline& deadline,
                                                               std::string_view sql);
  // The rest of the running statement's results, its first one given. With
  // read_on, a deadline that passes asks the server to cancel the statement,
  // and the wait goes on until read_on (see ExecReadingOn).
  [[nodiscard]] std::expected<Result, Error> Finish(const Deadline& deadline,
                                                    const Deadline* read_on = nullptr);
  Error ConnError();
  // A name for the next statement prepared on this connection.
  std::string NextStatementName();

  void LetWritesGo();
  // Sends the statement, by its prepared name when it has one; false when
  // libpq refuses (see ConnError).
  bool SendQuery(const std::string& name, std::string_view sql, const Params& params);

  PGconn* conn_;
  bool broken_ = false;
  bool tcp_ = false;
  bool corked_ = false;
  bool prepare_;
  bool single_row_used_ = false;  // a statement has fetched its rows one at a time
  Pooling pooling_ = Pooling::kDirect;
  struct Prepared {
    std::string name;
    bool accepted = false;  // false while its Prepare waits in a pipeline
  };
  // Statement text -> the statement prepared (or being prepared) on this connection.
  std::unordered_map<std::string, Prepared> prepared_;
  std::uint64_t statements_prepared_ = 0;
  std::string statement_prefix_;  // see NextStatementName
  std::chrono::steady_clock::time_point created_at_{};
};

}  // namespace billing::pg
