// The cycle counter against the ARMv7-M architecture (C1.6.5 DEMCR, C1.8.7
// DWT_CTRL, C1.8.8 DWT_CYCCNT): it counts HCLK cycles only while TRCENA and
// CYCCNTENA are both set, is writable, wraps, follows a clock change and
// survives every reset but power-on; the runners' query of when it reaches
// a count.

#include "sim/mcu/dwt.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "model/fake_port.h"
#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/time.h"
#include "sim/mcu/stm32f103.h"

namespace {

using sim::DebugControlBlock;
using sim::Dwt;
using sim::Scheduler;
using sim::Time;

constexpr uint32_t CTRL = 0x00, CYCCNT = 0x04, DEMCR = 0xC;
constexpr uint32_t CYCCNTENA = 1u << 0, TRCENA = 1u << 24;

// A time at which exactly n cycles of `hz` have passed since `start`,
// whatever the rounding of edges: the middle of the next period.
Time mid_cycle(Time start, uint64_t n, uint64_t hz) {
    return start + static_cast<Time>((static_cast<unsigned __int128>(2 * n + 1) * 1000000000000ULL) / (2 * hz));
}

class DwtTest : public ::testing::Test {
protected:
    uint32_t read(uint32_t offset) { return dwt.read(offset, 4); }
    void write(uint32_t offset, uint32_t value) { dwt.write(offset, value, 4); }
    void enable_both() {
        dcb.write(DEMCR, TRCENA, 4);
        write(CTRL, CYCCNTENA);
    }

    Scheduler scheduler;
    model_test::FakePort port{72000000};
    Dwt dwt{scheduler, port};
    DebugControlBlock dcb{dwt};
};

TEST_F(DwtTest, ResetValuesAndTheRegistersThatReadZero) {
    EXPECT_EQ(read(CTRL), 0x40000000u) << "NUMCOMP 4, every counter present, nothing enabled";
    EXPECT_EQ(read(CYCCNT), 0u);
    EXPECT_EQ(dcb.read(DEMCR, 4), 0u);
    enable_both();
    write(CTRL, 0xFFFFFFFF);
    EXPECT_EQ(read(CTRL), 0x407F1FFFu) << "NUMCOMP and the NO* bits are read-only";
    scheduler.advance_to(sim::milliseconds(1));
    // Profiling counters, PCSR and the comparators are not modelled.
    for (uint32_t offset = 0x08; offset < 0x60; offset += 4) {
        write(offset, 0x12345678);
        EXPECT_EQ(read(offset), 0u) << std::hex << offset;
    }
    dcb.write(DEMCR, 0xFFFFFFFF, 4);
    EXPECT_EQ(dcb.read(DEMCR, 4), DebugControlBlock::kDemcrWritable);
    for (uint32_t offset : {0x0u, 0x4u, 0x8u}) {  // DHCSR, DCRSR, DCRDR: no debugger
        dcb.write(offset, 0xA05F0003, 4);
        EXPECT_EQ(dcb.read(offset, 4), 0u) << offset;
    }
}

TEST_F(DwtTest, CountsHclkCyclesOnlyWhileBothEnablesAreSet) {
    struct Case {
        const char* name;
        bool trcena;
        bool cyccntena;
        bool counts;
    } cases[] = {
        {"neither", false, false, false},
        {"TRCENA only", true, false, false},
        {"CYCCNTENA only", false, true, false},
        {"both", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dcb.write(DEMCR, c.trcena ? TRCENA : 0, 4);
        write(CTRL, c.cyccntena ? CYCCNTENA : 0);
        write(CYCCNT, 1000);
        const Time start = scheduler.now();
        scheduler.advance_to(mid_cycle(start, 720000, port.clock));
        EXPECT_EQ(read(CYCCNT), c.counts ? 721000u : 1000u);
        EXPECT_EQ(dwt.counting(), c.counts);
    }
    // Clearing either enable holds the count where it is.
    const uint32_t held = read(CYCCNT);
    dcb.write(DEMCR, 0, 4);
    scheduler.advance_to(scheduler.now() + sim::milliseconds(5));
    EXPECT_EQ(read(CYCCNT), held);
}

TEST_F(DwtTest, WritableNarrowlyAndWrapsAtTwoToTheThirtyTwo) {
    enable_both();
    write(CYCCNT, 0xFFFFFFF0);
    const Time start = scheduler.now();
    scheduler.advance_to(mid_cycle(start, 0x30, port.clock));
    EXPECT_EQ(read(CYCCNT), 0x20u);
    // A byte write replaces its lane only.
    dwt.write(CYCCNT + 3, 0xAB, 1);
    EXPECT_EQ(read(CYCCNT) >> 24, 0xABu);
    EXPECT_EQ(dwt.read(CYCCNT + 3, 1), 0xABu);
}

TEST_F(DwtTest, FollowsAClockChange) {
    port.clock = 8000000;
    enable_both();
    Time t = scheduler.now();
    scheduler.advance_to(mid_cycle(t, 8000, port.clock));  // 1 ms at 8 MHz
    const uint32_t at_8mhz = read(CYCCNT);
    EXPECT_EQ(at_8mhz, 8000u);
    port.clock = 72000000;
    dwt.clock_changed();
    t = scheduler.now();
    scheduler.advance_to(mid_cycle(t, 72000, port.clock));  // 1 ms at 72 MHz
    EXPECT_EQ(read(CYCCNT), at_8mhz + 72000u);
    // Without a clock the counter stands still.
    port.clock = 0;
    dwt.clock_changed();
    const uint32_t stopped = read(CYCCNT);
    scheduler.advance_to(scheduler.now() + sim::milliseconds(1));
    EXPECT_EQ(read(CYCCNT), stopped);
    EXPECT_FALSE(dwt.time_of_count(stopped + 1));
}

// The runners' query agrees with the count itself: the time it gives is the
// first at which CYCCNT shows the value, also across a wrap.
TEST_F(DwtTest, TimeOfCountIsTheFirstTimeTheCounterShowsIt) {
    EXPECT_FALSE(dwt.time_of_count(5)) << "not counting";
    port.clock = 36000000;  // a period that is no whole number of picoseconds
    enable_both();
    write(CYCCNT, 0xFFFFFF00);
    scheduler.advance_to(mid_cycle(scheduler.now(), 17, port.clock));
    for (uint32_t ahead : {0u, 1u, 2u, 255u, 256u, 257u, 1000000u}) {
        SCOPED_TRACE(ahead);
        const uint32_t target = dwt.cycle_count() + ahead;
        const auto when = dwt.time_of_count(target);
        ASSERT_TRUE(when);
        EXPECT_EQ(dwt.count_at(*when), target);
        if (ahead > 0) EXPECT_NE(dwt.count_at(*when - 1), target) << "reached a picosecond earlier";
        else EXPECT_EQ(*when, scheduler.now());
    }
    const Time later = *dwt.time_of_count(dwt.cycle_count() + 100);
    scheduler.advance_to(later);
    EXPECT_EQ(read(CYCCNT), dwt.count_at(later));
}

// The count is floor(elapsed * hz / 10^12) exactly, on either side of each
// cycle edge, a few cycles from where counting started and far from it (the
// counter works it out by a multiplication and moves its own reference on
// by whole cycles), also when asked about a later time before the present.
TEST_F(DwtTest, CountIsExactAtEveryEdgeNearAndFarFromTheStart) {
    const uint32_t clocks[] = {72000000, 36000000, 8000000, 48000000, 71999999, 1};
    // Multiples of 10^12 / hz picoseconds ~ cycles; the spans cross the 75 ms
    // the multiplication alone is exact for, and a wrap of the counter.
    const uint64_t cycles_apart[] = {0, 1, 2, 7, 1000, 5400000, 5400001, 72000000, 4294967295ULL, 4294967296ULL,
                                     10000000000ULL};
    for (uint32_t hz : clocks) {
        SCOPED_TRACE(hz);
        Scheduler sched;
        model_test::FakePort clock{hz};
        Dwt counter{sched, clock};
        DebugControlBlock debug{counter};
        sched.advance_to(12345);  // counting starts off any whole period
        debug.write(DEMCR, TRCENA, 4);
        counter.write(CTRL, CYCCNTENA, 4);
        const Time start = sched.now();
        const auto expected = [&](Time t) {
            return static_cast<uint32_t>(static_cast<unsigned __int128>(t - start) * hz / 1000000000000ULL);
        };
        for (uint64_t n : cycles_apart) {
            if (hz == 1 && n > 100) continue;  // a second a cycle: far enough
            SCOPED_TRACE(n);
            // The first picosecond of cycle n, and the one before it.
            const Time edge = start + static_cast<Time>((static_cast<unsigned __int128>(n) * 1000000000000ULL +
                                                         hz - 1) / hz);
            for (Time t : {edge > start ? edge - 1 : edge, edge, edge + 1}) {
                if (t < sched.now()) continue;
                // A later time first, then now: the first must not cost the second.
                EXPECT_EQ(counter.count_at(t + 3 * 1000000000000ULL / hz), expected(t + 3 * 1000000000000ULL / hz));
                sched.advance_to(t);
                EXPECT_EQ(counter.read(CYCCNT, 4), expected(t));
            }
        }
    }
}

// On the chip: at the architecture's addresses, and reset with the debug
// logic, at power-on only.
TEST(DwtOnTheChip, KeepsCountingThroughSystemAndCoreResets) {
    Scheduler scheduler;
    std::map<std::string, std::unique_ptr<sim::Net>> nets;
    sim::Stm32f103 mcu(scheduler, [&](char port, unsigned pin) -> sim::Net& {
        auto& net = nets[std::string(1, port) + std::to_string(pin)];
        if (!net) net = std::make_unique<sim::Net>("pin");
        return *net;
    });
    auto read = [&](uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(mcu.read(address, 4, value));
        return value;
    };
    auto write = [&](uint32_t address, uint32_t value) { EXPECT_TRUE(mcu.write(address, value, 4)); };
    constexpr uint32_t kDemcr = 0xE000EDFC, kDwtCtrl = 0xE0001000, kDwtCyccnt = 0xE0001004;
    mcu.apply_reset(sim::ResetKind::power_on);
    write(kDemcr, TRCENA);
    write(kDwtCtrl, CYCCNTENA);
    scheduler.advance_to(scheduler.now() + sim::milliseconds(1));
    const uint32_t hsi_ms = read(kDwtCyccnt);
    EXPECT_EQ(hsi_ms, 8000u) << "HCLK from HSI after reset";
    for (sim::ResetKind kind : {sim::ResetKind::system, sim::ResetKind::core}) {
        mcu.apply_reset(kind);
        EXPECT_EQ(read(kDemcr), TRCENA);
        EXPECT_EQ(read(kDwtCtrl) & CYCCNTENA, CYCCNTENA);
        EXPECT_EQ(read(kDwtCyccnt), hsi_ms);
    }
    scheduler.advance_to(scheduler.now() + sim::milliseconds(1));
    EXPECT_EQ(read(kDwtCyccnt), 2 * hsi_ms);
    mcu.apply_reset(sim::ResetKind::power_on);
    EXPECT_EQ(read(kDemcr), 0u);
    EXPECT_EQ(read(kDwtCtrl), 0x40000000u);
    EXPECT_EQ(read(kDwtCyccnt), 0u);
    EXPECT_FALSE(mcu.dwt().counting());
}

}  // namespace
