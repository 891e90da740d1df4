// The core's cycle counter (ARMv7-M C1.8, DWT_CYCCNT), enabled through the
// debug control block's DEMCR.TRCENA (C1.6.5). It counts core clock cycles
// and wraps at 2^32: at 72 MHz, every 59.6 s. Waits bounded in time measure
// with it: the difference of two readings, as an unsigned 32-bit number,
// is right across a wrap.
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

constexpr uint32_t DWT_CTRL = DWT_BASE + 0x00;
constexpr uint32_t DWT_CYCCNT = DWT_BASE + 0x04;
constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;
// Set while the counter is not implemented (never on a Cortex-M3).
constexpr uint32_t DWT_CTRL_NOCYCCNT = 1u << 25;

constexpr uint32_t DCB_DEMCR = DCB_BASE + 0x0C;
// Enables the DWT and the ITM (the counter needs it).
constexpr uint32_t DCB_DEMCR_TRCENA = 1u << 24;

// Starts the counter (from where it stands). The platform's clock set-up
// calls it first, so that it runs before any driver waits with it.
void dwt_enable_cycle_counter();
uint32_t dwt_cycle_count();
// Core cycles in `microseconds` at the core clock the clock set-up chose
// (rcc_ahb_frequency): a timeout for platform::poll_until_*.
uint32_t dwt_cycles_in_us(uint32_t microseconds);
