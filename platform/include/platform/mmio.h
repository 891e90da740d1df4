// The register seam: the only place where the board build and the simulated
// build differ. Everything above it (platform drivers and firmware) is
// compiled unchanged for both.
//
// Target: plain volatile accesses and the Cortex-M instructions, inlined.
// Host: out-of-line calls into the simulated micro-controller, which also
// advance simulated time and deliver pending interrupts after each access.
#pragma once

#include <cstdint>

#if defined(WIRROW_TARGET)
// The poll primitive's loops, hand-written (platform/target/poll.cpp).
extern "C" uint32_t platform_poll_until_equal(uint32_t address, uint32_t mask, uint32_t match,
                                              uint32_t timeout_cycles);
extern "C" uint32_t platform_poll_until_any(uint32_t address, uint32_t mask, uint32_t unused,
                                            uint32_t timeout_cycles);
#endif

namespace platform {

// Reads the 32-bit status register at `address` until (value & mask) == match
// (poll_until_equal) or (value & mask) != 0 (poll_until_any), or until
// `timeout_cycles` core cycles have passed on the cycle counter since the
// call; returns the last value read, which tells the caller what ended the
// wait. Reading the register again must change nothing a first reading did
// not (a status register), and nothing but the register and the time may end
// the wait: a simulator may then skip passes in which nothing can change.
// The register is read at least once. The cycle counter must run
// (dwt_enable_cycle_counter) for the timeout to end a wait.
// A wait without a bound polls again after the longest timeout there is
// (59.6 s at 72 MHz). The result must be looked at: a wait that ran out is
// not the condition it waited for.
constexpr uint32_t POLL_TIMEOUT_MAX = 0xFFFFFFFFu;
#if defined(WIRROW_TARGET)
[[nodiscard]] inline uint32_t poll_until_equal(uint32_t address, uint32_t mask, uint32_t match,
                                             uint32_t timeout_cycles) {
    return platform_poll_until_equal(address, mask, match, timeout_cycles);
}
[[nodiscard]] inline uint32_t poll_until_any(uint32_t address, uint32_t mask, uint32_t timeout_cycles) {
    return platform_poll_until_any(address, mask, 0, timeout_cycles);
}
#else
[[nodiscard]] uint32_t poll_until_equal(uint32_t address, uint32_t mask, uint32_t match, uint32_t timeout_cycles);
[[nodiscard]] uint32_t poll_until_any(uint32_t address, uint32_t mask, uint32_t timeout_cycles);
#endif

// Waits without a bound, for a condition that may legitimately take any
// time (or whose absence leaves nothing sensible to do).
inline uint32_t poll_forever_until_equal(uint32_t address, uint32_t mask, uint32_t match) {
    uint32_t value;
    do value = poll_until_equal(address, mask, match, POLL_TIMEOUT_MAX);
    while ((value & mask) != match);
    return value;
}
inline uint32_t poll_forever_until_any(uint32_t address, uint32_t mask) {
    uint32_t value;
    do value = poll_until_any(address, mask, POLL_TIMEOUT_MAX);
    while ((value & mask) == 0);
    return value;
}

#if defined(WIRROW_TARGET)

inline uint32_t mmio_read32(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
inline uint16_t mmio_read16(uint32_t address) { return *reinterpret_cast<volatile uint16_t*>(address); }
inline uint8_t mmio_read8(uint32_t address) { return *reinterpret_cast<volatile uint8_t*>(address); }
inline void mmio_write32(uint32_t address, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(address) = value; }
inline void mmio_write16(uint32_t address, uint16_t value) { *reinterpret_cast<volatile uint16_t*>(address) = value; }
inline void mmio_write8(uint32_t address, uint8_t value) { *reinterpret_cast<volatile uint8_t*>(address) = value; }

// PRIMASK: masks every configurable interrupt and SysTick.
inline void irq_disable() { __asm__ volatile("cpsid i" ::: "memory"); }
inline void irq_enable() { __asm__ volatile("cpsie i" ::: "memory"); }
inline bool irq_is_disabled() {
    uint32_t primask;
    __asm__ volatile("mrs %0, primask" : "=r"(primask));
    return (primask & 1U) != 0;
}
// BASEPRI: 0 masks nothing; otherwise every interrupt whose priority value
// is not below it (not more urgent) waits, and does not wake the core.
inline void basepri_set(uint8_t value) { __asm__ volatile("msr basepri, %0" : : "r"(uint32_t{value}) : "memory"); }
inline uint8_t basepri_get() {
    uint32_t value;
    __asm__ volatile("mrs %0, basepri" : "=r"(value));
    return static_cast<uint8_t>(value);
}
// Sleeps until an interrupt is pending (also one masked by PRIMASK).
inline void wait_for_interrupt() { __asm__ volatile("wfi" ::: "memory"); }
// Ensures a register write has taken effect before the next instruction.
inline void data_sync_barrier() { __asm__ volatile("dsb" ::: "memory"); }
// Lets at least `cycles` core clock cycles pass doing nothing. Two
// instructions a pass, each a cycle or more (flash wait states, the taken
// branch's refill).
inline void wait_cycles(uint32_t cycles) {
    uint32_t passes = cycles / 2 + 1;
    __asm__ volatile("1: subs %0, #1\n\tbne 1b" : "+l"(passes) : : "cc");
}

#else

uint32_t mmio_read32(uint32_t address);
uint16_t mmio_read16(uint32_t address);
uint8_t mmio_read8(uint32_t address);
void mmio_write32(uint32_t address, uint32_t value);
void mmio_write16(uint32_t address, uint16_t value);
void mmio_write8(uint32_t address, uint8_t value);

void irq_disable();
void irq_enable();
bool irq_is_disabled();
void basepri_set(uint8_t value);
uint8_t basepri_get();
void wait_for_interrupt();
inline void data_sync_barrier() {}
// The simulator lets `cycles` core cycles of simulated time pass, taking
// interrupts on the way as the core would.
void wait_cycles(uint32_t cycles);

#endif

// wait_cycles() is for a wait that is too short, or comes too early, for a
// timer: a transceiver's start-up, a line held long enough for the far end
// to see it. Waiting for a flag is a poll of that flag instead
// (poll_until_equal, poll_until_any).

// Read-modify-write helpers, the common case for configuration registers.
inline void mmio_set_bits32(uint32_t address, uint32_t bits) { mmio_write32(address, mmio_read32(address) | bits); }
inline void mmio_clear_bits32(uint32_t address, uint32_t bits) { mmio_write32(address, mmio_read32(address) & ~bits); }
inline void mmio_modify32(uint32_t address, uint32_t clear, uint32_t set) {
    mmio_write32(address, (mmio_read32(address) & ~clear) | set);
}

}  // namespace platform
