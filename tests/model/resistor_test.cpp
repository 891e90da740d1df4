// Resistors between nets: whatever the shape of what they join (a chain,
// wires in parallel, a ring of shorts with pull-ups across it) each net
// takes the voltage nodal analysis gives, the resistance seen into a net is
// the network's, and a change costs a bounded amount of work however many
// resistors take part. Expected values are worked out by hand from the
// circuit (series and parallel resistances, Ohm's law).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/resistor.h"
#include "sim/kernel/net.h"

namespace {

using namespace sim;

double parallel(double a, double b) { return a * b / (a + b); }

struct Circuit {
    Net a{"A"}, b{"B"}, c{"C"};
    NetSource on_a{a}, on_c{c};
    std::vector<std::unique_ptr<Resistor>> resistors;
    unsigned notifications = 0;

    Circuit() {
        for (Net* net : {&a, &b, &c}) net->on_change([this](const Net&) { ++notifications; });
    }
    Resistor& join(Net& from, Net* to, double ohms) {
        resistors.push_back(std::make_unique<Resistor>(from, to, ohms));
        return *resistors.back();
    }
};

struct Expected {
    const char* net;
    double volts;
};

struct Case {
    const char* name;
    std::function<void(Circuit&)> build;
    std::vector<Expected> expected;
    double ohms_into_a;  // the resistance seen into net A
};

// A: 5 V behind 1 ohm; 1 ohm to B; B 2 ohms to ground.
const double kChainAmps = 5.0 / (1.0 + 1.0 + 2.0);
// A: 3.3 V behind 4k7; B 4k7 to ground; two wires (50 and 10 mOhm) from
// A to B: the weak pulls make the wires the whole loop.
const double kWires = parallel(0.05, 0.01);
const double kWiresAmps = 3.3 / (4700.0 + kWires + 4700.0);
// C: a 3.3 V rail behind 0.1 ohm, A: an output low (40 ohms); shorts A-B
// and B-C (10 mOhm each) and eight 4k7 pull-ups from A to C.
const double kRingAcross = parallel(0.02, 4700.0 / 8);
const double kRingAmps = 3.3 / (0.1 + kRingAcross + 40.0);
const double kRingA = 40.0 * kRingAmps;
const double kRingC = 3.3 - 0.1 * kRingAmps;

const Case kCases[] = {
    {"a chain",
     [](Circuit& k) {
         k.on_a.drive(5.0, 1.0);
         k.join(k.a, &k.b, 1.0);
         k.join(k.b, nullptr, 2.0);
     },
     {{"A", 5.0 - 1.0 * kChainAmps}, {"B", 2.0 * kChainAmps}},
     parallel(1.0, 3.0)},
    {"two wires in parallel under weak pulls",
     [](Circuit& k) {
         k.on_a.drive(3.3, 4700.0);
         k.join(k.b, nullptr, 4700.0);
         k.join(k.a, &k.b, 0.05);
         k.join(k.b, &k.a, 0.01);
     },
     {{"A", 3.3 - 4700.0 * kWiresAmps}, {"B", 4700.0 * kWiresAmps}},
     parallel(4700.0, kWires + 4700.0)},
    {"a ring of shorts with pull-ups across",
     [](Circuit& k) {
         k.on_c.drive(3.3, 0.1);
         k.on_a.drive(0.0, 40.0);
         k.join(k.a, &k.b, 0.01);
         k.join(k.b, &k.c, 0.01);
         for (int i = 0; i < 8; ++i) k.join(k.a, &k.c, 4700.0);
     },
     {{"A", kRingA}, {"B", kRingA + (kRingC - kRingA) / 2}, {"C", kRingC}},
     parallel(40.0, kRingAcross + 0.1)},
};

const Net& net_of(const Circuit& k, const std::string& name) {
    return name == "A" ? k.a : name == "B" ? k.b : k.c;
}

TEST(Resistors, EveryNetTakesTheNetworksVoltage) {
    for (const Case& c : kCases) {
        Circuit k;
        c.build(k);
        for (const Expected& e : c.expected) {
            const Net& net = net_of(k, e.net);
            EXPECT_FALSE(net.floating()) << c.name << ", net " << e.net;
            EXPECT_NEAR(e.volts, net.voltage(), 1e-9 + 1e-9 * e.volts) << c.name << ", net " << e.net;
        }
        EXPECT_NEAR(c.ohms_into_a, k.a.source_resistance(), 1e-9 * c.ohms_into_a) << c.name;
    }
}

// Attaching and removing resistors in a ring does a bounded amount of work:
// the nets hear of a change a few times per resistor, not once per pass of
// one resistor's relaxation inside another's.
TEST(Resistors, ChangesInARingCostBoundedWork) {
    Circuit k;
    k.on_c.drive(3.3, 0.1);
    k.on_a.drive(0.0, 40.0);
    k.join(k.a, &k.b, 0.01);
    k.join(k.b, &k.c, 0.01);
    for (int i = 0; i < 8; ++i) k.join(k.a, &k.c, 4700.0);
    EXPECT_LT(k.notifications, 100u) << "building the ring";
    // Taking the B-C short off leaves B hanging on A, the pull-ups alone
    // across A-C.
    k.notifications = 0;
    k.resistors.erase(k.resistors.begin() + 1);
    EXPECT_LT(k.notifications, 20u) << "taking a short off";
    const double amps = 3.3 / (0.1 + 4700.0 / 8 + 40.0);
    EXPECT_NEAR(40.0 * amps, k.a.voltage(), 1e-9);
    EXPECT_NEAR(40.0 * amps, k.b.voltage(), 1e-9);
    EXPECT_NEAR(3.3 - 0.1 * amps, k.c.voltage(), 1e-9);
}

// A network nothing drives floats, and lets go again when its one source
// does; a resistor's two ends on one net do nothing.
TEST(Resistors, WhatNothingDrivesFloats) {
    Circuit k;
    k.join(k.a, &k.b, 1.0);
    k.join(k.b, &k.c, 1.0);
    EXPECT_TRUE(k.b.floating());
    EXPECT_TRUE(k.c.floating());
    k.on_a.drive(2.0, 10.0);
    EXPECT_FALSE(k.c.floating());
    EXPECT_NEAR(2.0, k.c.voltage(), 1e-12);
    EXPECT_NEAR(12.0, k.c.source_resistance(), 1e-9);
    k.on_a.release();
    for (const Net* net : {&k.a, &k.b, &k.c}) EXPECT_TRUE(net->floating()) << net->name();
    k.on_a.drive(1.0, 10.0);
    k.join(k.c, &k.c, 1.0);
    EXPECT_NEAR(12.0, k.c.source_resistance(), 1e-9);
}

}  // namespace
