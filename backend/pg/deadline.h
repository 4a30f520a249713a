// A point on the monotonic clock after which no database call starts or keeps waiting.
#pragma once

#include <algorithm>
#include <chrono>

namespace billing::pg {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point at) : at_(at) {}
  static Deadline After(Clock::duration d) { return Deadline(Clock::now() + d); }

  Clock::time_point at() const { return at_; }
  bool Expired() const { return Clock::now() >= at_; }
  // This deadline, or d from now if that comes first.
  Deadline Within(Clock::duration d) const { return Deadline(std::min(at_, Clock::now() + d)); }

 private:
  Clock::time_point at_;
};

}  // namespace billing::pg
