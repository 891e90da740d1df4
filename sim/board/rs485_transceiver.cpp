/*
 * Joins a logic side to a differential pair, with both directions worked out again in each
 * update(). The driver half is put onto A and B first and the receiver half then reads their
 * difference, so with both enabled the part reads back the pair it drives. The bias is driven
 * once, in the constructor, and stays.
 */
#include "sim/board/rs485_transceiver.h"

namespace sim {

namespace {
constexpr double kControlLowBelow = 1.0;
constexpr double kControlHighAbove = 2.0;
}  // namespace

Rs485Transceiver::Rs485Transceiver(Pins pins)
    : pins_(pins), a_out_(pins.a), b_out_(pins.b), a_bias_(pins.a), b_bias_(pins.b), ro_out_(pins.ro) {
    a_bias_.drive(kSupplyVolts / 2, kInputOhms);
    b_bias_.drive(kSupplyVolts / 2, kInputOhms);
    for (Net* net : {&pins.di, &pins.de, &pins.re_n, &pins.a, &pins.b}) watch(*net);
    settle();
}

Rs485Transceiver::~Rs485Transceiver() { unwatch(); }

bool Rs485Transceiver::driver_on() const {
    return !pins_.de.floating() && pins_.de.voltage() > kControlHighAbove;
}

bool Rs485Transceiver::receiver_on() const {
    return !pins_.re_n.floating() && pins_.re_n.voltage() < kControlLowBelow;
}

void Rs485Transceiver::set_driver_dead(bool dead) {
    driver_dead_ = dead;
    settle();
}

void Rs485Transceiver::set_receiver_dead(bool dead) {
    receiver_dead_ = dead;
    settle();
}

void Rs485Transceiver::update() {
    if (dead()) {
        a_out_.release();
        b_out_.release();
        ro_out_.release();
        return;
    }
    if (driver_on() && !driver_dead_) {
        const bool high = pins_.di.level();
        a_out_.drive(high ? kSupplyVolts : 0.0, kDriverOhms);
        b_out_.drive(high ? 0.0 : kSupplyVolts, kDriverOhms);
    } else {
        a_out_.release();
        b_out_.release();
    }
    // Fail-safe: only a clear negative difference reads low.
    const bool high_ = pins_.a.voltage() - pins_.b.voltage() > -kThresholdVolts;
    // A at 1.5 V and B at 1.8 V differ by -0.3 V, which is below -0.2 V and reads low; at -0.1 V
    // the output is still high.
    if (receiver_on() && !receiver_dead_) ro_out_.drive(high_ ? kSupplyVolts : 0.0, kLogicOhms);
    else ro_out_.release();
}

}  // namespace sim
