// Reset requests through AIRCR (PM0056 4.4.4).
#include "platform/scb.h"

#include "platform/mmio.h"

namespace {

[[noreturn]] void request_reset(uint32_t request) {
    // Let outstanding writes finish first; keep the priority grouping, as
    // every write with the key rewrites it.
    platform::data_sync_barrier();
    const uint32_t prigroup = platform::mmio_read32(SCB_AIRCR) & SCB_AIRCR_PRIGROUP_MASK;
    platform::mmio_write32(SCB_AIRCR, SCB_AIRCR_VECTKEY | prigroup | request);
    platform::data_sync_barrier();
    // The reset takes a few cycles to happen.
    for (;;) platform::wait_cycles(16);
}

}  // namespace

void scb_reset_system() { request_reset(SCB_AIRCR_SYSRESETREQ); }

void scb_reset_core() { request_reset(SCB_AIRCR_VECTRESET); }
