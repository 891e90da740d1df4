// The vector table of the STM32F103 high-density line: the Cortex-M3 system
// exceptions followed by the 60 peripheral interrupts. It sits in its own
// section, which the linker script puts first in flash (0x08002000, above the
// bootloader); the reset handler points VTOR at it.
//
// The firmware binds its five handlers by name. Each is a weak alias of the
// default handler here, so the firmware's strong definition wins and an image
// whose firmware lacks one still links (the image check refuses it).

#include <cstdint>

#include "target.h"

extern "C" {

// Everything the firmware does not handle ends here: an unexpected exception
// or interrupt stops the program where a debugger can see it. Not declared
// noreturn: the weak aliases below must carry the same attributes.
void default_handler() {
    for (;;) {
    }
}

void sys_tick_handler() __attribute__((weak, alias("default_handler")));
void usb_lp_can_rx0_isr() __attribute__((weak, alias("default_handler")));
void tim1_up_isr() __attribute__((weak, alias("default_handler")));
void tim2_isr() __attribute__((weak, alias("default_handler")));
void usart1_isr() __attribute__((weak, alias("default_handler")));

}  // extern "C"

namespace {

using handler_t = void (*)();

constexpr unsigned system_vector_count = 15;  // after the initial stack pointer
constexpr unsigned irq_count = 60;

// Reserved entries stay zero, as the architecture defines them.
constexpr handler_t reserved = nullptr;

struct vector_table_t {
    uint32_t* initial_stack_pointer;
    handler_t system[system_vector_count];
    handler_t irq[irq_count];
};
static_assert(sizeof(vector_table_t) == (1 + system_vector_count + irq_count) * 4);

constexpr handler_t d = default_handler;

}  // namespace

// Referenced only from the linker script, hence `used`.
__attribute__((section(".vectors"), used)) constinit const vector_table_t wirrow_vector_table = {
    _stack_top,
    {
        reset_handler,     // 1 reset
        d,                 // 2 NMI
        d,                 // 3 hard fault
        d,                 // 4 memory management fault
        d,                 // 5 bus fault
        d,                 // 6 usage fault
        reserved,          // 7
        reserved,          // 8
        reserved,          // 9
        reserved,          // 10
        d,                 // 11 SVCall
        d,                 // 12 debug monitor
        reserved,          // 13
        d,                 // 14 PendSV
        sys_tick_handler,  // 15 SysTick
    },
    {
        d,                   // 0 WWDG
        d,                   // 1 PVD
        d,                   // 2 TAMPER
        d,                   // 3 RTC
        d,                   // 4 FLASH
        d,                   // 5 RCC
        d,                   // 6 EXTI0
        d,                   // 7 EXTI1
        d,                   // 8 EXTI2
        d,                   // 9 EXTI3
        d,                   // 10 EXTI4
        d,                   // 11 DMA1 channel 1
        d,                   // 12 DMA1 channel 2
        d,                   // 13 DMA1 channel 3
        d,                   // 14 DMA1 channel 4
        d,                   // 15 DMA1 channel 5
        d,                   // 16 DMA1 channel 6
        d,                   // 17 DMA1 channel 7
        d,                   // 18 ADC1 and ADC2
        d,                   // 19 USB high priority / CAN TX
        usb_lp_can_rx0_isr,  // 20 USB low priority / CAN RX0
        d,                   // 21 CAN RX1
        d,                   // 22 CAN SCE
        d,                   // 23 EXTI lines 9..5
        d,                   // 24 TIM1 break
        tim1_up_isr,         // 25 TIM1 update
        d,                   // 26 TIM1 trigger and commutation
        d,                   // 27 TIM1 capture compare
        tim2_isr,            // 28 TIM2
        d,                   // 29 TIM3
        d,                   // 30 TIM4
        d,                   // 31 I2C1 event
        d,                   // 32 I2C1 error
        d,                   // 33 I2C2 event
        d,                   // 34 I2C2 error
        d,                   // 35 SPI1
        d,                   // 36 SPI2
        usart1_isr,          // 37 USART1
        d,                   // 38 USART2
        d,                   // 39 USART3
        d,                   // 40 EXTI lines 15..10
        d,                   // 41 RTC alarm through EXTI
        d,                   // 42 USB wake-up through EXTI
        d,                   // 43 TIM8 break
        d,                   // 44 TIM8 update
        d,                   // 45 TIM8 trigger and commutation
        d,                   // 46 TIM8 capture compare
        d,                   // 47 ADC3
        d,                   // 48 FSMC
        d,                   // 49 SDIO
        d,                   // 50 TIM5
        d,                   // 51 SPI3
        d,                   // 52 UART4
        d,                   // 53 UART5
        d,                   // 54 TIM6
        d,                   // 55 TIM7
        d,                   // 56 DMA2 channel 1
        d,                   // 57 DMA2 channel 2
        d,                   // 58 DMA2 channel 3
        d,                   // 59 DMA2 channels 4 and 5
    },
};
