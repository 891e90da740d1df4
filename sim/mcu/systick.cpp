#include "sim/mcu/systick.h"

namespace sim {

namespace {
constexpr uint32_t kEnable = 1U << 0, kTickint = 1U << 1, kClksource = 1U << 2, kCountflag = 1U << 16;
constexpr uint32_t kCounterMask = 0x00FFFFFF;
constexpr uint64_t kPicosecondsPerSecond = 1000000000000ULL;
}  // namespace

SysTick::SysTick(Scheduler& scheduler, ChipPort& port) : scheduler_(scheduler), port_(port) {}

SysTick::~SysTick() {
    if (event_) scheduler_.cancel(event_);
}

void SysTick::reset() {
    if (event_) scheduler_.cancel(event_);
    event_ = 0;
    enable_ = tickint_ = clksource_ = countflag_ = false;
    reload_ = 0;
    anchor_time_ = scheduler_.now();
    anchor_value_ = 0;
    anchor_hz_ = 0;
    wraps_seen_ = 0;
}

uint32_t SysTick::counter_hz() const {
    const uint32_t hclk = port_.clock_hz();
    return clksource_ ? hclk : hclk / 8;
}

uint64_t SysTick::ticks_at(Time t) const {
    if (!enable_ || anchor_hz_ == 0 || t <= anchor_time_) return 0;
    return static_cast<uint64_t>(static_cast<unsigned __int128>(t - anchor_time_) * anchor_hz_ /
                                 kPicosecondsPerSecond);
}

// Time from the anchor to the clock edge of tick `ticks` (rounded up to the
// picosecond, so that ticks_at() of it gives `ticks` exactly).
Time SysTick::tick_offset(uint64_t ticks) const {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(ticks) * kPicosecondsPerSecond;
    return static_cast<Time>((scaled + anchor_hz_ - 1) / anchor_hz_);
}

// The counter decrements on each tick; on the tick after it reached 0 it
// reloads RELOAD (so the period is RELOAD + 1 ticks, and a RELOAD of 0
// stops it at 0).
uint32_t SysTick::value_after(uint64_t ticks) const {
    if (ticks <= anchor_value_) return anchor_value_ - static_cast<uint32_t>(ticks);
    if (reload_ == 0) return 0;
    const uint64_t since_reload = ticks - anchor_value_ - 1;
    return reload_ - static_cast<uint32_t>(since_reload % (static_cast<uint64_t>(reload_) + 1));
}

// Ticks (counted from the anchor) at which the counter goes from 1 to 0.
std::optional<uint64_t> SysTick::first_wrap() const {
    if (anchor_value_ > 0) return anchor_value_;
    if (reload_ > 0) return static_cast<uint64_t>(reload_) + 1;
    return std::nullopt;
}

uint64_t SysTick::wraps_within(uint64_t ticks) const {
    const auto first = first_wrap();
    if (!first || ticks < *first) return 0;
    if (reload_ == 0) return 1;
    return 1 + (ticks - *first) / (static_cast<uint64_t>(reload_) + 1);
}

std::optional<uint64_t> SysTick::next_wrap_after(uint64_t ticks) const {
    const auto first = first_wrap();
    if (!first) return std::nullopt;
    if (*first > ticks) return first;
    if (reload_ == 0) return std::nullopt;
    const uint64_t period = static_cast<uint64_t>(reload_) + 1;
    return *first + ((ticks - *first) / period + 1) * period;
}

uint32_t SysTick::current_value() const {
    return enable_ ? value_after(ticks_at(scheduler_.now())) : anchor_value_;
}

void SysTick::sync() {
    if (!enable_) return;
    const uint64_t wraps = wraps_within(ticks_at(scheduler_.now()));
    if (wraps > wraps_seen_) countflag_ = true;
    wraps_seen_ = wraps;
}

// Moves the anchor before anything that changes how the count goes on: to
// the last tick edge, keeping the count's phase, or (for a new clock, whose
// edges bear no relation to the old ones) to now.
void SysTick::rebase(bool to_now) {
    if (!enable_) return;
    sync();
    const uint64_t ticks = ticks_at(scheduler_.now());
    anchor_value_ = value_after(ticks);
    if (to_now) anchor_time_ = scheduler_.now();
    else if (anchor_hz_ != 0) anchor_time_ += tick_offset(ticks);
    wraps_seen_ = 0;
}

void SysTick::schedule() {
    if (event_) scheduler_.cancel(event_);
    event_ = 0;
    if (!enable_ || !tickint_ || anchor_hz_ == 0) return;
    const auto wrap = next_wrap_after(ticks_at(scheduler_.now()));
    if (!wrap) return;
    event_ = scheduler_.at(anchor_time_ + tick_offset(*wrap), [this] { wrapped(); });
}

void SysTick::wrapped() {
    event_ = 0;
    sync();
    port_.set_interrupt(0, true);
    schedule();
}

void SysTick::clock_changed() {
    if (!enable_) return;
    const uint32_t hz = counter_hz();
    if (hz == anchor_hz_) return;
    rebase(true);
    anchor_hz_ = hz;
    schedule();
}

uint32_t SysTick::read(uint32_t offset, unsigned size) {
    const uint32_t word = offset & ~3U;
    const unsigned shift = lane_shift(offset);
    const uint32_t lanes = lane_mask(offset, size);
    uint32_t value = 0;
    switch (word) {
        case kCtrl:
            sync();
            value = (enable_ ? kEnable : 0) | (tickint_ ? kTickint : 0) | (clksource_ ? kClksource : 0) |
                    (countflag_ ? kCountflag : 0);
            // Reading COUNTFLAG clears it.
            if (lanes & kCountflag) countflag_ = false;
            break;
        case kLoad: value = reload_; break;
        case kVal: value = current_value(); break;
        case kCalib: value = kCalibValue; break;
        default: break;
    }
    return (value & lanes) >> shift;
}

uint32_t SysTick::peek(uint32_t offset, unsigned size) {
    if ((offset & ~3U) != kCtrl) return read(offset, size);  // only CTRL's read clears a flag
    sync();
    const uint32_t value = (enable_ ? kEnable : 0) | (tickint_ ? kTickint : 0) | (clksource_ ? kClksource : 0) |
                           (countflag_ ? kCountflag : 0);
    return (value & lane_mask(offset, size)) >> lane_shift(offset);
}

void SysTick::write(uint32_t offset, uint32_t value, unsigned size) {
    const uint32_t word = offset & ~3U;
    const unsigned shift = lane_shift(offset);
    const uint32_t lanes = lane_mask(offset, size);
    value = (value << shift) & lanes;
    switch (word) {
        case kCtrl: {
            const uint32_t current = (enable_ ? kEnable : 0) | (tickint_ ? kTickint : 0) | (clksource_ ? kClksource : 0);
            value = (current & ~lanes) | value;
            rebase(((value ^ current) & kClksource) != 0);
            const bool was_enabled = enable_;
            enable_ = value & kEnable;
            tickint_ = value & kTickint;
            clksource_ = value & kClksource;
            if (enable_ && !was_enabled) {
                // Counting starts now, from the value the counter holds.
                anchor_time_ = scheduler_.now();
                wraps_seen_ = 0;
            }
            anchor_hz_ = counter_hz();
            schedule();
            break;
        }
        case kLoad:
            rebase();
            reload_ = ((reload_ & ~lanes) | value) & kCounterMask;
            schedule();
            break;
        case kVal:
            // Any write clears the counter and COUNTFLAG (PM0056 4.5.3).
            rebase();
            anchor_value_ = 0;
            wraps_seen_ = 0;
            countflag_ = false;
            schedule();
            break;
        default: break;  // CALIB is read-only
    }
}

}  // namespace sim
