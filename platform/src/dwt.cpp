// The cycle counter (ARMv7-M C1.8.7, C1.8.8).
#include "platform/dwt.h"

#include "platform/mmio.h"
#include "platform/rcc.h"

// Runs the core cycle counter and turns microseconds into cycles at the current AHB clock, so
// callers can bound waits in time.
void dwt_enable_cycle_counter() {
    platform::mmio_set_bits32(DCB_DEMCR, DCB_DEMCR_TRCENA);
    platform::mmio_set_bits32(DWT_CTRL, DWT_CTRL_CYCCNTENA);
}

uint32_t dwt_cycle_count() { return platform::mmio_read32(DWT_CYCCNT); }

// Divides first, so a clock fraction below 1 MHz is dropped: 72 MHz and 10 us give 720.
uint32_t dwt_cycles_in_us(uint32_t microseconds) { return rcc_ahb_frequency / 1000000 * microseconds; }
