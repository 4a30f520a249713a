// One connection to the server over libpq, driven without blocking so that
// every wait honours a deadline.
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

namespace billing::pg {

// A statement parameter. Texts and integers alike go out as untyped text, so
// the server gives each the type its place in the statement implies.
class Param {
 public:
  Param(std::string_view text) : text_(text) {}        // NOLINT(google-explicit-constructor)
  Param(const std::string& text) : text_(text) {}      // NOLINT(google-explicit-constructor)
  Param(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  Param(std::int64_t n) : text_(std::to_string(n)) {}  // NOLINT(google-explicit-constructor)
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
using Params = std::vector<Param>;

// A read target that takes a value as the server renders it; NULL reads as empty.
struct Bytes {
  std::string data;
};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Reads column col of row into a typed target. NULL into a text, an integer or
// a boolean is a read failure, as is a value that does not fit the target.
std::expected<void, Error> ScanValue(const PGresult* r, int row, int col, std::string& out);
std::expected<void, Error> ScanValue(const PGresult* r, int row, int col, std::int64_t& out);
std::expected<void, Error> ScanValue(const PGresult* r, int row, int col, bool& out);
std::expected<void, Error> ScanValue(const PGresult* r, int row, int col, Bytes& out);

// Reads the columns of one row, in order, into the targets.
template <class... T>
std::expected<void, Error> ScanRow(const PGresult* r, int row, T&... out) {
  if (PQnfields(r) != static_cast<int>(sizeof...(T))) {
    return std::unexpected(Error::Client("expected " + std::to_string(sizeof...(T)) +
                                         " columns, got " + std::to_string(PQnfields(r))));
  }
  std::expected<void, Error> status;
  int col = 0;
  (void)((status = ScanValue(r, row, col++, out)).has_value() && ...);
  return status;
}

// The first row of a statement's result; the connection has already gone back.
class Row {
 public:
  explicit Row(Result r) : result_(std::move(r)) {}
  template <class... T>
  std::expected<void, Error> Scan(T&... out) const {
    return ScanRow(result_.get(), 0, out...);
  }

 private:
  Result result_;
};

class Conn {
 public:
  // Connects without blocking past the deadline, nor past connect_timeout
  // (from the connection string or PGCONNECT_TIMEOUT) when that is set.
  static std::expected<std::unique_ptr<Conn>, Error> Open(const std::string& conninfo,
                                                          const Deadline& deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement to its end and returns its result (rows, a command
  // status or an empty query).
  std::expected<Result, Error> Exec(const Deadline& deadline, std::string_view sql,
                                    const Params& params);

  // Starts a statement whose rows come back one at a time through NextResult.
  // allow_prepared false runs the text unprepared even where statements are cached.
  std::expected<void, Error> StartStream(const Deadline& deadline, std::string_view sql,
                                         const Params& params, bool allow_prepared = true);
  // The next result of the running statement, or null once it is complete.
  // Waits no longer than the deadline; a statement still running then is
  // cancelled and the connection is marked broken.
  std::expected<Result, Error> NextResult(const Deadline& deadline);

  // Cancels whatever runs on the server (waiting a bounded time for the cancel
  // request to go through) and marks the connection broken.
  void Abandon();

  // A broken connection is closed instead of being reused.
  void MarkBroken() { broken_ = true; }
  bool broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

  // The error a failed result carries; a lost connection marks this one broken.
  Error ErrorFrom(const PGresult* r);

  // Forgets a prepared statement whose plan the server can no longer use.
  void ForgetPrepared(std::string_view sql);

  std::chrono::steady_clock::time_point created_at;  // set by the pool, against its clock

 private:
  explicit Conn(PGconn* c) : conn_(c) {}
  std::expected<void, Error> Send(const Deadline& deadline, std::string_view sql,
                                  const Params& params, bool single_row, bool prepare);
  std::expected<void, Error> Flush(const Deadline& deadline);
  std::expected<std::string, Error> PreparedName(const Deadline& deadline, std::string_view sql);
  std::expected<Result, Error> Finish(const Deadline& deadline);
  Error ConnError();

  PGconn* conn_;
  bool broken_ = false;
  // Statement text -> name of the statement prepared on this connection.
  std::unordered_map<std::string, std::string> prepared_;
  std::uint64_t statements_prepared_ = 0;
};

// Whether an error says a prepared statement's plan no longer fits the schema;
// the statement then runs once more unprepared.
bool IsStalePlan(const Error& e);

}  // namespace billing::pg
