/* The core's exception model, printed as it is seen from inside: entry and
 * return, registers and flags across thousands of asynchronous interrupts,
 * preemption and tail-chaining by priority, PRIMASK, PRIGROUP, and the
 * 8-byte realignment of the frame. The same image runs under our runner
 * and on QEMU; the two outputs must agree. Only what the architecture fixes
 * is printed (where an interrupt lands between a pend and the barrier that
 * guarantees it is not). */
#include "support.h"

/* Exercises exception handling from C: each test puts handlers in a table indexed by exception
   number, raises interrupts by pending them or by running SysTick, and prints what the handlers
   left in shared static variables. exception_dispatch routes each exception it receives through
   that table. The tests run in a fixed order from main and lean on it, since interrupts enabled by
   one test stay enabled for later ones. Results that depend on timing are printed as yes or no
   verdicts, so the text stays comparable between runs. */
uint32_t entry_probe(volatile uint32_t* ispr, uint32_t bit);
void preserve_interrupted(uint32_t state[12], volatile uint32_t* ticks);
void preserve_reference(uint32_t state[12], uint32_t rounds);
uint32_t realign_probe(volatile uint32_t* ispr, uint32_t bit, uint32_t misalign, uint32_t* sp_at_pend);
extern const char entry_probe_pended[], entry_probe_taken[];

#define SYSTICK 15u
/* Converts an interrupt line to the number IPSR reports; the first 16 belong to the core, so IRQ 3
   is exception 19. */
#define IRQ(n) (16u + (n))

/* The frame is the eight stacked words r0 to r3, r12, lr, pc and xPSR, in that order from the
   lowest address. */
typedef void (*handler_t)(uint32_t* frame, uint32_t exc_return);
static handler_t handlers[16 + 60];
static volatile uint32_t taken[16 + 60];

void exception_dispatch(uint32_t* frame, uint32_t exc_return) {
    const uint32_t exception = read_ipsr();
    ++taken[exception];
    if (exception < 16 + 60 && handlers[exception] != 0) {
        handlers[exception](frame, exc_return);
        return;
    }
    /* A missing handler ends the program here, so the output stops before "done" instead of
       carrying on with a wrong result. */
    put_string("unexpected exception ");
    put_dec(exception);
    put_char('\n');
    exit_program();
}

static void set_priority(uint32_t exception, uint8_t priority) {
    /* SysTick's priority is the top byte of a shared register, so the other bytes are read back
       and kept. An IRQ has a byte of its own: IRQ(3) is 19, giving byte 3. Lower values are more
       urgent. */
    if (exception == SYSTICK)
        REG(SCB_SHPR3) = (REG(SCB_SHPR3) & 0x00FFFFFFu) | ((uint32_t)priority << 24);
    else
        ((volatile uint8_t*)NVIC_IPR0)[exception - 16] = priority;
}
/* Zeros written to the set-enable register have no effect, so lines already enabled stay so. This
   register reaches IRQs 0 to 31 only. */
static void enable_irq(uint32_t irq) { REG(NVIC_ISER0) = 1u << irq; }
/* The barrier makes an interrupt that may preempt the caller run before this returns; the letter
   order in the trails depends on it. */
static void pend_irq(uint32_t irq) {
    REG(NVIC_ISPR0) = 1u << irq;
    barrier();
}

static void line(const char* label, uint32_t value) {
    put_string(label);
    put_hex(value);
    put_char('\n');
}
static void yes_no(const char* label, int condition) {
    put_string(label);
    put_string(condition ? "yes\n" : "no\n");
}

/* --- entry and return --------------------------------------------------- */

static uint32_t seen_frame[8], seen_frame_address, seen_exc_return, seen_ipsr, seen_primask;

static void record(uint32_t* frame, uint32_t exc_return) {
    /* Copied out because the frame's stack space is released on return and may be overwritten
       before the test prints it. */
    for (int i = 0; i < 8; ++i) seen_frame[i] = frame[i];
    seen_frame_address = (uint32_t)frame;
    seen_exc_return = exc_return;
    seen_ipsr = read_ipsr();
    seen_primask = read_primask();
    /* Garbage in every register the frame restores, and in the flags. */
    __asm volatile(
        "mov r0, #0xEEEEEEEE\n\tmov r1, r0\n\tmov r2, r0\n\tmov r3, r0\n\tmov r12, r0\n\t"
        "msr APSR_nzcvq, r0" ::: "r0", "r1", "r2", "r3", "r12", "cc");
}

static void test_entry(void) {
    handlers[IRQ(3)] = record;
    enable_irq(3);
    const uint32_t changed = entry_probe((volatile uint32_t*)NVIC_ISPR0, 1u << 3);
    line("entry: taken ", taken[IRQ(3)]);
    line("entry: ipsr ", seen_ipsr);
    line("entry: exc_return ", seen_exc_return);
    line("entry: primask ", seen_primask);
    line("entry: stacked r0 ", seen_frame[0]);
    line("entry: stacked r1 ", seen_frame[1]);
    line("entry: stacked r2 ", seen_frame[2]);
    line("entry: stacked r3 ", seen_frame[3]);
    line("entry: stacked r12 ", seen_frame[4]);
    /* The exact stacked pc depends on when the interrupt lands, so only its range between the two
       probe labels is checked. */
    yes_no("entry: stacked pc between the pend and the barrier: ",
           seen_frame[6] >= (uint32_t)entry_probe_pended && seen_frame[6] <= (uint32_t)entry_probe_taken);
    line("entry: stacked xpsr flags ", seen_frame[7] & 0xF8000000u);
    line("entry: stacked xpsr thumb ", (seen_frame[7] >> 24) & 1u);
    /* This is the interrupted code's exception number, 0 for thread mode, unlike the handler's own
       IPSR of 0x13 printed above. */
    line("entry: stacked xpsr ipsr ", seen_frame[7] & 0x1FFu);
    yes_no("entry: frame 8-byte aligned: ", (seen_frame_address & 7u) == 0);
    line("entry: changed after return ", changed);
}

/* --- registers across thousands of interrupts --------------------------- */

static volatile uint32_t ticks;

static void tick(uint32_t* frame, uint32_t exc_return) {
    (void)frame;
    (void)exc_return;
    ++ticks;
    /* Odd ticks set N, Z, C, V and Q, and even ticks clear them, so a flag not restored on return
       would show whichever value the thread held. */
    const uint32_t flags = (ticks & 1u) ? 0xF8000000u : 0u;
    __asm volatile(
        "mov r0, %0\n\tmsr APSR_nzcvq, r0\n\tmov r1, #0x13131313\n\tmov r2, r1\n\tmov r3, r1\n\tmov r12, r1" ::"r"(
            flags)
        : "r0", "r1", "r2", "r3", "r12", "cc");
}

static void test_preserve(void) {
    static const uint32_t seed[12] = {0x9E3779B9u, 0x7F4A7C15u, 0xF39CC060u, 0x5CEDC834u, 0x2FE12A6Bu, 0xC0B2F7A1u,
                                      0x01234567u, 0x89ABCDEFu, 0xDEADBEEFu, 0x0BADF00Du, 0x31415926u, 0u};
    uint32_t interrupted[12], reference[12];
    for (int i = 0; i < 12; ++i) interrupted[i] = reference[i] = seed[i];
    handlers[SYSTICK] = tick;
    ticks = 0;
    /* An interrupt every 400 core clocks: the dispatch through
     * exception_entry takes about half of that with the entry, the return
     * and flash wait states, so the thread still runs between them. */
    REG(SYST_RVR) = 399;
    /* A write of any value clears the counter, so the first period begins from the reload value. */
    REG(SYST_CVR) = 0;
    REG(SYST_CSR) = 7; /* processor clock, interrupt, enable */
    preserve_interrupted(interrupted, &ticks);
    REG(SYST_CSR) = 0;
    /* The interrupted run reports in slot 11 how many rounds it made. The reference repeats that
       number from the same seed with interrupts masked, so the two results can be compared slot by
       slot. */
    const uint32_t rounds = interrupted[11];
    __asm volatile("cpsid i" ::: "memory");
    preserve_reference(reference, rounds);
    __asm volatile("cpsie i" ::: "memory");
    uint32_t differing = 0;
    /* Bit i stands for slot i, so 0 means that interrupts disturbed nothing. */
    for (int i = 0; i < 12; ++i)
        if (interrupted[i] != reference[i]) differing |= 1u << i;
    yes_no("preserve: at least 4096 interrupts: ", ticks >= 4096);
    /* More rounds than ticks proves that the thread advanced between interrupts, not merely that
       handlers ran back to back. */
    yes_no("preserve: ran between interrupts: ", rounds > ticks);
    line("preserve: registers differing from the uninterrupted run ", differing);
}

/* --- preemption, tail-chaining, order ----------------------------------- */

static char trail[32];
static uint32_t trail_length;
static uint32_t a_frame, d_frame, c_exc_return, c_icsr, d_exc_return, d_icsr;

/* Keeps the last byte for the terminator, so at most 31 letters are stored and further ones are
   dropped. The text is terminated after each call. */
static void mark(char c) {
    if (trail_length < sizeof trail - 1) trail[trail_length++] = c;
    trail[trail_length] = '\0';
}

static void nest_a(uint32_t* frame, uint32_t exc_return) {
    (void)exc_return;
    a_frame = (uint32_t)frame;
    mark('A');
    pend_irq(1); /* higher priority: preempts here */
    mark('a');
    pend_irq(6); /* the same priority: waits for the return */
    mark('x');
}
static void nest_b(uint32_t* frame, uint32_t exc_return) {
    (void)frame;
    (void)exc_return;
    mark('B');
    /* 0x40 beats this handler's 0x80, so C is recorded between B and b. */
    pend_irq(2);
    mark('b');
}
static void nest_c(uint32_t* frame, uint32_t exc_return) {
    (void)frame;
    c_exc_return = exc_return;
    /* Read inside the handler, because the active exception and the return-to-base bit change once
       it returns. */
    c_icsr = REG(SCB_ICSR);
    mark('C');
}
static void nest_d(uint32_t* frame, uint32_t exc_return) {
    d_frame = (uint32_t)frame;
    d_exc_return = exc_return;
    d_icsr = REG(SCB_ICSR);
    mark('D');
}

/* The expected trail is ABCbaxD: B preempts A, C preempts B, both resume, and D waits until A has
   finished because their priorities are equal. */
static void test_nesting(void) {
    handlers[IRQ(0)] = nest_a;
    handlers[IRQ(1)] = nest_b;
    handlers[IRQ(2)] = nest_c;
    handlers[IRQ(6)] = nest_d;
    set_priority(IRQ(0), 0xC0);
    set_priority(IRQ(1), 0x80);
    set_priority(IRQ(2), 0x40);
    set_priority(IRQ(6), 0xC0);
    REG(NVIC_ISER0) = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 6);
    trail_length = 0;
    pend_irq(0);
    put_string("nesting: ");
    put_string(trail);
    put_char('\n');
    line("nesting: innermost exc_return ", c_exc_return);
    /* IRQ 2 is exception 18, so this reads 0x12. The return-to-base bit is 0 here, with A and B
       still active beneath, and 1 in D, which runs alone. */
    line("nesting: innermost vectactive ", c_icsr & 0x1FFu);
    line("nesting: innermost rettobase ", (c_icsr >> 11) & 1u);
    line("nesting: tail-chained exc_return ", d_exc_return);
    line("nesting: tail-chained rettobase ", (d_icsr >> 11) & 1u);
    /* Tail-chaining skips the unstacking and restacking, so D receives the frame that was stacked
       for A. */
    yes_no("nesting: tail-chained on the first frame: ", d_frame == a_frame);
}

static void note_order(uint32_t* frame, uint32_t exc_return) {
    (void)frame;
    (void)exc_return;
    const uint32_t exception = read_ipsr();
    /* Room is needed for two digits, a space and the terminator; the length is at most 28 before
       an entry and 31 after it. */
    if (trail_length < sizeof trail - 3) {
        trail[trail_length++] = (char)('0' + exception / 10);
        trail[trail_length++] = (char)('0' + exception % 10);
        trail[trail_length++] = ' ';
    }
    trail[trail_length] = '\0';
}

/* Expected order after unmasking is 25 15 23 24 26: IRQ 9 at 0x40, SysTick at 0x60, then the three
   at 0x80, where the lower exception number goes first. */
static void test_primask_order(void) {
    const uint32_t irqs[] = {7, 8, 9, 10};
    const uint8_t priorities[] = {0x80, 0x80, 0x40, 0x80};
    for (int i = 0; i < 4; ++i) {
        handlers[IRQ(irqs[i])] = note_order;
        set_priority(IRQ(irqs[i]), priorities[i]);
        enable_irq(irqs[i]);
    }
    handlers[SYSTICK] = note_order;
    set_priority(SYSTICK, 0x60);
    trail_length = 0;
    /* No handler should run while masked, so nothing else would clear the previous test's trail
       before it might be printed. */
    trail[0] = '\0';
    __asm volatile("cpsid i" ::: "memory");
    REG(NVIC_ISPR0) = (1u << 7) | (1u << 8) | (1u << 9) | (1u << 10);
    REG(SCB_ICSR) = 1u << 26; /* PENDSTSET */
    barrier();
    put_string("primask: taken while masked: ");
    put_string(trail_length == 0 ? "none\n" : trail);
    /* The mask covers bits 7 to 10, so all four IRQs still pending reads 0x780. */
    line("primask: pending while masked ", REG(NVIC_ISPR0) & 0x780u);
    line("primask: systick pending ", (REG(SCB_ICSR) >> 26) & 1u);
    __asm volatile("cpsie i" ::: "memory");
    barrier();
    put_string("primask: order after unmasking: ");
    put_string(trail);
    put_char('\n');
    set_priority(SYSTICK, 0);
}

static volatile uint32_t woken_ticks;
static void count_tick(uint32_t* frame, uint32_t exc_return) {
    (void)frame;
    (void)exc_return;
    ++woken_ticks;
    REG(SYST_CSR) = 0;
}

/* WFI wakes for a pending interrupt even when PRIMASK keeps its handler from running. The expected
   values are therefore 0 handled, 1 pending, then 1 handled after unmasking. */
static void test_masked_sleep(void) {
    handlers[SYSTICK] = count_tick;
    woken_ticks = 0;
    __asm volatile("cpsid i" ::: "memory");
    REG(SYST_RVR) = 999;
    REG(SYST_CVR) = 0;
    REG(SYST_CSR) = 7;
    __asm volatile("wfi");
    /* Stopping the timer leaves the pending state set, and no further tick can be added to the
       count. */
    REG(SYST_CSR) = 0;
    line("sleep: handled while masked ", woken_ticks);
    line("sleep: pending on waking ", (REG(SCB_ICSR) >> 26) & 1u);
    __asm volatile("cpsie i" ::: "memory");
    barrier();
    line("sleep: handled after unmasking ", woken_ticks);
}

/* --- priority grouping -------------------------------------------------- */

static void group_low(uint32_t* frame, uint32_t exc_return) {
    (void)frame;
    (void)exc_return;
    mark('P');
    pend_irq(8); /* same group, better sub-priority: no preemption */
    mark('p');
    pend_irq(9); /* better group: preempts */
    mark('q');
}
static void group_sub(uint32_t* frame, uint32_t exc_return) {
    (void)frame;
    (void)exc_return;
    mark('S');
}
static void group_high(uint32_t* frame, uint32_t exc_return) {
    (void)frame;
    (void)exc_return;
    mark('G');
}

/* The expected trail is PpGqS. With bits 7:6 as the group, 0x60 and 0x50 share group 1, so S waits
   for the return, while 0x00 is in group 0 and preempts. */
static void test_grouping(void) {
    REG(SCB_AIRCR) = 0x05FA0000u | (5u << 8); /* group priority in bits 7:6 */
    /* IRQs 7 to 9 are not enabled here; they remain enabled from test_primask_order. */
    handlers[IRQ(7)] = group_low;
    handlers[IRQ(8)] = group_sub;
    handlers[IRQ(9)] = group_high;
    set_priority(IRQ(7), 0x60);
    set_priority(IRQ(8), 0x50);
    set_priority(IRQ(9), 0x00);
    trail_length = 0;
    pend_irq(7);
    put_string("grouping: ");
    put_string(trail);
    put_char('\n');
    line("grouping: prigroup ", (REG(SCB_AIRCR) >> 8) & 7u);
    /* With PRIGROUP 0 again, 0x50 would preempt 0x60; the upper half-word is the key without which
       the write is ignored. */
    REG(SCB_AIRCR) = 0x05FA0000u;
}

/* --- stack realignment -------------------------------------------------- */

static void realign_case(uint32_t stkalign, uint32_t misalign) {
    uint32_t sp_at_pend = 0;
    REG(SCB_CCR) = stkalign ? (REG(SCB_CCR) | (1u << 9)) : (REG(SCB_CCR) & ~(1u << 9));
    const uint32_t restored = realign_probe((volatile uint32_t*)NVIC_ISPR0, 1u << 3, misalign, &sp_at_pend);
    /* Bit 9 of the stacked xPSR records that a padding word was inserted, which the return uses to
       restore the stack pointer. */
    const uint32_t padded = (seen_frame[7] >> 9) & 1u;
    put_string("realign: stkalign ");
    put_dec(stkalign);
    put_string(" sp%8 ");
    put_dec(sp_at_pend & 7u);
    put_string(": frame%8 ");
    put_dec(seen_frame_address & 7u);
    put_string(" padded ");
    put_dec(padded);
    put_string(" frame below sp by ");
    /* Eight words make 32 bytes, or 36 with padding. A stack pointer at 4 modulo 8 gives 36 and an
       aligned frame with STKALIGN set, and 32 and a frame at 4 with it clear. */
    put_dec(sp_at_pend - seen_frame_address);
    put_string(restored ? " sp restored\n" : " sp changed\n");
}

static void test_realign(void) {
    /* Relies on test_entry having enabled IRQ 3; realign_case reads the frame that record saves. */
    handlers[IRQ(3)] = record;
    realign_case(1, 1);
    realign_case(1, 0);
    realign_case(0, 1);
    realign_case(0, 0);
    REG(SCB_CCR) |= 1u << 9;
}

int main(void) {
    console_init();
    /* STKALIGN resets to 0 on this core (r1p1) and to 1 on QEMU: say it. */
    REG(SCB_CCR) |= 1u << 9;
    put_string("core test\n");
    test_entry();
    test_preserve();
    test_nesting();
    test_primask_order();
    test_masked_sleep();
    test_grouping();
    test_realign();
    put_string("done\n");
    return 0;
}
