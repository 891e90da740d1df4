// The full flavour's RS-232 transceiver (two drivers, two receivers, a
// charge pump; of the MAX3232 kind with EN and FORCEOFF inputs) between
// USART2's pins and the RS/CAN connector.
//
// Modelled: the drivers' logic inputs (TX, RTS) have weak pull-ups, so
// that an input left open, or an open-drain output let go, reads as a 1
// (for RTS: not asserted). The drivers invert their logic input onto the line
// at about +-5.5 V behind their output resistance, and only while FORCEOFF
// is high (the charge pump runs); otherwise their outputs are high
// impedance, so the connector pins they share with the other transceivers
// are free. The receivers load their line input (RX, CTS) with 5 kOhm to
// ground, always, and invert it with hysteresis: above 1.6 V (a space) the
// output goes low, below 1.0 V (a mark, or an open input) it goes high.
// Their outputs drive 3.3 V logic while EN is low and let go otherwise.
// The part's two channels, as its pins number them: channel 1 is driver T1
// (TX onto RS/CAN pin 3) and receiver R1 (RS/CAN pin 2 onto RX), channel 2
// driver T2 (RTS onto pin 4) and receiver R2 (pin 5 onto CTS). A dead
// channel (a board fault) drives neither its line nor its logic output,
// whatever EN and FORCEOFF say; its receiver's input load stays, and the
// other channel works on. Not modelled: slew rate, the charge pump's start-up time, output current
// limits beyond the series resistance, auto-power-down.
#pragma once

#include "sim/board/board_part.h"
#include "sim/kernel/net.h"

namespace sim {

class Rs232Transceiver : public BoardPart {
public:
    struct Pins {
        Net& tx_in;      // PA2
        Net& rts_in;     // PA1
        Net& rx_out;     // PA3
        Net& cts_out;    // PA0
        Net& enable_n;   // PB5, receivers on while low
        Net& forceoff_n; // PC15, drivers on while high
        Net& tx_line;    // RS/CAN pin 3
        Net& rts_line;   // RS/CAN pin 4
        Net& rx_line;    // RS/CAN pin 2
        Net& cts_line;   // RS/CAN pin 5
    };

    explicit Rs232Transceiver(Pins pins);
    ~Rs232Transceiver() override;

    bool drivers_on() const;
    bool receivers_on() const;
    // Channel 1 or 2 dead; set_dead (the whole part) overrides.
    void set_channel_dead(unsigned channel, bool dead);

    static constexpr double kInputPullupOhms = 400000.0;
    static constexpr double kLineVolts = 5.5;
    static constexpr double kDriverOhms = 300.0;
    static constexpr double kReceiverInputOhms = 5000.0;
    static constexpr double kSpaceAbove = 1.6;  // receiver thresholds, line side
    static constexpr double kMarkBelow = 1.0;
    static constexpr double kLogicVolts = 3.3;
    static constexpr double kLogicOhms = 50.0;

private:
    struct Receiver {
        Net& line;
        NetSource load;
        NetSource out;
        bool mark = true;  // last decision, kept inside the hysteresis band
    };
    void update() override;
    void drive(NetSource& out, const Net& logic_in, bool dead);
    void receive(Receiver& receiver, bool dead);

    Pins pins_;
    NetSource tx_pullup_, rts_pullup_;
    NetSource tx_out_, rts_out_;
    Receiver rx_, cts_;
    bool channel_dead_[2] = {false, false};
};

}  // namespace sim
