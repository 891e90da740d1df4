#include "sim/mcu/dwt.h"

#include <algorithm>
#include <numeric>

namespace sim {

namespace {
constexpr uint64_t kPicosecondsPerSecond = 1000000000000ULL;
// CYCCNTENA, POSTPRESET, POSTINIT, CYCTAP, SYNCTAP, PCSAMPLENA, and the
// event and trace enables.
constexpr uint32_t kCtrlWritable = 0x007F1FFF;
constexpr unsigned kNumcompShift = 28;
// How far from the anchor the slope is exact (see cycles_since_anchor).
constexpr uint64_t kSlopeSpan = ((unsigned __int128){1} << 76) / 1000000000000ULL;

uint32_t narrow(uint32_t word, uint32_t offset, unsigned size) {
    return (word & lane_mask(offset, size)) >> lane_shift(offset);
}
}  // namespace

Dwt::Dwt(Scheduler& scheduler, ChipPort& port) : scheduler_(scheduler), port_(port) {}

void Dwt::reset() {
    ctrl_ = 0;
    trace_enabled_ = false;
    counting_ = false;
    anchor_time_ = scheduler_.now();
    anchor_count_ = 0;
    anchor_hz_ = 0;
}

// floor(d * hz / 10^12) for any d: whole seconds give whole hz; of the rest
// (below 10^12, so its product with a 32-bit hz stays below 2^72), dividing
// by 2^12 first leaves a 64-bit division by the constant 5^12.
uint64_t Dwt::exact_cycles(uint64_t d) const {
    constexpr uint64_t kFivePower12 = kPicosecondsPerSecond >> 12;
    static_assert(kFivePower12 << 12 == kPicosecondsPerSecond);
    const uint64_t hz = anchor_hz_;
    const uint64_t seconds = d / kPicosecondsPerSecond, rest = d % kPicosecondsPerSecond;
    const auto scaled = static_cast<uint64_t>((static_cast<unsigned __int128>(rest) * hz) >> 12);
    return seconds * hz + scaled / kFivePower12;
}

// Read at every poll pass: one multiplication. With slope_ the ceiling of
// hz * 2^76 / 10^12 (below 2^64 for any hz under 244 MHz), it overshoots
// d * hz / 10^12 by less than d / 2^76, which stays below the 1/10^12 that
// separates that quotient from the next whole number as long as d is under
// 2^76 / 10^12 picoseconds (75 ms): the floor is exact. Further from the
// anchor, the anchor first moves on by whole cycles.
uint64_t Dwt::cycles_since_anchor(Time t) const {
    if (!counting_ || t <= anchor_time_) return 0;
    uint64_t d = t - anchor_time_;
    const Time now = scheduler_.now();
    if (d >= kSlopeSpan && step_ != 0 && now > anchor_time_) {
        // Never past now: a count asked for a later time must not lose
        // the ones before it.
        const uint64_t upto = std::min(d, now - anchor_time_);
        const uint64_t moved = upto - upto % step_;
        anchor_count_ += static_cast<uint32_t>(exact_cycles(moved));
        anchor_time_ += moved;
        d -= moved;
    }
    if (d >= kSlopeSpan || slope_ == 0) return exact_cycles(d);
    return static_cast<uint64_t>((static_cast<unsigned __int128>(d) * slope_) >> kSlopeShift);
}

uint32_t Dwt::count_at(Time t) const {
    const auto cycles = static_cast<uint32_t>(cycles_since_anchor(t));  // may move the anchor first
    return anchor_count_ + cycles;
}

std::optional<Time> Dwt::time_of_count(uint32_t count) const {
    if (!counting_) return std::nullopt;
    const Time now = scheduler_.now();
    const uint64_t elapsed = cycles_since_anchor(now);
    // Modulo 2^32: a wrap on the way counts.
    const uint32_t ahead = count - (anchor_count_ + static_cast<uint32_t>(elapsed));
    // The clock edge of that cycle, rounded up to the picosecond so that
    // count_at() of it gives `count`.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(elapsed + ahead) * kPicosecondsPerSecond;
    const Time edge = anchor_time_ + static_cast<Time>((scaled + anchor_hz_ - 1) / anchor_hz_);
    return edge < now ? now : edge;
}

// Moves the anchor to now, keeping the count, before anything that changes
// how it goes on.
void Dwt::rebase() {
    anchor_count_ = cycle_count();
    anchor_time_ = scheduler_.now();
}

void Dwt::update_counting() {
    rebase();
    anchor_hz_ = port_.clock_hz();
    counting_ = trace_enabled_ && (ctrl_ & kCtrlCyccntena) != 0 && anchor_hz_ != 0;
    set_slope();
}

void Dwt::set_slope() {
    slope_ = 0;
    step_ = 0;
    const uint64_t hz = anchor_hz_;
    if (hz == 0) return;
    const unsigned __int128 scaled = (static_cast<unsigned __int128>(hz) << kSlopeShift) + kPicosecondsPerSecond - 1;
    const unsigned __int128 slope = scaled / kPicosecondsPerSecond;
    if (slope >> 64 != 0) return;  // a clock this fast takes the exact way every time
    slope_ = static_cast<uint64_t>(slope);
    // Whole cycles take a multiple of 10^12 / gcd(hz, 10^12) picoseconds.
    const uint64_t step = kPicosecondsPerSecond / std::gcd(hz, kPicosecondsPerSecond);
    if (step < kSlopeSpan) step_ = step;
}

void Dwt::set_trace_enabled(bool enabled) {
    if (enabled == trace_enabled_) return;
    trace_enabled_ = enabled;
    update_counting();
}

void Dwt::clock_changed() {
    if (port_.clock_hz() != anchor_hz_) update_counting();
}

uint32_t Dwt::read(uint32_t offset, unsigned size) {
    const uint32_t word = offset & ~3U;
    uint32_t value = 0;
    switch (word) {
        case kCtrl: value = (ctrl_ & kCtrlWritable) | (kComparators << kNumcompShift); break;
        case kCyccnt: value = cycle_count(); break;
        default: break;  // profiling counters, PCSR, comparators, identification: zero
    }
    return narrow(value, offset, size);
}

void Dwt::write(uint32_t offset, uint32_t value, unsigned size) {
    const uint32_t word = offset & ~3U;
    const uint32_t lanes = lane_mask(offset, size);
    value = (value << lane_shift(offset)) & lanes;
    switch (word) {
        case kCtrl:
            ctrl_ = ((ctrl_ & ~lanes) | value) & kCtrlWritable;
            update_counting();
            break;
        case kCyccnt:
            rebase();
            anchor_count_ = (anchor_count_ & ~lanes) | value;
            break;
        default: break;
    }
}

void DebugControlBlock::reset() {
    demcr_ = 0;
    dwt_.set_trace_enabled(false);
}

uint32_t DebugControlBlock::read(uint32_t offset, unsigned size) {
    return (offset & ~3U) == kDemcr ? narrow(demcr_, offset, size) : 0;
}

void DebugControlBlock::write(uint32_t offset, uint32_t value, unsigned size) {
    if ((offset & ~3U) != kDemcr) return;
    const uint32_t lanes = lane_mask(offset, size);
    demcr_ = ((demcr_ & ~lanes) | ((value << lane_shift(offset)) & lanes)) & kDemcrWritable;
    dwt_.set_trace_enabled((demcr_ & kDemcrTrcena) != 0);
}

}  // namespace sim
