// Electronic signature reads (RM0008 30.1, 30.2).
#include "platform/desig.h"

#include "platform/mmio.h"

// The flash size register is 16 bits wide, at a half-word address.
uint16_t desig_get_flash_size() { return platform::mmio_read16(DESIG_FLASH_SIZE); }

void desig_get_unique_id(uint32_t result[3]) {
    result[0] = platform::mmio_read32(DESIG_UNIQUE_ID0);
    result[1] = platform::mmio_read32(DESIG_UNIQUE_ID1);
    result[2] = platform::mmio_read32(DESIG_UNIQUE_ID2);
}
