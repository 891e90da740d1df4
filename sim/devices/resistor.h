// A resistor between two nets, or from a net to ground: the pull-up a user
// clips from a pin to one of the connector's supply pins, or a short (a
// solder bridge, a wrong wire) from a pin to GND or to another pin.
//
// Modelled: each end sees the other end's Thevenin equivalent (the other
// net's sources without the resistor's own contribution) in series with
// the resistor, so current flows both ways and a strong short pulls both
// nets together. Resistors in a chain resolve exactly; a loop of resistors
// settles within a few passes. Not modelled: power dissipated, a resistor
// that burns out; on a net given a capacitance the resistor sees the
// momentary voltage of the curve rather than where it settles (no
// connector net has one).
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
    void settle();
    void update();

    Net& a_;
    Net* b_;
    double ohms_;
    NetSource on_a_;
    std::unique_ptr<NetSource> on_b_;
    size_t a_listener_ = 0, b_listener_ = 0;
    bool updating_ = false;
    bool again_ = false;
};

}  // namespace sim
