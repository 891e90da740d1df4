// The advanced-control timer TIM1 and the general-purpose timer TIM2
// (RM0008 chapters 14 and 15): time base, output compare and PWM on the
// four channels, update interrupt and flags.
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

constexpr uint32_t TIM1 = TIM1_BASE;
constexpr uint32_t TIM2 = TIM2_BASE;

// Register addresses.
constexpr uint32_t TIM_CR1(uint32_t timer) { return timer + 0x00; }
constexpr uint32_t TIM_CR2(uint32_t timer) { return timer + 0x04; }
constexpr uint32_t TIM_SMCR(uint32_t timer) { return timer + 0x08; }
constexpr uint32_t TIM_DIER(uint32_t timer) { return timer + 0x0C; }
constexpr uint32_t TIM_SR(uint32_t timer) { return timer + 0x10; }
constexpr uint32_t TIM_EGR(uint32_t timer) { return timer + 0x14; }
constexpr uint32_t TIM_CCMR1(uint32_t timer) { return timer + 0x18; }
constexpr uint32_t TIM_CCMR2(uint32_t timer) { return timer + 0x1C; }
constexpr uint32_t TIM_CCER(uint32_t timer) { return timer + 0x20; }
constexpr uint32_t TIM_CNT(uint32_t timer) { return timer + 0x24; }
constexpr uint32_t TIM_PSC(uint32_t timer) { return timer + 0x28; }
constexpr uint32_t TIM_ARR(uint32_t timer) { return timer + 0x2C; }
constexpr uint32_t TIM_RCR(uint32_t timer) { return timer + 0x30; }  // TIM1/TIM8 only
constexpr uint32_t TIM_CCR1(uint32_t timer) { return timer + 0x34; }
constexpr uint32_t TIM_CCR2(uint32_t timer) { return timer + 0x38; }
constexpr uint32_t TIM_CCR3(uint32_t timer) { return timer + 0x3C; }
constexpr uint32_t TIM_CCR4(uint32_t timer) { return timer + 0x40; }
constexpr uint32_t TIM_BDTR(uint32_t timer) { return timer + 0x44; }  // TIM1/TIM8 only

// TIMx_CR1.
constexpr uint32_t TIM_CR1_CEN = 1u << 0;
constexpr uint32_t TIM_CR1_UDIS = 1u << 1;
constexpr uint32_t TIM_CR1_URS = 1u << 2;
constexpr uint32_t TIM_CR1_OPM = 1u << 3;
constexpr uint32_t TIM_CR1_DIR_DOWN = 1u << 4;
constexpr uint32_t TIM_CR1_DIR_UP = 0;
constexpr uint32_t TIM_CR1_CMS_MASK = 0x3u << 5;
constexpr uint32_t TIM_CR1_CMS_EDGE = 0x0u << 5;
constexpr uint32_t TIM_CR1_CMS_CENTER_1 = 0x1u << 5;
constexpr uint32_t TIM_CR1_CMS_CENTER_2 = 0x2u << 5;
constexpr uint32_t TIM_CR1_CMS_CENTER_3 = 0x3u << 5;
constexpr uint32_t TIM_CR1_ARPE = 1u << 7;
constexpr uint32_t TIM_CR1_CKD_CK_INT_MASK = 0x3u << 8;
constexpr uint32_t TIM_CR1_CKD_CK_INT = 0x0u << 8;
constexpr uint32_t TIM_CR1_CKD_CK_INT_MUL_2 = 0x1u << 8;
constexpr uint32_t TIM_CR1_CKD_CK_INT_MUL_4 = 0x2u << 8;

// TIMx_DIER: interrupt enables.
constexpr uint32_t TIM_DIER_UIE = 1u << 0;
constexpr uint32_t TIM_DIER_CC1IE = 1u << 1;
constexpr uint32_t TIM_DIER_CC2IE = 1u << 2;
constexpr uint32_t TIM_DIER_CC3IE = 1u << 3;
constexpr uint32_t TIM_DIER_CC4IE = 1u << 4;
constexpr uint32_t TIM_DIER_COMIE = 1u << 5;
constexpr uint32_t TIM_DIER_TIE = 1u << 6;
constexpr uint32_t TIM_DIER_BIE = 1u << 7;

// TIMx_SR: flags cleared by writing 0.
constexpr uint32_t TIM_SR_UIF = 1u << 0;
constexpr uint32_t TIM_SR_CC1IF = 1u << 1;
constexpr uint32_t TIM_SR_CC2IF = 1u << 2;
constexpr uint32_t TIM_SR_CC3IF = 1u << 3;
constexpr uint32_t TIM_SR_CC4IF = 1u << 4;
constexpr uint32_t TIM_SR_COMIF = 1u << 5;
constexpr uint32_t TIM_SR_TIF = 1u << 6;
constexpr uint32_t TIM_SR_BIF = 1u << 7;
constexpr uint32_t TIM_SR_CC1OF = 1u << 9;
constexpr uint32_t TIM_SR_CC2OF = 1u << 10;
constexpr uint32_t TIM_SR_CC3OF = 1u << 11;
constexpr uint32_t TIM_SR_CC4OF = 1u << 12;

// TIMx_EGR.
constexpr uint32_t TIM_EGR_UG = 1u << 0;

// TIMx_CCMR1 (channel 1 in bits 7:0, channel 2 in 15:8; CCMR2 likewise
// for channels 3 and 4).
constexpr uint32_t TIM_CCMR1_CC1S_MASK = 0x3u << 0;
constexpr uint32_t TIM_CCMR1_OC1FE = 1u << 2;
constexpr uint32_t TIM_CCMR1_OC1PE = 1u << 3;
constexpr uint32_t TIM_CCMR1_OC1M_SHIFT = 4;
constexpr uint32_t TIM_CCMR1_OC1M_MASK = 0x7u << 4;
constexpr uint32_t TIM_CCMR1_OC1CE = 1u << 7;
constexpr uint32_t TIM_CCMR1_CC2S_MASK = 0x3u << 8;
constexpr uint32_t TIM_CCMR1_OC2M_MASK = 0x7u << 12;

// TIMx_CCER.
constexpr uint32_t TIM_CCER_CC1E = 1u << 0;
constexpr uint32_t TIM_CCER_CC1P = 1u << 1;
constexpr uint32_t TIM_CCER_CC1NE = 1u << 2;
constexpr uint32_t TIM_CCER_CC1NP = 1u << 3;
constexpr uint32_t TIM_CCER_CC2E = 1u << 4;
constexpr uint32_t TIM_CCER_CC3E = 1u << 8;
constexpr uint32_t TIM_CCER_CC4E = 1u << 12;

// TIMx_BDTR.
constexpr uint32_t TIM_BDTR_OSSI = 1u << 10;
constexpr uint32_t TIM_BDTR_OSSR = 1u << 11;
constexpr uint32_t TIM_BDTR_BKE = 1u << 12;
constexpr uint32_t TIM_BDTR_AOE = 1u << 14;
constexpr uint32_t TIM_BDTR_MOE = 1u << 15;

// Output compare channels.
enum tim_oc_id : uint8_t { TIM_OC1 = 0, TIM_OC2, TIM_OC3, TIM_OC4 };

// Output compare modes (the OCxM field values).
enum tim_oc_mode : uint8_t {
    TIM_OCM_FROZEN = 0,
    TIM_OCM_ACTIVE = 1,
    TIM_OCM_INACTIVE = 2,
    TIM_OCM_TOGGLE = 3,
    TIM_OCM_FORCE_LOW = 4,
    TIM_OCM_FORCE_HIGH = 5,
    TIM_OCM_PWM1 = 6,
    TIM_OCM_PWM2 = 7,
};

// Every register of the timer back to its reset value (through the RCC
// reset line). Only TIM1 and TIM2 are known.
void timer_reset(uint32_t timer_peripheral);
// Clock division (TIM_CR1_CKD_*), alignment (TIM_CR1_CMS_*) and direction
// (TIM_CR1_DIR_*); the other CR1 bits are kept.
void timer_set_mode(uint32_t timer_peripheral, uint32_t clock_div, uint32_t alignment, uint32_t direction);
// Takes effect at the next update event.
void timer_set_prescaler(uint32_t timer_peripheral, uint32_t value);
void timer_set_period(uint32_t timer_peripheral, uint32_t period);
void timer_set_counter(uint32_t timer_peripheral, uint32_t count);
void timer_enable_counter(uint32_t timer_peripheral);
void timer_disable_counter(uint32_t timer_peripheral);
// The channel becomes an output (CCxS = 00) in the given mode.
void timer_set_oc_mode(uint32_t timer_peripheral, tim_oc_id oc_id, tim_oc_mode oc_mode);
void timer_set_oc_value(uint32_t timer_peripheral, tim_oc_id oc_id, uint32_t value);
void timer_enable_oc_output(uint32_t timer_peripheral, tim_oc_id oc_id);
void timer_disable_oc_output(uint32_t timer_peripheral, tim_oc_id oc_id);
// Main output enable of the advanced timers (BDTR MOE).
void timer_enable_break_main_output(uint32_t timer_peripheral);
void timer_disable_break_main_output(uint32_t timer_peripheral);
// TIM_DIER_* bits.
void timer_enable_irq(uint32_t timer_peripheral, uint32_t irq);
void timer_disable_irq(uint32_t timer_peripheral, uint32_t irq);
// TIM_SR_* flags. Clearing writes 0 to those flags only.
bool timer_get_flag(uint32_t timer_peripheral, uint32_t flag);
void timer_clear_flag(uint32_t timer_peripheral, uint32_t flag);
// Which events raise the update flag and interrupt (CR1 URS): only a counter
// overflow, or also a software update (UG).
void timer_update_on_overflow(uint32_t timer_peripheral);
void timer_update_on_any(uint32_t timer_peripheral);
// Software update event (EGR UG): counter and prescaler restart, the
// preloaded registers take their new values.
void timer_generate_update(uint32_t timer_peripheral);
