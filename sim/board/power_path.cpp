#include "sim/board/power_path.h"

namespace sim {

void LimitedSupply::drive(double volts, double ohms) {
    double load_volts = 0, load_ohms = 0;
    if (!thevenin_without(source_.net(), source_, load_volts, load_ohms)) {
        follow_source(source_, true, volts, ohms);
        return;
    }
    const double amps = (volts - load_volts) / (ohms + load_ohms);
    // Folded back: the open-circuit voltage that pushes just the limit
    // through this load.
    if (amps > limit_amps_) volts = load_volts + limit_amps_ * (ohms + load_ohms);
    // A regulator's output stage only sources: a net pushed above its set
    // point gets nothing from it.
    if (amps < 0) volts = load_volts;
    follow_source(source_, true, volts, ohms);
}

double LimitedSupply::current() const {
    if (!source_.active()) return 0.0;
    return (source_.volts() - source_.net().voltage()) / source_.ohms();
}

void LoadSwitch::update(bool on) {
    on_ = on;
    if (!on) {
        on_a_.release();
        on_b_.release();
        return;
    }
    double a_volts = 0, a_ohms = 0, b_volts = 0, b_ohms = 0;
    const bool a_driven = thevenin_without(on_a_.net(), on_a_, a_volts, a_ohms);
    const bool b_driven = thevenin_without(on_b_.net(), on_b_, b_volts, b_ohms);
    follow_source(on_b_, a_driven, a_volts, a_ohms + on_ohms_);
    follow_source(on_a_, b_driven, b_volts, b_ohms + on_ohms_);
}

}  // namespace sim
