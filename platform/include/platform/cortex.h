// Processor-level interrupt masking and sleeping.
#pragma once

#include "platform/mmio.h"

// PRIMASK: while set, no interrupt but NMI and faults is taken.
inline void cm_disable_interrupts() { platform::irq_disable(); }
inline void cm_enable_interrupts() { platform::irq_enable(); }
inline bool cm_is_masked_interrupts() { return platform::irq_is_disabled(); }
// Sleeps until an interrupt is pending, also while PRIMASK masks it.
inline void cm_wait_for_interrupt() { platform::wait_for_interrupt(); }
// BASEPRI: masks only the interrupts at `priority` and below (priority
// values at or above it), 0 masks none; for critical sections that a more
// urgent interrupt must not wait behind.
inline void cm_set_basepri(uint8_t priority) { platform::basepri_set(priority); }
inline uint8_t cm_get_basepri() { return platform::basepri_get(); }
