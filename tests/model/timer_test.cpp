// TIM1 and TIM2 against RM0008 chapters 14 and 15: the time base (prescaler
// and auto-reload, both taking new values at the update event), the update
// flag and interrupt line, URS, UDIS, one-pulse mode, the repetition
// counter, compare flags, PWM mode 1 on channel 1 behind CC1E and MOE, and
// the TIM1 and TIM2 mappings in the chip (clock gates, timer clocks, the
// interrupt lines).

#include "sim/mcu/timer.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/fake_port.h"
#include "model/net_log.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/stm32f103.h"
#include "support/svd.h"

namespace {

using sim::Scheduler;
using sim::Time;
using sim::Timer;
using sim::TimerLine;

constexpr uint32_t CR1 = 0x00, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCER = 0x20, CNT = 0x24,
                   PSC = 0x28, ARR = 0x2C, RCR = 0x30, CCR1 = 0x34, BDTR = 0x44;
constexpr uint32_t CEN = 1u << 0, UDIS = 1u << 1, URS = 1u << 2, OPM = 1u << 3, ARPE = 1u << 7;
constexpr uint32_t UIE = 1u << 0, UIF = 1u << 0, CC1IF = 1u << 1, UG = 1u << 0;
constexpr uint32_t OC1M_PWM1 = 6u << 4, OC1M_PWM2 = 7u << 4, OC1PE = 1u << 3;
constexpr uint32_t CC1E = 1u << 0, CC1P = 1u << 1, MOE = 1u << 15;
constexpr uint64_t kClockHz = 72000000;

Time cycles(uint64_t n) { return sim::cycles_to_time(n, kClockHz); }
// Just after `n` clock cycles: picosecond rounding aside.
Time after_cycles(uint64_t n) { return cycles(n) + sim::nanoseconds(1); }

// The channel outputs as the chip sees them: driven or not, their levels
// and every drive with its time.
struct FakeWiring : model_test::FakePort {
    FakeWiring() : FakePort(kClockHz) {}
    void drive(unsigned channel, bool level) override {
        driven[channel] = true;
        levels[channel] = level;
        edges[channel].emplace_back(scheduler->now(), level);
    }
    void release(unsigned channel) override { driven[channel] = false; }

    Scheduler* scheduler = nullptr;
    std::array<bool, 4> driven{}, levels{};
    std::array<std::vector<std::pair<Time, bool>>, 4> edges;
};

class TimerTest : public ::testing::Test {
protected:
    explicit TimerTest(Timer::Kind kind = Timer::Kind::advanced) {
        wiring.scheduler = &scheduler;
        timer = std::make_unique<Timer>(scheduler, wiring, kind);
    }
    uint32_t read(uint32_t offset) { return timer->read(offset, 4); }
    void write(uint32_t offset, uint32_t value) { timer->write(offset, value, 4); }
    void run_until(Time t) { scheduler.advance_to(t); }
    bool update_line() const { return wiring.lines[static_cast<unsigned>(TimerLine::update)]; }

    Scheduler scheduler;
    FakeWiring wiring;
    std::unique_ptr<Timer> timer;
};

TEST_F(TimerTest, ResetValues) {
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    const svd::Peripheral* block = device->peripheral("TIM1");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->base_address, sim::stm32f103_row("TIM1")->base);
    write(PSC, 5);
    write(CR1, CEN);
    timer->reset();
    for (const svd::Register& reg : block->registers) {
        // RM0008 14.4.12 gives ARR a reset value of 0xFFFF; the SVD file
        // says 0.
        const uint32_t expected = reg.name == "ARR" ? 0xFFFFu : reg.reset_value;
        EXPECT_EQ(expected, read(reg.offset)) << reg.name;
    }
}

TEST_F(TimerTest, UpdateEveryPeriodOfThePrescaledClock) {
    // The firmware's LED tick: 72 MHz / 3296, 22 counts per update.
    write(PSC, 3295);
    write(ARR, 21);
    write(EGR, UG);  // loads the prescaler
    write(SR, 0);
    write(DIER, UIE);
    write(CR1, CEN);
    const Time start = scheduler.now();
    const Time period = cycles(3296ULL * 22);
    for (int n = 1; n <= 3; ++n) {
        run_until(start + n * period - cycles(1));
        EXPECT_FALSE(update_line()) << "update " << n << " too early";
        EXPECT_EQ(21u, read(CNT));
        run_until(start + n * period + sim::nanoseconds(1));
        EXPECT_TRUE(update_line()) << "update " << n;
        EXPECT_EQ(0u, read(CNT));
        write(SR, ~UIF);  // rc_w0
        EXPECT_FALSE(update_line());
    }
    // Halfway through a period the count is half the period.
    run_until(start + 3 * period + after_cycles(3296ULL * 11));
    EXPECT_EQ(11u, read(CNT));
}

TEST_F(TimerTest, PrescalerTakesItsNewValueAtTheNextUpdateOnly) {
    write(ARR, 9);
    write(PSC, 99);  // preloaded: the counter still runs at the full clock
    write(CR1, CEN);
    const Time start = scheduler.now();
    run_until(start + after_cycles(10));
    EXPECT_NE(0u, read(SR) & UIF) << "the first period ran with the old prescaler";
    EXPECT_EQ(0u, read(CNT));
    run_until(start + after_cycles(10 + 100 * 5));
    EXPECT_EQ(5u, read(CNT)) << "then 100 clocks per count";
}

TEST_F(TimerTest, AutoReloadPreloadWaitsForTheUpdate) {
    write(ARR, 99);
    write(CR1, CEN | ARPE);
    const Time start = scheduler.now();
    run_until(start + after_cycles(50));
    write(ARR, 9);  // preloaded: this period still ends at 99
    run_until(start + after_cycles(99));
    EXPECT_EQ(99u, read(CNT));
    run_until(start + after_cycles(100 + 10));
    EXPECT_EQ(0u, read(CNT)) << "the next period has 10 counts";

    // Without ARPE the new value acts at once.
    write(CR1, CEN);
    write(ARR, 3);
    const Time now = scheduler.now();
    run_until(now + after_cycles(4));
    EXPECT_LE(read(CNT), 3u);
}

TEST_F(TimerTest, UrsAndUdisControlWhatUpdates) {
    write(CR1, URS);
    write(EGR, UG);
    EXPECT_EQ(0u, read(SR) & UIF) << "with URS, UG sets no flag";
    write(CR1, 0);
    write(EGR, UG);
    EXPECT_NE(0u, read(SR) & UIF);
    write(SR, 0);

    write(PSC, 7);
    write(CR1, UDIS);
    write(EGR, UG);
    EXPECT_EQ(0u, read(SR) & UIF) << "UDIS: no update event";
    EXPECT_EQ(0u, timer->active_prescaler()) << "UDIS: the shadow keeps its value";
}

TEST_F(TimerTest, OnePulseModeStopsAtTheUpdate) {
    write(ARR, 9);
    write(CR1, CEN | OPM);
    run_until(scheduler.now() + after_cycles(100));
    EXPECT_EQ(0u, read(CR1) & CEN);
    EXPECT_EQ(0u, read(CNT));
    EXPECT_NE(0u, read(SR) & UIF);
}

TEST_F(TimerTest, RepetitionCounterLetsOverflowsPass) {
    write(ARR, 9);
    write(RCR, 2);
    write(EGR, UG);
    write(SR, 0);
    write(CR1, CEN);
    const Time start = scheduler.now();
    run_until(start + after_cycles(20));
    EXPECT_EQ(0u, read(SR) & UIF) << "two overflows without update";
    run_until(start + after_cycles(30));
    EXPECT_NE(0u, read(SR) & UIF) << "the third one updates";
}

TEST_F(TimerTest, CounterHoldsWhileStoppedAndBlocksWithZeroReload) {
    write(ARR, 1000);
    write(CR1, CEN);
    run_until(scheduler.now() + after_cycles(300));
    write(CR1, 0);
    run_until(scheduler.now() + after_cycles(300));
    EXPECT_EQ(300u, read(CNT));
    write(CNT, 5);
    EXPECT_EQ(5u, read(CNT));
    write(ARR, 0);
    write(CR1, CEN);
    run_until(scheduler.now() + after_cycles(300));
    EXPECT_EQ(5u, read(CNT)) << "a null auto-reload blocks the counter";
}

TEST_F(TimerTest, CompareMatchSetsTheFlag) {
    write(ARR, 99);
    write(CCR1, 40);
    write(CR1, CEN);
    run_until(scheduler.now() + cycles(39));
    EXPECT_EQ(0u, read(SR) & CC1IF);
    run_until(scheduler.now() + after_cycles(1));
    EXPECT_NE(0u, read(SR) & CC1IF);
}

TEST_F(TimerTest, PwmModeOneIsHighWhileTheCountIsBelowTheCompareValue) {
    write(PSC, 3295);
    write(ARR, 21);
    write(EGR, UG);
    write(CCMR1, OC1M_PWM1);
    write(CCR1, 10);
    write(CCER, CC1E);
    write(CR1, CEN);
    EXPECT_FALSE(wiring.driven[0]) << "no output before the main output enable";
    write(BDTR, MOE);
    ASSERT_TRUE(wiring.driven[0]);
    EXPECT_TRUE(wiring.levels[0]);
    wiring.edges[0].clear();
    const Time start = scheduler.now();
    run_until(start + cycles(3296ULL * 22 * 3) + after_cycles(100));
    // Three periods: high for 10 counts, low for 12.
    const auto& edges = wiring.edges[0];
    ASSERT_GE(edges.size(), 6u);
    for (size_t i = 0; i + 1 < 6; i += 2) {
        EXPECT_FALSE(edges[i].second);
        EXPECT_TRUE(edges[i + 1].second);
        EXPECT_NEAR(cycles(3296ULL * 12), edges[i + 1].first - edges[i].first, 2) << "low part";
    }
    EXPECT_NEAR(cycles(3296ULL * 10), edges[2].first - edges[1].first, 2) << "high part";

    // Polarity inverts; PWM 2 is the complement; disabling releases.
    write(CCER, CC1E | CC1P);
    const bool inverted = wiring.levels[0];
    write(CCER, CC1E);
    EXPECT_NE(inverted, wiring.levels[0]);
    write(CCMR1, OC1M_PWM2);
    EXPECT_EQ(inverted, wiring.levels[0]);
    write(BDTR, 0);
    EXPECT_FALSE(wiring.driven[0]);
}

TEST_F(TimerTest, PreloadedCompareValueChangesAtTheUpdate) {
    write(ARR, 99);
    write(CCMR1, OC1M_PWM1 | OC1PE);
    write(CCR1, 50);
    write(EGR, UG);
    write(CCER, CC1E);
    write(BDTR, MOE);
    write(CR1, CEN);
    const Time start = scheduler.now();
    run_until(start + after_cycles(60));
    EXPECT_FALSE(wiring.levels[0]);
    write(CCR1, 80);  // the running period keeps 50
    EXPECT_FALSE(wiring.levels[0]);
    run_until(start + after_cycles(100 + 70));
    EXPECT_TRUE(wiring.levels[0]) << "the new period compares with 80";
}

class GeneralTimerTest : public TimerTest {
protected:
    GeneralTimerTest() : TimerTest(Timer::Kind::general) {}
};

TEST_F(GeneralTimerTest, NoMainOutputEnableAndNoAdvancedRegisters) {
    write(CCMR1, OC1M_PWM1);
    write(CCR1, 0xFFFF);
    write(CCER, CC1E);
    EXPECT_TRUE(wiring.driven[0]) << "general-purpose timers have no MOE";
    write(RCR, 5);
    write(BDTR, MOE);
    EXPECT_EQ(0u, read(RCR));
    EXPECT_EQ(0u, read(BDTR));
}

// RM0008 15.3.9 and 15.4.5: in output-compare mode every channel sets its
// CCxIF when the counter matches CCRx, whether or not its interrupt is
// enabled; only CCxIE decides the interrupt line.
TEST_F(GeneralTimerTest, FourCompareChannelsFlagTheirMatchesInEveryPeriod) {
    constexpr uint32_t kCcr[4] = {71, 503, 4463, 4319};  // 1, 7, 62 and 60 us at 72 MHz
    write(ARR, 4607);                                      // 64 us
    for (unsigned channel = 0; channel < 4; ++channel) write(CCR1 + 4 * channel, kCcr[channel]);
    write(DIER, 1u << 3);  // CC3IE only
    write(CR1, CEN);
    const Time start = scheduler.now();
    struct Point {
        uint64_t cycle;
        uint32_t flags;
        bool cc_line;
    } points[] = {
        {71, 0, false},
        {72, 1u << 1, false},
        {504, 3u << 1, false},
        {4320, (1u << 1) | (1u << 2) | (1u << 4), false},
        {4464, 0xFu << 1, true},
        {4609, (0xFu << 1) | UIF, true},
    };
    for (const Point& p : points) {
        run_until(start + cycles(p.cycle) - sim::nanoseconds(1));
        EXPECT_EQ(p.flags, read(SR)) << "at cycle " << p.cycle;
        EXPECT_EQ(p.cc_line, wiring.lines[static_cast<unsigned>(TimerLine::capture_compare)]) << "at cycle " << p.cycle;
    }
    // The flags are cleared by writing 0 to them (rc_w0); a 1 leaves a flag.
    write(SR, ~((1u << 3) | UIF));
    EXPECT_EQ((1u << 1) | (1u << 2) | (1u << 4), read(SR));
    EXPECT_FALSE(wiring.lines[static_cast<unsigned>(TimerLine::capture_compare)]);
    // The next period sets them again.
    write(SR, 0);
    run_until(start + cycles(4608 + 73));
    EXPECT_EQ(1u << 1, read(SR));
}

// RM0008 15.3.10: one-pulse mode with URS: the counter stops at the overflow,
// and a software update (UG) no longer sets UIF.
TEST_F(GeneralTimerTest, OnePulseWithUpdateOnOverflowOnly) {
    write(ARR, 35279);  // 490 us at 72 MHz
    write(CR1, URS | OPM);
    write(EGR, UG);
    EXPECT_EQ(0u, read(SR) & UIF) << "URS: UG updates the registers without the flag";
    write(DIER, UIE);
    write(CR1, URS | OPM | CEN);
    const Time start = scheduler.now();
    run_until(start + cycles(35280) - sim::nanoseconds(1));
    EXPECT_FALSE(update_line());
    EXPECT_EQ(35279u, read(CNT));
    run_until(start + after_cycles(35280));
    EXPECT_TRUE(update_line());
    EXPECT_EQ(0u, read(CR1) & CEN);
    run_until(start + after_cycles(3 * 35280));
    EXPECT_EQ(0u, read(CNT)) << "stopped: no further counting";
}

// TIM1 in the chip: clock gate, APB2 timer clock, channel 1 on PA8 and the
// update interrupt as IRQ 25.
TEST(Tim1OnTheChip, ChannelOneOnPa8AndTheUpdateInterrupt) {
    Scheduler scheduler;
    std::vector<std::unique_ptr<sim::Net>> nets;
    sim::Stm32f103 mcu(scheduler, [&](char port, unsigned pin) -> sim::Net& {
        nets.push_back(std::make_unique<sim::Net>(std::string("P") + port + std::to_string(pin)));
        return *nets.back();
    });
    auto write = [&](uint32_t address, uint32_t value) { ASSERT_TRUE(mcu.write(address, value, 4)); };
    auto read = [&](uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(mcu.read(address, 4, value));
        return value;
    };
    const uint32_t kRccApb2Enr = 0x40021018, kTim1 = sim::stm32f103_row("TIM1")->base, kGpioACrh = 0x40010804;
    const unsigned kTim1UpdateIrq = sim::stm32f103_irq("TIM1", static_cast<unsigned>(TimerLine::update));
    write(kTim1 + ARR, 9);
    EXPECT_EQ(0u, read(kTim1 + ARR)) << "no clock, no registers";
    write(kRccApb2Enr, (1u << 11) | (1u << 2));  // TIM1, GPIOA
    write(kTim1 + ARR, 9);
    EXPECT_EQ(9u, read(kTim1 + ARR));

    // PA8 alternate-function push-pull, 2 MHz; PWM high for the whole period.
    write(kGpioACrh, (read(kGpioACrh) & ~0xFu) | 0xA);
    write(kTim1 + CCMR1, OC1M_PWM1);
    write(kTim1 + CCR1, 100);
    write(kTim1 + CCER, CC1E);
    write(kTim1 + BDTR, MOE);
    sim::Net& pa8 = mcu.pin('A', 8);
    EXPECT_NEAR(3.3, pa8.voltage(), 0.01);
    write(kTim1 + CCER, 0);
    EXPECT_NEAR(0.0, pa8.voltage(), 0.01) << "the disabled channel no longer drives PA8";

    write(kTim1 + DIER, UIE);
    write(kTim1 + EGR, UG);
    EXPECT_TRUE(mcu.nvic().irq_line(kTim1UpdateIrq));
    write(kTim1 + SR, 0);
    EXPECT_FALSE(mcu.nvic().irq_line(kTim1UpdateIrq));
}

// TIM2 in the chip: APB1 clock gate; its clock is PCLK1 doubled while APB1
// is divided (RM0008 7.2); update and compare events share IRQ 28.
TEST(Tim2OnTheChip, ApbOneTimerClockAndOneInterruptLine) {
    Scheduler scheduler;
    std::vector<std::unique_ptr<sim::Net>> nets;
    sim::Stm32f103 mcu(scheduler, [&](char port, unsigned pin) -> sim::Net& {
        nets.push_back(std::make_unique<sim::Net>(std::string("P") + port + std::to_string(pin)));
        return *nets.back();
    });
    auto write = [&](uint32_t address, uint32_t value) { ASSERT_TRUE(mcu.write(address, value, 4)); };
    auto read = [&](uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(mcu.read(address, 4, value));
        return value;
    };
    constexpr uint32_t kRccCfgr = 0x40021004, kRccApb1Enr = 0x4002101C, kRccApb1Rstr = 0x40021010;
    const uint32_t kTim2 = sim::stm32f103_row("TIM2")->base;
    const unsigned kTim2Irq = sim::stm32f103_irq("TIM2", static_cast<unsigned>(TimerLine::update));
    for (unsigned line = 0; line < 4; ++line) EXPECT_EQ(kTim2Irq, sim::stm32f103_irq("TIM2", line));
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    ASSERT_NE(device->peripheral("TIM2"), nullptr);
    EXPECT_EQ(device->peripheral("TIM2")->base_address, kTim2);
    EXPECT_EQ(device->interrupt("TIM2"), std::optional<unsigned>(kTim2Irq));
    write(kTim2 + ARR, 9);
    EXPECT_EQ(0u, read(kTim2 + ARR)) << "no clock, no registers";
    write(kRccApb1Enr, 1u << 0);
    write(kTim2 + ARR, 9);
    EXPECT_EQ(9u, read(kTim2 + ARR));

    // HSI 8 MHz, APB1 divided by 2: PCLK1 4 MHz, the timer counts at 8 MHz.
    write(kRccCfgr, 4u << 8);
    write(kTim2 + ARR, 799);  // 100 us
    write(kTim2 + CCR1 + 4, 400);
    write(kTim2 + DIER, 1u << 2);  // CC2IE
    write(kTim2 + CR1, CEN);
    const Time start = scheduler.now();
    scheduler.advance_to(start + sim::microseconds(50) - sim::nanoseconds(10));
    EXPECT_FALSE(mcu.nvic().irq_line(kTim2Irq));
    scheduler.advance_to(start + sim::microseconds(50) + sim::nanoseconds(10));
    EXPECT_TRUE(mcu.nvic().irq_line(kTim2Irq)) << "compare 2 after 400 counts at 8 MHz";
    write(kTim2 + DIER, UIE | (1u << 2));
    write(kTim2 + SR, ~(1u << 2));
    EXPECT_FALSE(mcu.nvic().irq_line(kTim2Irq));
    scheduler.advance_to(start + sim::microseconds(100) + sim::nanoseconds(10));
    EXPECT_TRUE(mcu.nvic().irq_line(kTim2Irq)) << "the update shares the line";
    write(kTim2 + SR, 0);
    EXPECT_FALSE(mcu.nvic().irq_line(kTim2Irq));

    // The RCC reset line returns every register to its reset value.
    write(kRccApb1Rstr, 1u << 0);
    write(kRccApb1Rstr, 0);
    EXPECT_EQ(0xFFFFu, read(kTim2 + ARR));
    EXPECT_EQ(0u, read(kTim2 + CR1));
    EXPECT_EQ(0u, read(kTim2 + DIER));
}

}  // namespace
