// Faults the board can be given, from text: what a broken or badly
// assembled board does electrically (a trace open, signals shorted, a
// regulator dead or off its set point, a rail out of tolerance, a missing
// resistor, a dead transceiver, the wrong chip). The firmware sees only
// what the changed electrics show it.
//
//     open:PB13          the trace between PB13 and its I/O signal broken
//     open:io5  open:gnd  open:5v  open:3v3  open:lv
//                        the I/O connector's pin parted from the board
//     short:io5-io6      I/O signals 1 and 2 shorted (io5..io10, gnd, 3v3,
//                        5v, lv, hv)
//     lv:dead  lv:offset=0.4  hv:dead  hv:offset=-1
//     rail5v=4.2  rail3v3=3.0
//     pullup:io8         the embedded pull-up of I/O signal 4 missing
//     pullups:dead       the switch of all embedded pull-ups never closes
//     switch5v:stuck-on  switch3v3:stuck-off   an output switch stuck
//     lvfeed:dead  lvfeed:stuck-on     the 5V-to-LV switch
//     lv:ignores-dac  lv:stuck-on  hv:ignores-dac  hv:stuck-on
//     rs485:dead  rs232:dead  can:dead
//     rs485:driver-dead  rs485:receiver-dead  rs232:channel1-dead  can:no-timeout
//     devid=0x410  flashsize=0xffff
//
// A fault's key (open:PB13, short:io5-io6, lv, rail5v, ...) names what is
// broken: giving it again replaces the fault, `release KEY` mends it.
#pragma once

#include <string>
#include <string_view>

namespace sim {

struct BoardFault {
    enum class Kind : unsigned char {
        open,           // `pin`: "PB13"
        shorted,        // `a` and `b`: "io5".."io10"; `b` also "gnd", "3v3", "5v", "lv" or "hv"
        lv_dead,
        lv_offset,      // `value` volts
        hv_dead,
        hv_offset,
        rail5v,         // `value` volts
        rail3v3,
        pullup,         // `a`: "io5".."io10"
        pullups_dead,   // the pull-ups' switch (PA15's) never closes
        switch_stuck_on,   // `a`: "switch5v" or "switch3v3"
        switch_stuck_off,
        lv_feed_dead,   // the 5V-to-LV switch never closes
        lv_feed_stuck_on,
        lv_ignores_dac,  // stays at its default whatever the DAC says
        lv_stuck_on,    // regulates whether enabled or not
        hv_ignores_dac,
        hv_stuck_on,
        transceiver,    // `a`: "rs485", "rs232" or "can"
        connector_open,       // `a`: "io5".."io10", "gnd", "5v", "3v3" or "lv"
        rs485_driver_dead,
        rs485_receiver_dead,
        rs232_channel_dead,   // `value`: the channel, 1 or 2
        can_no_timeout,       // the CAN part's dominant time-out missing
        dev_id,         // `value`
        flash_size,     // `value`
    };
    Kind kind;
    std::string a, b;
    double value = 0;

    // What is broken, without the value: giving the same key again
    // replaces the fault.
    std::string key() const;
    // The fault as it would be given.
    std::string text() const;
};

// Throws DeviceError with one line naming the problem and the choices.
// `release` accepts a key without its value (lv, rail5v, devid).
BoardFault parse_board_fault(std::string_view spec, bool release = false);
// The spec names a board fault's kind (the monitor's fault and release
// pass it to the board rather than a device).
bool names_board_fault(std::string_view spec);
// What --fault help prints.
std::string board_fault_help();

}  // namespace sim
