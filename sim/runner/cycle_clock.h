// The time of a count of cycles of one clock, exactly as cycles_to_time()
// gives it, worked out with multiplications instead of a 128-bit division:
// the emulated core asks it at every register access.
#pragma once

#include <cstdint>

#include "sim/kernel/time.h"

namespace sim {

class CycleClock {
public:
    explicit CycleClock(uint32_t hz) { set_hz(hz); }

    void set_hz(uint32_t hz) {
        hz_ = hz == 0 ? 1 : hz;
        inverse_ = UINT64_MAX / hz_;
    }
    uint32_t hz() const { return hz_; }

    Time time_of(uint64_t cycles) const {
        if (cycles > kFastCycles) return cycles_to_time(cycles, hz_);
        return quotient(cycles * kPicosecondsPerSecond + hz_ / 2);
    }

private:
    static constexpr uint64_t kPicosecondsPerSecond = 1000000000000ULL;
    // Up to here the rounded numerator fits in 64 bits.
    static constexpr uint64_t kFastCycles = (UINT64_MAX - UINT32_MAX) / kPicosecondsPerSecond;

    // n / hz_, rounded down: the reciprocal's estimate is low by at most two.
    uint64_t quotient(uint64_t n) const {
        uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(n) * inverse_) >> 64);
        uint64_t r = n - q * hz_;
        while (r >= hz_) {
            ++q;
            r -= hz_;
        }
        return q;
    }

    uint32_t hz_ = 1;
    uint64_t inverse_ = UINT64_MAX;  // (2^64 - 1) / hz_, rounded down
};

}  // namespace sim
