/*
 * Turns a connection's settings into explicit, parallel lists of hosts, addresses and ports, and
 * into single attempts over them. ReadHostSettings merges the string with libpq's defaults, and
 * NamesToLookUp picks the names that need an answer. The caller brings the answers to
 * AddressOptions, whose result feeds both ConnectAttempts and, after a failure, WithHostNames. The
 * functions share no state; what ties them together is position: entry i of each list belongs to
 * the same server, so an entry is added to or left out of all the lists at once.
 */
#include "pg/hosts.h"

#include <libpq-fe.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>

#include "base/text.h"

namespace billing::pg {

// An empty list gives one empty entry, not none, and "a," gives two. Callers for whom an empty
// setting means "not given" test for that before they split.
std::vector<std::string> SplitList(std::string_view list, char separator) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t at = list.find(separator);
    // On the last entry at is npos, and substr then takes all that remains.
    out.emplace_back(list.substr(0, at));
    if (at == std::string_view::npos) return out;
    list.remove_prefix(at + 1);
  }
}

namespace {

// As libpq tells them apart: an absolute path or an abstract socket name.
bool IsSocketPath(std::string_view host) { return host.starts_with('/') || host.starts_with('@'); }

// AI_NUMERICHOST makes getaddrinfo parse the text only, so this check never waits on a name
// server.
bool IsNumericAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

bool NeedsLookup(const std::string& host) {
  return !host.empty() && !IsSocketPath(host) && !IsNumericAddress(host);
}

// The ports of the hosts, as libpq pairs them: none given, one for all, or
// one each; nullopt when the counts do not match.
std::optional<std::vector<std::string>> PortsOf(const HostSettings& settings, std::size_t hosts) {
  // One empty port per host, so that callers can index the result by host without a check.
  if (settings.port.empty()) return std::vector<std::string>(hosts);
  std::vector<std::string> ports = SplitList(settings.port);
  // A single port is repeated: "5432" for three hosts gives three entries of "5432".
  if (ports.size() == 1) return std::vector<std::string>(hosts, ports.front());
  if (ports.size() != hosts) return std::nullopt;
  return ports;
}

}  // namespace

std::expected<std::optional<std::chrono::seconds>, std::string> ParseConnectTimeout(
    std::string_view text) {
  if (text.empty()) return std::nullopt;
  // As strtol reads it in the C locale, then only white space after it.
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  auto refused = [&] {
    return std::unexpected("invalid integer value \"" + CutForLog(text) +
                           "\" for connection option \"connect_timeout\"");
  };
  std::string_view rest = text;
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // The digit is checked here because from_chars takes a minus sign itself: "+-2" would otherwise
  // pass as -2.
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return refused();
  long long value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Too many digits even for long long, such as twenty nines, end here.
  if (ec != std::errc()) return refused();
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (!rest.empty()) return refused();
  // Only digits were read, so value is not negative yet and turning its sign cannot overflow.
  if (negative) value = -value;
  // Checked after the sign is applied, since the int range is not symmetric: -2147483648 passes,
  // 2147483648 does not.
  if (value < INT_MIN || value > INT_MAX) return refused();
  if (value <= 0) return std::nullopt;
  // libpq waits at least 2 seconds, so that rounding cannot leave hardly any.
  return std::chrono::seconds(std::max(value, 2LL));
}

std::optional<HostSettings> ReadHostSettings(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* given = PQconninfoParse(conninfo.c_str(), &err);
  PQfreemem(err);
  if (given == nullptr) return std::nullopt;
  std::map<std::string, std::string, std::less<>> values;
  for (const PQconninfoOption* o = given; o->keyword != nullptr; ++o) {
    // A null val means the option was not given. An empty one (hostaddr='') was given, and its
    // entry keeps the default for that key out below.
    if (o->val != nullptr) values.emplace(o->keyword, o->val);
  }
  PQconninfoFree(given);
  // This has to come before the defaults are merged in: they can hold a "service" entry too, taken
  // from PGSERVICE, which must not lead to a refusal here.
  if (values.contains("service")) return std::nullopt;
  // What the string leaves out, libpq takes from the service named by
  // PGSERVICE, then from the environment.
  if (PQconninfoOption* defaults = PQconndefaults()) {
    for (const PQconninfoOption* o = defaults; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) values.emplace(o->keyword, o->val);  // never over a given value
    }
    PQconninfoFree(defaults);
  }
  auto value = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  return HostSettings{.host = value("host"),
                      .hostaddr = value("hostaddr"),
                      .port = value("port"),
                      .connect_timeout = value("connect_timeout"),
                      .target_session_attrs = value("target_session_attrs")};
}

std::vector<std::string> NamesToLookUp(const HostSettings& settings) {
  std::vector<std::string> names;
  // With no host there is only the default socket, and with hostaddr set libpq has no use for a
  // lookup.
  if (!settings.hostaddr.empty() || settings.host.empty()) return names;
  const std::vector<std::string> hosts = SplitList(settings.host);
  if (!PortsOf(settings, hosts.size())) return names;
  for (const std::string& host : hosts) {
    // Names keep the order in which they first appear: "b,a,b" gives b, then a.
    if (NeedsLookup(host) && std::find(names.begin(), names.end(), host) == names.end()) {
      names.push_back(host);
    }
  }
  return names;
}

std::expected<ResolvedHosts, std::string> AddressOptions(
    const HostSettings& settings,
    const std::vector<std::pair<std::string, LookupResult>>& answers) {
  const std::vector<std::string> hosts = SplitList(settings.host);
  // Ports that do not match the hosts become empty ones, so that ports[i] stays in range below.
  const std::vector<std::string> ports =
      PortsOf(settings, hosts.size()).value_or(std::vector<std::string>(hosts.size()));
  std::vector<std::string> out_hosts, out_addresses, out_ports;
  std::string failures;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    // Found by name rather than by position, since answers holds each name once while hosts may
    // repeat it: "db,db" with ports "1,2" gets all of db's addresses twice, once for each port.
    const auto answer = std::find_if(answers.begin(), answers.end(),
                                     [&](const auto& a) { return a.first == host; });
    if (answer == answers.end()) {  // a socket, a numeric address or the default
      out_hosts.push_back(host);
      // The empty address keeps the three lists the same length.
      out_addresses.emplace_back();
      out_ports.push_back(ports[i]);
      continue;
    }
    // The host goes from all three lists together with its port, so the ports after it still
    // belong to their own hosts.
    if (!answer->second) {
      if (!failures.empty()) failures += "; ";
      failures += "could not translate host name \"" + CutForLog(host) +
                  "\" to address: " + CutForLog(answer->second.error());
      continue;
    }
    for (const std::string& address : *answer->second) {
      out_hosts.push_back(host);
      out_addresses.push_back(address);
      out_ports.push_back(ports[i]);
    }
  }
  // One host that needs no lookup, or one name with an address, is enough to go on; the failures
  // then travel along in the result.
  if (out_hosts.empty()) return std::unexpected(failures);
  ResolvedHosts resolved{
      .options = {{"host", JoinWith(out_hosts, ",")}, {"hostaddr", JoinWith(out_addresses, ",")}},
      .failures = std::move(failures)};
  // One port, or none, serves every entry as it stands.
  if (SplitList(settings.port).size() > 1)
    resolved.options.emplace_back("port", JoinWith(out_ports, ","));
  return resolved;
}

Error WithHostNames(Error error, const ResolvedHosts& resolved) {
  std::vector<std::string> hosts, addresses, ports;
  for (const auto& [key, value] : resolved.options) {
    if (key == "host") hosts = SplitList(value);
    if (key == "hostaddr") addresses = SplitList(value);
    if (key == "port") ports = SplitList(value);
  }
  std::string& text = error.message;
  for (std::size_t i = 0; i < hosts.size() && i < addresses.size(); ++i) {
    if (addresses[i].empty()) continue;
    // With one port for all, an address given as such reads the same.
    const std::string port = i < ports.size() ? " " + ports[i] + " " : " ";
    // The blanks around the port make it match whole: "port 1 " is not found in "port 12 failed".
    const std::string bare = "server at \"" + addresses[i] + "\", port" + port;
    const std::string named =
        "server at \"" + CutForLog(hosts[i]) + "\" (" + addresses[i] + "), port" + port;
    for (std::size_t at = text.find(bare); at != std::string::npos;
         at = text.find(bare, at + named.size())) {
      text.replace(at, bare.size(), named);
    }
  }
  if (!resolved.failures.empty()) text = resolved.failures + "; " + text;
  return error;
}

std::optional<std::vector<ConnOptions>> ConnectAttempts(const HostSettings& settings,
                                                        const ResolvedHosts& resolved) {
  // A copy, because the checks in the loop below also need the settings as they were before the
  // resolved lists replaced them.
  HostSettings lists = settings;
  for (const auto& [key, value] : resolved.options) {
    if (key == "host") lists.host = value;
    if (key == "hostaddr") lists.hostaddr = value;
    if (key == "port") lists.port = value;
  }
  // SplitList would turn an empty setting into one empty entry; here it has to count as no list at
  // all.
  const std::vector<std::string> hosts =
      lists.host.empty() ? std::vector<std::string>() : SplitList(lists.host);
  const std::vector<std::string> addresses =
      lists.hostaddr.empty() ? std::vector<std::string>() : SplitList(lists.hostaddr);
  if (!hosts.empty() && !addresses.empty() && hosts.size() != addresses.size()) {
    return std::nullopt;
  }
  // At least one attempt: with neither host nor address it goes to the default socket.
  const std::size_t count = std::max({hosts.size(), addresses.size(), std::size_t{1}});
  const std::optional<std::vector<std::string>> ports = PortsOf(lists, count);
  if (!ports) return std::nullopt;
  std::vector<ConnOptions> attempts;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string host = hosts.empty() ? "" : hosts[i];
    const std::string address = addresses.empty() ? "" : addresses[i];
    const std::string& port = (*ports)[i];
    // libpq ignores an empty value given after the connection string, which
    // would leave the string's own list in place.
    if ((host.empty() && !settings.host.empty()) ||
        (address.empty() && !settings.hostaddr.empty()) ||
        (port.empty() && !settings.port.empty())) {
      // One such entry gives up the whole split, not just its own attempt: for host "a,,b" the
      // second attempt would pass no host, and libpq would go through all of "a,,b" again.
      return std::nullopt;
    }
    ConnOptions attempt;
    // An empty value that gets here was empty in the settings as well, or is the address of a host
    // that was not looked up, so leaving the option out changes nothing.
    if (!host.empty()) attempt.emplace_back("host", host);
    if (!address.empty()) attempt.emplace_back("hostaddr", address);
    if (!port.empty()) attempt.emplace_back("port", port);
    attempts.push_back(std::move(attempt));
  }
  return attempts;
}

}  // namespace billing::pg
