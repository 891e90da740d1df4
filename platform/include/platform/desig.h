// Device electronic signature (RM0008 30): flash size and unique ID,
// programmed at the factory.
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

// 16 bits: flash size in KiB.
constexpr uint32_t DESIG_FLASH_SIZE = DESIG_FLASH_SIZE_BASE;
// The 96-bit unique ID as three 32-bit words at ascending addresses.
constexpr uint32_t DESIG_UNIQUE_ID0 = DESIG_UNIQUE_ID_BASE + 0x0;
constexpr uint32_t DESIG_UNIQUE_ID1 = DESIG_UNIQUE_ID_BASE + 0x4;
constexpr uint32_t DESIG_UNIQUE_ID2 = DESIG_UNIQUE_ID_BASE + 0x8;

// Flash size in KiB (0xFFFF when the signature is missing).
uint16_t desig_get_flash_size();
// result[i] = the word at DESIG_UNIQUE_IDi, i.e. in address order.
void desig_get_unique_id(uint32_t result[3]);
