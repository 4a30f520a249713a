// Seeds for the generators that make pauses between tries uneven.
#pragma once

#include <cstdint>

namespace billing {

// Another seed at every call: the system's random device is read once per
// process, on the first call, and each call after that mixes in its count.
std::uint32_t NextSeed();

}  // namespace billing
