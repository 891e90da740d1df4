// The cycle counter (ARMv7-M C1.8.7, C1.8.8).
#include "platform/dwt.h"

#include "platform/mmio.h"

void dwt_enable_cycle_counter() {
    platform::mmio_set_bits32(DCB_DEMCR, DCB_DEMCR_TRCENA);
    platform::mmio_set_bits32(DWT_CTRL, DWT_CTRL_CYCCNTENA);
}

uint32_t dwt_cycle_count() { return platform::mmio_read32(DWT_CYCCNT); }
