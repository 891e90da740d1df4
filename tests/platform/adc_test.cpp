// ADC operations against a fake ADC1 that behaves as RM0008 11.12 says:
// RSTCAL and CAL are cleared by the hardware some reads after being set,
// and writing ADON as 1 while it is 1, with no other bit changed, starts a
// conversion. Field positions come from the SVD.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "platform/adc.h"
#include "svd_lookup.h"

namespace {

using svd_lookup::address;
using svd_lookup::field;
using svd_lookup::get;

// Claims CR2 alone, so the sample time, sequence, status and data registers stay plain storage.
// CR2 itself also lives in the bus's storage and is reached through peek and poke, which lets a
// test preset or inspect it without running these hooks or adding to the log.
class FakeAdc : public fake::Model {
public:
    // Reads of CR2 after which the hardware clears RSTCAL / CAL; 0: never.
    unsigned calibration_reads = 3;
    unsigned conversions_started = 0;

    bool read(fake::Bus& bus, uint32_t a, uint32_t& value) override {
        if (a != cr2_) return false;
        value = bus.peek(cr2_);
        // The driver gets the value from before the clearing: with calibration_reads at 3, the
        // first three reads show the bit set and the fourth shows it clear. Reads made while
        // neither bit is set are not counted, so idle traffic cannot shorten the next calibration.
        if ((value & (rstcal_ | cal_)) && calibration_reads != 0 && ++reads_ >= calibration_reads) {
            reads_ = 0;
            bus.poke(cr2_, value & ~(rstcal_ | cal_));
        }
        return true;
    }

    bool write(fake::Bus& bus, uint32_t a, uint32_t value) override {
        if (a != cr2_) return false;
        const uint32_t old = bus.peek(cr2_);
        // The comparison needs the value from before the poke. Switching ADON from 0 to 1 finds it
        // clear in `old` and starts nothing, and changing TSVREFE while ADON is 1 makes the two
        // values differ.
        if ((old & adon_) && value == old) ++conversions_started;
        bus.poke(cr2_, value);
        return true;
    }

private:
    const uint32_t cr2_ = address("ADC1", "CR2");
    const uint32_t adon_ = field("ADC1", "CR2", "ADON").mask();
    const uint32_t cal_ = field("ADC1", "CR2", "CAL").mask();
    const uint32_t rstcal_ = field("ADC1", "CR2", "RSTCAL").mask();
    unsigned reads_ = 0;
};

class Adc : public ::testing::Test {
protected:
    // The reset has to come first because it also forgets the attached models. The bus keeps only
    // a pointer to `adc`, and each test gets a new fixture object.
    void SetUp() override {
        fake::bus().reset();
        fake::bus().attach(adc);
    }
    FakeAdc adc;
    const uint32_t cr2 = address("ADC1", "CR2");
    const uint32_t adon = field("ADC1", "CR2", "ADON").mask();
    const uint32_t tsvrefe = field("ADC1", "CR2", "TSVREFE").mask();
};

TEST_F(Adc, DirectStartWritesAdonAgainAndNothingElse) {
    // Poking bypasses the model, so this setup does not count as a start. TSVREFE is a second bit
    // that the driver has to carry over unchanged.
    fake::bus().poke(cr2, adon | tsvrefe);
    adc_start_conversion_direct(ADC1);
    EXPECT_EQ(1u, adc.conversions_started);
    ASSERT_EQ(1u, fake::bus().writes_to(cr2).size());
    EXPECT_EQ(adon | tsvrefe, fake::bus().writes_to(cr2).back().value);
}

TEST_F(Adc, PowerOnWakesAConverterThatIsOffAndStartsNothingWhenOn) {
    adc_power_on(ADC1);
    EXPECT_EQ(adon, fake::bus().peek(cr2));
    EXPECT_EQ(0u, adc.conversions_started);
    // ADON is already 1 here, so writing the same value back would be counted as a start.
    adc_power_on(ADC1);
    EXPECT_EQ(0u, adc.conversions_started) << "a second power-on must not start a conversion";
    adc_power_off(ADC1);
    EXPECT_EQ(0u, fake::bus().peek(cr2) & adon);
}

TEST_F(Adc, TheTemperatureSensorBitAloneChanges) {
    fake::bus().poke(cr2, adon);
    adc_enable_temperature_sensor();
    EXPECT_EQ(adon | tsvrefe, fake::bus().peek(cr2));
    adc_disable_temperature_sensor();
    EXPECT_EQ(adon, fake::bus().peek(cr2));
}

TEST_F(Adc, CalibrationWaitsForTheHardwareAndEndsIfItNeverAnswers) {
    const uint32_t cal = field("ADC1", "CR2", "CAL").mask();
    const uint32_t rstcal = field("ADC1", "CR2", "RSTCAL").mask();
    fake::bus().poke(cr2, adon);
    adc_reset_calibration(ADC1);
    EXPECT_EQ(0u, fake::bus().peek(cr2) & rstcal) << "returned before the reset was done";
    // The model clears RSTCAL on the third read that sees it set, so fewer reads would mean the
    // driver did not wait for the hardware.
    EXPECT_GE(fake::bus().reads_of(cr2), 3u);
    adc_calibrate(ADC1);
    EXPECT_EQ(0u, fake::bus().peek(cr2) & cal) << "returned before the calibration was done";
    EXPECT_EQ(adon, fake::bus().peek(cr2));

    // With 0 the bits stay set, and only a timeout in the driver can end the wait. The limit of
    // 1000000 accesses, above the default 100000, leaves room for a long but finite timeout; going
    // past it would give `runaway`.
    adc.calibration_reads = 0;  // a converter that never finishes
    EXPECT_EQ(fake::Outcome::returned, fake::bus().run([] { adc_calibrate(ADC1); }, 1000000));
    EXPECT_EQ(fake::Outcome::returned, fake::bus().run([] { adc_reset_calibration(ADC1); }, 1000000));
}

TEST_F(Adc, SampleTimeReachesEveryChannel) {
    const uint8_t codes[] = {ADC_SMPR_SMP_1DOT5CYC, ADC_SMPR_SMP_28DOT5CYC, ADC_SMPR_SMP_239DOT5CYC};
    // Nothing is reset between codes, so each later code also has to replace the bits of the one
    // before.
    for (uint8_t code : codes) {
        adc_set_sample_time_on_all_channels(ADC1, code);
        for (unsigned channel = 0; channel < 18; ++channel) {
            // Channels 0 to 9 have their fields in SMPR2, 10 to 17 in SMPR1.
            const char* reg = channel < 10 ? "SMPR2" : "SMPR1";
            const svd::Field& f = field("ADC1", reg, "SMP" + std::to_string(channel));
            EXPECT_EQ(code, get(fake::bus().peek(address("ADC1", reg)), f)) << "channel " << channel;
        }
    }
}

TEST_F(Adc, RegularSequenceFillsTheRanksInOrderWithTheLength) {
    // The lengths sit on both sides of the register borders (6 and 7, 12 and 13) and at the two
    // ends, 1 and 16.
    for (uint8_t length : {1, 6, 7, 12, 13, 16}) {
        SCOPED_TRACE("length " + std::to_string(length));
        fake::bus().reset();
        std::vector<uint8_t> channels;
        // Channels count down from 17, so length 16 gives rank 1 channel 17 and rank 16 channel 2.
        // All are distinct, which makes a swapped or repeated rank visible.
        for (uint8_t rank = 0; rank < length; ++rank) channels.push_back(static_cast<uint8_t>(17 - rank));
        adc_set_regular_sequence(ADC1, length, channels.data());
        // L holds the length minus one: 16 ranks are stored as 15.
        EXPECT_EQ(length - 1u, get(fake::bus().peek(address("ADC1", "SQR1")), field("ADC1", "SQR1", "L")));
        for (unsigned rank = 1; rank <= length; ++rank) {
            const char* reg = rank <= 6 ? "SQR3" : rank <= 12 ? "SQR2" : "SQR1";
            const svd::Field& f = field("ADC1", reg, "SQ" + std::to_string(rank));
            EXPECT_EQ(channels[rank - 1], get(fake::bus().peek(address("ADC1", reg)), f)) << "rank " << rank;
        }
    }
}

TEST_F(Adc, EndOfConversionAndTheRegularResult) {
    const uint32_t sr = address("ADC1", "SR");
    const uint32_t dr = address("ADC1", "DR");
    // A different status flag is set first, so a test for "any bit in SR" would fail here.
    fake::bus().poke(sr, field("ADC1", "SR", "STRT").mask());
    EXPECT_FALSE(adc_eoc(ADC1));
    fake::bus().poke(sr, field("ADC1", "SR", "EOC").mask());
    EXPECT_TRUE(adc_eoc(ADC1));
    // In dual mode the upper half carries ADC2's result: not ours.
    fake::bus().poke(dr, 0x0ABC0123);
    EXPECT_EQ(0x0123u, adc_read_regular(ADC1));
}

}  // namespace
