// Nested vectored interrupt controller (PM0056 4.3) and the interrupt
// numbers of the STM32F103 high-density vector table (RM0008 10.1.2).
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

// Set-enable and clear-enable registers, 32 interrupts each; writing 1
// acts, writing 0 does nothing.
constexpr uint32_t NVIC_ISER(uint32_t index) { return NVIC_BASE + 0x000 + 4 * index; }
constexpr uint32_t NVIC_ICER(uint32_t index) { return NVIC_BASE + 0x080 + 4 * index; }
// Interrupt priority registers, one byte per interrupt; bits 7:4 are
// implemented, a lower value is more urgent.
constexpr uint32_t NVIC_IPR(uint32_t irqn) { return NVIC_BASE + 0x300 + irqn; }
// The system handlers' priority bytes (SHPR1-3) for exceptions 4 to 15.
constexpr uint32_t SCB_SHPR(uint32_t exception) { return SCB_BASE + 0x18 + exception - 4; }
constexpr uint8_t NVIC_SYSTICK_EXCEPTION = 15;

// These numbers are fixed by the hardware and count from the first entry after the core's 16
// system vectors: interrupt n has its vector at byte offset 64 + 4 * n, so this one is at 0x40.
constexpr uint8_t NVIC_WWDG_IRQ = 0;
constexpr uint8_t NVIC_PVD_IRQ = 1;
constexpr uint8_t NVIC_TAMPER_IRQ = 2;
constexpr uint8_t NVIC_RTC_IRQ = 3;
constexpr uint8_t NVIC_FLASH_IRQ = 4;
constexpr uint8_t NVIC_RCC_IRQ = 5;
constexpr uint8_t NVIC_EXTI0_IRQ = 6;
constexpr uint8_t NVIC_EXTI1_IRQ = 7;
constexpr uint8_t NVIC_EXTI2_IRQ = 8;
constexpr uint8_t NVIC_EXTI3_IRQ = 9;
constexpr uint8_t NVIC_EXTI4_IRQ = 10;
constexpr uint8_t NVIC_DMA1_CHANNEL1_IRQ = 11;
constexpr uint8_t NVIC_DMA1_CHANNEL2_IRQ = 12;
constexpr uint8_t NVIC_DMA1_CHANNEL3_IRQ = 13;
constexpr uint8_t NVIC_DMA1_CHANNEL4_IRQ = 14;
constexpr uint8_t NVIC_DMA1_CHANNEL5_IRQ = 15;
constexpr uint8_t NVIC_DMA1_CHANNEL6_IRQ = 16;
constexpr uint8_t NVIC_DMA1_CHANNEL7_IRQ = 17;
constexpr uint8_t NVIC_ADC1_2_IRQ = 18;
constexpr uint8_t NVIC_USB_HP_CAN_TX_IRQ = 19;
constexpr uint8_t NVIC_USB_LP_CAN_RX0_IRQ = 20;
constexpr uint8_t NVIC_CAN_RX1_IRQ = 21;
constexpr uint8_t NVIC_CAN_SCE_IRQ = 22;
constexpr uint8_t NVIC_EXTI9_5_IRQ = 23;
constexpr uint8_t NVIC_TIM1_BRK_IRQ = 24;
constexpr uint8_t NVIC_TIM1_UP_IRQ = 25;
constexpr uint8_t NVIC_TIM1_TRG_COM_IRQ = 26;
constexpr uint8_t NVIC_TIM1_CC_IRQ = 27;
constexpr uint8_t NVIC_TIM2_IRQ = 28;
constexpr uint8_t NVIC_TIM3_IRQ = 29;
constexpr uint8_t NVIC_TIM4_IRQ = 30;
constexpr uint8_t NVIC_I2C1_EV_IRQ = 31;
// First interrupt of the second enable register: index 1, bit 0.
constexpr uint8_t NVIC_I2C1_ER_IRQ = 32;
constexpr uint8_t NVIC_I2C2_EV_IRQ = 33;
constexpr uint8_t NVIC_I2C2_ER_IRQ = 34;
constexpr uint8_t NVIC_SPI1_IRQ = 35;
constexpr uint8_t NVIC_SPI2_IRQ = 36;
constexpr uint8_t NVIC_USART1_IRQ = 37;
constexpr uint8_t NVIC_USART2_IRQ = 38;
constexpr uint8_t NVIC_USART3_IRQ = 39;
constexpr uint8_t NVIC_EXTI15_10_IRQ = 40;
constexpr uint8_t NVIC_RTC_ALARM_IRQ = 41;
constexpr uint8_t NVIC_USB_WAKEUP_IRQ = 42;
constexpr uint8_t NVIC_TIM8_BRK_IRQ = 43;
constexpr uint8_t NVIC_TIM8_UP_IRQ = 44;
constexpr uint8_t NVIC_TIM8_TRG_COM_IRQ = 45;
constexpr uint8_t NVIC_TIM8_CC_IRQ = 46;
constexpr uint8_t NVIC_ADC3_IRQ = 47;
constexpr uint8_t NVIC_FSMC_IRQ = 48;
constexpr uint8_t NVIC_SDIO_IRQ = 49;
constexpr uint8_t NVIC_TIM5_IRQ = 50;
constexpr uint8_t NVIC_SPI3_IRQ = 51;
constexpr uint8_t NVIC_UART4_IRQ = 52;
constexpr uint8_t NVIC_UART5_IRQ = 53;
constexpr uint8_t NVIC_TIM6_IRQ = 54;
constexpr uint8_t NVIC_TIM7_IRQ = 55;
constexpr uint8_t NVIC_DMA2_CHANNEL1_IRQ = 56;
constexpr uint8_t NVIC_DMA2_CHANNEL2_IRQ = 57;
constexpr uint8_t NVIC_DMA2_CHANNEL3_IRQ = 58;
constexpr uint8_t NVIC_DMA2_CHANNEL4_5_IRQ = 59;
// Number of maskable interrupt channels of the high-density parts.
constexpr uint8_t NVIC_IRQ_COUNT = 60;

void nvic_enable_irq(uint8_t irqn);
void nvic_disable_irq(uint8_t irqn);
void nvic_set_priority(uint8_t irqn, uint8_t priority);
// The same for a system handler (4 to 15, NVIC_SYSTICK_EXCEPTION).
void nvic_set_system_priority(uint8_t exception, uint8_t priority);
