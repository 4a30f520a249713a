// A small pool of connections, and the statement operations the model uses.
//
// The pool keeps no thread of its own: the lifetime and idle limits are
// checked whenever a connection is taken or given back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pg/conn.h"
#include "pg/deadline.h"
#include "pg/error.h"

namespace billing::pg {

struct PoolOptions {
  int max_open = 10;
  int min_open = 1;
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(30);
  std::chrono::steady_clock::duration max_idle = std::chrono::minutes(5);
  // The clock the limits are measured on; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class Pool;

// A connection taken from the pool. It goes back when the lease ends, or is
// closed instead when it broke or was discarded.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { Release(); }

  Conn& conn() { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

  // Runs a statement on this connection.
  std::expected<Row, Error> QueryRow(const Deadline& deadline, std::string_view sql,
                                     const Params& params = {});
  std::expected<void, Error> Exec(const Deadline& deadline, std::string_view sql,
                                  const Params& params = {});

  // Gives the connection back now (or closes it when it is broken).
  void Release();
  // Closes the connection rather than giving it back.
  void Discard();

 private:
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// The rows of a statement, fetched one at a time. The stream holds its
// connection until it has read the last row, failed, or been closed; closing
// it before the end cancels the statement and drops the connection.
class Rows {
 public:
  Rows(Lease lease, Deadline deadline, std::string sql, Params params)
      : lease_(std::move(lease)),
        deadline_(deadline),
        sql_(std::move(sql)),
        params_(std::move(params)) {}
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows() { Close(); }

  // Moves to the next row; false at the end or on failure (see Err).
  bool Next();
  // Reads the current row's columns in order. A failure closes the stream.
  template <class... T>
  std::expected<void, Error> Scan(T&... out) {
    if (!current_) return std::unexpected(Error::Client("no current row"));
    auto read = ScanRow(current_.get(), 0, out...);
    if (!read) Close();
    return read;
  }
  // The error that ended the stream, if any.
  const std::optional<Error>& Err() const { return err_; }
  void Close();

 private:
  void End(std::optional<Error> err);

  Lease lease_;
  Deadline deadline_;
  std::string sql_;
  Params params_;
  Result current_;
  std::optional<Error> err_;
  bool rows_seen_ = false;
  bool retried_ = false;
};

class Pool {
 public:
  // Checks the connection string's syntax; opens nothing yet.
  static std::expected<std::unique_ptr<Pool>, Error> Create(std::string conninfo,
                                                            PoolOptions options = {});
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes an idle connection, or opens one, waiting no longer than the deadline.
  std::expected<Lease, Error> Acquire(const Deadline& deadline);

  // Statement operations, each on a connection of its own from the pool.
  std::expected<Rows, Error> Query(const Deadline& deadline, std::string_view sql,
                                   const Params& params = {});
  std::expected<Row, Error> QueryRow(const Deadline& deadline, std::string_view sql,
                                     const Params& params = {});
  std::expected<void, Error> Exec(const Deadline& deadline, std::string_view sql,
                                  const Params& params = {});
  // Sends an empty statement (a comment only) on one connection.
  std::expected<void, Error> Ping(const Deadline& deadline);

  // Closes the idle connections; connections still leased close on return.
  void Close();

  int open_connections() const;
  int idle_connections() const;

 private:
  friend class Lease;
  Pool(std::string conninfo, PoolOptions options)
      : conninfo_(std::move(conninfo)), options_(std::move(options)) {}
  void GiveBack(std::unique_ptr<Conn> conn);
  // Removes idle connections past their limits; the caller closes them unlocked.
  void PruneLocked(std::chrono::steady_clock::time_point now,
                   std::vector<std::unique_ptr<Conn>>& closing);

  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };

  const std::string conninfo_;
  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;  // most recently returned at the back
  int open_ = 0;           // idle, leased and being opened
  bool closed_ = false;
};

}  // namespace billing::pg
