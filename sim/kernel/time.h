// Simulated time: one clock for the whole board, counted in picoseconds so
// that bit times at any baud rate and the 72 MHz cycle stay exact enough.
#pragma once

#include <cstdint>

namespace sim {

using Time = uint64_t;  // picoseconds since power-on

constexpr Time picoseconds(uint64_t n) { return n; }
constexpr Time nanoseconds(uint64_t n) { return n * 1000ULL; }
constexpr Time microseconds(uint64_t n) { return n * 1000000ULL; }
constexpr Time milliseconds(uint64_t n) { return n * 1000000000ULL; }
constexpr Time seconds(uint64_t n) { return n * 1000000000000ULL; }

// Duration of `cycles` periods of a clock of `hz`, rounded to the nearest
// picosecond; computed in 128 bits so that long spans stay exact, in 64
// where that gives the same result without overflow (the bit and clock
// times models ask for on every event).
constexpr Time cycles_to_time(uint64_t cycles, uint64_t hz) {
    uint64_t scaled = 0;
    if (!__builtin_mul_overflow(cycles, 1000000000000ULL, &scaled) && scaled <= UINT64_MAX - hz / 2)
        return (scaled + hz / 2) / hz;
    return static_cast<Time>((static_cast<unsigned __int128>(cycles) * 1000000000000ULL + hz / 2) / hz);
}

constexpr double to_seconds(Time t) { return static_cast<double>(t) * 1e-12; }

}  // namespace sim
