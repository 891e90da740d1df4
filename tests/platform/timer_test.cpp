// Timer operations: the fields RM0008 14.4 gives for each setting, other
// fields and channels left alone, the rc_w0 flags, the reset line; positions
// from the SVD.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fake_bus.h"
#include "platform/rcc.h"
#include "platform/timer.h"
#include "svd_lookup.h"

namespace {

using svd_lookup::address;
using svd_lookup::field;
using svd_lookup::get;
using svd_lookup::put;

// No model is attached, so the hardware's reaction to flag and reset writes is not simulated.
// Tests of those look at the writes in the log instead.
class Timer : public ::testing::Test {
protected:
    void SetUp() override { fake::bus().reset(); }
};

// Two channels share each CCMR register, so a wrong shift would land in the neighbour's field.
// Each row therefore names the neighbour's mode field too.
TEST_F(Timer, OutputCompareModeGoesToItsChannelsField) {
    const struct {
        tim_oc_id channel;
        const char* reg;
        const char* mode_field;
        const char* select_field;
        const char* other_mode_field;  // the register's other channel
    } cases[] = {
        {TIM_OC1, "CCMR1_Output", "OC1M", "CC1S", "OC2M"},
        {TIM_OC2, "CCMR1_Output", "OC2M", "CC2S", "OC1M"},
        {TIM_OC3, "CCMR2_Output", "OC3M", "CC3S", "OC4M"},
        {TIM_OC4, "CCMR2_Output", "OC4M", "CC4S", "OC3M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode_field);
        const uint32_t reg = address("TIM1", c.reg);
        // The other channel in toggle mode (011), this one an input (01).
        fake::bus().poke(reg, put(3, field("TIM1", c.reg, c.other_mode_field)) |
                                  put(1, field("TIM1", c.reg, c.select_field)));
        timer_set_oc_mode(TIM1, c.channel, TIM_OCM_PWM1);
        const uint32_t value = fake::bus().peek(reg);
        EXPECT_EQ(0b110u, get(value, field("TIM1", c.reg, c.mode_field))) << "PWM mode 1 is OCxM = 110";
        EXPECT_EQ(0u, get(value, field("TIM1", c.reg, c.select_field))) << "the channel must be an output";
        EXPECT_EQ(3u, get(value, field("TIM1", c.reg, c.other_mode_field)));
    }
}

TEST_F(Timer, ChannelOutputsAndTheirCompareRegisters) {
    const uint32_t ccer = address("TIM1", "CCER");
    // CC1P belongs to another channel and serves as the bit to be preserved. The whole register is
    // compared afterwards, so any additional bit set or lost fails.
    fake::bus().poke(ccer, field("TIM1", "CCER", "CC1P").mask());
    timer_enable_oc_output(TIM1, TIM_OC3);
    EXPECT_EQ(field("TIM1", "CCER", "CC1P").mask() | field("TIM1", "CCER", "CC3E").mask(), fake::bus().peek(ccer));
    timer_disable_oc_output(TIM1, TIM_OC3);
    EXPECT_EQ(field("TIM1", "CCER", "CC1P").mask(), fake::bus().peek(ccer));

    timer_set_oc_value(TIM1, TIM_OC1, 10);
    // The value has 17 significant bits; the top one is dropped, leaving 0x2345.
    timer_set_oc_value(TIM1, TIM_OC4, 0x12345);
    EXPECT_EQ(10u, fake::bus().peek(address("TIM1", "CCR1")));
    EXPECT_EQ(0x2345u, fake::bus().peek(address("TIM1", "CCR4"))) << "the registers are 16 bits wide";
}

TEST_F(Timer, ModeKeepsTheCounterRunningAndThePreload) {
    const uint32_t cr1 = address("TIM2", "CR1");
    const uint32_t cen = field("TIM2", "CR1", "CEN").mask();
    const uint32_t arpe = field("TIM2", "CR1", "ARPE").mask();
    // Starts centre-aligned and counting down because the requested edge-aligned, upward mode is
    // zero in both fields: the call must clear bits, and merely ORing the new mode in would fail.
    fake::bus().poke(cr1, cen | arpe | put(1, field("TIM2", "CR1", "CMS")) | field("TIM2", "CR1", "DIR").mask());
    timer_set_mode(TIM2, TIM_CR1_CKD_CK_INT_MUL_2, TIM_CR1_CMS_EDGE, TIM_CR1_DIR_UP);
    const uint32_t value = fake::bus().peek(cr1);
    EXPECT_EQ(cen | arpe, value & (cen | arpe));
    EXPECT_EQ(0u, get(value, field("TIM2", "CR1", "CMS")));
    EXPECT_EQ(0u, get(value, field("TIM2", "CR1", "DIR")));
    // Of the three settings passed, this is the one that is non-zero, so it shows that the
    // arguments are written and not just the old fields cleared.
    EXPECT_EQ(1u, get(value, field("TIM2", "CR1", "CKD")));
}

// URS: 1 lets only an overflow raise the update flag; the rest of CR1 stays.
TEST_F(Timer, UpdateSourceIsTheUrsBit) {
    const uint32_t cr1 = address("TIM2", "CR1");
    const uint32_t urs = field("TIM2", "CR1", "URS").mask(), cen = field("TIM2", "CR1", "CEN").mask();
    // A running counter is the state to preserve: switching the update source must not stop it.
    fake::bus().poke(cr1, cen);
    timer_update_on_overflow(TIM2);
    EXPECT_EQ(cen | urs, fake::bus().peek(cr1));
    timer_update_on_any(TIM2);
    EXPECT_EQ(cen, fake::bus().peek(cr1));
}

TEST_F(Timer, ClearingAFlagWritesZeroToThatFlagOnly) {
    const uint32_t sr = address("TIM1", "SR");
    timer_clear_flag(TIM1, TIM_SR_UIF);
    // Asserted first because back() on an empty list is undefined. A single write also rules out
    // clearing in several steps.
    ASSERT_EQ(1u, fake::bus().writes_to(sr).size());
    const uint32_t written = fake::bus().writes_to(sr).back().value;
    // rc_w0: a 0 clears; every other flag must be written as 1 so that one
    // set by the hardware meanwhile survives.
    for (const char* flag : {"CC1IF", "CC2IF", "CC3IF", "CC4IF", "COMIF", "TIF", "BIF", "CC1OF", "CC4OF"})
        EXPECT_NE(0u, written & field("TIM1", "SR", flag).mask()) << flag;
    EXPECT_EQ(0u, written & field("TIM1", "SR", "UIF").mask());
    EXPECT_FALSE(fake::bus().touched_outside(sr, sr));

    // With only UIF set, the two queries tell a test of the requested bit from a test for a
    // non-zero register.
    fake::bus().poke(sr, field("TIM1", "SR", "UIF").mask());
    EXPECT_TRUE(timer_get_flag(TIM1, TIM_SR_UIF));
    EXPECT_FALSE(timer_get_flag(TIM1, TIM_SR_CC1IF));
}

TEST_F(Timer, ResetPulsesTheTimersOwnResetLine) {
    // The two timers hang on different buses, so the rows cover both reset registers.
    const struct {
        uint32_t timer;
        const char* reg;
        const char* reset_field;
    } cases[] = {{TIM1, "APB2RSTR", "TIM1RST"}, {TIM2, "APB1RSTR", "TIM2RST"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reset_field);
        fake::bus().reset();
        timer_reset(c.timer);
        // The log is used because the register ends at 0, the same as if no reset had been
        // requested.
        const auto writes = fake::bus().writes_to(address("RCC", c.reg));
        ASSERT_EQ(2u, writes.size());
        const uint32_t bit = field("RCC", c.reg, c.reset_field).mask();
        // The order is assert, then release: without the second write the timer would stay held in
        // reset. Comparing whole values also shows that no other peripheral's reset bit is raised.
        EXPECT_EQ(bit, writes[0].value);
        EXPECT_EQ(0u, writes[1].value);
    }
}

}  // namespace
