/*
 * Turns the levels of the transmit and enable nets into drive on the two bus lines, and the
 * voltage between those lines back into a receive level. A change on a watched net runs update()
 * through the base class, and so does the time-out event. The bus is driven before it is read, so
 * the part hears itself as well as others on the lines.
 */
#include "sim/board/can_transceiver.h"

namespace sim {

namespace {
constexpr double kControlLowBelow = 1.0;
}  // namespace

CanTransceiver::CanTransceiver(Scheduler& scheduler, Pins pins)
    : scheduler_(scheduler),
      pins_(pins),
      txd_pullup_(pins.txd),
      canh_out_(pins.canh),
      canl_out_(pins.canl),
      rxd_out_(pins.rxd) {
    txd_pullup_.drive(kLogicVolts, kTxdPullupOhms);
    for (Net* net : {&pins.txd, &pins.enable_n, &pins.canh, &pins.canl}) watch(*net);
    settle();
}

CanTransceiver::~CanTransceiver() {
    scheduler_.cancel(timeout_);
    unwatch();
}

bool CanTransceiver::on() const {
    return !pins_.enable_n.floating() && pins_.enable_n.voltage() < kControlLowBelow;
}

void CanTransceiver::set_dominant_timeout(bool working) {
    timeout_works_ = working;
    settle();
}

void CanTransceiver::update() {
    const bool low = !pins_.txd.level();
    // Only an edge of TXD restarts the time-out; updates for other reasons leave it running.
    if (low != txd_low_) {
        txd_low_ = low;
        timed_out_ = false;
        scheduler_.cancel(timeout_);
        timeout_ = 0;
        if (low) {
            timeout_ = scheduler_.after(kDominantTimeout, [this] {
                timeout_ = 0;
                timed_out_ = true;
                settle();
            });
        }
    }
    if (!on() || dead()) {
        dominant_ = false;
        canh_out_.release();
        canl_out_.release();
        rxd_out_.release();
        return;
    }
    dominant_ = txd_low_ && !(timed_out_ && timeout_works_);
    if (dominant_) {
        canh_out_.drive(kDominantHighVolts, kDominantOhms);
        canl_out_.drive(kDominantLowVolts, kDominantOhms);
    } else {
        canh_out_.drive(kRecessiveVolts, kRecessiveOhms);
        canl_out_.drive(kRecessiveVolts, kRecessiveOhms);
    }
    const double diff = pins_.canh.voltage() - pins_.canl.voltage();
    // Between the thresholds rx_dominant_ keeps its last value: 0.7 V reads as dominant after 2 V,
    // as recessive after 0 V.
    if (diff > kDominantAbove) rx_dominant_ = true;
    if (diff < kRecessiveBelow) rx_dominant_ = false;
    rxd_out_.drive(rx_dominant_ ? 0.0 : kLogicVolts, kLogicOhms);
}

}  // namespace sim
