// General-purpose I/O ports and alternate-function remapping (RM0008 9).
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

constexpr uint32_t GPIOA = GPIO_PORT_A_BASE;
constexpr uint32_t GPIOB = GPIO_PORT_B_BASE;
constexpr uint32_t GPIOC = GPIO_PORT_C_BASE;
constexpr uint32_t GPIOD = GPIO_PORT_D_BASE;

// Register addresses of a port.
constexpr uint32_t GPIO_CRL(uint32_t port) { return port + 0x00; }  // pins 0..7
constexpr uint32_t GPIO_CRH(uint32_t port) { return port + 0x04; }  // pins 8..15
constexpr uint32_t GPIO_IDR(uint32_t port) { return port + 0x08; }
constexpr uint32_t GPIO_ODR(uint32_t port) { return port + 0x0C; }
constexpr uint32_t GPIO_BSRR(uint32_t port) { return port + 0x10; }
constexpr uint32_t GPIO_BRR(uint32_t port) { return port + 0x14; }
constexpr uint32_t GPIO_LCKR(uint32_t port) { return port + 0x18; }

// Pin masks; combine several with |.
constexpr uint16_t GPIO0 = 1u << 0;
constexpr uint16_t GPIO1 = 1u << 1;
constexpr uint16_t GPIO2 = 1u << 2;
constexpr uint16_t GPIO3 = 1u << 3;
constexpr uint16_t GPIO4 = 1u << 4;
constexpr uint16_t GPIO5 = 1u << 5;
constexpr uint16_t GPIO6 = 1u << 6;
constexpr uint16_t GPIO7 = 1u << 7;
constexpr uint16_t GPIO8 = 1u << 8;
constexpr uint16_t GPIO9 = 1u << 9;
constexpr uint16_t GPIO10 = 1u << 10;
constexpr uint16_t GPIO11 = 1u << 11;
constexpr uint16_t GPIO12 = 1u << 12;
constexpr uint16_t GPIO13 = 1u << 13;
constexpr uint16_t GPIO14 = 1u << 14;
constexpr uint16_t GPIO15 = 1u << 15;

// Each pin has a 4-bit slot in CRL/CRH: MODE in bits 1:0, CNF in bits 3:2.
constexpr uint8_t GPIO_MODE_INPUT = 0x0;
constexpr uint8_t GPIO_MODE_OUTPUT_10_MHZ = 0x1;
constexpr uint8_t GPIO_MODE_OUTPUT_2_MHZ = 0x2;
constexpr uint8_t GPIO_MODE_OUTPUT_50_MHZ = 0x3;

// CNF for input mode. With PULL_UPDOWN, the pin's ODR bit picks the pull-up
// (1) or the pull-down (0).
constexpr uint8_t GPIO_CNF_INPUT_ANALOG = 0x0;
constexpr uint8_t GPIO_CNF_INPUT_FLOAT = 0x1;
constexpr uint8_t GPIO_CNF_INPUT_PULL_UPDOWN = 0x2;
// CNF for the output modes.
constexpr uint8_t GPIO_CNF_OUTPUT_PUSHPULL = 0x0;
constexpr uint8_t GPIO_CNF_OUTPUT_OPENDRAIN = 0x1;
constexpr uint8_t GPIO_CNF_OUTPUT_ALTFN_PUSHPULL = 0x2;
constexpr uint8_t GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN = 0x3;

// AFIO: remap and debug I/O configuration.
constexpr uint32_t AFIO_MAPR = AFIO_BASE + 0x04;

constexpr uint32_t AFIO_MAPR_SPI1_REMAP = 1u << 0;
constexpr uint32_t AFIO_MAPR_I2C1_REMAP = 1u << 1;  // SCL/SDA on PB8/PB9 instead of PB6/PB7
constexpr uint32_t AFIO_MAPR_USART1_REMAP = 1u << 2;  // TX/RX on PB6/PB7 instead of PA9/PA10
constexpr uint32_t AFIO_MAPR_USART2_REMAP = 1u << 3;
constexpr uint32_t AFIO_MAPR_USART3_REMAP_SHIFT = 4;
constexpr uint32_t AFIO_MAPR_USART3_REMAP_NO_REMAP = 0x0u << 4;
constexpr uint32_t AFIO_MAPR_USART3_REMAP_PARTIAL_REMAP = 0x1u << 4;  // PC10/PC11
constexpr uint32_t AFIO_MAPR_USART3_REMAP_FULL_REMAP = 0x3u << 4;     // PD8/PD9
constexpr uint32_t AFIO_MAPR_CAN1_REMAP_SHIFT = 13;
constexpr uint32_t AFIO_MAPR_CAN1_REMAP_PORTA = 0x0u << 13;
constexpr uint32_t AFIO_MAPR_CAN1_REMAP_PORTB = 0x2u << 13;  // RX/TX on PB8/PB9
constexpr uint32_t AFIO_MAPR_CAN1_REMAP_PORTD = 0x3u << 13;
constexpr uint32_t AFIO_MAPR_PD01_REMAP = 1u << 15;

// Serial-wire/JTAG configuration. These bits are write-only: they read back
// as 0, so every write of AFIO_MAPR must supply them again.
constexpr uint32_t AFIO_MAPR_SWJ_SHIFT = 24;
constexpr uint32_t AFIO_MAPR_SWJ_MASK = 0x7u << 24;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_FULL_SWJ = 0x0u << 24;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_FULL_SWJ_NO_JNTRST = 0x1u << 24;
constexpr uint32_t AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON = 0x2u << 24;  // frees PA15, PB3, PB4
constexpr uint32_t AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_OFF = 0x4u << 24;

// Sets mode and configuration of every pin in `pins` (a mask of GPIOn).
void gpio_set_mode(uint32_t port, uint8_t mode, uint8_t cnf, uint16_t pins);
// Drive the pins high / low, atomically (BSRR/BRR), leaving the others.
void gpio_set(uint32_t port, uint16_t pins);
void gpio_clear(uint32_t port, uint16_t pins);
// The input levels of `pins`; the other bits are 0.
uint16_t gpio_get(uint32_t port, uint16_t pins);
void gpio_toggle(uint32_t port, uint16_t pins);
// Writes AFIO_MAPR: the SWJ_CFG field gets `swjcfg` (an
// AFIO_MAPR_SWJ_CFG_* value), the remap bits in `maps` are set, the remap
// bits already set stay set.
void gpio_primary_remap(uint32_t swjcfg, uint32_t maps);
