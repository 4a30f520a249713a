/*
 * Sleeps in poll, so that a stop request can cut the pause short.
 */
#include "pg/deadline.h"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace billing::pg {

void Pause(const Deadline& deadline, Deadline::Clock::duration d) {
  const auto until = std::min(Deadline::Clock::now() + d, deadline.EndOfWait());
  for (;;) {
    const auto now = Deadline::Clock::now();
    // Read afresh each turn: a stop request may have moved EndOfWait since until was set.
    if (now >= until || now >= deadline.EndOfWait()) return;
    // Rounds up, so 0.4 ms left polls for 1, not a spinning 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd wake{.fd = deadline.WakeFd(), .events = POLLIN, .revents = 0};
    const int n =
        ::poll(&wake, wake.fd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (n < 0 && errno != EINTR) return;
  }
}

}  // namespace billing::pg
