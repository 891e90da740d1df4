#include "sim/mcu/flash_interface.h"

namespace sim {

namespace {
constexpr uint32_t kAcrResetValue = 0x00000030;  // prefetch buffer enabled and running
constexpr uint32_t kAcrLatency = 0x7U, kAcrHlfcya = 1U << 3, kAcrPrftbe = 1U << 4, kAcrPrftbs = 1U << 5;
constexpr uint32_t kSrPgErr = 1U << 2, kSrWrprtErr = 1U << 4, kSrEop = 1U << 5;
// FLASH_CR bits software may change once unlocked (STRT starts an operation
// on the array, which this model does not hold, and reads 0).
constexpr uint32_t kCrPlain = (1U << 0) | (1U << 1) | (1U << 2) | (1U << 4) | (1U << 5) | (1U << 10) | (1U << 12);
constexpr uint32_t kObrValue = 0x03FFFFFC;  // no read protection, user bytes and data bytes erased
constexpr uint32_t kWrprValue = 0xFFFFFFFF; // no write protection
}  // namespace

void FlashInterface::reset() {
    acr_ = kAcrResetValue;
    sr_ = 0;
    cr_ = kLock;
    key_ = opt_key_ = KeyState::idle;
}

bool FlashInterface::wait_states_sufficient(uint32_t sysclk_hz) const {
    const unsigned needed = sysclk_hz <= 24000000 ? 0 : sysclk_hz <= 48000000 ? 1 : 2;
    return latency() >= needed;
}

uint32_t FlashInterface::read_register(uint32_t offset) const {
    switch (offset) {
        case kAcr: return acr_;
        case kSr: return sr_;
        case kCr: return cr_;
        case kObr: return kObrValue;
        case kWrpr: return kWrprValue;
        default: return 0;  // KEYR, OPTKEYR and AR are write-only
    }
}

uint32_t FlashInterface::read(uint32_t offset, unsigned size) {
    uint32_t value = read_register(offset & ~3U) >> lane_shift(offset);
    if (size < 4) value &= (1U << (size * 8)) - 1;
    return value;
}

void FlashInterface::write(uint32_t offset, uint32_t value, unsigned size) {
    const unsigned shift = lane_shift(offset);
    const uint32_t lanes = lane_mask(offset, size);
    const uint32_t word = offset & ~3U;
    write_register(word, (read_register(word) & ~lanes) | ((value << shift) & lanes));
}

void FlashInterface::write_register(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kAcr:
            // The prefetch status follows the enable.
            acr_ = (value & (kAcrLatency | kAcrHlfcya | kAcrPrftbe)) | ((value & kAcrPrftbe) ? kAcrPrftbs : 0);
            break;
        case kKeyr:
            // KEY1 then KEY2 clears LOCK; any other write (also one while
            // unlocked) locks FLASH_CR until the next reset (PM0075 2.3.1).
            if (key_ == KeyState::blocked) break;
            if (key_ == KeyState::idle && locked() && value == kKey1) {
                key_ = KeyState::first_key;
            } else if (key_ == KeyState::first_key && value == kKey2) {
                key_ = KeyState::idle;
                cr_ &= ~kLock;
            } else {
                key_ = KeyState::blocked;
                cr_ |= kLock;
            }
            break;
        case kOptKeyr:
            // The same sequence on OPTKEYR, with FLASH_CR unlocked, sets OPTWRE.
            if (opt_key_ == KeyState::blocked) break;
            if (!locked() && opt_key_ == KeyState::idle && value == kKey1) {
                opt_key_ = KeyState::first_key;
            } else if (!locked() && opt_key_ == KeyState::first_key && value == kKey2) {
                opt_key_ = KeyState::idle;
                cr_ |= kOptWre;
            } else {
                opt_key_ = KeyState::blocked;
            }
            break;
        case kSr: sr_ &= ~(value & (kSrPgErr | kSrWrprtErr | kSrEop)); break;
        case kCr:
            if (locked()) break;
            cr_ = (cr_ & ~kCrPlain) | (value & kCrPlain);
            if (!(value & kOptWre)) cr_ &= ~kOptWre;  // software can only clear OPTWRE
            if (value & kLock) {
                cr_ |= kLock;
                if (key_ != KeyState::blocked) key_ = KeyState::idle;
            }
            break;
        default: break;
    }
}

}  // namespace sim
