// STM32F103 (high density) memory map: base addresses of the blocks the
// firmware uses (RM0008 3.3, table 3; PM0056 4.1 for the core's private
// peripheral bus). Registers are reached through platform/mmio.h only.
#pragma once

#include <cstdint>

// Bus regions.
constexpr uint32_t PERIPH_BASE = 0x40000000;
constexpr uint32_t PERIPH_BASE_APB1 = PERIPH_BASE + 0x00000;
constexpr uint32_t PERIPH_BASE_APB2 = PERIPH_BASE + 0x10000;
constexpr uint32_t PERIPH_BASE_AHB = PERIPH_BASE + 0x18000;

// APB1.
constexpr uint32_t TIM2_BASE = PERIPH_BASE_APB1 + 0x0000;
constexpr uint32_t SPI2_BASE = PERIPH_BASE_APB1 + 0x3800;
constexpr uint32_t USART2_BASE = PERIPH_BASE_APB1 + 0x4400;
constexpr uint32_t USART3_BASE = PERIPH_BASE_APB1 + 0x4800;
constexpr uint32_t I2C1_BASE = PERIPH_BASE_APB1 + 0x5400;
constexpr uint32_t I2C2_BASE = PERIPH_BASE_APB1 + 0x5800;
constexpr uint32_t USB_DEV_FS_BASE = PERIPH_BASE_APB1 + 0x5C00;
// Packet memory shared by USB and bxCAN: 512 bytes, each 16-bit half-word
// at a 32-bit-aligned address (RM0008 23.5.3).
constexpr uint32_t USB_PMA_BASE = PERIPH_BASE_APB1 + 0x6000;
constexpr uint32_t PWR_BASE = PERIPH_BASE_APB1 + 0x7000;
constexpr uint32_t DAC_BASE = PERIPH_BASE_APB1 + 0x7400;

// APB2.
constexpr uint32_t AFIO_BASE = PERIPH_BASE_APB2 + 0x0000;
constexpr uint32_t GPIO_PORT_A_BASE = PERIPH_BASE_APB2 + 0x0800;
constexpr uint32_t GPIO_PORT_B_BASE = PERIPH_BASE_APB2 + 0x0C00;
constexpr uint32_t GPIO_PORT_C_BASE = PERIPH_BASE_APB2 + 0x1000;
constexpr uint32_t GPIO_PORT_D_BASE = PERIPH_BASE_APB2 + 0x1400;
constexpr uint32_t ADC1_BASE = PERIPH_BASE_APB2 + 0x2400;
constexpr uint32_t TIM1_BASE = PERIPH_BASE_APB2 + 0x2C00;
constexpr uint32_t USART1_BASE = PERIPH_BASE_APB2 + 0x3800;

// AHB.
constexpr uint32_t RCC_BASE = PERIPH_BASE_AHB + 0x9000;
constexpr uint32_t FLASH_MEM_INTERFACE_BASE = PERIPH_BASE_AHB + 0xA000;

// Cortex-M3 private peripheral bus.
constexpr uint32_t PPBI_BASE = 0xE0000000;
constexpr uint32_t DWT_BASE = PPBI_BASE + 0x1000;
constexpr uint32_t SCS_BASE = PPBI_BASE + 0xE000;
constexpr uint32_t SYS_TICK_BASE = SCS_BASE + 0x0010;
constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100;
constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00;
// The debug control block (DHCSR, DCRSR, DCRDR, DEMCR).
constexpr uint32_t DCB_BASE = SCS_BASE + 0x0DF0;
// The MCU debug component sits on the external private peripheral bus.
constexpr uint32_t DBGMCU_BASE = 0xE0042000;

// Device electronic signature in system memory (RM0008 30.1, 30.2).
constexpr uint32_t DESIG_FLASH_SIZE_BASE = 0x1FFFF7E0;
constexpr uint32_t DESIG_UNIQUE_ID_BASE = 0x1FFFF7E8;
