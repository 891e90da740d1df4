/*
 * Works out what each of a port's sixteen pins drives onto its net and reads the pin levels back
 * from those nets. Register writes, levels from on-chip peripherals and debug claims change only
 * stored state; update_pin() then derives a pin's drive from all of it, so state must be stored
 * before that call. Register access funnels through read_register() and write_register(), which
 * work on whole words while the outer calls handle byte lanes. The remap, EXTICR and debug port
 * settings at the end drive no pins themselves: a listener is told when the remap register is
 * written or reset.
 */
#include "sim/mcu/gpio.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint8_t kFloatingInput = 0x4;  // CNF = 01, MODE = 00: the reset state of every pin
constexpr uint32_t kLckk = 1U << 16;

}  // namespace

// ---------------------------------------------------------------- GpioPort

GpioPort::GpioPort(char name, ChipPort& port) : name_(name) {
    for (unsigned pin = 0; pin < 16; ++pin) {
        nets_[pin] = &port.net(pin);
        sources_[pin] = std::make_unique<NetSource>(*nets_[pin]);
    }
    // Must come before reset(), whose update_pins() consults debug_ and drives through the sources
    // created above.
    debug_.fill(DebugFunction::none);
    reset();
}

GpioPort::~GpioPort() = default;

// Debug functions, alternate output levels and their owners are left as they are; a pin with a
// debug function therefore keeps its pull through a reset.
void GpioPort::reset() {
    config_.fill(kFloatingInput);
    odr_ = 0;
    lckr_ = 0;
    locked_ = false;
    lock_step_ = 0;
    update_pins(0xFFFF);
}

// Each pin's nibble holds MODE in bits 0-1 and CNF in bits 2-3. For example 0xB has MODE 3 and CNF
// 2, alternate push-pull. The nonzero MODE values, which differ in output speed, are treated
// alike.
GpioPort::Mode GpioPort::mode(unsigned pin) const {
    const unsigned mode_bits = config_[pin] & 3U;
    const unsigned cnf = config_[pin] >> 2;
    if (mode_bits == 0) {
        switch (cnf) {
            case 0: return Mode::input_analog;
            case 2: return Mode::input_pull;
            default: return Mode::input_floating;  // CNF = 11 is reserved
        }
    }
    switch (cnf) {
        case 0: return Mode::output_push_pull;
        case 1: return Mode::output_open_drain;
        case 2: return Mode::alternate_push_pull;
        default: return Mode::alternate_open_drain;
    }
}

// One settling net is enough to make this false, even if its pin is in analog mode and reads 0.
bool GpioPort::reads_change_only_at_events() const {
    return std::none_of(nets_.begin(), nets_.end(), [](const Net* net) { return net->settling(); });
}

uint16_t GpioPort::idr() const {
    uint16_t value = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        // The Schmitt trigger is off in analog mode (RM0008 9.1.10).
        if (debug_[pin] == DebugFunction::none && mode(pin) == Mode::input_analog) continue;
        // Taken from the net, not from ODR, so an output pin reads what the wire really carries,
        // including an open-drain line held low by something else.
        if (nets_[pin]->level()) value |= static_cast<uint16_t>(1U << pin);
    }
    return value;
}

// Precedence is debug function, then a switched-off alternate output, then the configured mode. It
// depends on stored state alone, so repeating it does no harm.
void GpioPort::update_pin(unsigned pin) {
    NetSource& source = *sources_[pin];
    switch (debug_[pin]) {
        case DebugFunction::pull_up: source.drive(kVdd, NetSource::kInternalPullOhms); return;
        case DebugFunction::pull_down: source.drive(0.0, NetSource::kInternalPullOhms); return;
        case DebugFunction::floating: source.release(); return;
        case DebugFunction::none: break;
    }
    const bool out = (odr_ >> pin) & 1U;
    const bool af = (af_levels_ >> pin) & 1U;
    const bool af_off = (af_disabled_ >> pin) & 1U;
    // The off bit acts only in the alternate modes. In other modes it stays stored and takes
    // effect once the pin is configured as alternate.
    if (af_off && (mode(pin) == Mode::alternate_push_pull || mode(pin) == Mode::alternate_open_drain)) {
        source.release();
        return;
    }
    switch (mode(pin)) {
        case Mode::input_analog:
        case Mode::input_floating: source.release(); break;
        // With the pull enabled, the pin's ODR bit selects its direction: 1 pulls up, 0 pulls
        // down.
        case Mode::input_pull: source.drive(out ? kVdd : 0.0, NetSource::kInternalPullOhms); break;
        case Mode::output_push_pull: source.drive(out ? kVdd : 0.0, NetSource::kOutputOhms); break;
        case Mode::output_open_drain:
            // A high open-drain output lets go, leaving the level to the pull-up or to other
            // drivers on the net.
            if (out) source.release();
            else source.drive(0.0, NetSource::kOutputOhms);
            break;
        case Mode::alternate_push_pull: source.drive(af ? kVdd : 0.0, NetSource::kOutputOhms); break;
        case Mode::alternate_open_drain:
            if (af) source.release();
            else source.drive(0.0, NetSource::kOutputOhms);
            break;
    }
}

void GpioPort::update_pins(uint16_t pins) {
    for (unsigned pin = 0; pin < 16; ++pin)
        if (pins & (1U << pin)) update_pin(pin);
}

// The level is remembered whatever the pin's mode, so a peripheral may set it before software
// selects the alternate function.
void GpioPort::set_alternate_output(unsigned pin, bool level, const void* owner) {
    if (pin >= 16) return;
    // Another peripheral taking the pin starts with its output stage on.
    if (af_owner_[pin] != owner && ((af_disabled_ >> pin) & 1U)) {
        af_disabled_ = static_cast<uint16_t>(af_disabled_ & ~(1U << pin));
        update_pin(pin);
    }
    // The latest caller becomes the owner. This is recorded before the early return, so ownership
    // passes on even when the level stays the same.
    af_owner_[pin] = owner;
    if (alternate_output(pin) == level) return;
    af_levels_ = static_cast<uint16_t>(level ? af_levels_ | (1U << pin) : af_levels_ & ~(1U << pin));
    update_pin(pin);
}

void GpioPort::set_alternate_output_enabled(unsigned pin, bool enabled, const void* owner) {
    if (pin >= 16) return;
    af_owner_[pin] = owner;
    const uint16_t bit = static_cast<uint16_t>(1U << pin);
    const uint16_t next = enabled ? static_cast<uint16_t>(af_disabled_ & ~bit) : static_cast<uint16_t>(af_disabled_ | bit);
    if (next == af_disabled_) return;
    af_disabled_ = next;
    update_pin(pin);
}

// Ignored unless the caller is still the recorded owner, so a peripheral that has lost the pin
// cannot disturb its successor.
void GpioPort::release_alternate_output(unsigned pin, const void* owner) {
    if (pin >= 16 || af_owner_[pin] != owner) return;
    af_disabled_ = static_cast<uint16_t>(af_disabled_ & ~(1U << pin));
    set_alternate_output(pin, false, nullptr);
}

void GpioPort::repin(unsigned pin, Net& net) {
    if (pin >= 16) return;
    sources_[pin].reset();  // lets go of the old net
    nets_[pin] = &net;
    sources_[pin] = std::make_unique<NetSource>(net);
    // The new source has to be given the pin's present drive, since no register write will follow
    // to do it.
    update_pin(pin);
}

// Going back to DebugFunction::none hands the pin to its stored configuration, which writes kept
// updating meanwhile.
void GpioPort::set_debug_function(unsigned pin, DebugFunction function) {
    if (pin >= 16 || debug_[pin] == function) return;
    debug_[pin] = function;
    update_pin(pin);
}

uint32_t GpioPort::read_register(uint32_t offset) {
    switch (offset) {
        case kCrl:
        case kCrh: {
            uint32_t value = 0;
            const unsigned first = offset == kCrl ? 0 : 8;
            // Pin first + i occupies bits 4i to 4i + 3, so pin 10 is in bits 8-11 of CRH. After
            // reset each half reads 0x44444444.
            for (unsigned i = 0; i < 8; ++i) value |= static_cast<uint32_t>(config_[first + i]) << (4 * i);
            return value;
        }
        case kIdr: return idr();
        case kOdr: return odr_;
        case kLckr:
            if (lock_step_ == 3) {
                // The "read 0" step of the key sequence activates the lock.
                lock_step_ = 0;
                locked_ = true;
                // Returned without LCKK although the lock is now active; the next read shows the
                // bit set.
                return lckr_;
            }
            return lckr_ | (locked_ ? kLckk : 0);
        default: return 0;  // BSRR and BRR are write-only
    }
}

uint32_t GpioPort::read(uint32_t offset, unsigned size) {
    uint32_t value = read_register(offset & ~3U) >> lane_shift(offset);
    // A full word skips the mask because shifting a 32-bit value by 32 is undefined.
    if (size < 4) value &= (1U << (size * 8)) - 1;
    return value;
}

uint32_t GpioPort::peek(uint32_t offset, unsigned size) {
    // Only LCKR's read takes part in a sequence; keep its step.
    const uint8_t step = lock_step_;
    // At step 3 the read would activate the lock, so both fields are saved and put back.
    const bool locked = locked_;
    const uint32_t value = read(offset, size);
    lock_step_ = step;
    locked_ = locked;
    return value;
}

void GpioPort::write(uint32_t offset, uint32_t value, unsigned size) {
    const uint32_t lanes = lane_mask(offset, size);
    // Lanes not written arrive as zero, which BSRR and BRR take as no action; the other registers
    // merge in their old contents using lanes.
    write_register(offset & ~3U, (value << lane_shift(offset)) & lanes, lanes);
}

void GpioPort::write_register(uint32_t offset, uint32_t value, uint32_t lanes) {
    switch (offset) {
        case kCrl:
        case kCrh: {
            // Keep the configuration of the lanes not written.
            const unsigned first = offset == kCrl ? 0 : 8;
            uint32_t current = 0;
            for (unsigned i = 0; i < 8; ++i) current |= static_cast<uint32_t>(config_[first + i]) << (4 * i);
            write_config(first, (current & ~lanes) | value);
            break;
        }
        case kOdr:
            odr_ = static_cast<uint16_t>((odr_ & ~lanes) | value);
            // ODR matters to pulled inputs as well as outputs, so pins are refreshed whatever
            // their mode.
            update_pins(0xFFFF);
            break;
        case kBsrr: {
            // Set has priority over reset when both bits are written (RM0008 9.2.5).
            const uint16_t set = static_cast<uint16_t>(value);
            const uint16_t clear = static_cast<uint16_t>(value >> 16);
            // Clearing before setting gives the set bit priority: writing 0x00010001 leaves pin 0
            // high.
            odr_ = static_cast<uint16_t>((odr_ & ~clear) | set);
            update_pins(set | clear);
            break;
        }
        case kBrr: {
            const uint16_t clear = static_cast<uint16_t>(value);
            odr_ = static_cast<uint16_t>(odr_ & ~clear);
            update_pins(clear);
            break;
        }
        case kLckr: {
            // While unlocked LCKK merges as 0, so a write that misses its byte counts as a step
            // with the key clear.
            const uint32_t current = lckr_ | (locked_ ? kLckk : 0);
            write_lckr((current & ~lanes) | value);
            break;
        }
        default: break;  // IDR is read-only
    }
}

// Locked pins are skipped one by one; the others in the same write still change. Pins whose nibble
// is unchanged are not driven again.
void GpioPort::write_config(unsigned first_pin, uint32_t value) {
    uint16_t changed = 0;
    for (unsigned i = 0; i < 8; ++i) {
        const unsigned pin = first_pin + i;
        if (config_locked(pin)) continue;  // frozen until the next reset
        const auto nibble = static_cast<uint8_t>((value >> (4 * i)) & 0xFU);
        if (config_[pin] == nibble) continue;
        config_[pin] = nibble;
        changed = static_cast<uint16_t>(changed | (1U << pin));
    }
    update_pins(changed);
}

// Locking pin 0 takes writes of 0x10001, 0x00001 and 0x10001, moving lock_step_ through 1, 2 and
// 3, then a read of LCKR. A wrong write with LCKK set counts as a new first step, not a full
// abort. lckr_ is stored last because the comparison needs the previous bits.
void GpioPort::write_lckr(uint32_t value) {
    if (locked_) return;  // LCKR itself is frozen once the lock is active
    const auto bits = static_cast<uint16_t>(value);
    const bool key = (value & kLckk) != 0;
    // Each step must carry the same LCK bits; any error aborts the sequence.
    const bool same = bits == lckr_;
    if (lock_step_ == 1 && !key && same) lock_step_ = 2;
    else if (lock_step_ == 2 && key && same) lock_step_ = 3;
    else lock_step_ = key ? 1 : 0;
    lckr_ = bits;  // the LCK bits are writable while LCKK reads 0
}

// ---------------------------------------------------------------- Afio

namespace {
constexpr uint32_t kEvcrMask = 0xFF;
constexpr uint32_t kMaprMask = 0x001FFFFF;  // remap bits of the high-density devices
constexpr uint32_t kSwjShift = 24;
constexpr uint32_t kExticrMask = 0xFFFF;
constexpr uint32_t kMapr2Mask = 1U << 10;   // FSMC_NADV; the TIM9-14 remaps are XL-density only
}  // namespace

void Afio::reset() {
    evcr_ = mapr_ = mapr2_ = 0;
    exticr_.fill(0);
    swj_ = Swj::full;
    // Called after the fields are cleared, so the listener sees the reset mapping; it may be
    // unset.
    if (remap_listener_) remap_listener_();
}

uint32_t Afio::read_register(uint32_t offset) const {
    switch (offset) {
        case kEvcr: return evcr_;
        case kMapr: return mapr_;  // SWJ_CFG reads 0
        case kExticr1:
        case kExticr1 + 4:
        case kExticr1 + 8:
        case kExticr1 + 12: return exticr_[(offset - kExticr1) / 4];
        case kMapr2: return mapr2_;
        default: return 0;
    }
}

uint32_t Afio::read(uint32_t offset, unsigned size) {
    uint32_t value = read_register(offset & ~3U) >> lane_shift(offset);
    if (size < 4) value &= (1U << (size * 8)) - 1;
    return value;
}

void Afio::write(uint32_t offset, uint32_t value, unsigned size) {
    const uint32_t lanes = lane_mask(offset, size);
    const uint32_t word = offset & ~3U;
    // The lanes go along because the merged word cannot show whether a zero SWJ_CFG was written or
    // merely filled in.
    write_register(word, (read_register(word) & ~lanes) | ((value << lane_shift(offset)) & lanes), lanes);
}

void Afio::write_register(uint32_t offset, uint32_t value, uint32_t lanes) {
    switch (offset) {
        case kEvcr: evcr_ = value & kEvcrMask; break;
        case kMapr: {
            mapr_ = value & kMaprMask;
            // Codes other than 0, 1, 2 and 4 leave the debug port setting as it was, while the
            // remap bits of the same write still apply.
            const unsigned swj = (value >> kSwjShift) & 7U;
            // SWJ_CFG reads 0, so only a write that covers its byte changes it.
            if ((lanes & (7U << kSwjShift)) && (swj == 0 || swj == 1 || swj == 2 || swj == 4))
                swj_ = static_cast<Swj>(swj);
            // Runs on each MAPR write, even one that changes nothing, once both mapr_ and swj_ are
            // up to date.
            if (remap_listener_) remap_listener_();
            break;
        }
        case kExticr1:
        case kExticr1 + 4:
        case kExticr1 + 8:
        case kExticr1 + 12: exticr_[(offset - kExticr1) / 4] = value & kExticrMask; break;
        case kMapr2: mapr2_ = value & kMapr2Mask; break;
        default: break;
    }
}

}  // namespace sim
