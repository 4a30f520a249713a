// Requests to stop, as signals deliver them, for every wait to notice at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace billing::pg {

// A signal handler may only touch atomics that need no lock.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Records a request (the signal's number, or any positive number) and
  // wakes every wait. Safe to call from a signal handler.
  void Notify(int signal_number) noexcept;

  // How many requests so far.
  int requests() const noexcept { return requests_.load(std::memory_order_acquire); }
  // The first request's signal number, 0 before any.
  int signal_number() const noexcept { return signal_number_.load(std::memory_order_acquire); }
  // When the first request came, on the steady clock.
  std::chrono::steady_clock::time_point first_at() const noexcept;

  // Readable once the next request arrives: the first while there was none,
  // the second after the first; -1 after the second (every wait has ended).
  int WakeFd() const noexcept;

 private:
  std::atomic<int> requests_{0};
  std::atomic<int> signal_number_{0};
  std::atomic<std::int64_t> first_at_ns_{0};
  int first_[2] = {-1, -1};   // pipe written on the first request
  int second_[2] = {-1, -1};  // and on the second
};

}  // namespace billing::pg
