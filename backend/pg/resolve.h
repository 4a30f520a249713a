// Host name lookups that honour a deadline, and the attempts a connection
// makes, address by address.
//
// libpq looks host names up with a blocking call, even when it connects
// without blocking: a resolver that never answered held the command until the
// resolver gave up, far past its deadlines. So the layer looks the names up
// itself, each in a helper process of its own that it can end at any time,
// and hands libpq the addresses: host keeps the name (TLS verify-full and the
// password file go by it), hostaddr gets the addresses.
//
// The helper is a program started afresh (posix_spawn: nothing of ours runs
// between fork and exec), in practice the command itself in its lookup mode.
// It holds no descriptor of the process that started it but the pipe its
// answer goes to, so a session's connection, and the advisory lock it holds,
// ends with the command even while a lookup is still under way; and it dies
// with the process that started it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pg/deadline.h"
#include "pg/error.h"

namespace billing::pg {

// The program that looks names up: started as `path kLookupHelperArg
// <parent pid> <name>`, it must call LookupHelperMain.
struct LookupHelper {
  std::string path;
  // Hands kLookupTestHookVar on to the helper from this process's
  // environment; without it the helper never sees that variable.
  bool test_hooks = false;
};

// Sets the helper for every later lookup; set once, before the first
// connection (the command: its own executable; test programs: the built
// command). While none is set, a name cannot be looked up.
void SetLookupHelper(LookupHelper helper);

inline constexpr std::string_view kLookupHelperArg = "--internal-name-lookup";

// For tests: rules "NAME=ANSWER" separated by ';'. ANSWER is a
// comma-separated list of addresses, "!" and the reason the lookup fails, or
// "~" and a number of milliseconds to wait before the resolver is asked.
// Names without a rule go to the resolver.
inline constexpr const char* kLookupTestHookVar = "BILLING_TEST_LOOKUP";

// Whether main was started as a lookup helper (argv[1] is kLookupHelperArg).
bool IsLookupHelperCall(int argc, const char* const* argv);
// The helper's whole life: looks argv[3] up as SystemLookup does, writes the
// answer to standard output, and returns the exit status. It ends at once if
// the process that started it (argv[2]) is gone, and is killed when it goes.
int LookupHelperMain(int argc, const char* const* argv);

// A name's numeric addresses in the resolver's order, or why it has none.
using LookupResult = std::expected<std::vector<std::string>, std::string>;

// The system's resolver, as libpq asks it: getaddrinfo for stream sockets of
// any address family.
LookupResult SystemLookup(const std::string& name);

// Looks the names up side by side, each in a helper process, and waits for
// the answers until the deadline's end of wait (a stop request brings it
// forward) or `cap`, and no longer. An answer still missing then is nullopt:
// its lookup is abandoned, its process killed and reaped. The wait is one
// poll() over the processes' pipes and the deadline's wake descriptor.
std::vector<std::optional<LookupResult>> LookUpNames(const std::vector<std::string>& names,
                                                     const Deadline& deadline,
                                                     Deadline::Clock::time_point cap);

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
// nullopt when libpq will refuse the string (it then says why), or when it
// names a service of its own, whose file may hold any of these.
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

// The names of the settings looked up under the deadline, and within
// connect_timeout when set: what Conn::Open adds to the connection string so
// that libpq makes no lookup of its own.
std::expected<ResolvedHosts, Error> ResolveHosts(const HostSettings& settings,
                                                 const Deadline& deadline);

// The connection attempts libpq would make, one address each, in its order:
// the hosts in turn, a name's addresses in the resolver's order. Each holds
// the host, hostaddr and port options of its attempt (none for the default
// socket). nullopt where the attempts cannot be told apart here (lists that
// libpq refuses, an empty entry in a list): one attempt then goes through them
// all as libpq does.
std::optional<std::vector<ConnOptions>> ConnectAttempts(const HostSettings& settings,
                                                        const ResolvedHosts& resolved);

}  // namespace billing::pg
