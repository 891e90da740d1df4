// SysTick timer (PM0056 4.5).
#include "platform/systick.h"

#include "platform/mmio.h"

using platform::mmio_clear_bits32;
using platform::mmio_modify32;
using platform::mmio_read32;
using platform::mmio_set_bits32;
using platform::mmio_write32;

// At 72 MHz, 1000 Hz gives 72000 counts and a reload of 71999. On false no register has been
// touched. The counter and its interrupt are left for the caller to enable.
bool systick_set_frequency(uint32_t freq, uint32_t ahb) {
    if (freq == 0) return false;
    // The counter runs reload..0, so a period is reload + 1 clocks. A
    // reload of 0 never raises the tick (PM0056 4.5.2): at least 2 clocks.
    uint32_t counts = ahb / freq;
    uint32_t clocksource = STK_CSR_CLKSOURCE_AHB;
    // The reload has 24 bits: 1 Hz at 72 MHz does not fit, but an eighth of the clock gives
    // 9000000 counts, which does. A count of 0 wraps round here and ends in false as well.
    if (counts - 1 > STK_RVR_RELOAD) {
        counts = ahb / 8 / freq;
        clocksource = STK_CSR_CLKSOURCE_AHB_DIV8;
        if (counts - 1 > STK_RVR_RELOAD) return false;
    }
    if (counts < 2) return false;
    systick_set_clocksource(clocksource);
    systick_set_reload(counts - 1);
    return true;
}

void systick_set_reload(uint32_t value) { mmio_write32(STK_RVR, value & STK_RVR_RELOAD); }

void systick_set_clocksource(uint32_t clocksource) {
    mmio_modify32(STK_CSR, STK_CSR_CLKSOURCE, clocksource & STK_CSR_CLKSOURCE);
}

// Any write zeroes the counter, whatever the value, and clears the count flag too.
void systick_clear() { mmio_write32(STK_CVR, 0); }

void systick_counter_enable() { mmio_set_bits32(STK_CSR, STK_CSR_ENABLE); }
void systick_counter_disable() { mmio_clear_bits32(STK_CSR, STK_CSR_ENABLE); }
void systick_interrupt_enable() { mmio_set_bits32(STK_CSR, STK_CSR_TICKINT); }
void systick_interrupt_disable() { mmio_clear_bits32(STK_CSR, STK_CSR_TICKINT); }

// Reading the register clears the flag, so each wrap is reported once. The functions above that
// modify STK_CSR read it as well and can use the flag up.
bool systick_get_countflag() { return (mmio_read32(STK_CSR) & STK_CSR_COUNTFLAG) != 0; }
