// A register seam for unit tests of modules that also touch hardware they
// do not exercise there: registers are plain memory, nothing sleeps.
#include <cstdint>
#include <map>

#include "platform/mmio.h"

namespace {
std::map<uint32_t, uint32_t>& memory() {
    static std::map<uint32_t, uint32_t> registers;
    return registers;
}
bool masked = false;
}  // namespace

namespace platform {
uint32_t mmio_read32(uint32_t address) { return memory()[address]; }
uint16_t mmio_read16(uint32_t address) { return static_cast<uint16_t>(memory()[address]); }
uint8_t mmio_read8(uint32_t address) { return static_cast<uint8_t>(memory()[address]); }
void mmio_write32(uint32_t address, uint32_t value) { memory()[address] = value; }
void mmio_write16(uint32_t address, uint16_t value) { memory()[address] = value; }
void mmio_write8(uint32_t address, uint8_t value) { memory()[address] = value; }
void irq_disable() { masked = true; }
void irq_enable() { masked = false; }
bool irq_is_disabled() { return masked; }
void wait_for_interrupt() {}
void wait_cycles(uint32_t) {}
// Plain memory never changes while one waits: one reading is all a poll
// could see, and it ends there, done or as if its time ran out.
uint32_t poll_until_equal(uint32_t address, uint32_t, uint32_t, uint32_t) { return memory()[address]; }
uint32_t poll_until_any(uint32_t address, uint32_t, uint32_t) { return memory()[address]; }
}  // namespace platform

// The modules' delays return at once, as nothing here runs in time.
namespace fw {
void sleep_us(uint32_t) {}
void sleep_ms(uint32_t) {}
}  // namespace fw
