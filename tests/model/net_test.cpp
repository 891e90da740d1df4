// Nets with a capacitance: the voltage follows the RC charging curve of the
// sources' Thevenin equivalent, the level changes where the curve crosses
// the input thresholds, and listeners hear of it then. Nets without one
// change at once.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"

namespace {

using namespace sim;

constexpr double kPull = 40000.0, kFarads = 10e-12;  // tau = 400 ns
constexpr double kTauSeconds = kPull * kFarads;

Time after_taus(double taus) { return static_cast<Time>(taus * kTauSeconds * 1e12); }

struct Fixture {
    Scheduler scheduler;
    Net net{"PIN"};
    NetSource pull{net};
    std::vector<bool> heard;  // the level at each notification
    Fixture() {
        net.set_capacitance(scheduler, kFarads);
        net.on_change([this](const Net& n) { heard.push_back(n.level()); });
    }
    void run_to(Time t) { scheduler.advance_to(t); }
};

TEST(NetSettling, FollowsTheChargingCurveAndCrossesTheThresholdOnTime) {
    Fixture f;
    f.pull.drive(3.3, kPull);
    for (double taus : {0.0, 0.125, 0.5, 1.0, 2.0, 5.0}) {
        f.run_to(after_taus(taus));
        EXPECT_NEAR(3.3 * (1 - std::exp(-taus)), f.net.voltage(), 1e-6) << taus << " tau";
    }
    // Read 50 ns after the pull came on: still low.
    Fixture early;
    early.pull.drive(3.3, kPull);
    early.run_to(nanoseconds(50));
    EXPECT_FALSE(early.net.level());
    // The crossing of 1.55 V, at tau x ln(3.3 / 1.75), is announced then.
    const double crossing_ns = kTauSeconds * std::log(3.3 / (3.3 - Net::kLevelHighAbove)) * 1e9;
    early.run_to(nanoseconds(static_cast<uint64_t>(crossing_ns) - 1));
    EXPECT_FALSE(early.net.level());
    EXPECT_EQ(std::vector<bool>{false}, early.heard);
    early.run_to(nanoseconds(static_cast<uint64_t>(crossing_ns) + 2));
    EXPECT_TRUE(early.net.level());
    EXPECT_EQ((std::vector<bool>{false, true}), early.heard);
    // Settled: the end is announced and the voltage is the source's.
    early.run_to(microseconds(20));
    EXPECT_EQ((std::vector<bool>{false, true, true}), early.heard);
    EXPECT_DOUBLE_EQ(3.3, early.net.voltage());
}

TEST(NetSettling, AChangeMidwayStartsFromWhereTheCurveGotTo) {
    Fixture f;
    f.pull.drive(3.3, kPull);
    f.run_to(after_taus(1.0));
    const double reached = f.net.voltage();
    // The other pull: a curve down from there, with the same time constant.
    f.pull.drive(0.0, kPull);
    f.run_to(after_taus(2.0));
    EXPECT_NEAR(reached * std::exp(-1.0), f.net.voltage(), 1e-6);
    // Released: the net keeps the charge it has.
    f.pull.release();
    const double kept = f.net.voltage();
    f.run_to(after_taus(50.0));
    EXPECT_DOUBLE_EQ(kept, f.net.voltage());
    EXPECT_TRUE(f.net.floating());
}

TEST(NetSettling, StrongerSourcesSettleFaster) {
    // Two sources: the time constant is C times their parallel resistance.
    Fixture f;
    NetSource divider(f.net);
    divider.drive(0.0, 10000.0);
    f.run_to(microseconds(1));
    f.pull.drive(3.3, kPull);
    const double target = 3.3 * 10000.0 / (10000.0 + kPull);
    const double tau = kFarads * (10000.0 * kPull / (10000.0 + kPull));
    f.run_to(microseconds(1) + static_cast<Time>(tau * 1e12));
    EXPECT_NEAR(target * (1 - std::exp(-1.0)), f.net.voltage(), 1e-6);
    EXPECT_FALSE(f.net.level()) << "the divider keeps it low";
}

TEST(NetSettling, WithoutCapacitanceAChangeIsImmediate) {
    Scheduler scheduler;
    Net net("PIN");
    NetSource pull(net);
    pull.drive(3.3, kPull);
    EXPECT_DOUBLE_EQ(3.3, net.voltage());
    EXPECT_TRUE(net.level());
    EXPECT_FALSE(scheduler.next_event_time().has_value()) << "no events for a net without capacitance";
}

TEST(NetListeners, ANotificationCallsThoseThereWereWhenItBegan) {
    // Listeners that remove, add and notify again from inside a
    // notification: each notification calls the listeners there were when
    // it began (one removed meanwhile too), none added since.
    // What the listeners use outlives the net (the source's removal at the
    // end notifies once more).
    std::string heard;
    size_t second = 0, fourth = 0;
    bool first_time = true, third_time = true;
    Net net("PIN");
    NetSource source(net);
    net.on_change([&](const Net&) {
        heard += '1';
        if (!first_time) return;
        first_time = false;
        net.remove_listener(second);
        fourth = net.on_change([&](const Net&) { heard += '4'; });
    });
    second = net.on_change([&](const Net&) { heard += '2'; });
    net.on_change([&](const Net&) {
        heard += '3';
        if (!third_time) return;
        third_time = false;
        source.drive(0.0, 100.0);  // notifies again from inside
    });
    source.drive(3.3, 100.0);
    EXPECT_EQ("123134", heard);
    heard.clear();
    net.remove_listener(fourth);
    source.drive(3.3, 100.0);
    EXPECT_EQ("13", heard) << "removed listeners are gone for good";
}

}  // namespace
