// GPIO ports and AFIO remapping (RM0008 9.2, 9.4).
#include "platform/gpio.h"

#include "platform/mmio.h"

using platform::mmio_read32;
using platform::mmio_write32;

namespace {

// Puts `nibble` into the 4-bit slot of every pin of `pins` (8 pins) in one
// configuration register.
void configure_pins(uint32_t address, uint32_t pins, uint32_t nibble) {
    if (pins == 0) return;
    uint32_t value = mmio_read32(address);
    for (unsigned pin = 0; pin < 8; ++pin) {
        if ((pins & (1u << pin)) == 0) continue;
        value = (value & ~(0xFu << (4 * pin))) | (nibble << (4 * pin));
    }
    mmio_write32(address, value);
}

}  // namespace

void gpio_set_mode(uint32_t port, uint8_t mode, uint8_t cnf, uint16_t pins) {
    const uint32_t nibble = ((static_cast<uint32_t>(cnf) & 0x3) << 2) | (static_cast<uint32_t>(mode) & 0x3);
    configure_pins(GPIO_CRL(port), pins & 0xFFu, nibble);
    configure_pins(GPIO_CRH(port), (pins >> 8) & 0xFFu, nibble);
}

void gpio_set(uint32_t port, uint16_t pins) { mmio_write32(GPIO_BSRR(port), pins); }

void gpio_clear(uint32_t port, uint16_t pins) { mmio_write32(GPIO_BRR(port), pins); }

uint16_t gpio_get(uint32_t port, uint16_t pins) { return static_cast<uint16_t>(mmio_read32(GPIO_IDR(port)) & pins); }

void gpio_toggle(uint32_t port, uint16_t pins) {
    // One BSRR write sets the low pins and resets the high ones, so no
    // other pin of the port is touched even if an interrupt changes it
    // between the read and the write.
    const uint32_t odr = mmio_read32(GPIO_ODR(port));
    mmio_write32(GPIO_BSRR(port), ((odr & pins) << 16) | (~odr & pins));
}

void gpio_primary_remap(uint32_t swjcfg, uint32_t maps) {
    // SWJ_CFG reads as 0: replace it rather than keep what was read.
    const uint32_t remaps = mmio_read32(AFIO_MAPR) & ~AFIO_MAPR_SWJ_MASK;
    mmio_write32(AFIO_MAPR, remaps | (swjcfg & AFIO_MAPR_SWJ_MASK) | (maps & ~AFIO_MAPR_SWJ_MASK));
}
