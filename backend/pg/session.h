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
#include "pg/session_options.h"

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
  // BEGIN ISOLATION LEVEL READ COMMITTED: whatever the role's default, each
  // statement sees what was committed before it started.
  static Statement BeginReadCommitted() { return {Kind::kBegin, "read committed", {}}; }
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

// Whether the server never ran the statement (see Outcome).
inline bool IsSkipped(const Outcome& o) { return !o && o.error().kind == ErrorKind::kSkipped; }

class Session {
 public:
  // Takes a connection from the pool and holds it until the session ends.
  [[nodiscard]] static std::expected<std::unique_ptr<Session>, Error> Open(
      Pool& pool, const Deadline& deadline, SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes a session-level advisory lock whose key is a SQL expression over
  // the parameters (such as "hashtextextended($1, 0)"): waits for it or only
  // tries, as the options say (see Locking).
  [[nodiscard]] std::expected<void, Error> Lock(const Deadline& deadline, std::string_view key,
                                                const Params& params);

  // Runs the statements in order and gives one outcome per statement. Once a
  // statement inside a transaction fails, the rest of that transaction is
  // skipped until it is rolled back (to a savepoint or whole), as the server
  // does; statements outside a transaction stand alone. A COMMIT of a
  // transaction that had failed ends it, and fails (the server answers it
  // with ROLLBACK). A dry run's ending gives the outcomes a COMMIT would.
  //
  // Waits: a stop request leaves a statement its grace period (see Deadline);
  // after that the statement is cancelled, and a transaction it leaves open
  // is rolled back. A COMMIT already sent is never cut off: it is waited
  // for to the deadline, and so are the statements queued before it; then
  // the server is asked to cancel them, and their answers are read for two
  // seconds more, so that the COMMIT's own answer tells what became of the
  // transaction (see commit_unanswered). A session whose deadline passes
  // inside a transaction is lost: its connection is closed, and the server
  // rolls the transaction back.
  [[nodiscard]] std::vector<Outcome> Run(const Deadline& deadline,
                                         std::span<const Statement> statements);

  // Tries for the lock once: true when this session has it now.
  [[nodiscard]] std::expected<bool, Error> TryLock(const Deadline& deadline, std::string_view key,
                                                   const Params& params);

  // Releases a lock Lock took: true when this session held it (the server's
  // pg_advisory_unlock answers false for a lock it does not hold).
  [[nodiscard]] std::expected<bool, Error> Unlock(const Deadline& deadline, std::string_view key,
                                                  const Params& params);

  // Whether the session's last call left a transaction open (or failed).
  bool InTransaction() const { return tx_ != Tx::kNone; }
  // Whether a session that has waited a while can still be used: not lost,
  // nothing open, and the server has not ended its connection meanwhile
  // (idle_session_timeout, an administrator). Never waits.
  bool StillUsable();

  // The error that lost the connection (broken, cancelled at a deadline or a
  // stop): every later call fails with it. The session never reconnects.
  const std::optional<Error>& lost() const { return lost_; }
  // Whether the last call sent a COMMIT whose answer never came (the
  // connection went, or the deadline passed and reading on did not bring
  // it): its transaction may have been kept or not.
  bool commit_unanswered() const { return commit_unanswered_; }
  // Closes the connection now: the server ends whatever it holds (its
  // transaction, its locks). Every later call fails with `why`.
  void Close(const Error& why);
  const SessionOptions& options() const { return options_; }
  // The server the session reached ("host:port"), also once it is lost.
  const std::string& where() const { return where_; }

 private:
  struct Step;
  enum class Tx { kNone, kOpen, kFailed };

  Session(Lease lease, SessionOptions options);
  // What a call sends, and whether it leaves a transaction open (its results
  // then need a flush request, there being no sync point to send them).
  struct Batch;
  // Each statement's outcome goes to out[first + its place].
  Batch Expand(std::span<const Statement> statements, std::size_t first = 0) const;
  // Sends statements[from..] and answers their outcomes; gives where the
  // next part starts: the end, or, after a dry run's ending that left its
  // failed transaction open where a COMMIT would have ended it, the
  // statement after it, which never ran and runs once that transaction has
  // been rolled back (PayRollbackOwed).
  std::size_t RunPart(const Deadline& deadline, std::span<const Statement> statements,
                      std::size_t from, std::vector<Outcome>& out);
  // A statement outside a transaction whose prepared plan the schema
  // outdated runs once more, unprepared, on its own.
  void RunStalePlansAgain(const Deadline& deadline, const Batch& batch, std::vector<Outcome>& out);
  void RunPipelined(const Deadline& deadline, Batch& batch, std::vector<Outcome>& out);
  void RunOneAtATime(const Deadline& deadline, std::vector<Step>& steps, std::vector<Outcome>& out);
  // Applies a step's outcome to what the session knows of the server's
  // transaction; turns an answer from a failed transaction into kSkipped,
  // and a COMMIT answered ROLLBACK into an error.
  void Settle(const Step& step, Outcome& outcome);
  // A dry run's check that failed leaves its transaction open where a COMMIT
  // would have ended it: ends it.
  void PayRollbackOwed(const Deadline& deadline);
  void Send(const Deadline& deadline, Batch& batch, std::vector<Outcome>& out);
  void Lose(const Error& e);

  Lease lease_;
  SessionOptions options_;
  std::optional<Error> lost_;
  Tx tx_ = Tx::kNone;
  bool segment_aborted_ = false;  // the server skips what it gets until a sync point
  bool rollback_owed_ = false;    // see PayRollbackOwed
  int owed_by_ = -1;              // the statement (a dry run's COMMIT) that left it owed
  bool commit_unanswered_ = false;
  std::string where_;
};

}  // namespace billing::pg
