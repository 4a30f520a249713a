/*
 * Counts stop requests and makes one pipe readable for the first and another for the second.
 * Notify may run inside a signal handler, so it shares its state through atomics, and WakeFd picks
 * the pipe to wait on from the current count.
 */
#include "pg/stop.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace billing::pg {
namespace {

void OpenPipe(int (&fds)[2]) {
  // Non-blocking, so a write from a signal handler cannot stall. Without a pipe both ends are -1,
  // and Notify still counts but writes nothing.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
}

void ClosePipe(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

StopSignal::StopSignal() {
  OpenPipe(first_);
  OpenPipe(second_);
}

StopSignal::~StopSignal() {
  ClosePipe(first_);
  ClosePipe(second_);
}

void StopSignal::Notify(int signal_number) noexcept {
  // Only async-signal-safe calls: atomics, clock_gettime and write.
  const int before = requests_.load(std::memory_order_relaxed);
  if (before == 0) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    first_at_ns_.store(std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec,
                       std::memory_order_relaxed);
    signal_number_.store(signal_number, std::memory_order_relaxed);
  }
  // Comes after the stores above: its release half lets a reader who sees a count of 1 through
  // requests() see the time and number too.
  const int after = requests_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const char byte = 1;
  if (after == 1 && first_[1] >= 0) (void)!::write(first_[1], &byte, 1);
  if (after == 2 && second_[1] >= 0) (void)!::write(second_[1], &byte, 1);
}

std::chrono::steady_clock::time_point StopSignal::first_at() const noexcept {
  // steady_clock reads CLOCK_MONOTONIC, the clock Notify records.
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(first_at_ns_.load(std::memory_order_relaxed)));
}

int StopSignal::WakeFd() const noexcept {
  switch (requests()) {
    case 0:
      return first_[0];
    case 1:
      return second_[0];
    default:
      return -1;
  }
}

}  // namespace billing::pg
