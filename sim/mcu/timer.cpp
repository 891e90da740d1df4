/*
 * Simulates a timer with four compare channels without an event per count: the counter is worked
 * out from simulated time whenever something needs it. Entry points first call sync(), which walks
 * the counter up to now and sets flags on the way, then act on registers, then call changed(),
 * which passes outputs and interrupt lines to the port and books the next event. Time is turned
 * into clock cycles from an epoch, and anchor_ is the cycle at which the current counter tick
 * began. While the counter is stopped, phase_ keeps the cycles already spent in that tick.
 */
#include "sim/mcu/timer.h"

namespace sim {

namespace {

constexpr uint64_t kPicosecondsPerSecond = 1000000000000ULL;

// Channels are numbered from 0, and bit 0 belongs to the update flag, so channel 0 uses bit 1 and
// channel 3 uses bit 4.
constexpr uint32_t kCcxIf(unsigned channel) { return 1U << (channel + 1); }
constexpr uint32_t kCcxIe(unsigned channel) { return 1U << (channel + 1); }
// Each channel has a group of four bits in ccer_: channel 2 is enabled by bit 8 and inverted by
// bit 9.
constexpr uint32_t kCcxE(unsigned channel) { return 1U << (4 * channel); }
constexpr uint32_t kCcxP(unsigned channel) { return 1U << (4 * channel + 1); }

}  // namespace

Timer::Timer(Scheduler& scheduler, ChipPort& port, Kind kind)
    : scheduler_(scheduler), port_(port), kind_(kind) {
    epoch_time_ = scheduler_.now();
    epoch_hz_ = port_.clock_hz();
}

Timer::~Timer() {
    if (event_ != 0) scheduler_.cancel(event_);
}

void Timer::reset() {
    if (event_ != 0) scheduler_.cancel(event_);
    event_ = 0;
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccer_ = psc_ = rcr_ = bdtr_ = dcr_ = dmar_ = 0;
    arr_ = arr_active_ = 0xFFFF;
    ccmr_.fill(0);
    ccr_.fill(0);
    ccr_active_.fill(0);
    psc_active_ = repetition_ = 0;
    cnt_ = 0;
    ref_.fill(false);
    epoch_time_ = scheduler_.now();
    epoch_hz_ = port_.clock_hz();
    anchor_ = phase_ = 0;
    // With the registers already cleared, these two calls release the channels still driven and
    // drop the interrupt lines still raised. No event is needed, as the counter is stopped.
    update_outputs();
    update_interrupts();
}

// Whole cycles since the epoch, rounded down. The product needs 128 bits: one second at 72 MHz is
// 10^12 * 72000000 = 7.2 * 10^19, more than 64 bits hold. A stopped clock (0 Hz) stays at cycle 0.
int64_t Timer::cycle_at(Time t) const {
    if (epoch_hz_ == 0 || t < epoch_time_) return 0;
    const unsigned __int128 elapsed = t - epoch_time_;
    return static_cast<int64_t>(elapsed * epoch_hz_ / kPicosecondsPerSecond);
}

// Rounds up where cycle_at() rounds down. At 72 MHz cycle 1 falls at 13888.9 ps, so this gives
// 13889; an event at 13888 would find no tick elapsed and be booked again for the same instant.
Time Timer::time_of(int64_t cycle) const {
    if (epoch_hz_ == 0 || cycle <= 0) return epoch_time_;
    // The first instant at which cycle_at() reaches `cycle`.
    const unsigned __int128 ps =
        (static_cast<unsigned __int128>(cycle) * kPicosecondsPerSecond + epoch_hz_ - 1) / epoch_hz_;
    return epoch_time_ + static_cast<Time>(ps);
}

// sync() must run first, while the epoch still describes the old clock. Cycle 0 then becomes now,
// and the part of the tick already spent is carried over as a negative anchor: 5 cycles into a
// tick gives anchor_ = -5. The same sum keeps those 5 cycles through a period at 0 Hz.
void Timer::clock_changed() {
    sync();
    const int64_t now_cycle = cycle_at(scheduler_.now());
    const int64_t into_tick = counting() ? now_cycle - anchor_ : phase_;
    epoch_time_ = scheduler_.now();
    epoch_hz_ = port_.clock_hz();
    anchor_ = -into_tick;
    changed();
}

// Each ccmr_ word serves two channels, one per byte, so channel 3 is the high byte of ccmr_[1].
// The three helpers here read the selection, mode and preload fields from that byte.
bool Timer::is_output(unsigned channel) const { return ((ccmr_[channel / 2] >> (8 * (channel % 2))) & 3U) == 0; }

unsigned Timer::oc_mode(unsigned channel) const { return (ccmr_[channel / 2] >> (8 * (channel % 2) + 4)) & 7U; }

bool Timer::preloaded(unsigned channel) const { return (ccmr_[channel / 2] >> (8 * (channel % 2) + 3)) & 1U; }

// The channel's level before polarity is applied. The PWM modes derive it from the count: with a
// compare value of 3, PWM 1 is active for counts 0, 1 and 2, and with 0 it is never active. The
// match modes rely on ref_, which compare_matches() maintains.
bool Timer::reference(unsigned channel) const {
    switch (oc_mode(channel)) {
        case 4: return false;  // forced inactive
        case 5: return true;   // forced active
        case 6: return cnt_ < ccr_active_[channel];     // PWM 1, up-counting
        case 7: return !(cnt_ < ccr_active_[channel]);  // PWM 2
        default: return ref_[channel];                  // frozen, or set/cleared/toggled on match
    }
}

uint16_t Timer::counter() {
    sync();
    changed();
    return static_cast<uint16_t>(cnt_);
}

// Counter ticks from now (the counter at cnt_) to the next moment that
// changes more than the count: the overflow, or a compare match.
uint32_t Timer::ticks_to_next_point() const {
    // Past ARR the counter runs on to 0xFFFF and rolls over without an
    // overflow of the time base.
    uint32_t step = cnt_ <= arr_active_ ? arr_active_ - cnt_ + 1 : 0x10000 - cnt_;
    // A compare value equal to the count was handled on arrival, and one beyond the wrap is not
    // reached, so neither shortens the step. At count 3 with ARR 9 the wrap is 7 ticks away; a
    // compare value of 5 cuts that to 2.
    for (unsigned channel = 0; channel < 4; ++channel) {
        if (!is_output(channel)) continue;
        const uint32_t ccr = ccr_active_[channel];
        if (ccr > cnt_ && ccr - cnt_ < step) step = ccr - cnt_;
    }
    return step;
}

// Advances in jumps from one point to the next, so flags, reloads and toggles happen in their real
// order. With ARR 9, count 7, 5 ticks elapsed and no compare value in the way, the first jump
// takes 3 ticks and overflows, and the remaining 2 leave the count at 2.
void Timer::sync() {
    if (!counting()) return;
    const int64_t now_cycle = cycle_at(scheduler_.now());
    // Both the condition and the tick length are evaluated again each time round, because an
    // overflow can stop the counter or load a new prescaler.
    while (counting()) {
        const int64_t tick = tick_cycles();
        const int64_t ticks = (now_cycle - anchor_) / tick;
        if (ticks <= 0) break;
        if (arr_active_ == 0) {
            // Blocked: the prescaler runs on, the counter does not.
            anchor_ += ticks * tick;
            break;
        }
        const uint32_t step = ticks_to_next_point();
        if (ticks < step) {
            cnt_ += static_cast<uint32_t>(ticks);
            anchor_ += ticks * tick;
            break;
        }
        anchor_ += static_cast<int64_t>(step) * tick;
        // A compare step is strictly shorter than the distance to the wrap, so equality identifies
        // a wrap.
        const bool wraps = step == (cnt_ <= arr_active_ ? arr_active_ - cnt_ + 1 : 0x10000 - cnt_);
        if (wraps) {
            // Must be taken before cnt_ is cleared and before overflow() can replace arr_active_.
            const bool at_reload = cnt_ <= arr_active_;
            cnt_ = 0;
            if (at_reload) overflow();
        } else {
            cnt_ += step;
        }
        // Comes after overflow(), so that a compare value just loaded from its preload is the one
        // checked against count 0.
        compare_matches();
    }
}

void Timer::overflow() {
    // The repetition counter lets RCR + 1 overflows pass per update event.
    if (advanced() && repetition_ != 0) {
        --repetition_;
        return;
    }
    update_event(false);
    // This also applies under UDIS, where update_event() returns without doing anything. Clearing
    // phase_ makes the next start begin with a full prescaler tick.
    if (cr1_ & kOpm) {
        // One-pulse mode: the counter stops at the update event.
        cr1_ &= ~kCen;
        phase_ = 0;
    }
}

// Copies the buffered registers into the ones in effect. UDIS holds back all of it: the old
// prescaler, reload and compare values stay active and no flag is set.
void Timer::update_event(bool software) {
    if (cr1_ & kUdis) return;
    psc_active_ = psc_;
    arr_active_ = arr_;
    for (unsigned channel = 0; channel < 4; ++channel)
        if (preloaded(channel)) ccr_active_[channel] = ccr_[channel];
    if (advanced()) {
        repetition_ = rcr_;
        if (bdtr_ & kAoe) bdtr_ |= kMoe;
    }
    // With URS only an overflow sets the flag, not UG.
    if (!(software && (cr1_ & kUrs))) sr_ |= kUif;
}

// Called once for each point the counter lands on. The flag is set in every output mode, while
// ref_ changes only in modes 1 to 3.
void Timer::compare_matches() {
    for (unsigned channel = 0; channel < 4; ++channel) {
        if (!is_output(channel) || ccr_active_[channel] != cnt_) continue;
        sr_ |= kCcxIf(channel);
        switch (oc_mode(channel)) {
            case 1: ref_[channel] = true; break;
            case 2: ref_[channel] = false; break;
            case 3: ref_[channel] = !ref_[channel]; break;
            default: break;
        }
    }
}

// Has no side effects, so write() can use it to fill in untouched bytes. The caller must sync()
// first for cnt_ to be current. ARR, PSC and the compare registers return the written value, which
// may not be in effect yet.
uint32_t Timer::read_register(uint32_t word) const {
    switch (word) {
        case kCr1: return cr1_;
        case kCr2: return cr2_;
        case kSmcr: return smcr_;
        case kDier: return dier_;
        case kSr: return sr_;
        case kEgr: return 0;  // write-only
        case kCcmr1: return ccmr_[0];
        case kCcmr2: return ccmr_[1];
        case kCcer: return ccer_;
        case kCnt: return cnt_;
        case kPsc: return psc_;
        case kArr: return arr_;
        case kRcr: return advanced() ? rcr_ : 0;
        case kBdtr: return advanced() ? bdtr_ : 0;
        case kDcr: return dcr_;
        case kDmar: return dmar_;
        default:
            if (word >= kCcr1 && word < kCcr1 + 16) return ccr_[(word - kCcr1) / 4];
            return 0;
    }
}

uint32_t Timer::read(uint32_t offset, unsigned size) {
    sync();
    const uint32_t value = read_register(offset & ~3U);
    // sync() may have passed a point and moved anchor_, so the lines, outputs and pending event
    // have to follow, even on a read.
    changed();
    return (value & lane_mask(offset, size)) >> lane_shift(offset);
}

// A read only brings the counter up to simulated time, which the events
// would have done anyway: no register changes because it was read.
uint32_t Timer::peek(uint32_t offset, unsigned size) { return read(offset, size); }

void Timer::write(uint32_t offset, uint32_t value, unsigned size) {
    // Time up to now has to be counted under the old settings before a register changes.
    sync();
    const uint32_t word = offset & ~3U;
    const uint32_t lanes = lane_mask(offset, size);
    value = (value << lane_shift(offset)) & lanes;
    uint32_t rest = 0;
    // Bytes outside a narrow access keep their value; for SR that means
    // writing 1s, which clear nothing, and EGR generates nothing there.
    if (word == kSr) rest = 0xFFFFFFFFU;
    else if (word != kEgr) rest = read_register(word);
    write_register(word, value | (rest & ~lanes));
    changed();
}

void Timer::write_register(uint32_t word, uint32_t value) {
    switch (word) {
        case kCr1: {
            const bool was = counting();
            const int64_t now_cycle = cycle_at(scheduler_.now());
            if (was && !(value & kCen)) phase_ = now_cycle - anchor_;  // the prescaler stops where it is
            cr1_ = value & 0x3FFU;
            // Resumes the interrupted tick. If it stopped at cycle 103 with anchor_ 100, phase_ is
            // 3; a restart at cycle 500 puts the anchor at 497.
            if (!was && counting()) anchor_ = now_cycle - phase_;
            break;
        }
        case kCr2: cr2_ = value & (advanced() ? 0x7FFDU : 0xF8U); break;
        case kSmcr: smcr_ = value & 0xFFF7U; break;
        case kDier: dier_ = value & (advanced() ? 0x7FFFU : 0x5F5FU); break;
        case kSr: {
            const uint32_t flags = advanced() ? 0x1EFFU : 0x1E5FU;
            // Writing 0 clears a flag and writing 1 keeps it: 0xFFFFFFFE clears bit 0 alone. Bits
            // outside the mask are left as they are.
            sr_ &= value | ~flags;
            break;
        }
        case kEgr:
            for (unsigned channel = 0; channel < 4; ++channel)
                if (value & (1U << (channel + 1))) sr_ |= kCcxIf(channel);
            if (value & (1U << 6)) sr_ |= kTif;
            if (advanced() && (value & (1U << 5))) sr_ |= kComif;
            if (advanced() && (value & (1U << 7))) {
                // A break: the outputs are switched off at once.
                sr_ |= kBif;
                bdtr_ &= ~kMoe;
            }
            if (value & 1U) {
                // UG: counter and prescaler restart, even under UDIS.
                cnt_ = 0;
                anchor_ = cycle_at(scheduler_.now());
                phase_ = 0;
                update_event(true);
            }
            break;
        case kCcmr1:
        case kCcmr2: {
            const unsigned index = word == kCcmr1 ? 0 : 1;
            ccmr_[index] = value & 0xFFFFU;
            // A compare register no longer preloaded is the active one.
            for (unsigned channel = 2 * index; channel < 2 * index + 2; ++channel)
                if (!preloaded(channel)) ccr_active_[channel] = ccr_[channel];
            break;
        }
        case kCcer: ccer_ = value & (advanced() ? 0x3FFFU : 0x3333U); break;
        // The anchor stays, so the prescaler tick in progress runs to its end before the new count
        // moves.
        case kCnt: cnt_ = value & 0xFFFFU; break;
        case kPsc: psc_ = value & 0xFFFFU; break;  // taken at the next update event
        case kArr:
            arr_ = value & 0xFFFFU;
            if (!(cr1_ & kArpe)) arr_active_ = arr_;
            break;
        case kRcr:
            if (advanced()) rcr_ = value & 0xFFU;
            break;
        case kBdtr:
            if (advanced()) bdtr_ = value & 0xFFFFU;
            break;
        case kDcr: dcr_ = value & 0x1F1FU; break;
        case kDmar: dmar_ = value & 0xFFFFU; break;
        default:
            if (word >= kCcr1 && word < kCcr1 + 16) {
                const unsigned channel = (word - kCcr1) / 4;
                ccr_[channel] = value & 0xFFFFU;
                if (!preloaded(channel)) ccr_active_[channel] = ccr_[channel];
            }
            break;
    }
    // Runs after every register write so that clearing ARPE in CR1 puts a waiting ARR value into
    // effect at once.
    if (!(cr1_ & kArpe)) arr_active_ = arr_;
}

// The order matters: schedule() looks at out_enabled_, which update_outputs() has just refreshed.
void Timer::changed() {
    update_outputs();
    update_interrupts();
    schedule();
}

void Timer::update_outputs() {
    const bool main_enable = !advanced() || (bdtr_ & kMoe);
    for (unsigned channel = 0; channel < 4; ++channel) {
        bool enabled = false;
        bool level = false;
        if (is_output(channel) && (ccer_ & kCcxE(channel))) {
            if (main_enable) {
                enabled = true;
                // Polarity inverts the reference: an active reference with CCxP set drives the pin
                // low.
                level = reference(channel) != ((ccer_ & kCcxP(channel)) != 0);
            } else if (bdtr_ & kOssi) {
                // MOE off with OSSI: the output shows its idle level (OISx).
                enabled = true;
                level = (cr2_ >> (8 + 2 * channel)) & 1U;
            }
        }
        // The port hears only of differences. A channel that has just been enabled is driven even
        // if its level is low, since before that it was released.
        if (enabled && (!out_enabled_[channel] || level != out_level_[channel])) {
            port_.drive(channel, level);
        } else if (!enabled && out_enabled_[channel]) {
            port_.release(channel);
        }
        out_enabled_[channel] = enabled;
        out_level_[channel] = enabled && level;
    }
}

void Timer::update_interrupts() {
    bool cc = false;
    for (unsigned channel = 0; channel < 4; ++channel)
        if ((sr_ & kCcxIf(channel)) && (dier_ & kCcxIe(channel))) cc = true;
    const std::array<bool, 4> lines = {
        (sr_ & kUif) && (dier_ & 1U),
        cc,
        ((sr_ & kTif) && (dier_ & (1U << 6))) || ((sr_ & kComif) && (dier_ & (1U << 5))),
        (sr_ & kBif) && (dier_ & (1U << 7)),
    };
    for (unsigned line = 0; line < 4; ++line) {
        if (lines[line] == line_[line]) continue;
        line_[line] = lines[line];
        port_.set_interrupt(line, lines[line]);
    }
}

void Timer::schedule() {
    if (event_ != 0) scheduler_.cancel(event_);
    event_ = 0;
    if (!counting() || epoch_hz_ == 0 || arr_active_ == 0) return;
    // Events are booked only if an update or compare interrupt is enabled or a channel is driven.
    // Otherwise nobody sees the points as they pass, and the next sync() catches up.
    bool observed = (dier_ & 0x1FU) != 0;
    for (bool enabled : out_enabled_) observed = observed || enabled;
    if (!observed) return;
    const int64_t when = anchor_ + static_cast<int64_t>(ticks_to_next_point()) * tick_cycles();
    event_ = scheduler_.at(time_of(when), [this] {
        // The event has fired, so its id is dropped before changed() reaches schedule(), which
        // would otherwise cancel it.
        event_ = 0;
        sync();
        changed();
    });
}

}  // namespace sim
