#include "sim/board/board_fault.h"

#include <array>
#include <cstdio>

#include "sim/devices/bench_device.h"

namespace sim {

namespace {

// The micro-controller pins wired to the I/O signals.
constexpr std::array<const char*, 13> kIoPins = {"PB12", "PD2", "PB13", "PC11", "PB11", "PC8", "PB15",
                                                 "PC12", "PB10", "PC9",  "PC6", "PB14", "PC10"};
constexpr const char* kKinds =
    "open, short, lv, hv, rail5v, rail3v3, pullup, pullups, switch5v, switch3v3, lvfeed, rs485, rs232, can, devid, "
    "flashsize";

bool io_signal_pin(std::string_view name) {
    return name.size() >= 3 && name.substr(0, 2) == "io" &&
           (name == "io5" || name == "io6" || name == "io7" || name == "io8" || name == "io9" || name == "io10");
}

std::string kind_of(std::string_view spec) {
    const size_t end = spec.find_first_of(":=");
    return std::string(spec.substr(0, end));
}

[[noreturn]] void refuse(std::string_view spec, const std::string& why) {
    throw DeviceError("fault " + std::string(spec) + ": " + why);
}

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
        case Kind::lv_feed_dead: return "lvfeed";
        case Kind::transceiver: return a;
        case Kind::dev_id: return "devid";
        case Kind::flash_size: return "flashsize";
    }
    return "";
}

std::string BoardFault::text() const {
    char number[32];
    switch (kind) {
        case Kind::lv_dead: return "lv:dead";
        case Kind::hv_dead: return "hv:dead";
        case Kind::transceiver: return a + ":dead";
        case Kind::pullups_dead:
        case Kind::lv_feed_dead: return key() + ":dead";
        case Kind::switch_stuck_on: return a + ":stuck-on";
        case Kind::switch_stuck_off: return a + ":stuck-off";
        case Kind::lv_ignores_dac:
        case Kind::hv_ignores_dac: return key() + ":ignores-dac";
        case Kind::lv_stuck_on:
        case Kind::hv_stuck_on: return key() + ":stuck-on";
        case Kind::lv_offset:
        case Kind::hv_offset:
            std::snprintf(number, sizeof number, "%g", value);
            return key() + ":offset=" + number;
        case Kind::rail5v:
        case Kind::rail3v3:
            std::snprintf(number, sizeof number, "%g", value);
            return key() + "=" + number;
        case Kind::dev_id:
            std::snprintf(number, sizeof number, "devid=0x%03x", static_cast<unsigned>(value));
            return number;
        case Kind::flash_size:
            std::snprintf(number, sizeof number, "flashsize=0x%04x", static_cast<unsigned>(value));
            return number;
        default: return key();
    }
}

bool names_board_fault(std::string_view spec) {
    const std::string kind = kind_of(spec);
    for (const char* k : {"open", "short", "lv", "hv", "rail5v", "rail3v3", "pullup", "pullups", "switch5v",
                          "switch3v3", "lvfeed", "rs485", "rs232", "can", "devid", "flashsize"})
        if (kind == k) return true;
    return false;
}

BoardFault parse_board_fault(std::string_view spec, bool release) {
    const std::string kind = kind_of(spec);
    const std::string_view rest = kind.size() < spec.size() ? spec.substr(kind.size() + 1) : std::string_view();
    const bool has_rest = kind.size() < spec.size();
    const char separator = has_rest ? spec[kind.size()] : '\0';
    BoardFault fault{};
    if (kind == "open") {
        if (separator != ':') refuse(spec, "open takes a pin: open:PB13");
        for (const char* pin : kIoPins)
            if (rest == pin) {
                fault.kind = BoardFault::Kind::open;
                fault.a = pin;
                return fault;
            }
        refuse(spec, "\"" + std::string(rest) +
                         "\" is no micro-controller pin of an I/O signal (PB10-PB15, PC6, PC8-PC12, PD2)");
    }
    if (kind == "short") {
        const size_t dash = rest.find('-');
        if (separator != ':' || dash == std::string_view::npos) refuse(spec, "short takes two pins: short:io5-io6");
        std::string a(rest.substr(0, dash)), b(rest.substr(dash + 1));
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
        if (separator == ':' && rest.substr(0, 7) == "offset=") {
            fault.kind = lv ? BoardFault::Kind::lv_offset : BoardFault::Kind::hv_offset;
            fault.value = lv ? number(spec, rest.substr(7), -5, 5) : number(spec, rest.substr(7), -20, 20);
            return fault;
        }
        refuse(spec, kind + " takes dead, offset=VOLTS, ignores-dac or stuck-on: " + kind + ":dead, " + kind +
                         ":offset=0.4");
    }
    if (kind == "rail5v" || kind == "rail3v3") {
        fault.kind = kind == "rail5v" ? BoardFault::Kind::rail5v : BoardFault::Kind::rail3v3;
        if (release && !has_rest) return fault;
        if (separator != '=') refuse(spec, kind + " takes a voltage: " + kind + "=4.2");
        fault.value = fault.kind == BoardFault::Kind::rail5v ? number(spec, rest, 0, 6) : number(spec, rest, 0, 3.6);
        return fault;
    }
    if (kind == "pullup") {
        if (separator != ':' || !io_signal_pin(rest)) refuse(spec, "pullup takes an I/O signal: pullup:io8 (io5..io10)");
        fault.kind = BoardFault::Kind::pullup;
        fault.a = rest;
        return fault;
    }
    if (kind == "pullups" || kind == "lvfeed") {
        if (!(release && !has_rest) && !(separator == ':' && rest == "dead"))
            refuse(spec, kind + " takes dead: " + kind + ":dead");
        fault.kind = kind == "pullups" ? BoardFault::Kind::pullups_dead : BoardFault::Kind::lv_feed_dead;
        return fault;
    }
    if (kind == "switch5v" || kind == "switch3v3") {
        fault.a = kind;
        fault.kind = BoardFault::Kind::switch_stuck_on;
        if ((release && !has_rest) || (separator == ':' && rest == "stuck-on")) return fault;
        fault.kind = BoardFault::Kind::switch_stuck_off;
        if (separator == ':' && rest == "stuck-off") return fault;
        refuse(spec, kind + " takes stuck-on or stuck-off: " + kind + ":stuck-on");
    }
    if (kind == "rs485" || kind == "rs232" || kind == "can") {
        if (!(release && !has_rest) && !(separator == ':' && rest == "dead"))
            refuse(spec, kind + " takes dead: " + kind + ":dead");
        fault.kind = BoardFault::Kind::transceiver;
        fault.a = kind;
        return fault;
    }
    if (kind == "devid" || kind == "flashsize") {
        const bool dev = kind == "devid";
        fault.kind = dev ? BoardFault::Kind::dev_id : BoardFault::Kind::flash_size;
        if (release && !has_rest) return fault;
        if (separator != '=') refuse(spec, kind + (dev ? " takes a DEV_ID: devid=0x410" : " takes KiB: flashsize=0xffff"));
        fault.value = integer(spec, rest, dev ? 0xFFF : 0xFFFF);
        return fault;
    }
    throw DeviceError("unknown board fault \"" + std::string(spec) + "\" (faults: " + kKinds +
                      "; --fault help lists them)");
}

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
           "  lvfeed:dead       the switch that feeds 5V into LV never closes (PB4)\n"
           "  rs485:dead, rs232:dead, can:dead  a transceiver that does nothing (full flavour)\n"
           "  devid=ID          a chip whose DBGMCU_IDCODE tells DEV_ID ID (0x414 is right;\n"
           "                    0: a part whose register cannot be read)\n"
           "  flashsize=KIB     a chip whose flash size register holds KIB (0xffff: never\n"
           "                    programmed)\n"
           "A fault's key names what is broken: the whole spec for open, short and\n"
           "pullup, else the text before its first : or = (lv, rail5v, switch5v, devid);\n"
           "giving a key again replaces its fault, release KEY mends it.\n";
}

}  // namespace sim
