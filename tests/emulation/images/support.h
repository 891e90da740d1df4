/* What every emulation test image shares: start-up, a vector table that
 * sends every exception through one entry, and a console on USART1 at
 * 115200 baud from the 8 MHz internal oscillator (PA9). */
#ifndef IMAGE_SUPPORT_H
#define IMAGE_SUPPORT_H

#include <stdint.h>

#define REG(address) (*(volatile uint32_t*)(address))

#define RCC_APB2ENR 0x40021018u
#define RCC_CSR 0x40021024u
#define SYST_CSR 0xE000E010u
#define SYST_RVR 0xE000E014u
#define SYST_CVR 0xE000E018u
#define NVIC_ISER0 0xE000E100u
#define NVIC_ICER0 0xE000E180u
#define NVIC_ISPR0 0xE000E200u
#define NVIC_ICPR0 0xE000E280u
#define NVIC_IPR0 0xE000E400u
#define SCB_ICSR 0xE000ED04u
#define SCB_VTOR 0xE000ED08u
#define SCB_AIRCR 0xE000ED0Cu
#define SCB_CCR 0xE000ED14u
#define SCB_SHPR3 0xE000ED20u
#define USART1_SR 0x40013800u
#define USART1_DR 0x40013804u
#define USART1_CR1 0x4001380Cu
#define USART1_IRQ 37u

/* Called for every exception but reset, in handler mode, with the stacked
 * frame and the EXC_RETURN value. The default reports the exception as
 * unexpected and ends the program. */
void exception_dispatch(uint32_t* frame, uint32_t exc_return);

void console_init(void);
void put_char(char c);
void put_string(const char* text);
void put_hex(uint32_t value); /* eight digits */
void put_dec(uint32_t value);
/* Waits with wait-for-interrupt (PRIMASK set, USART1 pending as the wake-up). */
char get_char(void);
/* Lets the console drain, then ends the program: a semihosting exit on
 * QEMU, a breakpoint (and so a halt) under the runner. */
void exit_program(void) __attribute__((noreturn));

static inline uint32_t read_ipsr(void) {
    uint32_t value;
    __asm volatile("mrs %0, ipsr" : "=r"(value));
    return value;
}
static inline uint32_t read_primask(void) {
    uint32_t value;
    __asm volatile("mrs %0, primask" : "=r"(value));
    return value;
}
static inline void barrier(void) { __asm volatile("dsb\n\tisb" ::: "memory"); }

#endif
