/*
 * Carries out typed command lines on a bench and separates such lines from console input in a
 * script. A line is cut into words, the first word picks a handler, and the handler calls the
 * bench, its board or its devices and answers through the output function. Refusals travel as
 * DeviceError from wherever they arise up to execute, which turns them into a reply, so handlers
 * check first and report success last. The script splitter works apart from the bench: it keeps
 * its state between calls, so input may be cut into chunks at any byte.
 */
#include "sim/bench/monitor.h"

#include <algorithm>
#include <cstdio>

#include "sim/bench/bench.h"
#include "sim/board/board_fault.h"
#include "sim/devices/device_kinds.h"
#include "sim/host/png_image.h"

namespace sim {

namespace {

// Split again at each comma and space by Monitor::commands(), so the separator must stay exactly
// that. A word added here is only listed; execute needs a branch for it too.
constexpr const char* kCommands = "attach, detach, list, fault, release, run, screen, leds, voltage, help, quit";
constexpr uint32_t kLongestRunMs = 3600000;

// Blanks and tabs separate words and runs of them count as one, so a blank line gives an empty
// vector. There is no quoting: an argument cannot contain a blank.
std::vector<std::string> words_of(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // With trailing blanks start equals the line's end, and the length test below keeps an
        // empty word out.
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

bool device_verb_exists(const std::string& verb) {
    for (const DeviceKind* kind : device_kinds())
        for (const DeviceVerb& v : kind->verbs)
            if (verb == v.name) return true;
    return false;
}

bool kind_takes(const DeviceKind& kind, const std::string& verb) {
    return std::any_of(kind.verbs.begin(), kind.verbs.end(), [&](const DeviceVerb& v) { return verb == v.name; });
}

std::string all_commands() {
    std::string text;
    for (const std::string& command : Monitor::commands()) text += (text.empty() ? "" : ", ") + command;
    return text;
}

// Zero is refused like a word that is no number, so detach does not look up device 0.
unsigned device_number(const std::string& word) {
    uint32_t number = 0;
    if (!DeviceSettings::parse_integer(word, number) || number == 0)
        throw DeviceError("\"" + word + "\" is not a device number (see list)");
    return number;
}

}  // namespace

std::vector<std::string> Monitor::commands() {
    std::vector<std::string> commands;
    const std::string own = kCommands;
    // "attach, detach" yields 0 to 6, then goes on at 8. At the last word find gives npos: substr
    // clamps the huge length to the end, and i is set to the size to stop the loop.
    for (size_t i = 0; i < own.size();) {
        const size_t end = own.find(", ", i);
        commands.push_back(own.substr(i, end - i));
        i = end == std::string::npos ? own.size() : end + 2;
    }
    // fault and release are the board's as well as the devices'.
    for (const DeviceKind* kind : device_kinds())
        for (const DeviceVerb& v : kind->verbs)
            if (std::find(commands.begin(), commands.end(), v.name) == commands.end()) commands.emplace_back(v.name);
    return commands;
}

Monitor::Monitor(Bench& bench, Output output) : bench_(bench), output_(std::move(output)) {}

Monitor::Outcome Monitor::execute(std::string_view line) {
    const std::vector<std::string> words = words_of(line);
    if (words.empty()) return Outcome::carry_on;
    const std::string& command = words[0];
    try {
        if (command == "quit" && words.size() == 1) return Outcome::quit;
        // The order of these tests decides who gets fault and release. Two words with a board kind
        // second (fault lv:dead) go to the board; anything else, such as fault 2 open, falls
        // through to the devices. The words that stand alone match above only without arguments,
        // so reaching "takes nothing more" means that words followed them.
        if (command == "attach") attach(words);
        else if (command == "detach") detach(words);
        else if (command == "list" && words.size() == 1) list();
        else if (command == "run") run(words);
        else if (command == "screen" && words.size() == 1) screen();
        else if (command == "leds" && words.size() == 1) say(std::string("LED ") + to_string(bench_.led()));
        else if (command == "voltage") voltage(words);
        else if ((command == "fault" || command == "release") && words.size() == 2 && names_board_fault(words[1]))
            board_fault(words);
        else if (command == "fault" && words.size() == 2 && words[1] == "help") {
            const std::string help = board_fault_help();
            // Needs a text that ends in a line feed: otherwise find would give npos, end + 1 would
            // wrap to 0 and the loop would start over without end.
            for (size_t start = 0; start < help.size();) {
                const size_t end = help.find('\n', start);
                say(help.substr(start, end - start));
                start = end + 1;
            }
        }
        else if (command == "help" && words.size() == 1) help();
        else if (device_verb_exists(command)) device_verb(words);
        else if (command == "quit" || command == "list" || command == "screen" || command == "leds" || command == "help")
            throw DeviceError(command + " takes nothing more");
        else throw DeviceError("unknown command \"" + command + "\" (commands: " + all_commands() + ")");
    } catch (const DeviceError& error) {
        // Only DeviceError becomes a reply and lets the session go on; any other exception leaves
        // execute.
        say(std::string("refused: ") + error.what());
    }
    return Outcome::carry_on;
}

void Monitor::attach(const std::vector<std::string>& words) {
    if (words.size() != 2) throw DeviceError("attach takes one description, KIND[@PIN,...][:KEY=VALUE,...]");
    const BenchDevices::Attached& attached = bench_.devices().attach(words[1]);
    say("attached " + BenchDevices::describe(attached));
}

void Monitor::detach(const std::vector<std::string>& words) {
    if (words.size() != 2) throw DeviceError("detach takes a device number (see list)");
    const unsigned number = device_number(words[1]);
    // Copied before the detach, so that the reply does not rely on the entry afterwards.
    const std::string name = bench_.devices().find(number).kind->name;
    bench_.devices().detach(number);
    say("detached " + std::to_string(number) + " " + name);
}

void Monitor::board_fault(const std::vector<std::string>& words) {
    if (words[0] == "fault") {
        // The bench acts first, so if it throws no success is reported. The reply is built from
        // the parsed fault and shows the normal form: fault short:io6-io5 answers short:io5-io6.
        bench_.fault(words[1]);
        say("board: " + parse_board_fault(words[1]).text());
    } else {
        bench_.release(words[1]);
        say("board: " + parse_board_fault(words[1], true).key() + " mended");
    }
}

void Monitor::list() {
    const std::vector<std::string> faults = bench_.board().faults();
    if (!faults.empty()) {
        std::string line = "board faults:";
        for (const std::string& fault : faults) line += " " + fault;
        say(line);
    }
    if (bench_.devices().attached().empty()) say("no devices attached");
    for (const auto& attached : bench_.devices().attached()) say(BenchDevices::describe(*attached));
}

// Finds the one device meant, by its number or as the sole taker of the verb, and passes it the
// words that remain after the verb and the number.
void Monitor::device_verb(const std::vector<std::string>& words) {
    const std::string& verb = words[0];
    std::vector<std::string> rest(words.begin() + 1, words.end());
    BenchDevices::Attached* target = nullptr;
    uint32_t number = 0;
    // A numeric first word is consumed as the device number even when a single device takes the
    // verb, so a numeric argument must then be preceded by the number.
    if (!rest.empty() && DeviceSettings::parse_integer(rest[0], number)) {
        target = &bench_.devices().find(number);
        rest.erase(rest.begin());
        if (!kind_takes(*target->kind, verb))
            throw DeviceError("device " + std::to_string(number) + " (" + target->kind->name + ") takes no " + verb);
    } else {
        std::string takers;
        unsigned count = 0;
        for (const auto& attached : bench_.devices().attached()) {
            if (!kind_takes(*attached->kind, verb)) continue;
            takers += (takers.empty() ? "" : ", ") + std::to_string(attached->number);
            // Ends up as the last taker, which is the right one only because a count other than 1
            // throws below.
            target = attached.get();
            ++count;
        }
        if (count == 0) throw DeviceError("no attached device takes " + verb);
        if (count > 1) throw DeviceError(verb + " needs a device number (devices that take it: " + takers + ")");
    }
    const std::string reply = target->device->command(verb, rest);
    say(std::to_string(target->number) + " " + target->kind->name + (reply.empty() ? "" : ": " + reply));
}

void Monitor::run(const std::vector<std::string>& words) {
    uint32_t ms = 0;
    // The limit is inclusive, one hour of simulated time. Zero is accepted and just reports the
    // present time.
    if (words.size() != 2 || !DeviceSettings::parse_integer(words[1], ms) || ms > kLongestRunMs)
        throw DeviceError("run takes a number of milliseconds (0-" + std::to_string(kLongestRunMs) + ")");
    bench_.run_for(milliseconds(ms));
    char text[48];
    std::snprintf(text, sizeof text, "now at %.3f ms", to_seconds(bench_.now()) * 1e3);
    say(text);
}

void Monitor::screen() {
    const Ssd1306* oled = bench_.board().oled();
    if (oled == nullptr) {
        say("no display module");
        return;
    }
    const std::string frame = "+" + std::string(Ssd1306::kWidth, '-') + "+";
    say(frame);
    const std::string blocks = glass_blocks(bench_.display());
    // Each row, the last included, must end in CR LF: a failed find would make end + 2 wrap to 1
    // and repeat rows for ever.
    for (size_t start = 0; start < blocks.size();) {
        const size_t end = blocks.find("\r\n", start);
        say("|" + blocks.substr(start, end - start) + "|");
        start = end + 2;
    }
    say(frame);
    say(std::string("display ") + (oled->display_on() ? "on" : "off") + ", " + std::to_string(oled->frames()) +
        " frames received");
}

void Monitor::voltage(const std::vector<std::string>& words) {
    if (words.size() != 2) throw DeviceError("voltage takes a pin (io1..io10, rs1..rs5, oled.scl, oled.sda)");
    const Net* net = bench_.devices().connector_net(words[1]);
    char text[80];
    const char* ground = words[1] == "io1" ? " (GND)" : "";
    // A floating net is reported with the voltage left on it, so that the figure is not taken for
    // a driven level.
    if (net->floating())
        std::snprintf(text, sizeof text, "%s: floating (charged to %.2f V)%s", words[1].c_str(), net->voltage(),
                      ground);
    else std::snprintf(text, sizeof text, "%s: %.2f V%s", words[1].c_str(), net->voltage(), ground);
    say(text);
}

void Monitor::help() {
    const char* const lines[] = {
        "attach DESC      clip a device on: KIND[@PIN,...][:KEY=VALUE,...] (wirrow-sim --attach help lists them)",
        "detach N         unplug device N",
        "list             the devices with their numbers, pins and state, and the board's faults",
        "fault SPEC       give the board a fault: open:PB13, short:io5-io6, lv:dead, rail5v=4.2... (fault help)",
        "release KEY      mend the board's fault KEY (open:PB13, short:io5-io6, lv, rail5v...)",
        "run MS           let MS milliseconds of simulated time pass",
        "screen           the display as text art",
        "leds             the LED colour now",
        "voltage PIN      measure a connector pin: io1..io10, rs1..rs5, oled.scl, oled.sda",
        "help             this text",
        "quit             end the program",
    };
    for (const char* line : lines) say(line);
    for (const DeviceKind* kind : device_kinds())
        for (const DeviceVerb& verb : kind->verbs) {
            std::string left = std::string(verb.name) + " [N]" + (*verb.usage ? " " : "") + verb.usage;
            // Pads to column 17, where the fixed lines above start their descriptions, or by one
            // blank when the left part is longer: "fault [N]" has 9 characters and gets 8 blanks.
            left.resize(std::max<size_t>(left.size() + 1, 17), ' ');
            say(left + kind->name + ": " + verb.help);
        }
    say("N is a device's number in list; it may be left out when one device alone takes the command");
    say("(a first word that is a number is taken for N).");
}

// For "ab", CR, key, "list", CR, LF, "c" the pieces are the console bytes "ab" and CR, the command
// "list", then "c". The key, the command's CR and its LF reach neither side.
std::vector<MonitorScript::Piece> MonitorScript::feed(std::string_view bytes) {
    std::vector<Piece> pieces;
    std::string typed;
    for (const char c : bytes) {
        // Set only by a CR that ended a command, and good for one byte. As a member it also
        // catches an LF that arrives first in the next call.
        if (skip_lf_) {
            skip_lf_ = false;
            if (c == '\n') continue;
        }
        if (in_command_) {
            if (c != '\r' && c != '\n') {
                command_ += c;
                continue;
            }
            in_command_ = false;
            skip_lf_ = c == '\r';
            // The command's line end counts as a line start, so a key right after it opens another
            // command.
            line_start_ = true;
            // Bytes typed before the command go out first, which keeps the pieces in input order.
            if (!typed.empty()) pieces.push_back({false, std::move(typed)});
            typed.clear();
            pieces.push_back({true, std::move(command_)});
            command_.clear();
            continue;
        }
        if (c == Monitor::kKey && line_start_) {
            in_command_ = true;
            continue;
        }
        typed += c;
        line_start_ = c == '\r' || c == '\n';
    }
    // Console bytes are not held back for the next call, whereas a half-read command stays in
    // command_.
    if (!typed.empty()) pieces.push_back({false, std::move(typed)});
    return pieces;
}

// A key with nothing after it gives an empty command, not nullopt.
std::optional<std::string> MonitorScript::finish() {
    if (!in_command_) return std::nullopt;
    in_command_ = false;
    return std::move(command_);
}

}  // namespace sim
