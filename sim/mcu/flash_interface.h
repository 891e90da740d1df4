// Flash memory interface registers (RM0008 3.3.3 and the STM32F10xxx flash
// programming manual PM0075): access latency and prefetch, the key
// sequences that unlock FLASH_CR and the option bytes, status flags, and
// the read-only option byte registers. The flash array itself lives on the
// runner's side; program and erase operations are not modelled here.
#pragma once

#include <cstdint>

#include "sim/mcu/peripheral.h"

namespace sim {

class FlashInterface : public Peripheral {
public:
    static constexpr uint32_t kAcr = 0x00, kKeyr = 0x04, kOptKeyr = 0x08, kSr = 0x0C, kCr = 0x10, kAr = 0x14,
                              kObr = 0x1C, kWrpr = 0x20;
    static constexpr uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;

    FlashInterface() { reset(); }

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
    void reset() override;

    unsigned latency() const { return acr_ & 0x7U; }
    bool prefetch_enabled() const { return (acr_ & (1U << 5)) != 0; }
    bool locked() const { return (cr_ & kLock) != 0; }
    // Whether the programmed wait states allow this system clock: 0 up to
    // 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz (RM0008 3.3.3).
    bool wait_states_sufficient(uint32_t sysclk_hz) const;

private:
    static constexpr uint32_t kLock = 1U << 7, kOptWre = 1U << 9;
    enum class KeyState : uint8_t { idle, first_key, blocked };
    uint32_t read_register(uint32_t offset) const;
    void write_register(uint32_t offset, uint32_t value);

    uint32_t acr_ = 0, sr_ = 0, cr_ = 0;
    KeyState key_ = KeyState::idle, opt_key_ = KeyState::idle;
};

}  // namespace sim
