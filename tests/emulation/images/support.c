#include "support.h"

extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[], _stack_top[];
int main(void);
void reset_handler(void);
void exception_entry(void);

/* Every exception but reset enters through exception_entry. */
__attribute__((section(".vectors"), used)) const uintptr_t vector_table[16 + 60] = {
    (uintptr_t)_stack_top, (uintptr_t)reset_handler, [2 ... 75] = (uintptr_t)exception_entry};

/* Hands the frame (SP at entry) and EXC_RETURN to exception_dispatch and
 * returns through a load of the PC, as compiled handlers often do. */
__asm__(
    "    .syntax unified\n"
    "    .thumb\n"
    "    .global exception_entry\n"
    "    .thumb_func\n"
    "exception_entry:\n"
    "    mov r0, sp\n"
    "    mov r1, lr\n"
    "    push {r0, lr}\n"
    "    bl exception_dispatch\n"
    "    pop {r0, pc}\n");

__attribute__((weak)) void exception_dispatch(uint32_t* frame, uint32_t exc_return) {
    (void)frame;
    (void)exc_return;
    put_string("unexpected exception ");
    put_dec(read_ipsr());
    put_char('\n');
    exit_program();
}

void reset_handler(void) {
    for (uint32_t* d = _sdata, *s = _sidata; d < _edata;) *d++ = *s++;
    for (uint32_t* d = _sbss; d < _ebss;) *d++ = 0;
    REG(SCB_VTOR) = (uint32_t)vector_table;
    barrier();
    main();
    exit_program();
}

void console_init(void) {
    REG(RCC_APB2ENR) |= (1u << 2) | (1u << 14);                  /* IOPA, USART1 */
    REG(0x40010804) = (REG(0x40010804) & ~0xF0u) | 0xB0u;         /* PA9: alternate push-pull */
    REG(0x40013808) = 0x45;                                       /* 8 MHz / 69: 115942 baud */
    REG(USART1_CR1) = (1u << 13) | (1u << 3) | (1u << 2);         /* UE, TE, RE */
}

void put_char(char c) {
    if (c == '\n') put_char('\r');
    while ((REG(USART1_SR) & (1u << 7)) == 0) {
    }
    REG(USART1_DR) = (uint8_t)c;
}

void put_string(const char* text) {
    while (*text != '\0') put_char(*text++);
}

void put_hex(uint32_t value) {
    for (int shift = 28; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(value >> shift) & 0xFu]);
}

void put_dec(uint32_t value) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) put_char(digits[--n]);
}

char get_char(void) {
    const uint32_t usart1_bit = 1u << (USART1_IRQ - 32);
    REG(USART1_CR1) |= 1u << 5; /* RXNEIE: the pending interrupt wakes the sleep */
    REG(NVIC_ISER0 + 4) = usart1_bit;
    __asm volatile("cpsid i" ::: "memory");
    while ((REG(USART1_SR) & (1u << 5)) == 0) __asm volatile("wfi");
    const char c = (char)REG(USART1_DR);
    REG(USART1_CR1) &= ~(1u << 5);
    REG(NVIC_ICPR0 + 4) = usart1_bit;
    __asm volatile("cpsie i" ::: "memory");
    return c;
}

void exit_program(void) {
    while ((REG(USART1_SR) & (1u << 6)) == 0) { /* TC: the last stop bit is out */
    }
    register uint32_t reason __asm("r0") = 0x18;      /* SYS_EXIT */
    register uint32_t code __asm("r1") = 0x20026;     /* ADP_Stopped_ApplicationExit */
    __asm volatile("bkpt 0xab" ::"r"(reason), "r"(code));
    for (;;) {
    }
}
