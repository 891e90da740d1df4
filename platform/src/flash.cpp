// Flash access control (RM0008 3.3.3).
#include "platform/flash.h"

#include "platform/mmio.h"

// Sets the flash wait states by replacing the latency field alone, which keeps the prefetch
// setting.
void flash_set_ws(uint32_t ws) {
    platform::mmio_modify32(FLASH_ACR, FLASH_ACR_LATENCY_MASK << FLASH_ACR_LATENCY_SHIFT,
                            (ws & FLASH_ACR_LATENCY_MASK) << FLASH_ACR_LATENCY_SHIFT);
}
