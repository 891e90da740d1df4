/*
 * Translates board fault specs between text and BoardFault values, and lists them for help. A spec
 * is cut at its first colon or equals sign into a kind and a rest; parsing checks the rest against
 * what that kind allows and throws DeviceError on a mismatch. From the resulting value, key()
 * names the broken part and text() writes the whole spec in its normal form. Faults that exclude
 * each other share a key. When releasing, the parser also takes the bare key of kinds that have
 * several forms or a value, and the result then serves for its key alone.
 */
#include "sim/board/board_fault.h"

#include <array>
#include <cstdio>

#include "sim/devices/bench_device.h"

namespace sim {

namespace {

// The micro-controller pins wired to the I/O signals.
constexpr std::array<const char*, 13> kIoPins = {"PB12", "PD2", "PB13", "PC11", "PB11", "PC8", "PB15",
                                                 "PC12", "PB10", "PC9",  "PC6", "PB14", "PC10"};
// Only the text of the error for an unknown kind. A new kind also has to go into
// names_board_fault, or the monitor will not send it to the board, and into key(), text(),
// parse_board_fault and the help.
constexpr const char* kKinds =
    "open, short, lv, hv, rail5v, rail3v3, pullup, pullups, switch5v, switch3v3, lvfeed, rs485, rs232, can, devid, "
    "flashsize";

// The I/O connector's pins as a connector open names them: the power pins
// by what they carry (io1..io4 also taken), the signals as io5..io10.
std::string connector_pin(std::string_view name) {
    // The order is the pin order: index 0 is io1, so io2 becomes "5v". Both spellings thus give
    // one name and, through it, one key. An unknown name gives an empty string, which the parser
    // uses as its test.
    const char* const power[] = {"gnd", "5v", "3v3", "lv"};
    for (unsigned i = 0; i < 4; ++i)
        if (name == power[i] || name == "io" + std::to_string(i + 1)) return power[i];
    for (unsigned n = 5; n <= 10; ++n)
        if (name == "io" + std::to_string(n)) return std::string(name);
    return "";
}

// Exact names only, so io05 or io11 fail. The parser relies on this when it reads the digits after
// "io" with std::stoi, which therefore cannot throw there.
bool io_signal_pin(std::string_view name) {
    return name.size() >= 3 && name.substr(0, 2) == "io" &&
           (name == "io5" || name == "io6" || name == "io7" || name == "io8" || name == "io9" || name == "io10");
}

// The first separator wins: "lv:offset=0.4" gives "lv" and leaves the equals sign in the rest.
// Without a separator the whole spec is the kind.
std::string kind_of(std::string_view spec) {
    const size_t end = spec.find_first_of(":=");
    return std::string(spec.substr(0, end));
}

// Declared noreturn because callers go on without a return after it, relying on the throw.
[[noreturn]] void refuse(std::string_view spec, const std::string& why) {
    throw DeviceError("fault " + std::string(spec) + ": " + why);
}

// Both bounds are allowed values. The spec is passed along only for the message.
double number(std::string_view spec, std::string_view text, double min, double max) {
    double value = 0;
    if (!DeviceSettings::parse_number(text, value)) refuse(spec, "\"" + std::string(text) + "\" is not a number");
    if (value < min || value > max) {
        char range[64];
        std::snprintf(range, sizeof range, "%g is out of range (%g to %g)", value, min, max);
        refuse(spec, range);
    }
    return value;
}

uint32_t integer(std::string_view spec, std::string_view text, uint32_t max) {
    uint32_t value = 0;
    if (!DeviceSettings::parse_integer(text, value) || value > max)
        refuse(spec, "\"" + std::string(text) + "\" is not a number from 0 to " + std::to_string(max));
    return value;
}

}  // namespace

// Faults of one part give the same key whatever their form: lv:dead and lv:offset=0.4 are both
// "lv". Where a part is one of several alike, its name in a belongs to the key.
std::string BoardFault::key() const {
    switch (kind) {
        case Kind::open: return "open:" + a;
        case Kind::shorted: return "short:" + a + "-" + b;
        case Kind::lv_dead:
        case Kind::lv_offset:
        case Kind::lv_ignores_dac:
        case Kind::lv_stuck_on: return "lv";
        case Kind::hv_dead:
        case Kind::hv_offset:
        case Kind::hv_ignores_dac:
        case Kind::hv_stuck_on: return "hv";
        case Kind::rail5v: return "rail5v";
        case Kind::rail3v3: return "rail3v3";
        case Kind::pullup: return "pullup:" + a;
        case Kind::pullups_dead: return "pullups";
        case Kind::switch_stuck_on:
        case Kind::switch_stuck_off: return a;
        case Kind::lv_feed_dead:
        case Kind::lv_feed_stuck_on: return "lvfeed";
        case Kind::transceiver: return a;
        // Shares the prefix with a broken trace but cannot clash with it, as the names differ:
        // open:PB13 against open:io5.
        case Kind::connector_open: return "open:" + a;
        case Kind::rs485_driver_dead:
        case Kind::rs485_receiver_dead: return "rs485";
        case Kind::rs232_channel_dead: return "rs232";
        case Kind::can_no_timeout: return "can";
        case Kind::dev_id: return "devid";
        case Kind::flash_size: return "flashsize";
    }
    // Reached only with a kind outside the enumeration; the switch has no default, so a compiler
    // can warn of an enumerator left out.
    return "";
}

// Gives a spec that parse_board_fault accepts again. Values pass through %g, so they keep six
// significant digits: an offset of 0.1234567 reads 0.123457.
std::string BoardFault::text() const {
    char number[32];
    switch (kind) {
        case Kind::lv_dead: return "lv:dead";
        case Kind::hv_dead: return "hv:dead";
        case Kind::transceiver: return a + ":dead";
        case Kind::pullups_dead:
        case Kind::lv_feed_dead: return key() + ":dead";
        case Kind::lv_feed_stuck_on: return "lvfeed:stuck-on";
        case Kind::switch_stuck_on: return a + ":stuck-on";
        case Kind::switch_stuck_off: return a + ":stuck-off";
        case Kind::lv_ignores_dac:
        case Kind::hv_ignores_dac: return key() + ":ignores-dac";
        case Kind::lv_stuck_on:
        case Kind::hv_stuck_on: return key() + ":stuck-on";
        case Kind::rs485_driver_dead: return "rs485:driver-dead";
        case Kind::rs485_receiver_dead: return "rs485:receiver-dead";
        case Kind::rs232_channel_dead: return "rs232:channel" + std::to_string(static_cast<unsigned>(value)) + "-dead";
        case Kind::can_no_timeout: return "can:no-timeout";
        case Kind::lv_offset:
        case Kind::hv_offset:
            std::snprintf(number, sizeof number, "%g", value);
            return key() + ":offset=" + number;
        case Kind::rail5v:
        case Kind::rail3v3:
            std::snprintf(number, sizeof number, "%g", value);
            return key() + "=" + number;
        case Kind::dev_id:
            // Three hex digits hold the parser's limit of 0xFFF, as the four of the flash size
            // below hold 0xFFFF.
            std::snprintf(number, sizeof number, "devid=0x%03x", static_cast<unsigned>(value));
            return number;
        case Kind::flash_size:
            std::snprintf(number, sizeof number, "flashsize=0x%04x", static_cast<unsigned>(value));
            return number;
        // Opens, shorts and single pull-ups, whose key is already the whole spec.
        default: return key();
    }
}

// Looks at the kind alone, so a malformed spec such as lv:nonsense also counts; the parser then
// refuses it with a precise message.
bool names_board_fault(std::string_view spec) {
    const std::string kind = kind_of(spec);
    for (const char* k : {"open", "short", "lv", "hv", "rail5v", "rail3v3", "pullup", "pullups", "switch5v",
                          "switch3v3", "lvfeed", "rs485", "rs232", "can", "devid", "flashsize"})
        if (kind == k) return true;
    return false;
}

// The kinds are tried in turn and each block returns or throws, so the last line is reached only
// by an unknown kind. With release set, a bare key is enough for kinds whose key leaves out their
// form or value; open, short and pullup need the full spec in both cases, because it is their key.
BoardFault parse_board_fault(std::string_view spec, bool release) {
    const std::string kind = kind_of(spec);
    const std::string_view rest = kind.size() < spec.size() ? spec.substr(kind.size() + 1) : std::string_view();
    // Not the same as a rest that is not empty: "lv:" has a separator and an empty rest, so it is
    // refused even for a release.
    const bool has_rest = kind.size() < spec.size();
    const char separator = has_rest ? spec[kind.size()] : '\0';
    BoardFault fault{};
    // A connector pin's open, and the transceivers with a part of them dead.
    if (kind == "open" && separator == ':' && !connector_pin(rest).empty()) {
        fault.kind = BoardFault::Kind::connector_open;
        // Stores the normal name, so open:io2 and open:5v are one fault with the key open:5v.
        fault.a = connector_pin(rest);
        return fault;
    }
    // Has to come before the general transceiver block further down, which accepts only "dead" and
    // would refuse these.
    if (separator == ':' && ((kind == "rs485" && (rest == "driver-dead" || rest == "receiver-dead")) ||
                             (kind == "rs232" && (rest == "channel1-dead" || rest == "channel2-dead")) ||
                             (kind == "can" && rest == "no-timeout"))) {
        fault.a = kind;
        if (rest == "driver-dead") fault.kind = BoardFault::Kind::rs485_driver_dead;
        else if (rest == "receiver-dead") fault.kind = BoardFault::Kind::rs485_receiver_dead;
        else if (rest == "no-timeout") fault.kind = BoardFault::Kind::can_no_timeout;
        else {
            fault.kind = BoardFault::Kind::rs232_channel_dead;
            // The channel number itself, which text() prints back; only the two channel forms can
            // reach this branch.
            fault.value = rest == "channel1-dead" ? 1 : 2;
        }
        return fault;
    }
    if (kind == "open") {
        if (separator != ':') refuse(spec, "open takes a pin: open:PB13, open:io5");
        for (const char* pin : kIoPins)
            if (rest == pin) {
                fault.kind = BoardFault::Kind::open;
                fault.a = pin;
                return fault;
            }
        // Connector pins have returned earlier, so a name that gets here belongs to neither group.
        refuse(spec, "\"" + std::string(rest) +
                         "\" is neither a micro-controller pin of an I/O signal (PB10-PB15, PC6, PC8-PC12, PD2) "
                         "nor a pin of the I/O connector (io5..io10, gnd, 5v, 3v3, lv)");
    }
    if (kind == "short") {
        // Splits at the first dash; with a second one, as in io5-io6-io7, the remainder "io6-io7"
        // is refused as a pin name.
        const size_t dash = rest.find('-');
        if (separator != ':' || dash == std::string_view::npos) refuse(spec, "short takes two pins: short:io5-io6");
        std::string a(rest.substr(0, dash)), b(rest.substr(dash + 1));
        // Puts the signal first, so short:gnd-io7 becomes short:io7-gnd. If a is still no signal
        // after this, neither end is one.
        if (!io_signal_pin(a) && io_signal_pin(b)) std::swap(a, b);
        if (!io_signal_pin(a)) refuse(spec, "a short needs an I/O signal, io5..io10");
        if (!io_signal_pin(b) && b != "gnd" && b != "3v3" && b != "5v" && b != "lv" && b != "hv")
            refuse(spec, "\"" + b + "\" is neither an I/O signal (io5..io10) nor gnd, 3v3, 5v, lv or hv");
        if (a == b) refuse(spec, "a short needs two different pins");
        // One key for both orders.
        if (io_signal_pin(b) && std::stoi(b.substr(2)) < std::stoi(a.substr(2))) std::swap(a, b);
        fault.kind = BoardFault::Kind::shorted;
        fault.a = a;
        fault.b = b;
        return fault;
    }
    if (kind == "lv" || kind == "hv") {
        const bool lv = kind == "lv";
        // Dead merely stands in here: each fault of the regulator has the same key, so a release
        // by "lv" finds whichever is set.
        if (release && !has_rest) {
            fault.kind = lv ? BoardFault::Kind::lv_dead : BoardFault::Kind::hv_dead;
            return fault;
        }
        if (separator == ':' && rest == "dead") {
            fault.kind = lv ? BoardFault::Kind::lv_dead : BoardFault::Kind::hv_dead;
            return fault;
        }
        if (separator == ':' && rest == "ignores-dac") {
            fault.kind = lv ? BoardFault::Kind::lv_ignores_dac : BoardFault::Kind::hv_ignores_dac;
            return fault;
        }
        if (separator == ':' && rest == "stuck-on") {
            fault.kind = lv ? BoardFault::Kind::lv_stuck_on : BoardFault::Kind::hv_stuck_on;
            return fault;
        }
        // "offset=" has seven characters, so the number starts at index 7: "offset=0.4" leaves
        // "0.4". A shorter rest is clamped by substr and fails the comparison.
        if (separator == ':' && rest.substr(0, 7) == "offset=") {
            fault.kind = lv ? BoardFault::Kind::lv_offset : BoardFault::Kind::hv_offset;
            // The offset may have either sign, within 5 V for lv and 20 V for hv.
            fault.value = lv ? number(spec, rest.substr(7), -5, 5) : number(spec, rest.substr(7), -20, 20);
            return fault;
        }
        refuse(spec, kind + " takes dead, offset=VOLTS, ignores-dac or stuck-on: " + kind + ":dead, " + kind +
                         ":offset=0.4");
    }
    if (kind == "rail5v" || kind == "rail3v3") {
        fault.kind = kind == "rail5v" ? BoardFault::Kind::rail5v : BoardFault::Kind::rail3v3;
        // The kind is set before this return because key() needs it; the value stays 0 and is not
        // part of the key.
        if (release && !has_rest) return fault;
        if (separator != '=') refuse(spec, kind + " takes a voltage: " + kind + "=4.2");
        // 0 V is allowed, which stands for a rail that is down; the upper limits are 6 V and 3.6
        // V.
        fault.value = fault.kind == BoardFault::Kind::rail5v ? number(spec, rest, 0, 6) : number(spec, rest, 0, 3.6);
        return fault;
    }
    if (kind == "pullup") {
        if (separator != ':' || !io_signal_pin(rest)) refuse(spec, "pullup takes an I/O signal: pullup:io8 (io5..io10)");
        fault.kind = BoardFault::Kind::pullup;
        fault.a = rest;
        return fault;
    }
    if (kind == "pullups") {
        // Two forms pass: the bare key on release, or ":dead" in either case.
        if (!(release && !has_rest) && !(separator == ':' && rest == "dead"))
            refuse(spec, "pullups takes dead: pullups:dead");
        fault.kind = BoardFault::Kind::pullups_dead;
        return fault;
    }
    if (kind == "lvfeed") {
        // Set ahead of the test so that a match can return at once; on a mismatch the kind is
        // overwritten and the second form tried.
        fault.kind = BoardFault::Kind::lv_feed_dead;
        if ((release && !has_rest) || (separator == ':' && rest == "dead")) return fault;
        fault.kind = BoardFault::Kind::lv_feed_stuck_on;
        if (separator == ':' && rest == "stuck-on") return fault;
        refuse(spec, "lvfeed takes dead or stuck-on: lvfeed:dead");
    }
    if (kind == "switch5v" || kind == "switch3v3") {
        // key() and text() take the name of the switch from a, as both switches share the same two
        // kinds.
        fault.a = kind;
        fault.kind = BoardFault::Kind::switch_stuck_on;
        if ((release && !has_rest) || (separator == ':' && rest == "stuck-on")) return fault;
        fault.kind = BoardFault::Kind::switch_stuck_off;
        if (separator == ':' && rest == "stuck-off") return fault;
        refuse(spec, kind + " takes stuck-on or stuck-off: " + kind + ":stuck-on");
    }
    if (kind == "rs485" || kind == "rs232" || kind == "can") {
        const char* const others = kind == "rs485"   ? ", driver-dead or receiver-dead"
                                   : kind == "rs232" ? ", channel1-dead or channel2-dead"
                                                     : " or no-timeout";
        // Only "dead" is tested, since the partial forms returned above; they are named in the
        // message all the same. A bare release of rs485 also mends rs485:driver-dead, as both have
        // the key "rs485".
        if (!(release && !has_rest) && !(separator == ':' && rest == "dead"))
            refuse(spec, kind + " takes dead" + others + ": " + kind + ":dead");
        fault.kind = BoardFault::Kind::transceiver;
        fault.a = kind;
        return fault;
    }
    if (kind == "devid" || kind == "flashsize") {
        const bool dev = kind == "devid";
        fault.kind = dev ? BoardFault::Kind::dev_id : BoardFault::Kind::flash_size;
        if (release && !has_rest) return fault;
        // The equals sign is required, so devid:0x410 is refused although its number would fit.
        if (separator != '=') refuse(spec, kind + (dev ? " takes a DEV_ID: devid=0x410" : " takes KiB: flashsize=0xffff"));
        fault.value = integer(spec, rest, dev ? 0xFFF : 0xFFFF);
        return fault;
    }
    throw DeviceError("unknown board fault \"" + std::string(spec) + "\" (faults: " + kKinds +
                      "; --fault help lists them)");
}

// Every line, the last too, ends in a line feed, on which the monitor's line splitter depends. The
// limits and names told here are plain text and have to be kept in step with the parser by hand.
std::string board_fault_help() {
    return "Board faults (--fault SPEC, repeatable; fault SPEC and release KEY in the monitor):\n"
           "  open:PIN          the trace from PIN to its I/O signal broken (PB10-PB15, PC6,\n"
           "                    PC8-PC12, PD2): the pin is left on its own\n"
           "  short:A-B         a short between I/O signals, or from one to gnd or a rail\n"
           "                    (A, B: io5..io10, gnd, 3v3, 5v, lv, hv), e.g. short:io5-io6,\n"
           "                    short:io7-gnd, short:io5-lv\n"
           "  lv:dead, hv:dead  the LV or HV regulator gives nothing\n"
           "  lv:offset=V, hv:offset=V  the regulator's output V volts off its set point\n"
           "  lv:ignores-dac, hv:ignores-dac  the regulator stays at its default output\n"
           "                    (3.2 V, 13.75 V) whatever the DAC sets\n"
           "  lv:stuck-on, hv:stuck-on  the regulator regulates while disabled too\n"
           "  rail5v=V, rail3v3=V  the 5V (USB) or 3V3 rail at V volts\n"
           "  pullup:ioN        the embedded pull-up of that I/O signal missing (io5..io10)\n"
           "  pullups:dead      the switch of the embedded pull-ups never closes (PA15)\n"
           "  switch5v:stuck-on, switch3v3:stuck-on  the switch of the 5V or 3V3 output\n"
           "                    (I/O pins 2, 3) conducts whatever PB3 says\n"
           "  switch5v:stuck-off, switch3v3:stuck-off  it never conducts\n"
           "  lvfeed:dead, lvfeed:stuck-on  the switch that feeds 5V into LV (PB4) never\n"
           "                    closes, or never opens\n"
           "  rs485:dead, rs232:dead, can:dead  a transceiver that does nothing (full flavour)\n"
           "  open:ioN, open:gnd, open:5v, open:3v3, open:lv  the I/O connector's pin parted\n"
           "                    from the board (io5..io10 the I/O signals; io1..io4 name the\n"
           "                    others too): a device or the jumper on it finds nothing there\n"
           "  rs485:driver-dead, rs485:receiver-dead  the RS-485 part with only its driver or\n"
           "                    only its receiver dead\n"
           "  rs232:channel1-dead, rs232:channel2-dead  one of the RS-232 part's two channels\n"
           "                    dead (1: TX and RX, 2: RTS and CTS)\n"
           "  can:no-timeout    the CAN part without its dominant time-out: TX held low keeps\n"
           "                    the bus dominant\n"
           "  devid=ID          a chip whose DBGMCU_IDCODE tells DEV_ID ID (0x414 is right;\n"
           "                    0: a part whose register cannot be read)\n"
           "  flashsize=KIB     a chip whose flash size register holds KIB (0xffff: never\n"
           "                    programmed)\n"
           "A fault's key names what is broken: the whole spec for open, short and\n"
           "pullup, else the text before its first : or = (lv, rail5v, switch5v, devid);\n"
           "giving a key again replaces its fault, release KEY mends it.\n";
}

}  // namespace sim
