/* A small program for the runner's own tests: it reports what it finds in
 * RAM and in the reset-cause flags at each boot, then answers one-letter
 * commands on the console:
 *   s  system reset        c  core reset (reset-cause flags cleared first)
 *   w  sleep 10 ms on SysTick with wait-for-interrupt
 *   t  count core clocks over a loop of 20000 instructions
 *   m  modify RAM (to see it initialised again after a reset)
 *   x  run code from RAM, rewrite it, run it again */
#include "support.h"

uint32_t probe_data = 0x12345678u;
uint32_t probe_bss;
uint32_t probe_noinit __attribute__((section(".noinit")));
volatile uint32_t probe_commands;
volatile uint32_t probe_woken;

/* Both mix 16- and 32-bit encodings, so that a count of halfwords or of
 * bytes would not pass for a count of instructions. */
void count_loop(uint32_t rounds); /* 2 instructions (6 bytes) a round */
void probe_systick(void);         /* 7 instructions (16 bytes) */

__asm__(
    "    .syntax unified\n"
    "    .thumb\n"
    "    .global count_loop\n"
    "    .thumb_func\n"
    "count_loop:\n"
    "1:  subs.w r0, r0, #1\n"
    "    bne 1b\n"
    "    bx lr\n"
    "    .global probe_systick\n"
    "    .thumb_func\n"
    "probe_systick:\n"
    "    ldr r0, =probe_woken\n"
    "    mov.w r1, #1\n"
    "    str r1, [r0]\n"
    "    ldr r0, =0xE000E010\n"
    "    movs r1, #0\n"
    "    str r1, [r0]\n"
    "    bx lr\n"
    "    .ltorg\n");

static void line(const char* label, uint32_t value) {
    put_string(label);
    put_hex(value);
}

static void sleep_10ms(void) {
    /* SysTick jumps straight to the probe's handler through a table in RAM. */
    static uint32_t table[16 + 60] __attribute__((aligned(512)));
    const uint32_t* flash_table = (const uint32_t*)REG(SCB_VTOR);
    for (int i = 0; i < 16 + 60; ++i) table[i] = flash_table[i];
    table[15] = (uint32_t)probe_systick;
    REG(SCB_VTOR) = (uint32_t)table;
    probe_woken = 0;
    REG(SYST_RVR) = 80000 - 1; /* 10 ms of the 8 MHz core clock */
    REG(SYST_CVR) = 0;
    REG(SYST_CSR) = 7;
    __asm volatile("cpsid i" ::: "memory");
    while (probe_woken == 0) {
        __asm volatile("wfi");
        __asm volatile("cpsie i\n\tisb\n\tcpsid i" ::: "memory");
    }
    __asm volatile("cpsie i" ::: "memory");
    REG(SCB_VTOR) = (uint32_t)flash_table;
}

static uint32_t count_clocks(void) {
    REG(SYST_RVR) = 0x00FFFFFFu;
    REG(SYST_CVR) = 0;
    REG(SYST_CSR) = 5; /* processor clock, no interrupt */
    const uint32_t before = REG(SYST_CVR);
    count_loop(10000);
    const uint32_t after = REG(SYST_CVR);
    REG(SYST_CSR) = 0;
    return before - after;
}

/* Two instructions in RAM: movs r0, #value; bx lr. */
static volatile uint16_t ram_code[2] __attribute__((aligned(4)));

static uint32_t run_ram_code(uint32_t value) {
    ram_code[0] = (uint16_t)(0x2000u | (value & 0xFFu));
    ram_code[1] = 0x4770u;
    __asm volatile("dsb\n\tisb" ::: "memory");
    return ((uint32_t(*)(void))((uint32_t)ram_code | 1u))();
}

int main(void) {
    const uint32_t apb2enr = REG(RCC_APB2ENR);
    const uint32_t csr = REG(RCC_CSR);
    console_init();
    line("boot apb2enr ", apb2enr);
    line(" csr ", csr & 0xFC000000u);
    line(" data ", probe_data);
    line(" bss ", probe_bss);
    line(" noinit ", probe_noinit);
    put_char('\n');
    while (1) {
        const char c = get_char();
        ++probe_commands;
        switch (c) {
            case 's':
                put_string("system reset\n");
                while ((REG(USART1_SR) & (1u << 6)) == 0) {
                }
                REG(SCB_AIRCR) = 0x05FA0004u;
                for (;;) {
                }
            case 'c':
                REG(RCC_CSR) |= 1u << 24; /* RMVF */
                put_string("core reset\n");
                while ((REG(USART1_SR) & (1u << 6)) == 0) {
                }
                REG(SCB_AIRCR) = 0x05FA0001u;
                for (;;) {
                }
            case 'w':
                sleep_10ms();
                put_string("woken\n");
                break;
            case 't':
                line("clocks ", count_clocks());
                put_char('\n');
                break;
            case 'm':
                probe_data = 0xCAFE0000u;
                probe_bss = 0x0000BEEFu;
                probe_noinit = 0x600DF00Du;
                put_string("modified\n");
                break;
            case 'x': {
                const uint32_t first = run_ram_code(0x11);
                line("ram code ", first);
                line(" rewritten ", run_ram_code(0x22));
                put_char('\n');
                break;
            }
            default:
                put_string("?\n");
                break;
        }
    }
}
