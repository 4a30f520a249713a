// locked-lookup LOCK_CONNINFO OTHER_CONNINFO: takes a session-level advisory
// lock over the first connection string, as a run takes its organisation's,
// says "locked", then connects with the second one, whose host name the test
// makes slow to look up, as a run opens its stream once it holds the lock. A
// test kills it meanwhile; the lock must go with it.
#include <cstdio>
#include <memory>

#include "pg/pool.h"
#include "pg/resolve.h"
#include "pg/session.h"

int main(int argc, char** argv) {
  using namespace billing::pg;
  if (argc != 3) {
    std::fputs("usage: locked-lookup LOCK_CONNINFO OTHER_CONNINFO\n", stderr);
    return 2;
  }
  SetLookupHelper({.path = BILLING_CRON_BINARY, .test_hooks = true});
  const Deadline deadline = Deadline::After(std::chrono::minutes(2));
  auto locking = Pool::Create(argv[1]);
  if (!locking) return 1;
  auto session = Session::Open(**locking, deadline);
  if (!session) {
    std::fprintf(stderr, "session: %s\n", session.error().message.c_str());
    return 1;
  }
  if (auto locked = (*session)->Lock(deadline, "hashtext($1)", {"locked-lookup"}); !locked) {
    std::fprintf(stderr, "lock: %s\n", locked.error().message.c_str());
    return 1;
  }
  std::puts("locked");
  std::fflush(stdout);
  auto other = Pool::Create(argv[2]);
  if (!other) return 1;
  const auto pinged = (*other)->Ping(deadline);
  std::puts(pinged ? "connected" : pinged.error().message.c_str());
  return 0;
}
