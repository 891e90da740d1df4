// The full flavour's CAN transceiver (of the TJA1051 kind) between the
// remapped CAN pins and CANH/CANL on the RS/CAN connector, as far as the
// board's own tests use it: loopback from TX to RX and the bus levels.
//
// Modelled: while its enable input is low it biases both bus lines to
// 2.5 V through its recessive input resistance; TXD (with its pull-up to
// 3.3 V) low drives the bus dominant (CANH 3.5 V, CANL 1.5 V), unless TXD
// has been low longer than the dominant time-out, after which the bus is
// recessive again until TXD goes high. RXD drives 3.3 V logic: low while
// CANH - CANL is above 0.9 V, high below 0.5 V (hysteresis in between).
// With the enable high the bus lines and RXD are high impedance. A part
// without its dominant time-out (a board fault) keeps the bus dominant for
// as long as TXD is low. Not modelled: arbitration timing, loop delay, slopes, wake-up.
#pragma once

#include "sim/board/board_part.h"
#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"

namespace sim {

class CanTransceiver : public BoardPart {
public:
    struct Pins {
        Net& txd;       // PB9
        Net& rxd;       // PB8
        Net& enable_n;  // PC7, on while low
        Net& canh;      // RS/CAN pin 4
        Net& canl;      // RS/CAN pin 3
    };

    CanTransceiver(Scheduler& scheduler, Pins pins);
    ~CanTransceiver() override;

    bool on() const;
    bool dominant() const { return dominant_; }
    // The dominant time-out missing (false) or working (true).
    void set_dominant_timeout(bool working);

    static constexpr double kRecessiveVolts = 2.5;
    static constexpr double kRecessiveOhms = 25000.0;
    static constexpr double kDominantHighVolts = 3.5;
    static constexpr double kDominantLowVolts = 1.5;
    static constexpr double kDominantOhms = 45.0;
    static constexpr double kTxdPullupOhms = 50000.0;
    static constexpr double kDominantAbove = 0.9;
    static constexpr double kRecessiveBelow = 0.5;
    static constexpr double kLogicVolts = 3.3;
    static constexpr double kLogicOhms = 50.0;
    static constexpr Time kDominantTimeout = milliseconds(2);

private:
    void update() override;

    Scheduler& scheduler_;
    Pins pins_;
    NetSource txd_pullup_, canh_out_, canl_out_, rxd_out_;
    bool txd_low_ = false;
    bool timed_out_ = false;
    bool timeout_works_ = true;
    bool dominant_ = false;
    bool rx_dominant_ = false;
    Scheduler::EventId timeout_ = 0;
};

}  // namespace sim
