// SysTick operations against PM0056 4.5: CLKSOURCE 1 = processor clock
// (AHB), 0 = the external reference, which the STM32F1 feeds with AHB / 8;
// a period is RELOAD + 1 counts of a 24-bit counter.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "fake_bus.h"
#include "platform/systick.h"
#include "svd_lookup.h"

namespace {

using svd_lookup::address;
using svd_lookup::field;
using svd_lookup::get;

// COUNTFLAG clears when CSR is read and when CVR is written; any write to
// CVR clears the counter (PM0056 4.5.1, 4.5.3).
class FakeSysTick : public fake::Model {
public:
    // The caller gets the value from before the clearing, so a set COUNTFLAG is seen by exactly
    // one read. Returning false means that the model did not handle the access.
    bool read(fake::Bus& bus, uint32_t address, uint32_t& value) override {
        if (address != csr_) return false;
        value = bus.peek(csr_);
        bus.poke(csr_, value & ~countflag_);
        return true;
    }
    bool write(fake::Bus& bus, uint32_t address, uint32_t value) override {
        if (address == csr_) {
            // COUNTFLAG is taken from the stored register and not from the written value, so
            // software can neither set nor clear it through CSR. The other bits are stored as
            // written.
            bus.poke(csr_, (value & ~countflag_) | (bus.peek(csr_) & countflag_));
            return true;
        }
        if (address == cvr_) {
            // The written value is ignored: writing 0x5555 leaves 0 just as writing 0 does.
            bus.poke(cvr_, 0);
            bus.poke(csr_, bus.peek(csr_) & ~countflag_);
            return true;
        }
        // The reload register lands here too, since this model gives it no special behaviour.
        return false;
    }

private:
    // Positions come from the SVD, not from the header under test, so a wrong address or bit in
    // that header cannot cancel itself out. A name missing from the SVD throws while the model is
    // being constructed.
    uint32_t csr_ = address("STK", "CTRL");
    uint32_t cvr_ = address("STK", "VAL");
    uint32_t countflag_ = field("STK", "CTRL", "COUNTFLAG").mask();
};

class SysTick : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one starts with a reset bus and a
    // fresh model attached to it.
    void SetUp() override {
        fake::bus().reset();
        fake::bus().attach(systick);
    }
    FakeSysTick systick;
    const uint32_t csr = address("STK", "CTRL");
    // LOAD_, with the underscore, is the SVD's spelling and must be kept for the look-up to
    // succeed.
    const uint32_t rvr = address("STK", "LOAD_");
    const svd::Field& clksource = field("STK", "CTRL", "CLKSOURCE");
    const svd::Field& reload = field("STK", "LOAD_", "RELOAD");
};

// The expected reload is clock / frequency - 1: 72000000 / 1000000 is 72 counts, so 71. The limit
// is 16777216 counts, a reload of 0xFFFFFF; beyond it the clock is divided by 8 first, as for 4
// Hz: 9000000 / 4 - 1 = 2249999.
TEST_F(SysTick, SetFrequencyPrefersTheUndividedClockAndFallsBackToAhbBy8) {
    const struct {
        uint32_t freq, ahb;
        uint32_t clksource;  // 1: AHB, 0: AHB / 8
        uint32_t reload;
    } cases[] = {
        {1000000, 72000000, 1, 71},  // microsecond ticks
        {1000, 72000000, 1, 71999},  // millisecond ticks
        {10, 72000000, 1, 7199999},
        {4, 72000000, 0, 2249999},  // 18 000 000 counts do not fit, 2 250 000 do
        {1, 72000000, 0, 8999999},
        {1, 16777216, 1, 16777215},  // the largest reload that fits
        {1, 16777217, 0, 2097151},   // one count more: divided
        {36000000, 72000000, 1, 1},  // the shortest period that ticks
        {1000, 8000000, 1, 7999},    // before the clock set-up
    };
    for (const auto& c : cases) {
        // Two starting values are needed to show that CLKSOURCE is both set and cleared by the
        // call; from one alone, a bit that was never touched could already be right.
        for (const uint32_t before : {0x0u, 0x7u}) {  // ENABLE, TICKINT, CLKSOURCE all clear / all set
            SCOPED_TRACE(std::to_string(c.freq) + " Hz from " + std::to_string(c.ahb) + " Hz, CSR " +
                         std::to_string(before));
            fake::bus().poke(csr, before);
            // Removes the reload of the previous round, which would otherwise hide a call that did
            // not store one.
            fake::bus().poke(rvr, 0);
            EXPECT_TRUE(systick_set_frequency(c.freq, c.ahb));
            const uint32_t after = fake::bus().peek(csr);
            EXPECT_EQ(c.clksource, get(after, clksource));
            EXPECT_EQ(c.reload, get(fake::bus().peek(rvr), reload));
            // CLKSOURCE is masked out on both sides because it may change. From 0x7, the 0x3 that
            // remains must survive.
            EXPECT_EQ(before & ~clksource.mask(), after & ~clksource.mask()) << "counter or interrupt changed";
        }
    }
}

// At 200 MHz even the divided clock needs 25000000 counts for one second, more than 24 bits hold.
// Callers can rely on a false result leaving the previous set-up in force.
TEST_F(SysTick, SetFrequencyRefusesWhatNeitherClockCanDoAndChangesNothing) {
    const struct {
        const char* why;
        uint32_t freq, ahb;
    } cases[] = {
        {"period too long even at AHB / 8", 1, 200000000},
        {"zero frequency", 0, 72000000},
        {"faster than the clock", 100000000, 72000000},
        // A reload of 0 never raises the tick (PM0056 4.5.2).
        {"one count per period", 72000000, 72000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fake::bus().poke(csr, 0x7);
        // An arbitrary non-zero reload, so that a stored 0 or a computed value would show.
        fake::bus().poke(rvr, 1234);
        fake::bus().clear_log();
        EXPECT_FALSE(systick_set_frequency(c.freq, c.ahb));
        // The log is checked as well as the registers, because writing a value and then restoring
        // it would leave the registers equal.
        for (const fake::Access& a : fake::bus().log()) EXPECT_NE(fake::Op::write, a.op) << "wrote " << a.address;
        EXPECT_EQ(0x7u, fake::bus().peek(csr));
        EXPECT_EQ(1234u, fake::bus().peek(rvr));
    }
}

TEST_F(SysTick, ControlOperationsChangeOnlyTheirBit) {
    const struct {
        const char* what;
        // std::function lets the plain functions share the table with the lambdas, which bind an
        // argument.
        std::function<void()> operation;
        const char* field;
        uint32_t expected;
    } cases[] = {
        {"counter on", systick_counter_enable, "ENABLE", 1},
        {"counter off", systick_counter_disable, "ENABLE", 0},
        {"interrupt on", systick_interrupt_enable, "TICKINT", 1},
        {"interrupt off", systick_interrupt_disable, "TICKINT", 0},
        {"AHB clock", [] { systick_set_clocksource(STK_CSR_CLKSOURCE_AHB); }, "CLKSOURCE", 1},
        {"AHB / 8 clock", [] { systick_set_clocksource(STK_CSR_CLKSOURCE_AHB_DIV8); }, "CLKSOURCE", 0},
    };
    for (const auto& c : cases) {
        // Covers a real change and a repeat: enabling from 0x7 must leave the bit set, and
        // disabling from 0x0 must leave it clear, so a toggle would fail.
        for (const uint32_t before : {0x0u, 0x7u}) {
            SCOPED_TRACE(std::string(c.what) + " from " + std::to_string(before));
            fake::bus().poke(csr, before);
            fake::bus().clear_log();
            c.operation();
            const svd::Field& f = field("STK", "CTRL", c.field);
            const uint32_t after = fake::bus().peek(csr);
            EXPECT_EQ(c.expected, get(after, f));
            EXPECT_EQ(before & ~f.mask(), after & ~f.mask());
            // With the same address as both bounds the allowed range is CSR alone.
            EXPECT_FALSE(fake::bus().touched_outside(csr, csr));
        }
    }
}

// Excess bits are dropped, not clamped to the maximum: 0x1234567 becomes 0x234567.
TEST_F(SysTick, ReloadIsMaskedToTheCounterWidth) {
    const struct {
        uint32_t value, stored;
    } cases[] = {{0, 0}, {71, 71}, {0xFFFFFF, 0xFFFFFF}, {0x1234567, 0x234567}, {0xFFFFFFFF, 0xFFFFFF}};
    for (const auto& c : cases) {
        systick_set_reload(c.value);
        // Bits 31:24 are reserved.
        EXPECT_EQ(c.stored, fake::bus().peek(rvr)) << c.value;
    }
}

TEST_F(SysTick, ClearWritesTheCurrentValueRegister) {
    const uint32_t cvr = address("STK", "VAL");
    fake::bus().poke(cvr, 0x5555);
    fake::bus().poke(csr, 0x3);
    systick_clear();
    EXPECT_EQ(0u, fake::bus().peek(cvr));
    // The model zeroes the counter whatever is written, so the write itself is checked here and
    // its value is left open.
    EXPECT_EQ(1u, fake::bus().writes_to(cvr).size());
    EXPECT_FALSE(fake::bus().touched_outside(cvr, cvr));
    EXPECT_EQ(0x3u, fake::bus().peek(csr));
}

TEST_F(SysTick, CountFlagIsReadFromTheControlRegister) {
    const uint32_t countflag = field("STK", "CTRL", "COUNTFLAG").mask();
    fake::bus().poke(csr, countflag | 0x3);
    // The order matters: the first call must report the flag from a single read, since the model
    // has already cleared it for the next one.
    EXPECT_TRUE(systick_get_countflag());
    EXPECT_FALSE(systick_get_countflag());  // the read cleared it
    EXPECT_FALSE(fake::bus().touched_outside(csr, csr));
}

}  // namespace
