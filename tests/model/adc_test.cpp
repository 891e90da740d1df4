// ADC1 against RM0008 chapter 11: power-up and the ADON start, conversion
// time (sample time + 12.5 ADC cycles), EOC and STRT, the result against
// VREF+, calibration, alignment, scan and continuous modes, the software
// trigger, the internal channels and the interrupt line.

#include "sim/mcu/adc.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "model/fake_port.h"
#include "model/run_until.h"
#include "sim/mcu/chip_row.h"
#include "support/svd.h"

namespace {

using sim::Adc;
using sim::Scheduler;
using sim::Time;

// Register offsets from the ADC block's base; the fixture hands them straight to the model, so no
// base address is added.
constexpr uint32_t SR = 0x00, CR1 = 0x04, CR2 = 0x08, SMPR1 = 0x0C, SMPR2 = 0x10, SQR1 = 0x2C, SQR3 = 0x34,
                   DR = 0x4C;
constexpr uint32_t SR_EOC = 1u << 1, SR_STRT = 1u << 4;
constexpr uint32_t CR1_EOCIE = 1u << 5, CR1_SCAN = 1u << 8;
constexpr uint32_t ADON = 1u << 0, CONT = 1u << 1, CAL = 1u << 2, RSTCAL = 1u << 3, ALIGN = 1u << 11,
                   EXTSEL_SWSTART = 7u << 17, EXTTRIG = 1u << 20, SWSTART = 1u << 22, TSVREFE = 1u << 23;
constexpr uint32_t kAdcHz = 12000000;

// Time counts picoseconds, and one cycle at 12 MHz is 83333.33 of them, so each result is rounded:
// 41 cycles give 3416667. Sums of rounded spans can be off by a picosecond or so, which is why the
// duration checks allow 1 or 3.
Time adc_cycles(double cycles) { return static_cast<Time>(std::llround(cycles * 1e12 / kAdcHz)); }

// Each test gets an ADC in its reset state. The order of the members matters: inputs and port come
// before adc, so the nets and the port outlive the model that uses them, and irq binds to a port
// that already exists.
class AdcTest : public ::testing::Test {
protected:
    AdcTest() {
        for (unsigned n = 0; n < 16; ++n) port.connect(n, inputs[n].net);
        adc = std::make_unique<Adc>(scheduler, port);
    }

    uint32_t read(uint32_t offset) { return adc->read(offset, 4); }
    void write(uint32_t offset, uint32_t value) { adc->write(offset, value, 4); }
    void run_for(Time t) { scheduler.advance_to(scheduler.now() + t); }
    bool eoc() { return (read(SR) & SR_EOC) != 0; }

    // Powered and calibrated, one channel in the sequence, 28.5 cycles.
    void ready(unsigned channel) {
        // From power-down this ADON only wakes the converter. The microsecond after it is 12 ADC
        // cycles, well past the two that calibration needs.
        write(CR2, ADON);
        run_for(sim::microseconds(1));
        write(CR2, ADON | CAL);
        ASSERT_TRUE(model_test::run_until(scheduler, [&] { return !(read(CR2) & CAL); }, sim::microseconds(20)));
        select(channel, 3);
    }
    // Fills rank 1 and zeroes the other ranks of SQR3. SQR1 is left alone, so the group has one
    // conversion only while its length field is still 0.
    void select(unsigned channel, uint32_t sample_code) {
        write(SQR3, channel);
        // The factor has a 1 at the bottom of each slot: 8 slots in SMPR1 for channels 10 to 17,
        // 10 in SMPR2 for 0 to 9. Code 3 gives 0x6DB6DB here.
        write(SMPR1, sample_code * 0x249249u);  // the code in every 3-bit slot
        write(SMPR2, sample_code * 0x09249249u);
    }
    // Starts one conversion the direct way and waits for its end.
    uint32_t convert() {
        // Writing CR2 back unchanged with ADON set is what starts a conversion, so the caller must
        // have powered up and made its other CR2 changes before.
        write(CR2, read(CR2));
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(model_test::run_until(scheduler, [&] { return eoc(); }, sim::microseconds(50)));
        // This read also clears EOC, so the next call waits for its own conversion and not for a
        // stale flag.
        return read(DR);
    }

    // The channels' pins, each held at a voltage: inputs[n] = volts.
    struct Input {
        // The net must be declared before the source that is attached to it.
        sim::Net net{"IN"};
        sim::NetSource source{net};
        Input& operator=(double volts) {
            source.drive(volts, 1e-3);
            return *this;
        }
    };

    Scheduler scheduler;
    std::array<Input, 16> inputs;
    model_test::FakePort port{kAdcHz};
    const bool& irq = port.lines[0];
    std::unique_ptr<Adc> adc;
};

TEST_F(AdcTest, ResetValuesMatchTheSvd) {
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    const svd::Peripheral* block = device->peripheral("ADC1");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->base_address, sim::stm32f103_row("ADC1")->base);
    // Move two registers off their reset values first, so that the comparison proves reset()
    // restores them.
    write(CR2, ADON);
    write(SQR1, 0x00F00000);
    adc->reset();
    for (const svd::Register& reg : block->registers)
        EXPECT_EQ(reg.reset_value, read(reg.offset)) << reg.name;
    EXPECT_FALSE(adc->powered());
}

TEST_F(AdcTest, AdonWrittenAgainAloneStartsAConversion) {
    inputs[3] = 1.0;
    select(3, 3);
    write(CR2, ADON);  // wake-up only
    run_for(sim::microseconds(20));
    EXPECT_FALSE(eoc()) << "powering up must not convert";
    EXPECT_EQ(0u, read(SR) & SR_STRT);

    write(CR2, ADON | CONT);  // ADON again, but with another change
    run_for(sim::microseconds(20));
    EXPECT_FALSE(eoc()) << "a change of another bit prevents the start";

    write(CR2, ADON);  // CONT back off: again a change
    run_for(sim::microseconds(20));
    EXPECT_FALSE(eoc());
    write(CR2, ADON);
    EXPECT_NE(0u, read(SR) & SR_STRT) << "STRT is set when the conversion starts";
    EXPECT_TRUE(model_test::run_until(scheduler, [&] { return eoc(); }, sim::microseconds(20)));
}

TEST_F(AdcTest, ConversionTakesTheSampleTimePlusTwelveAndAHalfCycles) {
    const struct {
        uint32_t code;
        double sample_cycles;
    } cases[] = {{0, 1.5}, {3, 28.5}, {7, 239.5}};
    ready(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample_cycles);
        select(0, c.code);
        write(CR2, read(CR2));
        const Time start = scheduler.now();
        const Time total = adc_cycles(c.sample_cycles + 12.5);
        scheduler.advance_to(start + total - adc_cycles(0.5));
        EXPECT_FALSE(eoc()) << "done too early";
        scheduler.advance_to(start + total);
        EXPECT_TRUE(eoc());
        // Clears EOC, or the next round's "too early" check would see this round's flag.
        read(DR);
    }
}

TEST_F(AdcTest, ResultIsTheInputAgainstVrefPlusIn4096Steps) {
    ready(5);
    const struct {
        double volts;
        // 3.3 V would be code 4096 and 3.6 V code 4468, so both clip to 4095; a negative input
        // clips to 0.
        uint32_t code;
    } cases[] = {{0.0, 0}, {3.3 / 4096, 1}, {1.65, 2048}, {2.5, 3103}, {3.3, 4095}, {3.6, 4095}, {-0.2, 0}};
    for (const auto& c : cases) {
        inputs[5] = c.volts;
        EXPECT_EQ(c.code, convert()) << c.volts << " V";
    }
    adc->set_vdda(3.0);
    inputs[5] = 1.5;
    EXPECT_EQ(2048u, convert()) << "the reference is VDDA";
}

TEST_F(AdcTest, EocClearsByReadingDrOrWritingZero) {
    ready(1);
    convert();
    EXPECT_FALSE(eoc()) << "reading DR clears EOC";
    write(CR2, read(CR2));
    ASSERT_TRUE(model_test::run_until(scheduler, [&] { return eoc(); }, sim::microseconds(20)));
    // Zero goes to EOC alone and ones to the other flags, which leaves them as they are.
    write(SR, ~SR_EOC);
    EXPECT_FALSE(eoc());
    EXPECT_NE(0u, read(SR) & SR_STRT) << "writing 1 leaves a flag";
    write(SR, SR_EOC);
    EXPECT_FALSE(eoc()) << "writing 1 does not set a flag";
}

TEST_F(AdcTest, CalibrationRemovesTheOffsetAndTakes83Cycles) {
    // Half of the reference gives 2048, far from both ends of the range, so the offset shows
    // without clipping.
    inputs[2] = 1.65;
    select(2, 3);
    write(CR2, ADON);
    const uint32_t uncalibrated = convert();
    EXPECT_EQ(2048u + Adc::kUncalibratedOffset, uncalibrated);

    write(CR2, ADON | RSTCAL);
    ASSERT_TRUE(model_test::run_until(scheduler, [&] { return !(read(CR2) & RSTCAL); }, sim::microseconds(5)));
    write(CR2, ADON | CAL);
    const Time start = scheduler.now();
    ASSERT_TRUE(model_test::run_until(scheduler, [&] { return !(read(CR2) & CAL); }, sim::microseconds(20)));
    EXPECT_GE(scheduler.now() - start, adc_cycles(83) - 1);
    EXPECT_EQ(2048u, convert());

    // Resetting the calibration brings the offset back.
    write(CR2, ADON | RSTCAL);
    ASSERT_TRUE(model_test::run_until(scheduler, [&] { return !(read(CR2) & RSTCAL); }, sim::microseconds(5)));
    EXPECT_EQ(2048u + Adc::kUncalibratedOffset, convert());
}

// No simulated time passes between the two writes. CAL still clears as usual, so its clearing
// alone does not prove a valid calibration.
TEST_F(AdcTest, CalibrationRightAfterPowerUpIsWorthless) {
    inputs[2] = 1.65;
    select(2, 3);
    write(CR2, ADON);
    write(CR2, ADON | CAL);  // not two ADC cycles after power-up
    ASSERT_TRUE(model_test::run_until(scheduler, [&] { return !(read(CR2) & CAL); }, sim::microseconds(20)));
    EXPECT_FALSE(adc->calibrated());
    EXPECT_EQ(2048u + Adc::kUncalibratedOffset, convert());
}

TEST_F(AdcTest, InternalChannelsNeedTsvrefe) {
    ready(17);
    EXPECT_EQ(0u, convert()) << "VREFINT is disconnected without TSVREFE";
    write(CR2, ADON | TSVREFE);
    // 1.20 / 3.3 * 4096 is 1489.45, which rounds to 1489.
    EXPECT_EQ(1489u, convert()) << "1.20 V against 3.3 V";
    select(16, 3);
    EXPECT_EQ(static_cast<uint32_t>(std::lround(1.43 / 3.3 * 4096)), convert()) << "1.43 V at 25 degrees C";
}

TEST_F(AdcTest, LeftAlignmentShiftsTheResult) {
    ready(4);
    inputs[4] = 1.65;
    // The changed ALIGN bit keeps this write from starting a conversion; convert() then does so.
    write(CR2, ADON | ALIGN);
    EXPECT_EQ(2048u << 4, convert());
}

TEST_F(AdcTest, ScanConvertsTheWholeGroupBeforeEoc) {
    ready(0);
    inputs[6] = 0.5;
    inputs[7] = 1.0;
    inputs[8] = 2.0;
    // Five bits per rank: channels 6, 7 and 8 in ranks 1 to 3.
    write(SQR3, 6 | (7 << 5) | (8 << 10));
    // The length field holds the number of conversions minus one.
    write(SQR1, 2u << 20);  // three conversions
    write(CR1, CR1_SCAN);
    write(CR2, read(CR2));
    const Time start = scheduler.now();
    ASSERT_TRUE(model_test::run_until(scheduler, [&] { return eoc(); }, sim::microseconds(50)));
    EXPECT_GE(scheduler.now() - start, 3 * adc_cycles(41) - 3);
    EXPECT_EQ(static_cast<uint32_t>(std::lround(2.0 / 3.3 * 4096)), read(DR)) << "DR holds the last rank";
}

TEST_F(AdcTest, ContinuousModeStartsOverAndPowerDownStopsIt) {
    ready(9);
    inputs[9] = 1.0;
    // CONT changes here, so nothing starts until the identical write that follows.
    write(CR2, ADON | CONT);
    write(CR2, ADON | CONT);  // start
    for (int n = 0; n < 3; ++n) {
        // No further start is written, so the second and third results can come only from
        // continuous mode.
        ASSERT_TRUE(model_test::run_until(scheduler, [&] { return eoc(); }, sim::microseconds(10))) << n;
        read(DR);
    }
    write(CR2, CONT);  // power down
    run_for(sim::microseconds(20));
    // The last DR read left EOC clear, so a set flag here would mean a conversion finished after
    // power-down.
    EXPECT_FALSE(eoc());
    EXPECT_FALSE(adc->converting());
}

TEST_F(AdcTest, SwstartNeedsTheSoftwareTriggerSelected) {
    ready(10);
    // SWSTART is itself a changed bit, so this does not count as the ADON start either.
    write(CR2, ADON | SWSTART);
    run_for(sim::microseconds(20));
    EXPECT_FALSE(eoc()) << "EXTTRIG is off";
    write(CR2, ADON | EXTTRIG | EXTSEL_SWSTART | SWSTART);
    EXPECT_EQ(0u, read(CR2) & SWSTART) << "cleared as the conversion starts";
    EXPECT_TRUE(model_test::run_until(scheduler, [&] { return eoc(); }, sim::microseconds(20)));
}

TEST_F(AdcTest, EocInterruptFollowsFlagAndEnable) {
    ready(11);
    write(CR1, CR1_EOCIE);
    write(CR2, read(CR2));
    EXPECT_FALSE(irq);
    ASSERT_TRUE(model_test::run_until(scheduler, [&] { return irq; }, sim::microseconds(20)));
    read(DR);
    EXPECT_FALSE(irq);
}

TEST_F(AdcTest, PeekAtDrLeavesEoc) {
    inputs[3] = 1.65;
    ready(3);
    write(CR2, read(CR2));
    ASSERT_TRUE(model_test::run_until(scheduler, [&] { return eoc(); }, sim::microseconds(50)));
    // Peek comes before the real read, which clears EOC; the two must agree on the code.
    const uint32_t code = adc->peek(DR, 4);
    EXPECT_TRUE(eoc()) << "EOC stays";
    EXPECT_EQ(read(DR), code);
    EXPECT_FALSE(eoc());
}

}  // namespace
