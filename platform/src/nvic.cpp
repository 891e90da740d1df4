// NVIC interrupt enables and priorities (PM0056 4.3.2, 4.3.3, 4.3.7, 4.4.8-4.4.10).
#include "platform/nvic.h"

#include "platform/mmio.h"

// Plain writes, never read-modify-write: reading ICER returns the enabled
// set, and writing that back would disable every one of them.
void nvic_enable_irq(uint8_t irqn) { platform::mmio_write32(NVIC_ISER(irqn / 32u), 1u << (irqn % 32u)); }

void nvic_disable_irq(uint8_t irqn) { platform::mmio_write32(NVIC_ICER(irqn / 32u), 1u << (irqn % 32u)); }

// Byte writes: the priority registers take them, and a byte leaves the
// neighbours in the same word alone.
void nvic_set_priority(uint8_t irqn, uint8_t priority) { platform::mmio_write8(NVIC_IPR(irqn), priority); }

void nvic_set_system_priority(uint8_t exception, uint8_t priority) {
    if (exception < 4 || exception > 15) return;
    platform::mmio_write8(SCB_SHPR(exception), priority);
}
