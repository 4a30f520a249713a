#include "config/db.h"

namespace billing::config {
namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(3);

void appendQuoted(std::string& out, std::string_view value) {
  out.push_back('\'');
  for (char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

}  // namespace

std::string DBConfig::DSN() const {
  const std::pair<const char*, const std::string*> pairs[] = {
      {"host", &Host},         {"port", &Port},   {"user", &User},
      {"password", &Password}, {"dbname", &Name}, {"sslmode", &SSLMode},
  };
  std::string out;
  for (const auto& [keyword, value] : pairs) {
    if (!out.empty()) out.push_back(' ');
    out += keyword;
    out.push_back('=');
    appendQuoted(out, *value);
  }
  return out;
}

DBConfig LoadDBConfigFromEnv(const Environment& env) {
  return DBConfig{
      .Host = GetEnv("DB_HOST", "127.0.0.1", env),
      .Port = GetEnv("DB_PORT", "5432", env),
      .User = GetEnv("DB_USER", "postgres", env),
      .Password = GetEnv("DB_PASSWORD", "", env),
      .Name = GetEnv("DB_NAME", "dovo", env),
      .SSLMode = GetEnv("DB_SSLMODE", "disable", env),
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
                                                                const DBConfig& cfg) {
  // libpq never prints a password, but a parse error quotes the string around
  // the fault: mask the password wherever it might show.
  auto masked = [&](pg::Error e) {
    e.message = pg::MaskSecret(std::move(e.message), cfg.Password);
    return std::unexpected(std::move(e));
  };
  auto pool = pg::Pool::Create(cfg.DSN(), DefaultPoolOptions());
  if (!pool) return masked(pool.error());
  if (auto ok = (*pool)->Ping(deadline.Within(kCheckTimeout)); !ok) {
    (*pool)->Close();
    return masked(ok.error());
  }
  return pool;
}

}  // namespace billing::config
