// System control block (PM0056 4.4): vector table offset and reset requests.
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

constexpr uint32_t SCB_CPUID = SCB_BASE + 0x00;
constexpr uint32_t SCB_VTOR = SCB_BASE + 0x08;
constexpr uint32_t SCB_AIRCR = SCB_BASE + 0x0C;
constexpr uint32_t SCB_CCR = SCB_BASE + 0x14;

// AIRCR ignores every write that does not carry this key in bits 31:16.
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
constexpr uint32_t SCB_AIRCR_VECTKEY_MASK = 0xFFFFu << 16;
constexpr uint32_t SCB_AIRCR_PRIGROUP_SHIFT = 8;
constexpr uint32_t SCB_AIRCR_PRIGROUP_MASK = 0x7u << 8;
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t SCB_AIRCR_VECTCLRACTIVE = 1u << 1;
constexpr uint32_t SCB_AIRCR_VECTRESET = 1u << 0;
// Exception entry keeps the stack 8-byte aligned, as the calling standard
// expects of every function (r1p1 cores reset with it off).
constexpr uint32_t SCB_CCR_STKALIGN = 1u << 9;

// Whole-chip reset, as the reset pin would do (sets SFTRSTF in RCC_CSR).
[[noreturn]] void scb_reset_system();
// Resets the processor core only; the peripherals and the reset-cause
// flags keep their state.
[[noreturn]] void scb_reset_core();
