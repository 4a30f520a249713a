// The run's session: one connection held from start to end, on which every
// write of the run goes. The caller hands it a few statements at a time and
// gets one outcome per statement; how they travel (all at once in libpq's
// pipeline mode, or one at a time) and what ends a transaction (a COMMIT, or
// a rollback for a dry run) is the session's business.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/pool.h"
#include "pg/result.h"

namespace billing::pg {

// A statement as a session runs it: an ordinary one with its parameters, or
// one that begins or ends a transaction or savepoint (the session writes the
// text of those).
struct Statement {
  enum class Kind { kQuery, kBegin, kSavepoint, kRelease, kRollbackTo, kCommit, kRollback };
  Kind kind = Kind::kQuery;
  std::string sql;  // the statement; for the savepoint kinds, the savepoint's name
  Params params;

  static Statement Query(std::string sql, Params params = {}) {
    return {Kind::kQuery, std::move(sql), std::move(params)};
  }
  static Statement Begin() { return {Kind::kBegin, "", {}}; }
  static Statement Savepoint(std::string name) { return {Kind::kSavepoint, std::move(name), {}}; }
  static Statement Release(std::string name) { return {Kind::kRelease, std::move(name), {}}; }
  static Statement RollbackTo(std::string name) { return {Kind::kRollbackTo, std::move(name), {}}; }
  static Statement Commit() { return {Kind::kCommit, "", {}}; }
  static Statement Rollback() { return {Kind::kRollback, "", {}}; }
};

// What one statement came to: its result, or its error. A statement the
// server never ran because an earlier one of its transaction failed has the
// error kind kSkipped: its answer, if still wanted, must be asked for again.
using Outcome = std::expected<Result, Error>;

struct SessionOptions {
  enum class Sending {
    kPipelined,  // a call's statements go out together, their results come back in order
    kOneAtATime  // each statement is answered before the next goes out
  };
  enum class Ending {
    kCommit,    // COMMIT ends each transaction
    kRollBack,  // a dry run: deferred constraints are checked, then it is rolled back
  };
  Sending sending = Sending::kPipelined;
  Ending ending = Ending::kCommit;
};

class Session {
 public:
  // Takes a connection from the pool and holds it until the session ends.
  static std::expected<std::unique_ptr<Session>, Error> Open(Pool& pool, const Deadline& deadline,
                                                             SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes a session-level advisory lock whose key is a SQL expression over
  // the parameters (such as "hashtextextended($1, 0)"). A session that
  // commits waits for it, no longer than the deadline; a dry run only tries,
  // and answers kLocked when another session holds it.
  std::expected<void, Error> Lock(const Deadline& deadline, std::string_view key,
                                  const Params& params);

  // Runs the statements in order and gives one outcome per statement. Once a
  // statement inside a transaction fails, the rest of that transaction is
  // skipped until it is rolled back (to a savepoint or whole), as the server
  // does; statements outside a transaction stand alone. A COMMIT already sent
  // is waited for to the deadline, whatever stop is asked for.
  std::vector<Outcome> Run(const Deadline& deadline, std::span<const Statement> statements);

  // The error that lost the connection (broken, cancelled at a deadline or a
  // stop): every later call fails with it. The session never reconnects.
  const std::optional<Error>& lost() const { return lost_; }
  const SessionOptions& options() const { return options_; }

 private:
  struct Step;
  enum class Tx { kNone, kOpen, kFailed };

  Session(Lease lease, SessionOptions options);
  // What a call sends, and whether it leaves a transaction open (its results
  // then need a flush request, there being no sync point to send them).
  struct Batch;
  Batch Expand(std::span<const Statement> statements) const;
  void RunPipelined(const Deadline& deadline, Batch& batch, std::vector<Outcome>& out);
  void RunOneAtATime(const Deadline& deadline, std::vector<Step>& steps, std::vector<Outcome>& out);
  // Applies a step's outcome to what the session knows of the server's
  // transaction; turns an answer from a failed transaction into kSkipped.
  void Settle(const Step& step, Outcome& outcome);
  void Lose(const Error& e);

  Lease lease_;
  SessionOptions options_;
  std::optional<Error> lost_;
  Tx tx_ = Tx::kNone;
  bool segment_aborted_ = false;  // the server skips what it gets until a sync point
};

}  // namespace billing::pg
