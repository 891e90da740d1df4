// Reset and clock control (RM0008 7.3): the clock tree set-up, peripheral
// clock gates and resets, and the reset-cause flags.
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

// Register addresses.
constexpr uint32_t RCC_CR = RCC_BASE + 0x00;
constexpr uint32_t RCC_CFGR = RCC_BASE + 0x04;
constexpr uint32_t RCC_CIR = RCC_BASE + 0x08;
constexpr uint32_t RCC_APB2RSTR = RCC_BASE + 0x0C;
constexpr uint32_t RCC_APB1RSTR = RCC_BASE + 0x10;
constexpr uint32_t RCC_AHBENR = RCC_BASE + 0x14;
constexpr uint32_t RCC_APB2ENR = RCC_BASE + 0x18;
constexpr uint32_t RCC_APB1ENR = RCC_BASE + 0x1C;
constexpr uint32_t RCC_BDCR = RCC_BASE + 0x20;
constexpr uint32_t RCC_CSR = RCC_BASE + 0x24;

// RCC_CR: oscillators and PLL, each with its ready flag.
constexpr uint32_t RCC_CR_HSION = 1u << 0;
constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
constexpr uint32_t RCC_CR_HSEON = 1u << 16;
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
constexpr uint32_t RCC_CR_CSSON = 1u << 19;
constexpr uint32_t RCC_CR_PLLON = 1u << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

// RCC_CFGR fields: *_SHIFT is the field's lowest bit, *_MASK its width
// (unshifted), the named values are unshifted field values.
constexpr uint32_t RCC_CFGR_SW_SHIFT = 0;
constexpr uint32_t RCC_CFGR_SW_MASK = 0x3;
constexpr uint32_t RCC_CFGR_SWS_SHIFT = 2;
constexpr uint32_t RCC_CFGR_SWS_MASK = 0x3;
constexpr uint32_t RCC_CFGR_SW_SYSCLKSEL_HSICLK = 0x0;
constexpr uint32_t RCC_CFGR_SW_SYSCLKSEL_HSECLK = 0x1;
constexpr uint32_t RCC_CFGR_SW_SYSCLKSEL_PLLCLK = 0x2;

constexpr uint32_t RCC_CFGR_HPRE_SHIFT = 4;
constexpr uint32_t RCC_CFGR_HPRE_MASK = 0xF;
constexpr uint32_t RCC_CFGR_HPRE_NODIV = 0x0;

// APB prescalers (PPRE1 for APB1, PPRE2 for APB2) share one encoding.
constexpr uint32_t RCC_CFGR_PPRE1_SHIFT = 8;
constexpr uint32_t RCC_CFGR_PPRE1_MASK = 0x7;
constexpr uint32_t RCC_CFGR_PPRE2_SHIFT = 11;
constexpr uint32_t RCC_CFGR_PPRE2_MASK = 0x7;
constexpr uint32_t RCC_CFGR_PPRE_NODIV = 0x0;
constexpr uint32_t RCC_CFGR_PPRE_DIV2 = 0x4;
constexpr uint32_t RCC_CFGR_PPRE_DIV4 = 0x5;
constexpr uint32_t RCC_CFGR_PPRE_DIV8 = 0x6;
constexpr uint32_t RCC_CFGR_PPRE_DIV16 = 0x7;

constexpr uint32_t RCC_CFGR_ADCPRE_SHIFT = 14;
constexpr uint32_t RCC_CFGR_ADCPRE_MASK = 0x3;
constexpr uint32_t RCC_CFGR_ADCPRE_DIV2 = 0x0;
constexpr uint32_t RCC_CFGR_ADCPRE_DIV4 = 0x1;
constexpr uint32_t RCC_CFGR_ADCPRE_DIV6 = 0x2;
constexpr uint32_t RCC_CFGR_ADCPRE_DIV8 = 0x3;

// PLL input: set = HSE (through PLLXTPRE), clear = HSI / 2.
constexpr uint32_t RCC_CFGR_PLLSRC = 1u << 16;
// Set = HSE / 2 into the PLL.
constexpr uint32_t RCC_CFGR_PLLXTPRE = 1u << 17;
// Multiplication factor n is encoded as n - 2 (x2 .. x16).
constexpr uint32_t RCC_CFGR_PLLMUL_SHIFT = 18;
constexpr uint32_t RCC_CFGR_PLLMUL_MASK = 0xF;
constexpr uint32_t RCC_CFGR_PLLMUL_PLL_CLK_MUL9 = 0x7;
// USB prescaler: clear = PLL / 1.5, set = PLL / 1.
constexpr uint32_t RCC_CFGR_USBPRE = 1u << 22;

// RCC_CSR: reset-cause flags, cleared together by writing RMVF.
constexpr uint32_t RCC_CSR_LSION = 1u << 0;
constexpr uint32_t RCC_CSR_LSIRDY = 1u << 1;
constexpr uint32_t RCC_CSR_RMVF = 1u << 24;
constexpr uint32_t RCC_CSR_PINRSTF = 1u << 26;
constexpr uint32_t RCC_CSR_PORRSTF = 1u << 27;
constexpr uint32_t RCC_CSR_SFTRSTF = 1u << 28;
constexpr uint32_t RCC_CSR_IWDGRSTF = 1u << 29;
constexpr uint32_t RCC_CSR_WWDGRSTF = 1u << 30;
constexpr uint32_t RCC_CSR_LPWRRSTF = 1u << 31;
constexpr uint32_t RCC_CSR_RESET_FLAGS = RCC_CSR_PINRSTF | RCC_CSR_PORRSTF | RCC_CSR_SFTRSTF |
                                         RCC_CSR_IWDGRSTF | RCC_CSR_WWDGRSTF | RCC_CSR_LPWRRSTF;

// A peripheral identifier names one bit of one RCC register: bits 31:5 hold
// the register's offset from RCC_BASE, bits 4:0 the bit number.
constexpr uint32_t rcc_reg_bit(uint32_t register_offset, uint32_t bit) { return (register_offset << 5) | bit; }

// Clock-enable bits (RCC_APB1ENR, RCC_APB2ENR).
enum rcc_periph_clken : uint32_t {
    RCC_AFIO = rcc_reg_bit(0x18, 0),
    RCC_GPIOA = rcc_reg_bit(0x18, 2),
    RCC_GPIOB = rcc_reg_bit(0x18, 3),
    RCC_GPIOC = rcc_reg_bit(0x18, 4),
    RCC_GPIOD = rcc_reg_bit(0x18, 5),
    RCC_ADC1 = rcc_reg_bit(0x18, 9),
    RCC_TIM1 = rcc_reg_bit(0x18, 11),
    RCC_USART1 = rcc_reg_bit(0x18, 14),

    RCC_TIM2 = rcc_reg_bit(0x1C, 0),
    RCC_SPI2 = rcc_reg_bit(0x1C, 14),
    RCC_USART2 = rcc_reg_bit(0x1C, 17),
    RCC_USART3 = rcc_reg_bit(0x1C, 18),
    RCC_I2C1 = rcc_reg_bit(0x1C, 21),
    RCC_I2C2 = rcc_reg_bit(0x1C, 22),
    RCC_USB = rcc_reg_bit(0x1C, 23),
    RCC_PWR = rcc_reg_bit(0x1C, 28),
    RCC_DAC = rcc_reg_bit(0x1C, 29),
};

// Reset bits (RCC_APB1RSTR, RCC_APB2RSTR).
enum rcc_periph_rst : uint32_t {
    RST_AFIO = rcc_reg_bit(0x0C, 0),
    RST_GPIOA = rcc_reg_bit(0x0C, 2),
    RST_GPIOB = rcc_reg_bit(0x0C, 3),
    RST_GPIOC = rcc_reg_bit(0x0C, 4),
    RST_GPIOD = rcc_reg_bit(0x0C, 5),
    RST_ADC1 = rcc_reg_bit(0x0C, 9),
    RST_TIM1 = rcc_reg_bit(0x0C, 11),
    RST_USART1 = rcc_reg_bit(0x0C, 14),

    RST_TIM2 = rcc_reg_bit(0x10, 0),
    RST_SPI2 = rcc_reg_bit(0x10, 14),
    RST_USART2 = rcc_reg_bit(0x10, 17),
    RST_USART3 = rcc_reg_bit(0x10, 18),
    RST_I2C1 = rcc_reg_bit(0x10, 21),
    RST_I2C2 = rcc_reg_bit(0x10, 22),
    RST_USB = rcc_reg_bit(0x10, 23),
    RST_PWR = rcc_reg_bit(0x10, 28),
    RST_DAC = rcc_reg_bit(0x10, 29),
};

// Bus clocks in Hz. They hold the reset state (everything on the 8 MHz HSI)
// until rcc_clock_setup_in_hse_8mhz_out_72mhz changes the tree.
extern uint32_t rcc_ahb_frequency;
extern uint32_t rcc_apb1_frequency;
extern uint32_t rcc_apb2_frequency;

// SYSCLK = HCLK = 72 MHz from the 8 MHz crystal through the PLL (x9);
// APB1 36 MHz, APB2 72 MHz, ADC 12 MHz, USB 48 MHz; two flash wait states.
void rcc_clock_setup_in_hse_8mhz_out_72mhz();

void rcc_periph_clock_enable(rcc_periph_clken clken);
void rcc_periph_clock_disable(rcc_periph_clken clken);
// Holds the peripheral in reset and releases it: every register of it back
// to its reset value.
void rcc_periph_reset_pulse(rcc_periph_rst rst);
