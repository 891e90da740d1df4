// Timer operations (RM0008 14.4, 15.4).
#include "platform/timer.h"

#include "platform/mmio.h"
#include "platform/rcc.h"

using platform::mmio_clear_bits32;
using platform::mmio_modify32;
using platform::mmio_read32;
using platform::mmio_set_bits32;
using platform::mmio_write32;

namespace {

// CCMR1 holds channels 1 and 2, CCMR2 channels 3 and 4, 8 bits each.
uint32_t ccmr_of(uint32_t timer, tim_oc_id oc_id) { return oc_id < TIM_OC3 ? TIM_CCMR1(timer) : TIM_CCMR2(timer); }
// Odd ids take the upper half of their register: id 1 shifts by 8, id 2 by 0 in CCMR2.
unsigned ccmr_shift(tim_oc_id oc_id) { return 8u * (oc_id & 1u); }

// The compare registers are consecutive words, so id 2 lands 8 bytes after CCR1, on CCR3.
uint32_t ccr_of(uint32_t timer, tim_oc_id oc_id) { return TIM_CCR1(timer) + 4u * (oc_id & 3u); }

// Each channel has four bits in CCER; id 2 gives bit 8.
uint32_t cce_of(tim_oc_id oc_id) { return TIM_CCER_CC1E << (4u * (oc_id & 3u)); }

}  // namespace

// Timers other than TIM1 and TIM2 are left as they are.
void timer_reset(uint32_t timer_peripheral) {
    switch (timer_peripheral) {
        case TIM1: rcc_periph_reset_pulse(RST_TIM1); break;
        case TIM2: rcc_periph_reset_pulse(RST_TIM2); break;
        default: break;
    }
}

// The three arguments are already in register position. The mask keeps stray bits away from the
// rest of CR1, so a running counter stays enabled.
void timer_set_mode(uint32_t timer_peripheral, uint32_t clock_div, uint32_t alignment, uint32_t direction) {
    constexpr uint32_t fields = TIM_CR1_CKD_CK_INT_MASK | TIM_CR1_CMS_MASK | TIM_CR1_DIR_DOWN;
    mmio_modify32(TIM_CR1(timer_peripheral), fields, (clock_div | alignment | direction) & fields);
}

// The counter clock is divided by value + 1: 71 turns 72 MHz into 1 MHz. The new value is buffered
// until the next update event, which timer_generate_update() can force.
void timer_set_prescaler(uint32_t timer_peripheral, uint32_t value) {
    mmio_write32(TIM_PSC(timer_peripheral), value & 0xFFFFu);
}

// Counting up, a period lasts period + 1 counts, so 999 gives 1000. Bits above the sixteenth are
// dropped: 0x10000 becomes 0.
void timer_set_period(uint32_t timer_peripheral, uint32_t period) {
    mmio_write32(TIM_ARR(timer_peripheral), period & 0xFFFFu);
}

void timer_set_counter(uint32_t timer_peripheral, uint32_t count) {
    mmio_write32(TIM_CNT(timer_peripheral), count & 0xFFFFu);
}

void timer_enable_counter(uint32_t timer_peripheral) { mmio_set_bits32(TIM_CR1(timer_peripheral), TIM_CR1_CEN); }
void timer_disable_counter(uint32_t timer_peripheral) { mmio_clear_bits32(TIM_CR1(timer_peripheral), TIM_CR1_CEN); }

// Clearing the CC1S bits along with the mode makes the channel an output. For id 1 and mode 6, the
// fields are 0x7300 and the value is 0x6000; the other channel in the register is untouched.
void timer_set_oc_mode(uint32_t timer_peripheral, tim_oc_id oc_id, tim_oc_mode oc_mode) {
    const unsigned shift = ccmr_shift(oc_id);
    const uint32_t fields = (TIM_CCMR1_CC1S_MASK | TIM_CCMR1_OC1M_MASK) << shift;
    const uint32_t value = (static_cast<uint32_t>(oc_mode & 0x7u) << TIM_CCMR1_OC1M_SHIFT) << shift;
    mmio_modify32(ccmr_of(timer_peripheral, oc_id), fields, value);
}

void timer_set_oc_value(uint32_t timer_peripheral, tim_oc_id oc_id, uint32_t value) {
    mmio_write32(ccr_of(timer_peripheral, oc_id), value & 0xFFFFu);
}

// On a timer with a break register, such as TIM1, the pin also needs
// timer_enable_break_main_output() before it is driven.
void timer_enable_oc_output(uint32_t timer_peripheral, tim_oc_id oc_id) {
    mmio_set_bits32(TIM_CCER(timer_peripheral), cce_of(oc_id));
}

void timer_disable_oc_output(uint32_t timer_peripheral, tim_oc_id oc_id) {
    mmio_clear_bits32(TIM_CCER(timer_peripheral), cce_of(oc_id));
}

// MOE gates all of the timer's outputs at once, while CCER selects them one by one.
void timer_enable_break_main_output(uint32_t timer_peripheral) {
    mmio_set_bits32(TIM_BDTR(timer_peripheral), TIM_BDTR_MOE);
}

void timer_disable_break_main_output(uint32_t timer_peripheral) {
    mmio_clear_bits32(TIM_BDTR(timer_peripheral), TIM_BDTR_MOE);
}

// irq is a mask, so several sources can be switched in one call; those not named keep their state.
void timer_enable_irq(uint32_t timer_peripheral, uint32_t irq) { mmio_set_bits32(TIM_DIER(timer_peripheral), irq); }
void timer_disable_irq(uint32_t timer_peripheral, uint32_t irq) {
    mmio_clear_bits32(TIM_DIER(timer_peripheral), irq);
}

// With several flags in the mask, one being set is enough for true.
bool timer_get_flag(uint32_t timer_peripheral, uint32_t flag) {
    return (mmio_read32(TIM_SR(timer_peripheral)) & flag) != 0;
}

void timer_clear_flag(uint32_t timer_peripheral, uint32_t flag) {
    // Writing 1 leaves a flag alone, so a flag the hardware sets between a
    // read and a write-back is not lost.
    mmio_write32(TIM_SR(timer_peripheral), ~flag & 0xFFFFu);
}

// Restarts the counter and loads the buffered prescaler at once. It also raises the update flag,
// unless timer_update_on_overflow() was called before.
void timer_generate_update(uint32_t timer_peripheral) { mmio_write32(TIM_EGR(timer_peripheral), TIM_EGR_UG); }

void timer_update_on_overflow(uint32_t timer_peripheral) { mmio_set_bits32(TIM_CR1(timer_peripheral), TIM_CR1_URS); }
void timer_update_on_any(uint32_t timer_peripheral) { mmio_clear_bits32(TIM_CR1(timer_peripheral), TIM_CR1_URS); }
