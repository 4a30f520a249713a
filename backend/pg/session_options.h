// How a session sends its statements, ends its transactions and takes its
// locks (see session.h), apart from the session itself, for the code that
// only says how sessions are to be opened.
#pragma once

namespace billing::pg {

struct SessionOptions {
  enum class Sending {
    kPipelined,  // a call's statements go out together, their results come back in order
    kOneAtATime  // each statement is answered before the next goes out
  };
  enum class Ending {
    kCommit,    // COMMIT ends each transaction
    kRollBack,  // a dry run: deferred constraints are checked, then it is rolled back
  };
  enum class Locking {
    kWait,  // Lock waits for the lock, no longer than the deadline
    kTry,   // Lock only tries, and answers kLocked when another session holds it
  };
  Sending sending = Sending::kPipelined;
  Ending ending = Ending::kCommit;
  Locking locking = Locking::kWait;
};

}  // namespace billing::pg
