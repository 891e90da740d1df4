// NVIC interrupt enables (PM0056 4.3.2, 4.3.3).
#include "platform/nvic.h"

#include "platform/mmio.h"

// Plain writes, never read-modify-write: reading ICER returns the enabled
// set, and writing that back would disable every one of them.
void nvic_enable_irq(uint8_t irqn) { platform::mmio_write32(NVIC_ISER(irqn / 32u), 1u << (irqn % 32u)); }

void nvic_disable_irq(uint8_t irqn) { platform::mmio_write32(NVIC_ICER(irqn / 32u), 1u << (irqn % 32u)); }
