/* The calibration image: times the loops of cycle_loops.S through DWT
 * CYCCNT, with no flash wait states and with two, and prints one line per
 * loop and setting, "name wait-states cycles", the cycles being those of 64
 * rounds (a run of 128 rounds less a run of 64, so that the call and the
 * counter reads drop out). cycle_test.cpp holds the figures worked out from
 * the manual. Runs from the 8 MHz internal oscillator with APB1 divided by
 * 2, so that both bridges' dividers show; two wait states are more than 8
 * MHz needs, which the flash interface allows. */
#include "support.h"

typedef void (*loop_t)(uint32_t rounds, uint32_t a, uint32_t b);
void alu_loop(uint32_t, uint32_t, uint32_t);
void stack_loads(uint32_t, uint32_t, uint32_t);
void stack_stores(uint32_t, uint32_t, uint32_t);
void literal_loads(uint32_t, uint32_t, uint32_t);
void pointer_loads(uint32_t, uint32_t, uint32_t);
void flash_read_kinds(uint32_t, uint32_t, uint32_t);
void flash_halfword_walk(uint32_t, uint32_t, uint32_t);
void dependent_load(uint32_t, uint32_t, uint32_t);
void independent_load(uint32_t, uint32_t, uint32_t);
void register_read(uint32_t, uint32_t, uint32_t);
void register_write(uint32_t, uint32_t, uint32_t);
void push_pop(uint32_t, uint32_t, uint32_t);
void mul_mla(uint32_t, uint32_t, uint32_t);
void divide(uint32_t, uint32_t, uint32_t);
void long_multiply(uint32_t, uint32_t, uint32_t);
void it_block(uint32_t, uint32_t, uint32_t);
void not_taken(uint32_t, uint32_t, uint32_t);
void wide_code(uint32_t, uint32_t, uint32_t);
void pend_interrupts(uint32_t, uint32_t, uint32_t);
void empty_handler(void);
void late_arrival_probe(uint32_t csr, uint32_t start, uint32_t ispr, uint32_t bit);
void systick_probe(void);
void slow_handler(void);
volatile uint32_t late_exc_return, late_active;
extern const char alu_loop_end[];

#define DEMCR 0xE000EDFCu
#define DWT_CTRL 0xE0001000u
#define DWT_CYCCNT 0xE0001004u
#define FLASH_ACR 0x40022000u
#define RCC_CR 0x40021000u
#define RCC_CFGR 0x40021004u
#define USART2_SR 0x40004400u   /* APB1, left without its clock: reads 0, ignores writes */
#define USART2_GTPR 0x40004418u
#define IRQ_A 3u
#define IRQ_B 4u

static const uint32_t flash_words[2] = {0x01020304u, 0x05060708u};
static const uint32_t flash_page[4] __attribute__((aligned(1024))) = {1u, 2u, 3u, 4u};
static uint32_t ram_words[2] = {1u, 2u};
static uint16_t ram_code[64] __attribute__((aligned(8)));
static uint32_t vectors[16 + 60] __attribute__((aligned(512)));

static __attribute__((noinline)) uint32_t run(loop_t loop, uint32_t rounds, uint32_t a, uint32_t b) {
    const uint32_t before = REG(DWT_CYCCNT);
    loop(rounds, a, b);
    return REG(DWT_CYCCNT) - before;
}

/* The cycles of 64 rounds. */
static uint32_t rounds_64(loop_t loop, uint32_t a, uint32_t b) {
    const uint32_t short_run = run(loop, 64, a, b);
    return run(loop, 128, a, b) - short_run;
}

static void report(const char* name, uint32_t wait_states, uint32_t cycles) {
    put_string(name);
    put_char(' ');
    put_dec(wait_states);
    put_char(' ');
    put_dec(cycles);
    put_char('\n');
}

/* The same as run(), counted by SysTick (processor clock, counting down). */
static __attribute__((noinline)) uint32_t run_on_systick(loop_t loop, uint32_t rounds) {
    const uint32_t before = REG(SYST_CVR);
    loop(rounds, 0, 0);
    return before - REG(SYST_CVR);
}

static uint32_t systick_rounds_64(loop_t loop) {
    REG(SYST_RVR) = 0x00FFFFFFu;
    REG(SYST_CVR) = 0;
    REG(SYST_CSR) = 5;
    const uint32_t short_run = run_on_systick(loop, 64);
    const uint32_t long_run = run_on_systick(loop, 128);
    REG(SYST_CSR) = 0;
    return long_run - short_run;
}

static void measure(uint32_t wait_states) {
    REG(FLASH_ACR) = (REG(FLASH_ACR) & ~7u) | wait_states;
    (void)REG(FLASH_ACR); /* the new latency holds from here on */
    barrier();
    const uint32_t w = wait_states;
    report("alu", w, rounds_64(alu_loop, 0, 0));
    report("systick_alu", w, systick_rounds_64(alu_loop));
    report("stack_loads", w, rounds_64(stack_loads, 0, 0));
    report("stack_stores", w, rounds_64(stack_stores, 0, 0));
    report("literal_loads", w, rounds_64(literal_loads, 0, 0));
    report("ram_pointer_loads", w, rounds_64(pointer_loads, (uint32_t)ram_words, 0));
    report("flash_pointer_loads", w, rounds_64(pointer_loads, (uint32_t)flash_words, 0));
    report("flash_read_kinds", w, rounds_64(flash_read_kinds, (uint32_t)flash_page, 0));
    report("flash_halfword_walk", w, rounds_64(flash_halfword_walk, (uint32_t)flash_page, 0));
    report("dependent_load", w, rounds_64(dependent_load, 0, 0));
    report("independent_load", w, rounds_64(independent_load, 0, 0));
    report("apb2_read", w, rounds_64(register_read, USART1_SR, 0));
    report("apb1_read", w, rounds_64(register_read, USART2_SR, 0));
    report("ahb_read", w, rounds_64(register_read, RCC_CR, 0));
    report("core_read", w, rounds_64(register_read, SYST_CVR, 0));
    report("apb1_write", w, rounds_64(register_write, USART2_GTPR, 0));
    report("push_pop", w, rounds_64(push_pop, 0, 0));
    report("mul_mla", w, rounds_64(mul_mla, 3, 5));
    report("udiv_small", w, rounds_64(divide, 7, 3));
    report("udiv_large", w, rounds_64(divide, 0xFFFFFFFFu, 1));
    report("umull", w, rounds_64(long_multiply, 0xFFFFFFFFu, 0xFFFFFFFFu));
    report("it_block", w, rounds_64(it_block, 0, 0));
    report("not_taken", w, rounds_64(not_taken, 0, 0));
    report("wide_code", w, rounds_64(wide_code, 0, 0));
    report("ram_alu", w, rounds_64((loop_t)((uint32_t)ram_code | 1u), 0, 0));

    /* An interrupt per round, its handler a lone return, against the same
     * rounds with the interrupt disabled (the pend then does nothing). */
    const uint32_t a = 1u << IRQ_A, both = a | (1u << IRQ_B);
    REG(NVIC_ICER0) = both;
    const uint32_t quiet_one = rounds_64(pend_interrupts, NVIC_ISPR0, a);
    const uint32_t quiet_two = rounds_64(pend_interrupts, NVIC_ISPR0, both);
    REG(NVIC_ICPR0) = both;
    REG(NVIC_ISER0) = both;
    report("interrupt", w, rounds_64(pend_interrupts, NVIC_ISPR0, a) - quiet_one);
    report("tail_chain", w, rounds_64(pend_interrupts, NVIC_ISPR0, both) - quiet_two);
    REG(NVIC_ICER0) = both;

    /* SysTick, above IRQ A, started with reload 1, 2, ... 40 just before
     * IRQ A is pended and entered (IRQ A's handler runs for a while): 'F'
     * where SysTick took the first frame (pending before the entry or
     * arriving during it: late arrival; EXC_RETURN to thread mode, IRQ A
     * not active), 'N' where it preempted IRQ A's handler. */
    REG(SCB_SHPR3) = REG(SCB_SHPR3) & 0x00FFFFFFu;       /* SysTick: 0x00 */
    ((volatile uint8_t*)NVIC_IPR0)[IRQ_A] = 0x80;
    vectors[16 + IRQ_A] = (uint32_t)slow_handler;
    REG(NVIC_ICPR0) = a;
    REG(NVIC_ISER0) = a;
    put_string("late_arrival ");
    put_dec(w);
    put_char(' ');
    for (uint32_t reload = 1; reload <= 40; ++reload) {
        REG(SYST_CSR) = 0;
        REG(SCB_ICSR) = 1u << 25; /* PENDSTCLR */
        REG(SYST_RVR) = reload;
        REG(SYST_CVR) = 0;
        late_exc_return = 0;
        late_arrival_probe(SYST_CSR, 7, NVIC_ISPR0, a);
        barrier();
        const int first = late_exc_return == 0xFFFFFFF9u && (late_active & a) == 0;
        const int nested = late_exc_return == 0xFFFFFFF1u && (late_active & a) != 0;
        put_char(first ? 'F' : nested ? 'N' : '?');
    }
    put_char('\n');
    REG(NVIC_ICER0) = a;
    vectors[16 + IRQ_A] = (uint32_t)empty_handler;
}

int main(void) {
    console_init();
    REG(RCC_CFGR) = (REG(RCC_CFGR) & ~0x700u) | 0x400u; /* PPRE1: HCLK / 2 */
    REG(DEMCR) |= 1u << 24;                              /* TRCENA */
    REG(DWT_CTRL) |= 1u;                                 /* CYCCNTENA */

    /* The two interrupts go straight to the lone return, through a table in RAM. */
    const uint32_t* flash_table = (const uint32_t*)REG(SCB_VTOR);
    for (int i = 0; i < 16 + 60; ++i) vectors[i] = flash_table[i];
    vectors[16 + IRQ_A] = (uint32_t)empty_handler;
    vectors[16 + IRQ_B] = (uint32_t)empty_handler;
    vectors[15] = (uint32_t)systick_probe;
    REG(SCB_VTOR) = (uint32_t)vectors;

    /* The ALU loop once more, in RAM (no wait states for its fetches). */
    const uint16_t* code = (const uint16_t*)((uint32_t)alu_loop & ~1u);
    const uint32_t halfwords = ((uint32_t)alu_loop_end - ((uint32_t)alu_loop & ~1u)) / 2;
    for (uint32_t i = 0; i < halfwords && i < sizeof ram_code / 2; ++i) ram_code[i] = code[i];
    barrier();

    put_string("cycles\n");
    measure(0);
    measure(2);
    put_string("done\n");
    exit_program();
}
