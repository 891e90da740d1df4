// Host flavour of the register seam: every access is forwarded to the
// simulator through the table it installed when it loaded this module.
#include "host_bindings.h"
#include "platform/mmio.h"

namespace {
// Every pointer here is null until wirrow_host_bind has run, so no function below may be called
// earlier, for example from a static constructor.
wirrow_host_bindings bindings{};
}

// Copies the table, so the caller's struct may go away afterwards; the context pointer is kept as
// it is and must stay valid for every later call.
extern "C" void wirrow_host_bind(const wirrow_host_bindings* table) { bindings = *table; }

namespace platform {

uint32_t mmio_read32(uint32_t address) { return bindings.read(bindings.context, address, 4); }
uint16_t mmio_read16(uint32_t address) {
    // The callback returns 32 bits for each size; the cast keeps the low half, so 0x1234ABCD gives
    // 0xABCD.
    return static_cast<uint16_t>(bindings.read(bindings.context, address, 2));
}
uint8_t mmio_read8(uint32_t address) { return static_cast<uint8_t>(bindings.read(bindings.context, address, 1)); }
void mmio_write32(uint32_t address, uint32_t value) { bindings.write(bindings.context, address, value, 4); }
void mmio_write16(uint32_t address, uint16_t value) { bindings.write(bindings.context, address, value, 2); }
void mmio_write8(uint32_t address, uint8_t value) { bindings.write(bindings.context, address, value, 1); }

void irq_disable() { bindings.set_primask(bindings.context, true); }
void irq_enable() { bindings.set_primask(bindings.context, false); }
bool irq_is_disabled() { return bindings.get_primask(bindings.context); }
void basepri_set(uint8_t value) { bindings.set_basepri(bindings.context, value); }
uint8_t basepri_get() { return bindings.get_basepri(bindings.context); }
void wait_for_interrupt() { bindings.wait_for_interrupt(bindings.context); }
void wait_cycles(uint32_t cycles) { bindings.wait_cycles(bindings.context, cycles); }
uint32_t poll_until_equal(uint32_t address, uint32_t mask, uint32_t match, uint32_t timeout_cycles) {
    return bindings.poll(bindings.context, address, mask, match, false, timeout_cycles);
}
uint32_t poll_until_any(uint32_t address, uint32_t mask, uint32_t timeout_cycles) {
    return bindings.poll(bindings.context, address, mask, 0, true, timeout_cycles);
}

}  // namespace platform
