/*
 * Builds what the web server sends to its pages: JSON text for the board's state and the bench's
 * kinds, and packed bytes for the display. Each call reads the bench afresh and returns a new
 * string; nothing is remembered here between calls. The server does the remembering: it compares a
 * result with the last one it sent and skips an unchanged one, so an unchanged board has to give
 * the same text. The JSON is joined by hand, with text from elsewhere passed through json_string
 * and measured values through number.
 */
#include "sim/web/board_state.h"

#include <cstdio>

#include "sim/bench/bench.h"
#include "sim/board/board_fault.h"
#include "sim/devices/device_kinds.h"

namespace sim {

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u >= 0x7F) {
            // Bytes outside ASCII stand for themselves, one code point each:
            // the page sees every byte and the JSON stays valid UTF-8.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

// Three fixed decimals, so 3.30004 and 3.3 both read "3.300" and such small drift does not make
// the state look changed to the server.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// One connector pin: its name, the label the mode gives it, and what is on it.
std::string pin_json(Bench& bench, const std::string& name, const std::string& label) {
    std::string out = "{\"pin\":" + json_string(name) + ",\"label\":" + json_string(label);
    Net* net = nullptr;
    try {
        net = bench.devices().connector_net(name);
    } catch (const DeviceError&) {
        // An unwired pin keeps its place in the array but has no v, level or floating, so a reader
        // must look at wired first.
        return out + ",\"wired\":false}";
    }
    return out + ",\"v\":" + number(net->voltage()) + ",\"level\":" + (net->level() ? "1" : "0") +
           ",\"floating\":" + (net->floating() ? "true" : "false") + "}";
}

std::string rail_json(Bench& bench, const char* name, Rail rail, bool on, double set) {
    return std::string("{\"name\":") + json_string(name) + ",\"on\":" + (on ? "true" : "false") +
           ",\"set\":" + number(on ? set : 0.0) + ",\"v\":" + number(bench.rail(rail)) + "}";
}

}  // namespace

std::string board_state_json(Bench& bench) {
    WirrowBoard& board = bench.board();
    std::string out = "{\"t\":\"state\",\"time\":" + number(to_seconds(bench.now()));
    // The server's publish() compares the state from ,"led" onwards to leave the time out. This
    // key must stay right behind the time: a field put before it would change unnoticed.
    out += ",\"led\":" + json_string(to_string(bench.led()));
    out += ",\"rails\":[" + rail_json(bench, "5V", Rail::out_5v, board.outputs_on(), WirrowBoard::kUsbVolts);
    out += "," + rail_json(bench, "3V3", Rail::out_3v3, board.outputs_on(), WirrowBoard::k3v3Volts);
    out += "," + rail_json(bench, "LV", Rail::lv, board.lv_regulator_on(), board.lv_regulator_setpoint());
    if (board.flavour() == Flavour::full)
        out += "," + rail_json(bench, "HV", Rail::hv, board.hv_regulator_on(), board.hv_regulator_setpoint());
    out += "],\"io\":[";
    const std::vector<std::string> io = bench.pinout(false);
    for (size_t i = 0; i < io.size(); ++i) out += (i ? "," : "") + pin_json(bench, "io" + std::to_string(i + 1), io[i]);
    out += "],\"rs\":[";
    if (board.flavour() == Flavour::full) {
        const std::vector<std::string> rs = bench.pinout(true);
        for (size_t i = 0; i < rs.size(); ++i)
            out += (i ? "," : "") + pin_json(bench, "rs" + std::to_string(i + 1), rs[i]);
    }
    out += "],\"devices\":[";
    bool first = true;
    for (const auto& attached : bench.devices().attached()) {
        out += (first ? "" : ",") + std::string("{\"number\":") + std::to_string(attached->number) +
               ",\"kind\":" + json_string(attached->kind->name) +
               ",\"text\":" + json_string(BenchDevices::describe(*attached)) + "}";
        first = false;
    }
    out += "],\"faults\":[";
    // Set again for the second list, or the faults would start with a comma after any attached
    // device.
    first = true;
    for (const std::string& fault : board.faults()) {
        out += (first ? "" : ",") + json_string(fault);
        first = false;
    }
    out += "],\"halted\":" + json_string(bench.runner().halted() ? bench.runner().halt_reason() : "") + "}";
    return out;
}

std::string display_bits(Bench& bench) {
    const Ssd1306::Glass glass = bench.display();
    std::string bits(Ssd1306::kWidth * Ssd1306::kHeight / 8, '\0');
    for (unsigned y = 0; y < Ssd1306::kHeight; ++y)
        for (unsigned x = 0; x < Ssd1306::kWidth; ++x)
            if (glass[y][x]) bits[(y * Ssd1306::kWidth + x) / 8] |= static_cast<char>(0x80 >> (x % 8));
    return bits;
}

std::string bench_kinds_json() {
    std::string out = "{\"t\":\"kinds\",\"kinds\":[";
    bool first = true;
    for (const DeviceKind* kind : device_kinds()) {
        out += (first ? "" : ",") + std::string("{\"name\":") + json_string(kind->name) +
               ",\"summary\":" + json_string(kind->summary) + ",\"verbs\":[";
        for (size_t i = 0; i < kind->verbs.size(); ++i)
            out += (i ? "," : "") + std::string("{\"name\":") + json_string(kind->verbs[i].name) +
                   ",\"usage\":" + json_string(kind->verbs[i].usage) + ",\"help\":" + json_string(kind->verbs[i].help) +
                   "}";
        out += "]}";
        first = false;
    }
    out += "],\"attach_help\":" + json_string(BenchDevices::help());
    out += ",\"fault_help\":" + json_string(board_fault_help()) + "}";
    return out;
}

}  // namespace sim
