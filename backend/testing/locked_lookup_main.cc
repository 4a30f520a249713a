// locked-lookup LOCK_CONNINFO OTHER_CONNINFO LOOKUP_RULES: takes a
// session-level advisory lock over the first connection string, as a run
// takes its organisation's, says "locked", then connects with the second one,
// whose host name the rules (as SetLookupTestRules takes them) make slow to
// look up, as a run opens its stream once it holds the lock; it says "looking
// up" on standard error first. A test kills it meanwhile; the lock must go
// with it.
#include <cstdio>
#include <memory>

#include "pg/pool.h"
#include "pg/resolve.h"
#include "pg/session.h"

int main(int argc, char** argv) {
  using namespace billing::pg;
  if (argc != 4) {
    std::fputs("usage: locked-lookup LOCK_CONNINFO OTHER_CONNINFO LOOKUP_RULES\n", stderr);
    return 2;
  }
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
  SetLookupTestRules(argv[3]);
  auto other = Pool::Create(argv[2]);
  if (!other) return 1;
  std::fputs("looking up\n", stderr);
  const auto pinged = (*other)->Ping(deadline);
  std::puts(pinged ? "connected" : pinged.error().message.c_str());
  return 0;
}
