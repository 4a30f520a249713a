#include "pg/pool.h"

#include <vector>

namespace billing::pg {

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Lease::Release() {
  if (conn_ && pool_ != nullptr) pool_->GiveBack(std::move(conn_));
  conn_.reset();
}

void Lease::Discard() {
  if (conn_) conn_->MarkBroken();
  Release();
}

std::expected<Row, Error> Lease::QueryRow(const Deadline& deadline, std::string_view sql,
                                          const Params& params) {
  auto result = conn_->Exec(deadline, sql, params);
  if (!result) return std::unexpected(result.error());
  if (PQntuples(result->get()) < 1) return std::unexpected(Error::NoRows());
  return Row(*std::move(result));
}

std::expected<void, Error> Lease::Exec(const Deadline& deadline, std::string_view sql,
                                       const Params& params) {
  auto result = conn_->Exec(deadline, sql, params);
  if (!result) return std::unexpected(result.error());
  return {};
}

bool Rows::Next() {
  current_.reset();
  if (!lease_) return false;
  // No call starts once the deadline has passed, even when rows are buffered.
  if (deadline_.Expired()) {
    err_ = Error::Deadline();
    Close();
    return false;
  }
  std::optional<Error> failure;
  for (;;) {
    auto next = lease_.conn().NextResult(deadline_);
    if (!next) {
      End(next.error());
      return false;
    }
    if (!*next) {  // the statement is complete
      if (failure && !rows_seen_ && !retried_ && IsStalePlan(*failure) && !lease_.conn().broken()) {
        // A plan prepared before a schema change: run the text once more, unprepared.
        lease_.conn().ForgetPrepared(sql_);
        if (auto restarted = lease_.conn().StartStream(deadline_, sql_, params_, false);
            !restarted) {
          End(restarted.error());
          return false;
        }
        failure.reset();
        retried_ = true;
        continue;
      }
      End(std::move(failure));
      return false;
    }
    switch (PQresultStatus(next->get())) {
      case PGRES_SINGLE_TUPLE:
        rows_seen_ = true;
        current_ = *std::move(next);
        return true;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        break;  // read on to the null that completes the statement
      default:
        failure = lease_.conn().ErrorFrom(next->get());
        break;
    }
  }
}

void Rows::End(std::optional<Error> err) {
  err_ = std::move(err);
  current_.reset();
  lease_.Release();  // a broken connection is closed rather than pooled
}

void Rows::Close() {
  current_.reset();
  if (!lease_) return;
  // The statement may still be sending rows: stop it, and never reuse the connection.
  lease_.conn().Abandon();
  lease_.Discard();
}

std::expected<std::unique_ptr<Pool>, Error> Pool::Create(std::string conninfo,
                                                         PoolOptions options) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err);
  if (parsed == nullptr) {
    std::string message = err ? OneLine(err) : "cannot parse the connection string";
    PQfreemem(err);
    return std::unexpected(Error::Client(std::move(message)));
  }
  PQconninfoFree(parsed);
  return std::unique_ptr<Pool>(new Pool(std::move(conninfo), std::move(options)));
}

std::expected<Lease, Error> Pool::Acquire(const Deadline& deadline) {
  std::vector<std::unique_ptr<Conn>> closing;  // closed after the lock is let go
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return std::unexpected(Error::Client("the connection pool is closed"));
    if (deadline.Expired()) return std::unexpected(Error::Deadline());
    PruneLocked(options_.now(), closing);
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back().conn);
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (open_ < options_.max_open) {
      ++open_;
      lock.unlock();
      closing.clear();
      auto conn = Conn::Open(conninfo_, deadline);
      if (!conn) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return std::unexpected(conn.error());
      }
      (*conn)->created_at = options_.now();
      return Lease(this, *std::move(conn));
    }
    cv_.wait_until(lock, deadline.at());
  }
}

void Pool::GiveBack(std::unique_ptr<Conn> conn) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    const auto now = options_.now();
    if (closed_ || conn->broken() || now - conn->created_at >= options_.max_lifetime) {
      --open_;
      closing.push_back(std::move(conn));
    } else {
      idle_.push_back(Idle{std::move(conn), now});
    }
    PruneLocked(now, closing);
  }
  cv_.notify_one();
}

void Pool::PruneLocked(std::chrono::steady_clock::time_point now,
                       std::vector<std::unique_ptr<Conn>>& closing) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    const bool too_old = now - it->conn->created_at >= options_.max_lifetime;
    // An idle connection closes only while another stays open.
    const bool idle_too_long = now - it->since >= options_.max_idle && open_ > options_.min_open;
    if (too_old || idle_too_long || it->conn->broken()) {
      closing.push_back(std::move(it->conn));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
}

std::expected<Rows, Error> Pool::Query(const Deadline& deadline, std::string_view sql,
                                       const Params& params) {
  auto lease = Acquire(deadline);
  if (!lease) return std::unexpected(lease.error());
  if (auto started = lease->conn().StartStream(deadline, sql, params); !started) {
    return std::unexpected(started.error());
  }
  return Rows(*std::move(lease), deadline, std::string(sql), params);
}

std::expected<Row, Error> Pool::QueryRow(const Deadline& deadline, std::string_view sql,
                                         const Params& params) {
  auto lease = Acquire(deadline);
  if (!lease) return std::unexpected(lease.error());
  return lease->QueryRow(deadline, sql, params);
}

std::expected<void, Error> Pool::Exec(const Deadline& deadline, std::string_view sql,
                                      const Params& params) {
  auto lease = Acquire(deadline);
  if (!lease) return std::unexpected(lease.error());
  return lease->Exec(deadline, sql, params);
}

std::expected<void, Error> Pool::Ping(const Deadline& deadline) {
  return Exec(deadline, "-- ping");
}

void Pool::Close() {
  std::deque<Idle> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    closing.swap(idle_);
  }
  cv_.notify_all();
}

int Pool::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::idle_connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace billing::pg
