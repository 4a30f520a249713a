#include "base/seed.h"

#include <atomic>
#include <random>

namespace billing {

std::uint32_t NextSeed() {
  static const std::uint64_t start = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
  }();
  static std::atomic<std::uint64_t> calls{0};
  // splitmix64 of the start and the count (unsigned arithmetic wraps).
  std::uint64_t z =
      start + 0x9e3779b97f4a7c15ULL * (calls.fetch_add(1, std::memory_order_relaxed) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}

}  // namespace billing
