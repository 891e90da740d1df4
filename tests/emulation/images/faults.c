/* One fault per image, chosen by the FAULT_... macro at build time. Where a
 * single instruction faults it sits at the label fault_site, so that the
 * test can check the address the runner reports. */
#include "support.h"

#define SITE ".global fault_site\nfault_site:\n\t"

uint32_t* dangling __attribute__((section(".noinit")));

__attribute__((unused)) static void pend_irq3(void) {
    REG(NVIC_ISER0) = 1u << 3;
    REG(NVIC_ISPR0) = 1u << 3;
    barrier();
}

#if defined(FAULT_HANDLER_LOOP)
void exception_dispatch(uint32_t* frame, uint32_t exc_return) {
    (void)frame;
    (void)exc_return;
    for (;;) {
    }
}
#endif

#if defined(FAULT_STACK_RECURSION)
/* Called through a pointer the compiler cannot see through, so that the
 * recursion stays one; the pointer sits in flash, out of the stack's way. */
static uint32_t deeper(uint32_t n);
static uint32_t (*const volatile again)(uint32_t) = deeper;
static uint32_t deeper(uint32_t n) {
    volatile uint32_t local[32];
    for (int i = 0; i < 32; ++i) local[i] = n + (uint32_t)i;
    return again(n + 1) + local[n & 31];
}
#endif

int main(void) {
#if defined(FAULT_READ_RESERVED)
    /* A reserved gap of the peripheral space, between IWDG and SPI2. */
    register uint32_t address __asm("r1") = 0x40003400u;
    __asm volatile(SITE "ldr r0, [r1]" ::"r"(address) : "r0", "memory");
#elif defined(FAULT_WRITE_UNMAPPED)
    register uint32_t address __asm("r1") = 0x30000000u;
    __asm volatile(SITE "str r1, [r1]" ::"r"(address) : "memory");
#elif defined(FAULT_WRITE_FLASH)
    register uint32_t address __asm("r1") = 0x08004000u;
    __asm volatile(SITE "str r1, [r1]" ::"r"(address) : "memory");
#elif defined(FAULT_UNDEFINED)
    __asm volatile(SITE "udf #0x5a");
#elif defined(FAULT_BREAKPOINT)
    __asm volatile(SITE "bkpt 0x12");
#elif defined(FAULT_DANGLING_POINTER)
    /* A pointer never set: RAM still holds the runner's fill. */
    register uint32_t* address __asm("r1") = dangling;
    __asm volatile(SITE "ldr r0, [r1]" ::"r"(address) : "r0", "memory");
#elif defined(FAULT_FETCH_UNMAPPED)
    ((void (*)(void))0x30000001u)();
#elif defined(FAULT_ARM_STATE)
    /* A branch to code without the Thumb bit. */
    register uint32_t target __asm("r0") = (uint32_t)&main & ~1u;
    __asm volatile(SITE "bx r0" ::"r"(target));
#elif defined(FAULT_STACK_RECURSION)
    return (int)deeper(0);
#elif defined(FAULT_STACK_AT_ENTRY)
    __asm volatile("mov sp, %0" ::"r"(0x20000010u));
    pend_irq3();
#elif defined(FAULT_HANDLER_LOOP)
    pend_irq3();
#elif defined(FAULT_EVEN_VECTOR)
    static uint32_t table[16 + 60] __attribute__((aligned(512)));
    for (int i = 0; i < 16 + 60; ++i) table[i] = ((const uint32_t*)REG(SCB_VTOR))[i];
    table[16 + 3] &= ~1u;
    REG(SCB_VTOR) = (uint32_t)table;
    pend_irq3();
#else
#error "choose a fault"
#endif
    return 0;
}
