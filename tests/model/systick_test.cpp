// SysTick against PM0056 4.5: the count in simulated time at HCLK and
// HCLK/8, COUNTFLAG, VAL writes, the exception request and its timing.

#include "sim/mcu/systick.h"

#include <gtest/gtest.h>

#include <string>

#include "model/fake_port.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/time.h"
#include "sim/mcu/nvic.h"

namespace {

using sim::microseconds;
using sim::Nvic;
using sim::Scheduler;
using sim::SysTick;
using sim::Time;

constexpr uint32_t CTRL = 0x0, LOAD = 0x4, VAL = 0x8, CALIB = 0xC;
// The middle of the n-th period of a clock of `hz` after `start`: a time at
// which exactly n ticks have happened, whatever the rounding of edges.
Time mid_tick(Time start, uint64_t n, uint64_t hz) {
    // Tick n falls at n / hz, so the middle is (2n + 1) / (2 hz) seconds, scaled to picoseconds.
    // For n = 1 at 72 MHz this gives 20833 ps, between the ticks at about 13889 and 27778. The
    // product is 128 bits wide because 64 bits would overflow once 2n + 1 passes 18446744.
    return start + static_cast<Time>((static_cast<unsigned __int128>(2 * n + 1) * 1000000000000ULL) / (2 * hz));
}

constexpr uint32_t ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2, COUNTFLAG = 1u << 16;

// Drives a SysTick through its registers in simulated time, which a test moves on with run_to.
// GoogleTest builds a new fixture for each test, so each starts from reset state at 72 MHz.
class SysTickTest : public ::testing::Test {
protected:
    // A read can change state: reading CTRL clears COUNTFLAG, so a test gets one look at a set
    // flag.
    uint32_t read(uint32_t offset) { return systick.read(offset, 4); }
    void write(uint32_t offset, uint32_t value) { systick.write(offset, value, 4); }
    void run_to(Time t) { scheduler.advance_to(t); }
    bool exception_pending() const { return nvic.exception_pending(Nvic::kSysTickException); }
    // Takes the pended exception as the core would, so that the next wrap
    // can be seen to pend it again.
    void take_exception() {
        nvic.exception_entered(Nvic::kSysTickException);
        nvic.exception_returned(Nvic::kSysTickException);
    }

    // HCLK from `hclk`; the interrupt line pends the SysTick exception.
    struct CorePort : model_test::FakePort {
        CorePort(Nvic& n, const uint32_t& hz) : nvic(n), hclk(hz) {}
        uint32_t clock_hz() const override { return hclk; }
        void set_interrupt(unsigned, bool asserted) override {
            // Dropping the line does not withdraw the request; it stays pended until
            // take_exception().
            if (asserted) nvic.pend_exception(Nvic::kSysTickException);
        }
        Nvic& nvic;
        // A reference to the fixture's field, so assigning hclk in a test changes what clock_hz()
        // returns. A running counter must also be told through clock_changed().
        const uint32_t& hclk;
    };

    // The order matters: port binds nvic and hclk, and systick takes scheduler and port, so those
    // must be constructed first and destroyed last.
    Scheduler scheduler;
    Nvic nvic;
    uint32_t hclk = 72000000;
    CorePort port{nvic, hclk};
    SysTick systick{scheduler, port};
};

TEST_F(SysTickTest, ResetValuesAndCalibration) {
    EXPECT_EQ(read(CTRL), 0u);
    EXPECT_EQ(read(LOAD), 0u);
    EXPECT_EQ(read(VAL), 0u);
    EXPECT_EQ(read(CALIB), 0x00002328u) << "TENMS: 9000 ticks of the 9 MHz reference";
    // CALIB is read-only, so the write must leave it as it was.
    write(CALIB, 0);
    EXPECT_EQ(read(CALIB), 0x00002328u);
    write(LOAD, 0xFFFFFFFF);
    EXPECT_EQ(read(LOAD), 0x00FFFFFFu) << "24-bit reload";
}

struct RateCase {
    const char* name;
    uint32_t ctrl;
    uint32_t hclk;
    // The expected count rate: hclk with CLKSOURCE set, hclk / 8 without it.
    uint32_t tick_hz;
};

class SysTickRates : public SysTickTest, public ::testing::WithParamInterface<RateCase> {};

// With a reload of 99, tick 1 loads 99 and tick n then shows 100 - n: 50 at tick 50, 0 at tick
// 100. Tick 101 loads 99 again, so the period is 100 ticks.
TEST_P(SysTickRates, CountsDownFromReloadAndWrapsEveryReloadPlusOneTicks) {
    const RateCase& c = GetParam();
    // Set before the counter is enabled, so no clock_changed() is needed.
    hclk = c.hclk;
    constexpr uint32_t kReload = 99;
    write(LOAD, kReload);
    write(VAL, 0);
    const Time start = scheduler.now();
    auto at_tick = [&](uint64_t n) { return mid_tick(start, n, c.tick_hz); };
    write(CTRL, c.ctrl);
    EXPECT_EQ(read(VAL), 0u) << "not a tick yet";
    run_to(at_tick(1));
    EXPECT_EQ(read(VAL), kReload) << "the first tick loads RELOAD";
    run_to(at_tick(50));
    EXPECT_EQ(read(VAL), kReload - 49);
    EXPECT_EQ(read(CTRL) & COUNTFLAG, 0u);
    run_to(at_tick(kReload));
    EXPECT_EQ(read(VAL), 1u);
    EXPECT_EQ(read(CTRL) & COUNTFLAG, 0u);
    run_to(at_tick(kReload + 1));
    EXPECT_EQ(read(VAL), 0u);
    EXPECT_NE(read(CTRL) & COUNTFLAG, 0u) << "counted to 0";
    EXPECT_EQ(read(CTRL) & COUNTFLAG, 0u) << "cleared by the read";
    run_to(at_tick(kReload + 2));
    EXPECT_EQ(read(VAL), kReload) << "reloaded";
    // Ten periods later, at the same phase.
    run_to(at_tick(11 * (kReload + 1) + 1));
    // Tick 1101 is eleven periods of 100 plus one, the same phase as tick 1.
    EXPECT_EQ(read(VAL), kReload);
    EXPECT_NE(read(CTRL) & COUNTFLAG, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    SysTick, SysTickRates,
    ::testing::Values(RateCase{"hclk_72mhz", ENABLE | CLKSOURCE, 72000000, 72000000},
                      RateCase{"hclk_div8_72mhz", ENABLE, 72000000, 9000000},
                      RateCase{"hclk_8mhz", ENABLE | CLKSOURCE, 8000000, 8000000},
                      RateCase{"hclk_div8_8mhz", ENABLE, 8000000, 1000000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysTickTest, ExceptionPendedAtEachWrapOnlyWithTickint) {
    write(LOAD, 71);  // 1 us at 72 MHz
    write(VAL, 0);
    const Time start = scheduler.now();
    write(CTRL, ENABLE | CLKSOURCE);
    // The count and COUNTFLAG must therefore come out right from elapsed time alone, as the next
    // checks show after five wraps.
    EXPECT_FALSE(scheduler.next_event_time().has_value()) << "no event needed without TICKINT";
    run_to(start + microseconds(5));
    EXPECT_FALSE(exception_pending());
    // This read also clears the flag left by those wraps.
    EXPECT_NE(read(CTRL) & COUNTFLAG, 0u);

    write(CTRL, ENABLE | CLKSOURCE | TICKINT);
    // The counter keeps its phase: the next wrap comes at 6 us.
    ASSERT_TRUE(scheduler.next_event_time().has_value());
    EXPECT_EQ(*scheduler.next_event_time(), start + microseconds(6));
    // One picosecond before the wrap, the smallest step of Time.
    run_to(start + microseconds(6) - 1);
    EXPECT_FALSE(exception_pending());
    run_to(start + microseconds(6));
    EXPECT_TRUE(exception_pending());
    take_exception();
    EXPECT_EQ(*scheduler.next_event_time(), start + microseconds(7)) << "one event per wrap";
    run_to(start + microseconds(7));
    EXPECT_TRUE(exception_pending());

    take_exception();
    // Without TICKINT the wraps from 8 us to 20 us must pend nothing, even though one was already
    // due when the bit was cleared.
    write(CTRL, ENABLE | CLKSOURCE);
    run_to(start + microseconds(20));
    EXPECT_FALSE(exception_pending());
}

TEST_F(SysTickTest, ValWriteClearsCounterAndCountflag) {
    write(LOAD, 999);
    write(CTRL, ENABLE | CLKSOURCE);
    const Time start = scheduler.now();
    // Tick 1000 reaches 0 and tick 1001 loads 999, so tick 1500 shows 500. CTRL is not read before
    // the VAL write; a read would clear COUNTFLAG itself and the check below would prove nothing.
    run_to(mid_tick(start, 1500, hclk));  // wrapped once, counting again
    EXPECT_EQ(read(VAL), 500u);
    write(VAL, 0x1234);  // any value clears
    EXPECT_EQ(read(VAL), 0u);
    EXPECT_EQ(read(CTRL) & COUNTFLAG, 0u);
    // The next tick reloads.
    run_to(mid_tick(start, 1501, hclk));
    EXPECT_EQ(read(VAL), 999u);
}

TEST_F(SysTickTest, DisabledCounterHoldsItsValue) {
    write(LOAD, 999);
    write(CTRL, ENABLE | CLKSOURCE);
    const Time start = scheduler.now();
    run_to(mid_tick(start, 11, hclk));
    write(CTRL, 0);
    const uint32_t held = read(VAL);
    EXPECT_EQ(held, 989u);
    // 100 us is 7200 ticks; a counter still running would show 800 here, not 989.
    run_to(start + microseconds(100));
    EXPECT_EQ(read(VAL), held);
    // Enabled again, it counts on from there.
    const Time restart = scheduler.now();
    write(CTRL, ENABLE | CLKSOURCE);
    run_to(mid_tick(restart, 10, hclk));
    EXPECT_EQ(read(VAL), held - 10);
}

// Each tick reloads 0, so the count has no step from 1 to 0, which is what sets COUNTFLAG and
// pends the exception.
TEST_F(SysTickTest, ReloadOfZeroNeverWraps) {
    write(LOAD, 0);
    write(CTRL, ENABLE | CLKSOURCE | TICKINT);
    run_to(scheduler.now() + microseconds(10));
    EXPECT_EQ(read(VAL), 0u);
    EXPECT_EQ(read(CTRL) & COUNTFLAG, 0u);
    EXPECT_FALSE(exception_pending());
}

TEST_F(SysTickTest, ClockChangeTakesEffectMidCount) {
    hclk = 8000000;
    write(LOAD, 999);
    write(CTRL, ENABLE | CLKSOURCE | TICKINT);
    const Time start = scheduler.now();
    run_to(mid_tick(start, 100, 8000000));
    EXPECT_EQ(read(VAL), 900u);
    hclk = 72000000;
    // Called after hclk has its new value, since the port reports the rate through that field. The
    // ticks already counted at 8 MHz must be kept.
    systick.clock_changed();
    const Time switched = scheduler.now();
    const uint32_t left = read(VAL);
    // The switch falls in the middle of a tick, so either neighbouring count is accepted and the
    // later checks start from the one read.
    EXPECT_GE(left, 899u);
    EXPECT_LE(left, 900u);
    run_to(switched + sim::cycles_to_time(450, 72000000));
    EXPECT_EQ(read(VAL), left - 450) << "counting at 72 MHz now";
    // The wrap is rescheduled at the new rate.
    run_to(switched + sim::cycles_to_time(left - 1, 72000000));
    EXPECT_FALSE(exception_pending());
    // One tick beyond the expected wrap leaves room for rounding. About 900 ticks take 12.5 us at
    // 72 MHz but 112.5 us at 8 MHz, so an event left at the old rate would come far too late.
    run_to(switched + sim::cycles_to_time(left + 1, 72000000));
    EXPECT_TRUE(exception_pending());
}

TEST_F(SysTickTest, ReloadChangeAppliesAtTheNextReload) {
    write(LOAD, 99);
    write(CTRL, ENABLE | CLKSOURCE);
    const Time start = scheduler.now();
    run_to(mid_tick(start, 10, hclk));
    EXPECT_EQ(read(VAL), 90u);
    write(LOAD, 9);
    EXPECT_EQ(read(VAL), 90u) << "the current count goes on";
    run_to(mid_tick(start, 100, hclk));
    EXPECT_EQ(read(VAL), 0u);
    // Tick 101 is the first reload after the LOAD write, so it loads 9 where the old value would
    // give 99.
    run_to(mid_tick(start, 101, hclk));
    EXPECT_EQ(read(VAL), 9u);
}

TEST_F(SysTickTest, ResetStopsTheCounterAndItsEvents) {
    write(LOAD, 71);
    write(CTRL, ENABLE | CLKSOURCE | TICKINT);
    // TICKINT is on and the counter runs, so a wrap event is outstanding and reset() has to cancel
    // it.
    systick.reset();
    EXPECT_FALSE(scheduler.next_event_time().has_value());
    EXPECT_EQ(read(CTRL), 0u);
    EXPECT_EQ(read(LOAD), 0u);
}

TEST_F(SysTickTest, PeekLeavesCountflag) {
    write(LOAD, 9);
    write(VAL, 0);
    write(CTRL, ENABLE | CLKSOURCE);
    run_to(scheduler.now() + sim::microseconds(1));  // 72 ticks: wrapped
    // The second peek shows that the first left the flag set, and the read after them that neither
    // cleared it.
    EXPECT_NE(systick.peek(CTRL, 4) & COUNTFLAG, 0u);
    EXPECT_NE(systick.peek(CTRL, 4) & COUNTFLAG, 0u);
    EXPECT_NE(read(CTRL) & COUNTFLAG, 0u);
    EXPECT_EQ(read(CTRL) & COUNTFLAG, 0u) << "cleared by the read";
}

}  // namespace
