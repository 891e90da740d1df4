// The DAC against RM0008 chapter 12 and the datasheet's output stage: the
// output pins driven only while enabled, VREF+ x DOR / 4095, the buffer's
// range and impedance, the transfer from DHR to DOR with and without a
// trigger, the holding registers' formats.

#include "sim/mcu/dac.h"

#include <gtest/gtest.h>

#include <memory>

#include "model/fake_port.h"
#include "sim/kernel/net.h"
#include "sim/mcu/chip_row.h"
#include "support/svd.h"

namespace {

using sim::Dac;
using sim::Net;

// Drives the DAC model through its registers and checks both the register values and the voltage
// that reaches the pins. The fixture puts nets PA4 and PA5 on signals 0 and 1 of a fake port, the
// outputs of channels 1 and 2. A write to a holding register passes to DOR at once or, with TEN
// set, on the selected trigger; DOR then sets the pin's voltage while the channel is enabled.
constexpr uint32_t CR = 0x00, SWTRIGR = 0x04, DHR12R1 = 0x08, DHR12L1 = 0x0C, DHR8R1 = 0x10, DHR12R2 = 0x14,
                   DHR12RD = 0x20, DHR8RD = 0x28, DOR1 = 0x2C, DOR2 = 0x30;
constexpr uint32_t EN1 = 1u << 0, BOFF1 = 1u << 1, TEN1 = 1u << 2, TSEL1_SW = 7u << 3, TSEL1_TIM6 = 0u << 3;
constexpr uint32_t EN2 = 1u << 16, TEN2 = 1u << 18, TSEL2_SW = 7u << 19;

class DacTest : public ::testing::Test {
protected:
    DacTest() : pa4("PA4"), pa5("PA5") {
        port.connect(0, pa4);
        port.connect(1, pa5);
        dac = std::make_unique<Dac>(port);
    }
    uint32_t read(uint32_t offset) { return dac->read(offset, 4); }
    void write(uint32_t offset, uint32_t value) { dac->write(offset, value, 4); }

    // The port's sources refer to these nets and the DAC refers to the port, so the declaration
    // order lets each outlive its user.
    Net pa4, pa5;
    model_test::FakePort port;
    std::unique_ptr<Dac> dac;
};

TEST_F(DacTest, ResetValuesMatchTheSvdAndThePinsAreLeftAlone) {
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    const svd::Peripheral* block = device->peripheral("DAC");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->base_address, sim::stm32f103_row("DAC")->base);
    // Moves the registers and pins away from their reset state first, so that the reset has
    // something to undo.
    write(CR, EN1 | EN2);
    write(DHR12RD, 0x0FFF0FFF);
    dac->reset();
    for (const svd::Register& reg : block->registers) EXPECT_EQ(reg.reset_value, read(reg.offset)) << reg.name;
    EXPECT_TRUE(pa4.floating());
    EXPECT_TRUE(pa5.floating());
}

TEST_F(DacTest, EnabledOutputIsVrefTimesDorOver4095) {
    write(DHR12R1, 2048);
    EXPECT_TRUE(pa4.floating()) << "a disabled channel does not drive its pin";
    write(CR, EN1);
    EXPECT_FALSE(pa4.floating());
    EXPECT_NEAR(3.3 * 2048 / 4095, pa4.voltage(), 1e-6);
    EXPECT_TRUE(pa5.floating()) << "channel 2 stays off";
    // The pin follows a new reference without a register write: code 2048 goes from 1.6504 V to
    // 1.5004 V.
    dac->set_vref(3.0);
    EXPECT_NEAR(3.0 * 2048 / 4095, pa4.voltage(), 1e-6);
    write(CR, 0);
    EXPECT_TRUE(pa4.floating());
}

TEST_F(DacTest, BufferLimitsTheRangeAndUnbufferedOutputIsWeak) {
    // The buffer cannot come closer than 0.2 V to either end, so codes 0 and 4095 give 0.2 V and
    // 3.1 V. Code 1241, about 1.0 V, lies inside the range and is unchanged. With BOFF1 set the
    // full 0 to 3.3 V is reached.
    const struct {
        uint32_t code;
        uint32_t cr;
        double volts;
    } cases[] = {
        {0, EN1, 0.2},           {4095, EN1, 3.1},          {1241, EN1, 3.3 * 1241 / 4095},
        {0, EN1 | BOFF1, 0.0},   {4095, EN1 | BOFF1, 3.3},
    };
    for (const auto& c : cases) {
        write(CR, c.cr);
        write(DHR12R1, c.code);
        EXPECT_NEAR(c.volts, pa4.voltage(), 1e-6) << "code " << c.code << " boff " << ((c.cr & BOFF1) != 0);
    }
    write(CR, EN1);
    EXPECT_LT(pa4.source_resistance(), 10.0);
    write(CR, EN1 | BOFF1);
    EXPECT_GT(pa4.source_resistance(), 5000.0);
}

TEST_F(DacTest, WithATriggerDorWaitsForIt) {
    write(CR, EN1 | TEN1 | TSEL1_SW);
    write(DHR12R1, 1000);
    EXPECT_EQ(0u, read(DOR1)) << "loaded only on the trigger";
    write(SWTRIGR, 1);
    EXPECT_EQ(1000u, read(DOR1));
    EXPECT_EQ(0u, read(SWTRIGR)) << "SWTRIG1 is cleared by hardware";

    // Another trigger source selected: the software trigger does nothing.
    write(CR, EN1 | TEN1 | TSEL1_TIM6);
    write(DHR12R1, 2000);
    write(SWTRIGR, 1);
    // DOR keeps the 1000 of the earlier trigger, although the holding register now has 2000.
    EXPECT_EQ(1000u, read(DOR1));

    // Without TEN the holding register goes straight through.
    write(CR, EN1 | TSEL1_SW);
    write(DHR12R1, 3000);
    EXPECT_EQ(3000u, read(DOR1));
}

TEST_F(DacTest, SoftwareTriggerOfChannelTwoLeavesChannelOne) {
    write(CR, EN1 | TEN1 | TSEL1_SW | EN2 | TEN2 | TSEL2_SW);
    write(DHR12RD, (500u << 16) | 400u);
    // Bit 1 triggers channel 2 alone. Channel 1 is armed the same way with 400 waiting, so a
    // trigger reaching both would show in DOR1.
    write(SWTRIGR, 2);
    EXPECT_EQ(0u, read(DOR1));
    EXPECT_EQ(500u, read(DOR2));
    EXPECT_NEAR(3.3 * 500 / 4095, pa5.voltage(), 1e-6);
}

TEST_F(DacTest, HoldingRegisterFormats) {
    const struct {
        uint32_t offset;
        uint32_t value;
        uint32_t dor1, dor2;
    } cases[] = {
        {DHR12R1, 0xFABC, 0xABC, 0},     // bits above 11 ignored
        {DHR12L1, 0xABC0, 0xABC, 0},     // left-aligned: bits 15:4
        {DHR8R1, 0x5A, 0x5A0, 0},        // 8 bits: the upper eight of twelve
        {DHR12RD, 0x01230456, 0x456, 0x123},
        {DHR8RD, 0x1234, 0x340, 0x120},
    };
    for (const auto& c : cases) {
        // Without the reset, a value left by the case before could hide in the channel this case
        // does not write. CR stays 0, so DOR is loaded even while the channels are disabled.
        dac->reset();
        write(c.offset, c.value);
        EXPECT_EQ(c.dor1, read(DOR1)) << std::hex << c.offset;
        EXPECT_EQ(c.dor2, read(DOR2)) << std::hex << c.offset;
    }
    // Every format reads back the one holding register.
    dac->reset();
    write(DHR12R1, 0xABC);
    // The 12-bit value 0xABC is shifted up by 4 for the left-aligned view and down by 4 for the
    // 8-bit one, which loses the low digit.
    EXPECT_EQ(0xABC0u, read(DHR12L1));
    EXPECT_EQ(0xABu, read(DHR8R1));
    EXPECT_EQ(0u, read(DHR12R2));
}

}  // namespace
