#include "config/db.h"

#include <array>
#include <optional>

#include "base/text.h"
#include "pg/conninfo.h"

namespace billing::config {
namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(3);

// libpq's SSL modes, from the least protection to the most.
constexpr std::array<std::string_view, 6> kSslModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};

// The mode's place in kSslModes; -1 for a value libpq refuses.
int SslModeRank(std::string_view mode) {
  for (std::size_t i = 0; i < kSslModes.size(); ++i) {
    if (kSslModes[i] == mode) return static_cast<int>(i);
  }
  return -1;
}

// The server's limit on an application name (NAMEDATALEN - 1); it would cut
// a longer one itself.
constexpr std::size_t kMaxApplicationName = 63;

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
  DbConfig cfg{
      .host = GetEnv("DB_HOST", "127.0.0.1", env),
      .port = GetEnv("DB_PORT", "5432", env),
      .user = GetEnv("DB_USER", "postgres", env),
      .password = GetEnv("DB_PASSWORD", "", env),
      .name = GetEnv("DB_NAME", "dovo", env),
      .ssl_mode = GetEnv("DB_SSLMODE", "", env),
      .pool_mode = GetEnv("DB_POOL_MODE", "auto", env),
  };
  if (cfg.ssl_mode.empty()) {
    // The default, disable, would send in clear text what PGSSLMODE was set to protect.
    const std::string libpq_mode = GetEnv("PGSSLMODE", "", env);
    cfg.ssl_mode = SslModeRank(libpq_mode) > 0 ? libpq_mode : "disable";
  }
  // Several hosts are a primary and its standbys: a run writes, so it goes
  // to the one that takes writes, unless the user says otherwise.
  if (cfg.host.find(',') != std::string::npos && GetEnv("PGTARGETSESSIONATTRS", "", env).empty()) {
    cfg.target_session_attrs = "read-write";
  }
  return cfg;
}

std::vector<std::string> OverriddenLibpqVariables(const DbConfig& cfg, const Environment& env) {
  struct Pair {
    std::string_view libpq, ours, fallback;
    const std::string& used;
    bool secret;
  };
  const Pair pairs[] = {
      {"PGHOST", "DB_HOST", "127.0.0.1", cfg.host, false},
      {"PGPORT", "DB_PORT", "5432", cfg.port, false},
      {"PGUSER", "DB_USER", "postgres", cfg.user, false},
      {"PGPASSWORD", "DB_PASSWORD", "", cfg.password, true},
      {"PGDATABASE", "DB_NAME", "dovo", cfg.name, false},
      {"PGSSLMODE", "DB_SSLMODE", "disable", cfg.ssl_mode, false},
  };
  std::vector<std::string> lines;
  for (const Pair& p : pairs) {
    const std::string value = GetEnv(p.libpq, "", env);
    if (value.empty() || value == p.used) continue;
    const bool explicit_ours = !GetEnv(p.ours, "", env).empty();
    std::string line(p.libpq);
    if (!p.secret) line += "=" + CutForLog(value);
    line += " is set but " + std::string(p.ours);
    if (explicit_ours) {
      line += p.secret ? std::string(" wins") : "=" + CutForLog(p.used) + " wins";
    } else if (p.secret) {
      line += " (empty: the password file) wins; set DB_PASSWORD or use a password file";
    } else {
      line += " (default " + std::string(p.fallback) + ") wins; set " + std::string(p.ours);
    }
    lines.push_back(std::move(line));
  }
  if (const std::string service = GetEnv("PGSERVICE", "", env); !service.empty()) {
    lines.push_back("PGSERVICE=" + CutForLog(service) +
                    " is set but DB_HOST, DB_PORT, DB_USER, DB_NAME and DB_SSLMODE (or their "
                    "defaults) win over its host, port, user, dbname and sslmode; its other "
                    "settings apply");
  }
  return lines;
}

std::string ApplicationName(std::string_view org_id, const Environment& env,
                            std::string_view instance) {
  if (!GetEnv("PGAPPNAME", "", env).empty()) return "";
  std::string name = instance.empty() ? "billing-cron org=" + std::string(org_id)
                                      : "billing-cron instance=" + std::string(instance);
  if (name.size() > kMaxApplicationName) name.resize(kMaxApplicationName);
  return name;
}

namespace {

// The pooling DB_POOL_MODE gives; auto starts as the safe side, a
// transaction pooler, until SettlePooling knows better.
std::optional<pg::Pooling> GivenPooling(std::string_view mode) {
  if (mode == "none") return pg::Pooling::kDirect;
  if (mode == "session") return pg::Pooling::kSessionPooler;
  if (mode == "transaction" || mode == "auto") return pg::Pooling::kTransactionPooler;
  return std::nullopt;
}

}  // namespace

std::expected<Pooling, pg::Error> SettlePooling(const pg::Deadline& deadline, pg::Pool& pool,
                                                const DbConfig& cfg) {
  if (cfg.pool_mode != "auto")
    return Pooling{GivenPooling(cfg.pool_mode).value_or(pg::Pooling::kTransactionPooler)};
  auto behind = pool.BehindPooler(deadline);
  if (!behind) return std::unexpected(behind.error());
  const Pooling settled{*behind ? pg::Pooling::kTransactionPooler : pg::Pooling::kDirect, *behind};
  pool.SetPooling(settled.pooling);
  return settled;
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
  pg::PoolOptions options = DefaultPoolOptions();
  const std::optional<pg::Pooling> given = GivenPooling(cfg.pool_mode);
  if (!given) {
    return std::unexpected(pg::Error::Client("DB_POOL_MODE=" + QuoteForLog(cfg.pool_mode) +
                                             " is none of auto, none, session and transaction"));
  }
  options.pooling = *given;
  if (!cfg.application_name.empty()) {
    options.connection_options.emplace_back("application_name", cfg.application_name);
  }
  if (!cfg.target_session_attrs.empty()) {
    options.connection_options.emplace_back("target_session_attrs", cfg.target_session_attrs);
  }
  auto pool = pg::Pool::Create(cfg.Dsn(), std::move(options));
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
