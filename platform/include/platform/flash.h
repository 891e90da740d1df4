// Flash memory interface (RM0008 3.3.3): wait states and prefetch.
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

constexpr uint32_t FLASH_ACR = FLASH_MEM_INTERFACE_BASE + 0x00;

// Wait states: 0 up to 24 MHz SYSCLK, 1 up to 48 MHz, 2 up to 72 MHz.
constexpr uint32_t FLASH_ACR_LATENCY_SHIFT = 0;
constexpr uint32_t FLASH_ACR_LATENCY_MASK = 0x7;
constexpr uint32_t FLASH_ACR_LATENCY_0WS = 0x0;
constexpr uint32_t FLASH_ACR_LATENCY_1WS = 0x1;
constexpr uint32_t FLASH_ACR_LATENCY_2WS = 0x2;
constexpr uint32_t FLASH_ACR_HLFCYA = 1u << 3;
// Prefetch buffer enable, and its status.
constexpr uint32_t FLASH_ACR_PRFTBE = 1u << 4;
constexpr uint32_t FLASH_ACR_PRFTBS = 1u << 5;

// Sets the latency field (one of FLASH_ACR_LATENCY_*WS), keeping the rest.
void flash_set_ws(uint32_t ws);
