// Where a connection goes, as libpq reads it: the host, address and port
// lists, and the attempts it makes over them, address by address.
//
// The layer looks host names up itself (resolve.h) and hands libpq the
// addresses: host keeps the name (TLS verify-full and the password file go by
// it), hostaddr gets the addresses. libpq 15 has no load_balance_hosts: the
// hosts are tried in the order given, a name's addresses in the resolver's.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pg/error.h"

namespace billing::pg {

// The entries of a list as libpq splits host, hostaddr and port: "a,,b" is
// three, the second empty.
std::vector<std::string> SplitList(std::string_view list, char separator = ',');

// The settings of a connection that say where it goes, as libpq will take
// them: from the connection string, else from the environment (PGHOST,
// PGHOSTADDR, PGPORT, PGCONNECT_TIMEOUT, PGTARGETSESSIONATTRS) or the service
// file named by PGSERVICE. Each of the first three may be a comma-separated list.
struct HostSettings {
  std::string host;
  std::string hostaddr;
  std::string port;
  std::string connect_timeout;
  std::string target_session_attrs;
};
// nullopt when libpq will refuse the string (it then says why), or when the
// string names a service (service=): that service's file may hold any of
// these, so such a connection is left to libpq whole, its own blocking name
// lookups included. PGSERVICE, from the environment, is read as above.
std::optional<HostSettings> ReadHostSettings(const std::string& conninfo);

// connect_timeout as libpq reads it: a decimal int with white space allowed
// around it ("2 " is 2). nullopt for no limit (empty, 0 or negative); 1 is
// taken as 2 seconds. Anything else is refused in libpq's words.
std::expected<std::optional<std::chrono::seconds>, std::string> ParseConnectTimeout(
    std::string_view text);

// The host names that libpq would look up: none when hostaddr is set (libpq
// then connects to those addresses) or when the ports cannot be matched to the
// hosts (libpq refuses that before any lookup); never a Unix-socket path, an
// empty entry (the default socket) or a numeric address. Each name once.
std::vector<std::string> NamesToLookUp(const HostSettings& settings);

// A name's numeric addresses in the resolver's order, or why it has none.
using LookupResult = std::expected<std::vector<std::string>, std::string>;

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

// The connection attempts libpq would make, one address each, in its order:
// the hosts in turn, a name's addresses in the resolver's order. Each holds
// the host, hostaddr and port options of its attempt (none for the default
// socket). nullopt where the attempts cannot be told apart here (lists that
// libpq refuses, an empty entry in a list): one attempt then goes through them
// all as libpq does.
std::optional<std::vector<ConnOptions>> ConnectAttempts(const HostSettings& settings,
                                                        const ResolvedHosts& resolved);

}  // namespace billing::pg
