// The full flavour's RS-485/422 transceiver (half duplex, 3.3 V, of the
// MAX3485 kind) between USART2's pins and the pair A/B on the RS/CAN
// connector.
//
// Modelled: while DE is high the driver puts its input (DI = TX) on the
// pair, A in phase and B inverted, each line 0 or 3.3 V behind its output
// resistance; otherwise both lines are high impedance. Each line carries
// the receiver's input resistance (1/8 unit load) to its bias of half the
// supply, whether or not the receiver is enabled, so a pair nobody drives
// rests at 0 V differential. The receiver reads A - B against +-200 mV and
// is fail-safe: inside the band (an idle, open or shorted pair) it reads
// high. Its output (RO = RX) drives 3.3 V logic while RE is low and lets
// go otherwise. Two drivers on the pair at once fight through their output
// resistances, as the nets resolve them. A part with only its driver dead
// (a board fault) leaves the pair to its bias whatever DE says, its
// receiver still working; one with only its receiver dead never drives RO,
// its driver still working; the input resistance stays on the pair in both.
// Not modelled: slew rate, common mode range, thermal shutdown,
// termination.
#pragma once

#include "sim/board/board_part.h"
#include "sim/kernel/net.h"

namespace sim {

class Rs485Transceiver : public BoardPart {
public:
    struct Pins {
        Net& di;         // PA2
        Net& ro;         // PA3
        Net& de;         // PC14, driver on while high
        Net& re_n;       // PC13, receiver on while low
        Net& a;          // RS/CAN pin 3
        Net& b;          // RS/CAN pin 4
    };

    explicit Rs485Transceiver(Pins pins);
    ~Rs485Transceiver() override;

    bool driver_on() const;
    bool receiver_on() const;
    // Half the part dead; set_dead (the whole part) overrides both.
    void set_driver_dead(bool dead);
    void set_receiver_dead(bool dead);

    static constexpr double kSupplyVolts = 3.3;
    static constexpr double kDriverOhms = 30.0;
    static constexpr double kInputOhms = 96000.0;
    static constexpr double kThresholdVolts = 0.2;
    static constexpr double kLogicOhms = 50.0;

private:
    void update() override;

    Pins pins_;
    bool driver_dead_ = false;
    bool receiver_dead_ = false;
    NetSource a_out_, b_out_, a_bias_, b_bias_, ro_out_;
};

}  // namespace sim
