#include "config/db.h"

#include "pg/conninfo.h"

namespace billing::config {
namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(3);

}  // namespace

std::string DbConfig::Dsn() const {
  const std::pair<const char*, const std::string*> pairs[] = {
      {"host", &host},         {"port", &port},   {"user", &user},
      {"password", &password}, {"dbname", &name}, {"sslmode", &ssl_mode},
  };
  std::string out;
  for (const auto& [keyword, value] : pairs) {
    if (!out.empty()) out.push_back(' ');
    out += keyword;
    out.push_back('=');
    out += pg::QuoteConnValue(*value);
  }
  return out;
}

DbConfig LoadDbConfigFromEnv(const Environment& env) {
  return DbConfig{
      .host = GetEnv("DB_HOST", "127.0.0.1", env),
      .port = GetEnv("DB_PORT", "5432", env),
      .user = GetEnv("DB_USER", "postgres", env),
      .password = GetEnv("DB_PASSWORD", "", env),
      .name = GetEnv("DB_NAME", "dovo", env),
      .ssl_mode = GetEnv("DB_SSLMODE", "disable", env),
  };
}

pg::PoolOptions DefaultPoolOptions() {
  pg::PoolOptions options;
  options.max_open = 10;
  options.min_open = 1;
  options.max_lifetime = std::chrono::minutes(30);
  options.max_idle = std::chrono::minutes(5);
  return options;
}

std::expected<std::unique_ptr<pg::Pool>, pg::Error> ConnectPool(const pg::Deadline& deadline,
                                                                const DbConfig& cfg) {
  // libpq never prints a password, and no message of ours holds the
  // connection string; a parse error may quote the string around the fault,
  // so the password's quoted value is masked where it would stand there.
  auto masked = [&](pg::Error e) {
    e.message = pg::MaskSecret(std::move(e.message), cfg.password);
    return std::unexpected(std::move(e));
  };
  auto pool = pg::Pool::Create(cfg.Dsn(), DefaultPoolOptions());
  if (!pool) return masked(pool.error());
  const pg::Deadline check = deadline.Within(kCheckTimeout);
  if (auto ok = (*pool)->Ping(check); !ok) {
    (*pool)->Close();
    pg::Error e = ok.error();
    // The check's own limit, told apart from the caller's deadline.
    if (e.kind == pg::ErrorKind::kDeadline && check.at() < deadline.at()) {
      e.message = "the connection check did not finish within 3 s: " + e.message;
    }
    return masked(std::move(e));
  }
  return pool;
}

}  // namespace billing::config
