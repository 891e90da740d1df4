// The Cortex-M3 system timer (PM0056 4.5). On the STM32F1 its external
// clock is HCLK / 8 (RM0008 7.2).
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

constexpr uint32_t STK_CSR = SYS_TICK_BASE + 0x00;    // control and status
constexpr uint32_t STK_RVR = SYS_TICK_BASE + 0x04;    // reload value
constexpr uint32_t STK_CVR = SYS_TICK_BASE + 0x08;    // current value
constexpr uint32_t STK_CALIB = SYS_TICK_BASE + 0x0C;  // calibration value

constexpr uint32_t STK_CSR_ENABLE = 1u << 0;
constexpr uint32_t STK_CSR_TICKINT = 1u << 1;
constexpr uint32_t STK_CSR_CLKSOURCE = 1u << 2;
constexpr uint32_t STK_CSR_CLKSOURCE_AHB_DIV8 = 0;
constexpr uint32_t STK_CSR_CLKSOURCE_AHB = STK_CSR_CLKSOURCE;
// Set when the counter reached 0 since the last read of STK_CSR.
constexpr uint32_t STK_CSR_COUNTFLAG = 1u << 16;

// The counter is 24 bits wide.
constexpr uint32_t STK_RVR_RELOAD = 0x00FFFFFF;
constexpr uint32_t STK_CVR_CURRENT = 0x00FFFFFF;

// Chooses clock source and reload for `freq` ticks per second from the AHB
// clock `ahb`: the AHB clock itself whenever the reload fits the counter,
// AHB / 8 otherwise. False, with nothing written, when neither fits.
[[nodiscard]] bool systick_set_frequency(uint32_t freq, uint32_t ahb);
void systick_set_reload(uint32_t value);
void systick_set_clocksource(uint32_t clocksource);  // STK_CSR_CLKSOURCE_*
// Sets the current value to 0 (any write does; it also clears COUNTFLAG).
void systick_clear();
void systick_counter_enable();
void systick_counter_disable();
void systick_interrupt_enable();
void systick_interrupt_disable();
// Reads (and thereby clears) COUNTFLAG.
bool systick_get_countflag();
