// The parts of the board's power path that load passes through: a supply
// with a current limit (a regulator, the USB port behind its fuse) and a
// switch between two nets (the output and feed switches).
//
// Modelled: a supply is its set voltage behind its output resistance until
// the load would draw more than its limit; then it folds back to a current
// source of that limit (its output voltage is what the limit makes across
// the load). It only sources: a net held above its set voltage by
// something else draws nothing from it. A switch that is on joins its two nets through its
// on-resistance both ways, so a load on one side loads the other (each
// side sees the other's Thevenin equivalent, as a resistor does); it has no
// limit of its own, the supply ahead of it limits. Both work on the Thevenin equivalents of
// the nets as they are now: whoever owns them calls update() again until
// the nets stop changing (the board's settle loop).
// Not modelled: a fuse's trip time and tripped resistance, thermal
// shutdown, the current a regulator draws from its input, switch body
// diodes (an off switch isolates both ways), soft start.
#pragma once

#include "sim/kernel/net.h"

namespace sim {

class LimitedSupply {
public:
    LimitedSupply(Net& net, double limit_amps) : source_(net), limit_amps_(limit_amps) {}

    void drive(double volts, double ohms);
    void release() { source_.release(); }
    bool active() const { return source_.active(); }
    // Into its net, in amperes.
    double current() const;

private:
    NetSource source_;
    double limit_amps_;
};

class LoadSwitch {
public:
    LoadSwitch(Net& a, Net& b, double on_ohms) : on_a_(a), on_b_(b), on_ohms_(on_ohms) {}

    // Switches it and works in the nets as they are now.
    void update(bool on);
    bool on() const { return on_; }

private:
    NetSource on_a_;
    NetSource on_b_;
    double on_ohms_;
    bool on_ = false;
};

}  // namespace sim
