// GPIO ports and AFIO against RM0008 chapter 9: each configuration seen
// as what it does to the pin's net, IDR from the net, the output data
// registers, the lock sequence, alternate-function outputs and the AFIO
// registers.

#include "sim/mcu/gpio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/fake_port.h"
#include "sim/mcu/chip_row.h"
#include "support/svd.h"

namespace {

using sim::Afio;
using sim::GpioPort;
using sim::Net;
using sim::NetSource;

// Checks a simulated GPIO port mostly by its electrical effect: register writes go in, and the
// voltage, source resistance or floating state of the attached nets comes out, with IDR closing
// the loop back to the registers. The port fixture wires sixteen nets to a fake chip and builds
// port A on it, while external circuitry is played by extra NetSource objects on the same nets.
// The AFIO tests need no nets and compare register readback with the decoded accessors. Each test
// gets fresh objects, so it starts from the reset state.
constexpr uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18;
constexpr uint32_t LCKK = 1u << 16;

// CNF/MODE nibbles (RM0008 9.2.1).
constexpr uint32_t kAnalog = 0x0, kFloating = 0x4, kPull = 0x8;
// The upper two bits of a nibble are CNF and the lower two MODE: 0xB is CNF 10 with MODE 11, 0x6
// is CNF 01 with MODE 10.
constexpr uint32_t kOutPushPull2MHz = 0x2, kOutOpenDrain2MHz = 0x6, kAfPushPull50MHz = 0xB,
                   kAfOpenDrain50MHz = 0xF;

class GpioTest : public ::testing::Test {
protected:
    // The nets are connected before the port is built on the chip. Each net has its own heap
    // allocation, so the reference handed to connect() stays valid while the vector grows.
    GpioTest() {
        for (unsigned n = 0; n < 16; ++n) {
            nets.push_back(std::make_unique<Net>("PA" + std::to_string(n)));
            chip.connect(n, *nets.back());
        }
        port = std::make_unique<GpioPort>('A', chip);
    }

    uint32_t read(uint32_t offset) { return port->read(offset, 4); }
    void write(uint32_t offset, uint32_t value) { port->write(offset, value, 4); }
    // Sets the CNF/MODE nibble of one pin, the others untouched.
    void configure(unsigned pin, uint32_t nibble) {
        // Eight pins share a register, four bits each. Pin 9 lands in CRH with shift 4 * (9 % 8) =
        // 4, that is bits 4 to 7.
        const uint32_t reg = pin < 8 ? CRL : CRH;
        const unsigned shift = 4 * (pin % 8);
        write(reg, (read(reg) & ~(0xFu << shift)) | (nibble << shift));
    }
    Net& net(unsigned pin) { return *nets[pin]; }

    // Declaration order matters: members are destroyed in reverse, so the port goes first, then
    // the chip, and the nets that both work with go last.
    std::vector<std::unique_ptr<Net>> nets;
    model_test::FakePort chip;
    std::unique_ptr<GpioPort> port;
};

TEST_F(GpioTest, ResetValuesMatchTheSvd) {
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    const char* names[] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE", "GPIOF", "GPIOG"};
    for (unsigned p = 0; p < 7; ++p) {
        const svd::Peripheral* block = device->peripheral(names[p]);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->base_address, sim::stm32f103_row(names[p])->base) << names[p];
    }
    const svd::Peripheral* gpioa = device->peripheral("GPIOA");
    // IDR is left out of this list because its value comes from the nets and not from a stored
    // register.
    for (const char* name : {"CRL", "CRH", "ODR", "BSRR", "BRR", "LCKR"}) {
        const svd::Register* reg = gpioa->reg(name);
        ASSERT_NE(reg, nullptr) << name;
        EXPECT_EQ(read(reg->offset), reg->reset_value) << name;
    }
    // Every pin a floating input after reset: no net is driven.
    for (unsigned n = 0; n < 16; ++n) EXPECT_TRUE(net(n).floating()) << n;
}

// One pin configuration and its expected effect on the net. For a floating case volts and ohms are
// not looked at, so the table fills them with 0.
struct ModeCase {
    const char* name;
    uint32_t nibble;
    bool odr;
    bool floating;   // the pin leaves the net alone
    double volts;    // otherwise its open-circuit voltage...
    double ohms;     // ...behind this resistance
};

class GpioModes : public GpioTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(GpioModes, DriveTheNet) {
    const ModeCase& c = GetParam();
    // ODR is set before the mode, so the pin enters its configuration with the final level. For
    // the pull configuration this same bit chooses between pull-up and pull-down.
    if (c.odr) write(BSRR, 1u << 5);
    configure(5, c.nibble);
    EXPECT_EQ(net(5).floating(), c.floating);
    // A net without a driver has no voltage or resistance to compare, so the case ends here.
    if (c.floating) return;
    EXPECT_NEAR(net(5).voltage(), c.volts, 1e-9);
    EXPECT_NEAR(net(5).source_resistance(), c.ohms, 1e-6);
    // 1.65 V is half of the 3.3 V supply; the cases sit at 0 V or 3.3 V, far from this threshold.
    EXPECT_EQ(read(IDR) >> 5 & 1u, c.volts > 1.65 ? 1u : 0u) << "IDR reads the pin back";
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Gpio, GpioModes,
    ::testing::Values(ModeCase{"push_pull_high", kOutPushPull2MHz, true, false, 3.3, NetSource::kOutputOhms},
                      ModeCase{"push_pull_low", kOutPushPull2MHz, false, false, 0.0, NetSource::kOutputOhms},
                      ModeCase{"open_drain_released", kOutOpenDrain2MHz, true, true, 0, 0},
                      ModeCase{"open_drain_low", kOutOpenDrain2MHz, false, false, 0.0, NetSource::kOutputOhms},
                      ModeCase{"pull_up", kPull, true, false, 3.3, NetSource::kInternalPullOhms},
                      ModeCase{"pull_down", kPull, false, false, 0.0, NetSource::kInternalPullOhms},
                      ModeCase{"floating_input", kFloating, true, true, 0, 0},
                      ModeCase{"analog", kAnalog, true, true, 0, 0},
                      // The reserved input configuration CNF = 11 behaves as floating.
                      ModeCase{"reserved_input", 0xC, true, true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpioTest, OpenDrainOnlyPullsLowAgainstAnExternalPullUp) {
    NetSource pull_up(net(3));
    // The 2 kilohm pull-up and the low output form a divider. Staying below 0.1 V takes an output
    // resistance under about 62 ohms, since 3.3 * 62 / 2062 is just under 0.1.
    pull_up.drive(3.3, 2000.0);
    configure(3, kOutOpenDrain2MHz);
    EXPECT_EQ(read(IDR) >> 3 & 1u, 0u);
    EXPECT_LT(net(3).voltage(), 0.1);
    write(BSRR, 1u << 3);
    EXPECT_NEAR(net(3).voltage(), 3.3, 1e-9) << "released: the external pull-up wins";
    EXPECT_EQ(read(IDR) >> 3 & 1u, 1u);
}

TEST_F(GpioTest, InputsReadAnExternallyDrivenNetAndPullsYieldToStrongDrivers) {
    NetSource driver(net(7));
    driver.drive(3.3, 50.0);
    // Comparing the whole register also shows that the fifteen undriven pins read 0.
    EXPECT_EQ(read(IDR), 1u << 7) << "floating input";
    configure(7, kPull);  // ODR 0: pull-down, far weaker than the driver
    EXPECT_EQ(read(IDR), 1u << 7);
    driver.drive(0.0, 50.0);
    // Setting the ODR bit turns the pull-down into a pull-up without touching CRH or CRL. The
    // driver now holds the net low, so pull and driver disagree again and the driver must win.
    write(BSRR, 1u << 7);  // pull-up
    EXPECT_EQ(read(IDR), 0u);
    driver.release();
    EXPECT_EQ(read(IDR), 1u << 7) << "the pull-up alone";
}

// A runner may skip repeated polls of IDR only while its level cannot move
// by time alone: not while a pin's net still follows its RC curve, whose
// level a read works out from the time it is made at.
TEST_F(GpioTest, IdrChangesOnlyAtEventsExceptWhileAPinsNetSettles) {
    sim::Scheduler scheduler;
    net(9).set_capacitance(scheduler, 10e-12);
    NetSource driver(net(9));
    EXPECT_TRUE(port->reads_change_only_at_events());
    // 40 kilohm times 10 pF gives the 400 ns. After 50 ns the net has reached only about 3.3 * (1
    // - exp(-0.125)) = 0.39 V, which reads low. The later 20 us are 50 time constants, so by then
    // the curve counts as finished.
    driver.drive(3.3, 40000.0);  // tau = 400 ns
    scheduler.advance_to(sim::nanoseconds(50));
    EXPECT_EQ(read(IDR) & (1u << 9), 0u) << "still low on the curve";
    EXPECT_FALSE(port->reads_change_only_at_events());
    scheduler.advance_to(sim::microseconds(20));  // past the 30 time constants
    EXPECT_EQ(read(IDR) & (1u << 9), 1u << 9);
    EXPECT_TRUE(port->reads_change_only_at_events());
}

TEST_F(GpioTest, AnalogModeReadsZeroWhateverTheNet) {
    NetSource driver(net(0));
    driver.drive(3.3, 50.0);
    configure(0, kAnalog);
    EXPECT_EQ(read(IDR) & 1u, 0u);
    // The net keeps its full level, so the 0 in IDR comes from the disconnected input and not from
    // the pin loading the net.
    EXPECT_NEAR(net(0).voltage(), 3.3, 1e-9);
}

TEST_F(GpioTest, BsrrSetWinsOverResetAndBrrAndOdrAct) {
    write(ODR, 0x00F0);
    // From 0xF0, resetting bit 5 leaves 0xD0 and setting bit 0 gives 0xD1. Bit 4 is in both halves
    // and stays set.
    write(BSRR, (1u << 4) | (1u << (16 + 4)) | (1u << (16 + 5)) | (1u << 0));
    EXPECT_EQ(read(ODR), 0x00D1u) << "bit 4 set and reset: set wins; bit 5 reset; bit 0 set";
    write(BRR, (1u << 7) | (1u << 16));  // BRR's upper half is reserved
    EXPECT_EQ(read(ODR), 0x0051u);
    // A half-word write to the upper half of BSRR resets.
    port->write(BSRR + 2, 1u << 6, 2);
    EXPECT_EQ(read(ODR), 0x0011u);
    write(ODR, 0xFFFFFFFF);
    EXPECT_EQ(read(ODR), 0xFFFFu) << "upper half reserved";
    EXPECT_EQ(read(BSRR), 0u);
    EXPECT_EQ(read(BRR), 0u);
    // Bit 2 of ODR is still 1 from the write of all ones, so the output starts high and the BRR
    // write has to pull the net down.
    configure(2, kOutPushPull2MHz);
    write(BRR, 1u << 2);
    EXPECT_NEAR(net(2).voltage(), 0.0, 1e-9);
}

TEST_F(GpioTest, AlternateFunctionOutputFollowsThePeripheralNotOdr) {
    write(BSRR, 1u << 9);  // ODR high, which must not matter
    configure(9, kAfPushPull50MHz);
    EXPECT_NEAR(net(9).voltage(), 0.0, 1e-9) << "peripheral output low";
    port->set_alternate_output(9, true);
    EXPECT_NEAR(net(9).voltage(), 3.3, 1e-9);
    // Clearing the ODR bit leaves the net high in alternate mode. It also prepares the last step,
    // where ODR low and peripheral high tell the two sources apart.
    write(BRR, 1u << 9);
    EXPECT_NEAR(net(9).voltage(), 3.3, 1e-9);

    configure(9, kAfOpenDrain50MHz);
    EXPECT_TRUE(net(9).floating()) << "open-drain high: released";
    port->set_alternate_output(9, false);
    EXPECT_NEAR(net(9).voltage(), 0.0, 1e-9);

    // A general-purpose output ignores the peripheral.
    configure(9, kOutPushPull2MHz);
    port->set_alternate_output(9, true);
    EXPECT_NEAR(net(9).voltage(), 0.0, 1e-9);
}

TEST_F(GpioTest, DebugFunctionOverridesTheConfiguration) {
    configure(13, kOutPushPull2MHz);
    // ODR is 0, so the push-pull output was holding the net low. The debug pull-up replaces that
    // driver; with both active the net could not reach 3.3 V.
    port->set_debug_function(13, GpioPort::DebugFunction::pull_up);
    EXPECT_NEAR(net(13).voltage(), 3.3, 1e-9);
    EXPECT_NEAR(net(13).source_resistance(), NetSource::kInternalPullOhms, 1e-6);
    EXPECT_EQ(read(IDR) >> 13 & 1u, 1u);
    // No configuration register is rewritten here: the port must still hold the push-pull setting
    // and apply it again by itself.
    port->set_debug_function(13, GpioPort::DebugFunction::none);
    EXPECT_NEAR(net(13).voltage(), 0.0, 1e-9) << "the GPIO configuration takes over";
}

TEST_F(GpioTest, LockSequenceFreezesTheConfigurationOfLockedPins) {
    configure(1, kOutPushPull2MHz);
    const uint32_t pins = (1u << 1) | (1u << 12);
    // The sequence is LCKK 1, 0, 1 with the same pin bits in all three writes, followed by a read.
    // The pins are chosen one from CRL and one from CRH, so both registers are covered.
    write(LCKR, LCKK | pins);
    write(LCKR, pins);
    write(LCKR, LCKK | pins);
    EXPECT_EQ(read(LCKR), pins) << "first read: LCKK 0";
    EXPECT_EQ(read(LCKR), LCKK | pins) << "second read: lock active";
    EXPECT_TRUE(port->config_locked(1));
    configure(1, kFloating);
    configure(12, kOutPushPull2MHz);
    configure(2, kOutPushPull2MHz);  // not locked
    // Pin 1 sits in CRL bits 4 to 7, pin 12 in CRH bits 16 to 19 and pin 2 in CRL bits 8 to 11.
    // The first two keep their old nibbles; the unlocked pin takes the new one although it shares
    // a register with pin 1.
    EXPECT_EQ(read(CRL) >> 4 & 0xFu, kOutPushPull2MHz);
    EXPECT_EQ(read(CRH) >> 16 & 0xFu, kFloating);
    EXPECT_EQ(read(CRL) >> 8 & 0xFu, kOutPushPull2MHz);
    // ODR is not locked, and LCKR itself stays until reset.
    write(BSRR, 1u << 1);
    EXPECT_NEAR(net(1).voltage(), 3.3, 1e-9);
    write(LCKR, 0);
    EXPECT_EQ(read(LCKR), LCKK | pins);
    port->reset();
    EXPECT_EQ(read(LCKR), 0u);
    configure(1, kFloating);
    EXPECT_EQ(read(CRL) >> 4 & 0xFu, kFloating);
}

TEST_F(GpioTest, LockSequenceWithChangedBitsAborts) {
    write(LCKR, LCKK | 0x1);
    // The first write named pin 0 only, this one names pins 0 and 1, so the sequence breaks. LCKR
    // still stores the latest pin bits, which is why 0x3 reads back without LCKK.
    write(LCKR, 0x3);  // LCK bits changed
    write(LCKR, LCKK | 0x3);
    EXPECT_EQ(read(LCKR), 0x3u);
    EXPECT_EQ(read(LCKR), 0x3u) << "no lock";
    configure(0, kOutPushPull2MHz);
    EXPECT_EQ(read(CRL) & 0xFu, kOutPushPull2MHz);
}

TEST_F(GpioTest, ResetReleasesEveryPin) {
    configure(4, kOutPushPull2MHz);
    configure(11, kPull);
    write(ODR, 0xFFFF);
    port->reset();
    // Eight nibbles of 0x4 make every pin a floating input.
    EXPECT_EQ(read(CRL), 0x44444444u);
    EXPECT_EQ(read(CRH), 0x44444444u);
    EXPECT_EQ(read(ODR), 0u);
    EXPECT_TRUE(net(4).floating());
    EXPECT_TRUE(net(11).floating());
}

TEST_F(GpioTest, PeekTakesNoStepOfTheLockSequence) {
    const uint32_t pins = 1u << 3;
    write(LCKR, LCKK | pins);
    write(LCKR, pins);
    write(LCKR, LCKK | pins);
    // peek() shows what the next read would return but leaves the sequence waiting. The real read
    // below returns the same value, with LCKK still 0, and that read activates the lock.
    EXPECT_EQ(port->peek(LCKR, 4), pins);
    EXPECT_FALSE(port->config_locked(3)) << "the peek is no read of the sequence";
    EXPECT_EQ(read(LCKR), pins);
    EXPECT_TRUE(port->config_locked(3));
}

// ------------------------------------------------------------------ AFIO

class AfioTest : public ::testing::Test {
protected:
    uint32_t read(uint32_t offset) { return afio.read(offset, 4); }
    void write(uint32_t offset, uint32_t value) { afio.write(offset, value, 4); }
    Afio afio;
};

TEST_F(AfioTest, ResetValuesAndAddressMatchTheSvd) {
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    const svd::Peripheral* block = device->peripheral("AFIO");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->base_address, sim::stm32f103_row("AFIO")->base);
    for (const auto& reg : block->registers) EXPECT_EQ(read(reg.offset), reg.reset_value) << reg.name;
}

TEST_F(AfioTest, MaprRemapsReadBackAndSwjConfigIsWriteOnly) {
    int notified = 0;
    afio.on_remap([&] { ++notified; });
    // SWJ_CFG gets 010, and the remap bits go to 2, 4 and 12. The readback loses only the SWJ
    // bits, and the single write triggers one notification although several fields change.
    write(Afio::kMapr, (2u << 24) | (1u << 2) | (1u << 4) | (1u << 12));
    EXPECT_EQ(read(Afio::kMapr), (1u << 2) | (1u << 4) | (1u << 12));
    EXPECT_EQ(afio.swj(), Afio::Swj::sw_only);
    EXPECT_EQ(afio.usart1_remap(), 1u);
    EXPECT_EQ(afio.usart3_remap(), 1u);
    EXPECT_EQ(notified, 1);
    // A byte write to the low byte does not touch SWJ_CFG (which reads 0).
    afio.write(Afio::kMapr, 0x00, 1);
    EXPECT_EQ(afio.swj(), Afio::Swj::sw_only);
    // The byte write cleared bits 2 and 4; bit 12 lies in the next byte and survives.
    EXPECT_EQ(read(Afio::kMapr), 1u << 12);
    // Values other than 000, 001, 010, 100 have no effect.
    write(Afio::kMapr, 7u << 24);
    EXPECT_EQ(afio.swj(), Afio::Swj::sw_only);
    write(Afio::kMapr, 4u << 24);
    EXPECT_EQ(afio.swj(), Afio::Swj::disabled);
    // Reserved bits read 0.
    write(Afio::kMapr, 0xF8E00000u);
    // The mask covers bits 31 to 27 and 23 to 21, leaving the three SWJ_CFG bits at 000.
    EXPECT_EQ(read(Afio::kMapr), 0u);
}

TEST_F(AfioTest, ExtiSourcesAndEventControl) {
    write(Afio::kExticr1 + 4, 0xFFFF2301u);  // EXTICR2: lines 4..7
    EXPECT_EQ(read(Afio::kExticr1 + 4), 0x2301u);
    EXPECT_EQ(afio.exti_source(4), 1u);
    EXPECT_EQ(afio.exti_source(5), 0u);
    EXPECT_EQ(afio.exti_source(6), 3u);
    EXPECT_EQ(afio.exti_source(7), 2u);
    write(Afio::kEvcr, 0xFFFFFFFF);
    // Writing all ones reveals which bits exist: the low eight in EVCR, and bit 10 alone in MAPR2
    // below.
    EXPECT_EQ(read(Afio::kEvcr), 0xFFu);
    write(Afio::kMapr2, 0xFFFFFFFF);
    EXPECT_EQ(read(Afio::kMapr2), 1u << 10);
    afio.reset();
    EXPECT_EQ(read(Afio::kExticr1 + 4), 0u);
    EXPECT_EQ(afio.swj(), Afio::Swj::full);
}

}  // namespace
