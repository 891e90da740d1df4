// Clock tree and peripheral clock/reset control (RM0008 7.2, 7.3).
#include "platform/rcc.h"

#include "platform/dwt.h"
#include "platform/flash.h"
#include "platform/mmio.h"

using platform::mmio_modify32;
using platform::mmio_read32;
using platform::mmio_set_bits32;
using platform::mmio_clear_bits32;

uint32_t rcc_ahb_frequency = 8000000;
uint32_t rcc_apb1_frequency = 8000000;
uint32_t rcc_apb2_frequency = 8000000;

namespace {

// Without a bound: a clock that never gets ready leaves nothing to run on.
void wait_until_set(uint32_t address, uint32_t bits) { (void)platform::poll_forever_until_equal(address, bits, bits); }

void wait_until_clear(uint32_t address, uint32_t bits) { (void)platform::poll_forever_until_equal(address, bits, 0); }

// Selects the SYSCLK source and waits until the switch has happened, which
// the hardware does only once that source is ready.
void select_sysclk(uint32_t source) {
    mmio_modify32(RCC_CFGR, RCC_CFGR_SW_MASK << RCC_CFGR_SW_SHIFT, source << RCC_CFGR_SW_SHIFT);
    (void)platform::poll_forever_until_equal(RCC_CFGR, RCC_CFGR_SWS_MASK << RCC_CFGR_SWS_SHIFT,
                                             source << RCC_CFGR_SWS_SHIFT);
}

uint32_t register_of(uint32_t id) { return RCC_BASE + (id >> 5); }
uint32_t bit_of(uint32_t id) { return 1u << (id & 0x1F); }

}  // namespace

void rcc_clock_setup_in_hse_8mhz_out_72mhz() {
    // The cycle counter bounds the drivers' waits in time: it runs from here
    // on, whatever the clock (it counts core cycles at every frequency).
    dwt_enable_cycle_counter();

    // Whoever ran before us (the DFU bootloader) may have left SYSCLK on the
    // PLL. The PLL can only be reconfigured while off, and it cannot be
    // turned off while it clocks the system: run from HSI meanwhile.
    mmio_set_bits32(RCC_CR, RCC_CR_HSION);
    wait_until_set(RCC_CR, RCC_CR_HSIRDY);
    select_sysclk(RCC_CFGR_SW_SYSCLKSEL_HSICLK);
    mmio_clear_bits32(RCC_CR, RCC_CR_PLLON);
    wait_until_clear(RCC_CR, RCC_CR_PLLRDY);

    // The 8 MHz crystal (HSEBYP stays at its reset value: no bypass).
    mmio_set_bits32(RCC_CR, RCC_CR_HSEON);
    wait_until_set(RCC_CR, RCC_CR_HSERDY);

    // Bus prescalers, set before the clock rises so that APB1 never
    // exceeds its 36 MHz limit. The USB prescaler 1.5 gives 48 MHz.
    mmio_modify32(RCC_CFGR,
                  (RCC_CFGR_HPRE_MASK << RCC_CFGR_HPRE_SHIFT) | (RCC_CFGR_PPRE1_MASK << RCC_CFGR_PPRE1_SHIFT) |
                      (RCC_CFGR_PPRE2_MASK << RCC_CFGR_PPRE2_SHIFT) |
                      (RCC_CFGR_ADCPRE_MASK << RCC_CFGR_ADCPRE_SHIFT) | RCC_CFGR_USBPRE,
                  (RCC_CFGR_HPRE_NODIV << RCC_CFGR_HPRE_SHIFT) | (RCC_CFGR_PPRE_DIV2 << RCC_CFGR_PPRE1_SHIFT) |
                      (RCC_CFGR_PPRE_NODIV << RCC_CFGR_PPRE2_SHIFT) |
                      (RCC_CFGR_ADCPRE_DIV6 << RCC_CFGR_ADCPRE_SHIFT));

    // Two wait states for 48 < SYSCLK <= 72 MHz, before SYSCLK gets there
    // (RM0008 3.3.3). The prefetch buffer may only be switched while SYSCLK
    // is below 24 MHz, which it is now.
    flash_set_ws(FLASH_ACR_LATENCY_2WS);
    mmio_set_bits32(FLASH_ACR, FLASH_ACR_PRFTBE);

    // PLL: HSE undivided, x9 = 72 MHz.
    mmio_modify32(RCC_CFGR, RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | (RCC_CFGR_PLLMUL_MASK << RCC_CFGR_PLLMUL_SHIFT),
                  RCC_CFGR_PLLSRC | (RCC_CFGR_PLLMUL_PLL_CLK_MUL9 << RCC_CFGR_PLLMUL_SHIFT));
    mmio_set_bits32(RCC_CR, RCC_CR_PLLON);
    wait_until_set(RCC_CR, RCC_CR_PLLRDY);

    select_sysclk(RCC_CFGR_SW_SYSCLKSEL_PLLCLK);

    rcc_ahb_frequency = 72000000;
    rcc_apb1_frequency = 36000000;
    rcc_apb2_frequency = 72000000;
}

void rcc_periph_clock_enable(rcc_periph_clken clken) { mmio_set_bits32(register_of(clken), bit_of(clken)); }

void rcc_periph_clock_disable(rcc_periph_clken clken) { mmio_clear_bits32(register_of(clken), bit_of(clken)); }

void rcc_periph_reset_pulse(rcc_periph_rst rst) {
    mmio_set_bits32(register_of(rst), bit_of(rst));
    mmio_clear_bits32(register_of(rst), bit_of(rst));
}
