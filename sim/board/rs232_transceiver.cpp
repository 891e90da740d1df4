/*
 * Turns logic levels into line voltages and back, working each output out afresh from the present
 * voltages of its input nets. update() lets all four outputs go when the whole part is dead;
 * otherwise drive() handles the two lines and receive() the two logic outputs, gated separately by
 * drivers_on() and receivers_on(). What carries over between passes is each receiver's last
 * decision and the dead flags.
 */
#include "sim/board/rs232_transceiver.h"

namespace sim {

namespace {
constexpr double kControlLowBelow = 1.0;
constexpr double kControlHighAbove = 2.0;
}  // namespace

Rs232Transceiver::Rs232Transceiver(Pins pins)
    : pins_(pins),
      tx_pullup_(pins.tx_in),
      rts_pullup_(pins.rts_in),
      tx_out_(pins.tx_line),
      rts_out_(pins.rts_line),
      rx_{pins.rx_line, NetSource(pins.rx_line), NetSource(pins.rx_out)},
      cts_{pins.cts_line, NetSource(pins.cts_line), NetSource(pins.cts_out)} {
    tx_pullup_.drive(kLogicVolts, kInputPullupOhms);
    rts_pullup_.drive(kLogicVolts, kInputPullupOhms);
    rx_.load.drive(0.0, kReceiverInputOhms);
    cts_.load.drive(0.0, kReceiverInputOhms);
    for (Net* net : {&pins.tx_in, &pins.rts_in, &pins.enable_n, &pins.forceoff_n, &pins.rx_line, &pins.cts_line})
        watch(*net);
    settle();
}

Rs232Transceiver::~Rs232Transceiver() { unwatch(); }

bool Rs232Transceiver::drivers_on() const {
    return !pins_.forceoff_n.floating() && pins_.forceoff_n.voltage() > kControlHighAbove;
}

bool Rs232Transceiver::receivers_on() const {
    return !pins_.enable_n.floating() && pins_.enable_n.voltage() < kControlLowBelow;
}

void Rs232Transceiver::set_channel_dead(unsigned channel, bool dead) {
    channel_dead_[channel == 1 ? 0 : 1] = dead;
    settle();
}

void Rs232Transceiver::drive(NetSource& out, const Net& logic_in, bool dead) {
    if (!drivers_on() || dead) {
        out.release();
        return;
    }
    // Logic high is a mark: the line goes negative.
    out.drive(logic_in.level() ? -kLineVolts : kLineVolts, kDriverOhms);
}

void Rs232Transceiver::receive(Receiver& r, bool dead) {
    const double v = r.line.voltage();
    // Between 1.0 V and 1.6 V neither test fires and the earlier decision stands: a line that
    // falls from 5 V to 1.3 V is still a space, one that rises to it from -5 V still a mark.
    if (v > kSpaceAbove) r.mark = false;
    if (v < kMarkBelow) r.mark = true;
    if (receivers_on() && !dead) r.out.drive(r.mark ? kLogicVolts : 0.0, kLogicOhms);
    else r.out.release();
}

void Rs232Transceiver::update() {
    if (dead()) {
        for (NetSource* out : {&tx_out_, &rts_out_, &rx_.out, &cts_.out}) out->release();
        return;
    }
    drive(tx_out_, pins_.tx_in, channel_dead_[0]);
    drive(rts_out_, pins_.rts_in, channel_dead_[1]);
    receive(rx_, channel_dead_[0]);
    receive(cts_, channel_dead_[1]);
}

}  // namespace sim
