// MCU debug component (RM0008 31.16): device identity and the debug
// behaviour in low-power modes.
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

constexpr uint32_t DBGMCU_IDCODE = DBGMCU_BASE + 0x00;
constexpr uint32_t DBGMCU_CR = DBGMCU_BASE + 0x04;

// DEV_ID 0x414 is the high-density line. The register reads 0 on parts
// where only the debugger may read it.
constexpr uint32_t DBGMCU_IDCODE_DEV_ID_MASK = 0xFFF;
constexpr uint32_t DBGMCU_IDCODE_REV_ID_SHIFT = 16;
constexpr uint32_t DBGMCU_IDCODE_REV_ID_MASK = 0xFFFF;

// Keep the debug connection (clocks) alive in sleep, stop and standby.
constexpr uint32_t DBGMCU_CR_SLEEP = 1u << 0;
constexpr uint32_t DBGMCU_CR_STOP = 1u << 1;
constexpr uint32_t DBGMCU_CR_STANDBY = 1u << 2;
