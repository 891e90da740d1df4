// DAC operations: which holding register each format loads (RM0008 12.5),
// the buffer bit's sense (BOFF set = buffer off), triggers; positions from
// the SVD.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fake_bus.h"
#include "platform/dac.h"
#include "svd_lookup.h"

namespace {

using svd_lookup::address;
using svd_lookup::field;
using svd_lookup::get;

// No model is attached, so the DAC registers are plain storage and peek returns just what the
// driver stored.
class Dac : public ::testing::Test {
protected:
    void SetUp() override { fake::bus().reset(); }
    uint32_t bit(const char* name) { return field("DAC", "CR", name).mask(); }
    const uint32_t cr = address("DAC", "CR");
};

TEST_F(Dac, EachFormatLoadsItsOwnHoldingRegister) {
    // Left-aligned 12-bit data occupies bits 15:4 of the argument, so 0xABC0 is expected as 0xABC
    // in the field.
    const struct {
        data_align format;
        data_channel channel;
        uint32_t data;
        const char* reg;
        const char* data_field;
        uint32_t expected;  // the value in that field
    } cases[] = {
        {RIGHT12, CHANNEL_1, 0x0ABC, "DHR12R1", "DACC1DHR", 0xABC},
        {RIGHT12, CHANNEL_2, 0x0123, "DHR12R2", "DACC2DHR", 0x123},
        {RIGHT12, CHANNEL_1, 0xF123, "DHR12R1", "DACC1DHR", 0x123},  // bits above 12 dropped
        {LEFT12, CHANNEL_1, 0xABC0, "DHR12L1", "DACC1DHR", 0xABC},
        {LEFT12, CHANNEL_2, 0x1230, "DHR12L2", "DACC2DHR", 0x123},
        {RIGHT8, CHANNEL_1, 0x5A, "DHR8R1", "DACC1DHR", 0x5A},
        {RIGHT8, CHANNEL_2, 0xA5, "DHR8R2", "DACC2DHR", 0xA5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reg);
        // The log has to start empty for each case, or touched_outside would see the register of
        // the previous one.
        fake::bus().clear_log();
        dac_load_data_buffer_single(c.data, c.format, c.channel);
        const uint32_t target = address("DAC", c.reg);
        ASSERT_EQ(1u, fake::bus().writes_to(target).size());
        // With both bounds equal to the target, even a read of another register fails the check.
        EXPECT_FALSE(fake::bus().touched_outside(target, target));
        const uint32_t written = fake::bus().writes_to(target).back().value;
        const svd::Field& f = field("DAC", c.reg, c.data_field);
        EXPECT_EQ(c.expected, get(written, f));
        // For the input 0xF123 the field alone would read 0x123 either way; this line shows that
        // the top 0xF was not written to the register.
        EXPECT_EQ(0u, written & ~f.mask()) << "bits outside the data field";
    }
    // Both channels at once, 12 bits right-aligned.
    dac_load_data_buffer_single(0x0456'0123, RIGHT12, CHANNEL_D);
    // The packed argument carries channel 1 in its low half and channel 2 in its high half:
    // 0x04560123 splits into 0x123 and 0x456.
    const uint32_t dual = fake::bus().peek(address("DAC", "DHR12RD"));
    EXPECT_EQ(0x123u, get(dual, field("DAC", "DHR12RD", "DACC1DHR")));
    EXPECT_EQ(0x456u, get(dual, field("DAC", "DHR12RD", "DACC2DHR")));
}

TEST_F(Dac, EnableBufferAndTriggerActOnTheirChannelOnly) {
    // Both buffers start switched off, so turning on channel 1's must clear BOFF1 and leave BOFF2
    // set.
    fake::bus().poke(cr, bit("BOFF1") | bit("BOFF2"));
    dac_buffer_enable(CHANNEL_1);
    EXPECT_EQ(bit("BOFF2"), fake::bus().peek(cr)) << "buffer on means BOFF1 clear";
    dac_enable(CHANNEL_2);
    EXPECT_EQ(bit("BOFF2") | bit("EN2"), fake::bus().peek(cr));
    dac_disable(CHANNEL_2);
    dac_buffer_disable(CHANNEL_1);
    // The two calls undo the earlier ones, so the whole register must be back at its starting
    // value.
    EXPECT_EQ(bit("BOFF1") | bit("BOFF2"), fake::bus().peek(cr));
}

TEST_F(Dac, TriggerSourceKeepsTheOtherChannelsSelection) {
    const svd::Field& tsel1 = field("DAC", "CR", "TSEL1");
    const svd::Field& tsel2 = field("DAC", "CR", "TSEL2");
    // Three things are set up at once: an old channel 1 selection (5) to be replaced, and a
    // channel 2 selection (3) and an enable bit that must survive.
    fake::bus().poke(cr, (3u << tsel2.bit_offset) | bit("EN1") | (5u << tsel1.bit_offset));
    dac_set_trigger_source(DAC_CR_TSEL1_SW);
    const uint32_t value = fake::bus().peek(cr);
    EXPECT_EQ(7u, get(value, tsel1)) << "software trigger is TSEL = 111";
    EXPECT_EQ(3u, get(value, tsel2));
    EXPECT_NE(0u, value & bit("EN1"));
    // Choosing a source must not switch triggering on; TEN1 and TEN2 are separate bits.
    EXPECT_EQ(0u, value & (bit("TEN1") | bit("TEN2")));
    // Selections for both channels can be combined in one call, which moves channel 2 from 3 to 7.
    dac_set_trigger_source(DAC_CR_TSEL1_SW | DAC_CR_TSEL2_SW);
    EXPECT_EQ(7u, get(fake::bus().peek(cr), tsel2));
}

TEST_F(Dac, SoftwareTriggerWritesOnlyItsChannelsBit) {
    const uint32_t swtrigr = address("DAC", "SWTRIGR");
    dac_software_trigger(CHANNEL_2);
    ASSERT_EQ(1u, fake::bus().writes_to(swtrigr).size());
    EXPECT_EQ(field("DAC", "SWTRIGR", "SWTRIG2").mask(), fake::bus().writes_to(swtrigr).back().value);
    dac_software_trigger(CHANNEL_1);
    // Nothing clears SWTRIGR here, so it still holds SWTRIG2 from the first call. A driver that
    // ORed its bit into the register would write both bits and fail.
    EXPECT_EQ(field("DAC", "SWTRIGR", "SWTRIG1").mask(), fake::bus().writes_to(swtrigr).back().value);
}

}  // namespace
