// Host name lookups that honour a deadline.
//
// libpq looks host names up with a blocking call, even when it connects
// without blocking: a resolver that never answered held the command until the
// resolver gave up, far past its deadlines. So the layer looks the names up
// itself and hands libpq the addresses (hosts.h). It asks glibc's
// getaddrinfo_a, which asks what libpq's getaddrinfo would (nsswitch.conf's
// modules in their order, the addresses ordered by gai.conf) from threads of
// glibc's own, and is given the name alone.
//
// The wait is bounded; the lookup is not, as glibc cannot stop one that its
// thread has begun. Such a lookup goes on after its caller has given up, and
// glibc writes into its request and result when the resolver answers; so both
// live on the heap, in a list that is never freed, until a later lookup finds
// them done and frees them. At exit one may still be there, reachable from
// that list: not a leak. The threads are the process's own, so a run killed
// while it looks a name up leaves nothing behind that holds its connections,
// and the organisation's lock goes with it at once.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pg/deadline.h"
#include "pg/error.h"
#include "pg/hosts.h"

namespace billing::pg {

// Looks the names up side by side and waits for the answers until the
// deadline's end of wait (a stop request brings it forward) or `cap`, and no
// longer. An answer still missing then is nullopt: its lookup is abandoned.
std::vector<std::optional<LookupResult>> LookUpNames(const std::vector<std::string>& names,
                                                     const Deadline& deadline,
                                                     Deadline::Clock::time_point cap);

// The names of the settings looked up under the deadline, and within
// connect_timeout when set: what Conn::Open adds to the connection string so
// that libpq makes no lookup of its own.
std::expected<ResolvedHosts, Error> ResolveHosts(const HostSettings& settings,
                                                 const Deadline& deadline);

// For tests, for every later lookup: rules "NAME=ANSWER" separated by ';'.
// ANSWER is a comma-separated list of addresses, "!" and the reason the
// lookup fails, or "~" and a number of milliseconds to wait before the
// resolver is asked. Names without a rule go to the resolver; no rules, no
// hook. The command sets none.
void SetLookupTestRules(std::string rules);

// For tests: how many abandoned lookups glibc is still running, once those it
// has finished are freed.
std::size_t LookupsStillRunning();

}  // namespace billing::pg
