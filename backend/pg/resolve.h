// Host name lookups that honour a deadline.
//
// libpq looks host names up with a blocking call, even when it connects
// without blocking: a resolver that never answers held the command until the
// resolver gave up, far past its deadlines. So the layer looks the names up
// itself, each in a child process of its own that it can end at any time,
// and hands libpq the addresses: host keeps the name (TLS verify-full and the
// password file go by it), hostaddr gets the addresses.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pg/deadline.h"
#include "pg/error.h"

namespace billing::pg {

// A name's numeric addresses in the resolver's order, or why it has none.
using LookupResult = std::expected<std::vector<std::string>, std::string>;
// How a name is looked up, in the child process.
using LookupFunction = std::function<LookupResult(const std::string& name)>;

// The system's resolver, as libpq asks it: getaddrinfo for stream sockets of
// any address family.
LookupResult SystemLookup(const std::string& name);

// Looks the names up side by side, each in a child process, and waits for
// the answers until the deadline's end of wait (a stop request brings it
// forward) or `cap`, and no longer. An answer still missing then is nullopt:
// its lookup is abandoned, its process killed and reaped. The wait is one
// poll() over the processes' pipes and the deadline's wake descriptor.
std::vector<std::optional<LookupResult>> LookUpNames(const std::vector<std::string>& names,
                                                     const Deadline& deadline,
                                                     Deadline::Clock::time_point cap,
                                                     const LookupFunction& lookup = SystemLookup);

// The settings of a connection that say where it goes, as libpq will take
// them: from the connection string, else from the environment (PGHOST,
// PGHOSTADDR, PGPORT, PGCONNECT_TIMEOUT) or the service file named by
// PGSERVICE. Each may be a comma-separated list.
struct HostSettings {
  std::string host;
  std::string hostaddr;
  std::string port;
  std::string connect_timeout;
};
// nullopt when libpq will refuse the string (it then says why), or when it
// names a service of its own, whose file may hold any of these.
std::optional<HostSettings> ReadHostSettings(const std::string& conninfo);

// The host names that libpq would look up: none when hostaddr is set (libpq
// then connects to those addresses) or when the ports cannot be matched to the
// hosts (libpq refuses that before any lookup); never a Unix-socket path, an
// empty entry (the default socket) or a numeric address. Each name once.
std::vector<std::string> NamesToLookUp(const HostSettings& settings);

// Connection options, added after the connection string.
using ConnOptions = std::vector<std::pair<std::string, std::string>>;

struct ResolvedHosts {
  // host, hostaddr and, when each host has its own port, port: one entry per
  // address of each name (host='db,db' hostaddr='10.0.0.5,10.0.0.6'), and
  // the other hosts as they stand with an empty address. Empty when there was
  // nothing to look up.
  ConnOptions options;
  // The names left out for want of an address, in libpq's words; empty when none.
  std::string failures;
};

// The options for the answers. A name without addresses is left out, as
// libpq passes over a host it cannot look up; with no host left, the error
// says why.
std::expected<ResolvedHosts, std::string> AddressOptions(
    const HostSettings& settings, const std::vector<std::pair<std::string, LookupResult>>& answers);

// The error of a connection that failed, told as libpq tells it when it looks
// the names up itself: after the names it could not look up, and with each
// server it was given by address named by its host name too ("at \"db\"
// (10.0.0.5), port 5432"), where libpq would give the address alone.
Error WithHostNames(Error error, const ResolvedHosts& resolved);

// What Conn::Open adds to the connection string so that libpq makes no
// lookup of its own: the names looked up under the deadline (and within
// connect_timeout when set).
std::expected<ResolvedHosts, Error> ResolveHosts(const std::string& conninfo,
                                                 const Deadline& deadline,
                                                 const LookupFunction& lookup = SystemLookup);

}  // namespace billing::pg
