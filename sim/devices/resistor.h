// A resistor between two nets, or from a net to ground: the pull-up a user
// clips from a pin to one of the connector's supply pins, or a short (a
// solder bridge, a wrong wire) from a pin to GND or to another pin.
//
// Modelled: the nets that resistors join are solved together, as one
// resistive network (nodal analysis over every net reachable through
// resistors): each net sees, through the resistors on it, the exact
// Thevenin equivalent of the rest of the network, so current flows both
// ways, a strong short pulls both nets together, and chains and loops
// (two wires in parallel, a ring of shorts and pull-ups) resolve exactly
// whatever their size. A resistor from a net to ground is one more source
// on its net. A part of the network that nothing else drives lets go (its
// nets float). Not modelled: power dissipated, a resistor that burns out;
// on a net given a capacitance the others see where it settles at once
// (no connector net has one).
//
// On the bench: kinds "pullup" (pin, ohms, to=3v3|5v|lv: the connector's
// 3V3, 5V or LV pin) and "short" (pin, optionally the other pin, default
// GND; ohms, 0 for a dead short).
#pragma once

#include <memory>

#include "sim/devices/bench_device.h"
#include "sim/kernel/net.h"

namespace sim {

class Resistor : public BenchDevice {
public:
    static const DeviceKind kPullupKind;
    static const DeviceKind kShortKind;
    static std::unique_ptr<BenchDevice> make_pullup(DeviceContext& context);
    static std::unique_ptr<BenchDevice> make_short(DeviceContext& context);

    // Between `a` and `b`; from `a` to ground when `b` is null.
    Resistor(Net& a, Net* b, double ohms);
    ~Resistor() override;

    double ohms() const { return ohms_; }
    // Current from a to b, in amperes.
    double current() const;
    std::string status() const override;

    // What a dead short is taken as.
    static constexpr double kShortOhms = 0.01;

private:
    // Marks this resistor's network for a new solution.
    void mark();
    // Unless a solution is under way, solves every network marked until
    // none is.
    static void settle_marked();
    // Solves the network `start` belongs to and drives its resistors' ends.
    static void solve(Resistor& start);

    Net& a_;
    Net* b_;
    double ohms_;
    NetSource on_a_;
    std::unique_ptr<NetSource> on_b_;
    size_t a_listener_ = 0, b_listener_ = 0;
    bool marked_ = false;
};

}  // namespace sim
