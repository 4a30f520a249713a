// A point on the monotonic clock after which no database call starts or keeps
// waiting, and what a wait does once the process has been asked to stop.
#pragma once

#include <algorithm>
#include <chrono>

#include "pg/error.h"
#include "pg/stop.h"

namespace billing::pg {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // What a wait does after a first stop request (a second one ends every wait).
  enum class OnStop {
    kEndNow,  // end at once: a lock wait, connecting, a stream's next row
    kGrace,   // end kGracePeriod after the request unless the answer came first
    kFinish,  // keep waiting, to the deadline: a COMMIT already sent
  };
  static constexpr Clock::duration kGracePeriod = std::chrono::seconds(1);

  explicit Deadline(Clock::time_point at, const StopSignal* stop = nullptr,
                    OnStop on_stop = OnStop::kEndNow)
      : at_(at), stop_(stop), on_stop_(on_stop) {}
  static Deadline After(Clock::duration d) { return Deadline(Clock::now() + d); }

  Clock::time_point at() const { return at_; }
  // This deadline, or d from now if that comes first.
  Deadline Within(Clock::duration d) const {
    return Deadline(std::min(at_, Clock::now() + d), stop_, on_stop_);
  }
  // The same deadline, watching stop requests, with this behaviour on one.
  Deadline Stoppable(const StopSignal* stop, OnStop on_stop) const {
    return Deadline(at_, stop, on_stop);
  }
  Deadline OnStopRequest(OnStop on_stop) const { return Deadline(at_, stop_, on_stop); }
  // A deadline d from now, watching the same stop requests the same way:
  // time granted past this one (reading a COMMIT's answer, say).
  Deadline Later(Clock::duration d) const { return Deadline(Clock::now() + d, stop_, on_stop_); }

  // Whether a stop has been asked for (the caller takes no new work then).
  bool StopRequested() const { return stop_ != nullptr && stop_->requests() > 0; }

  // When a wait under this deadline must end, as things stand now.
  Clock::time_point EndOfWait() const {
    const int requests = stop_ == nullptr ? 0 : stop_->requests();
    if (requests == 0) return at_;
    if (requests >= 2) return std::min(at_, stop_->first_at());
    switch (on_stop_) {
      case OnStop::kEndNow:
        return std::min(at_, stop_->first_at());
      case OnStop::kGrace:
        return std::min(at_, stop_->first_at() + kGracePeriod);
      case OnStop::kFinish:
        break;
    }
    return at_;
  }
  bool Expired() const { return Clock::now() >= EndOfWait(); }
  // A descriptor that becomes readable when a stop request changes EndOfWait,
  // for waits to poll beside their socket; -1 when none can.
  int WakeFd() const { return stop_ == nullptr ? -1 : stop_->WakeFd(); }

  // The error of a wait that reached EndOfWait: the deadline, or the stop.
  Error Expiry() const {
    if (Clock::now() >= at_ || !StopRequested()) return Error::DeadlinePassed();
    return Error::Interrupted();
  }

 private:
  Clock::time_point at_;
  const StopSignal* stop_ = nullptr;
  OnStop on_stop_ = OnStop::kEndNow;
};

// Waits for `d`, or until the deadline's end of wait comes first (a stop
// request brings it forward, and ends the pause at once).
void Pause(const Deadline& deadline, Deadline::Clock::duration d);

}  // namespace billing::pg
