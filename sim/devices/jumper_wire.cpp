/*
 * Joins two board pins through a Resistor, moved by a monitor command or by prompts read off the
 * board's console. Console bytes go through console_byte(), which builds lines, to line(), which
 * recognises the pins test's prompts, and on to request(), which waits kHumanDelay before place()
 * makes the connection. pending_ holds the one scheduled move; a placement by command, a new
 * request and the end of a test cancel it first. following_ is set from a start line to an end
 * line, and requests outside that span are ignored.
 */
#include "sim/devices/jumper_wire.h"

#include <cstdlib>

namespace sim {

namespace {

constexpr const char* kFixedEnd = "io4";
constexpr const char* kToPin = "connect I/O pin 4 to I/O pin ";
constexpr const char* kToRsPin = "connect I/O pin 4 to RS/CAN pin ";
constexpr const char* kRsToRs = "connect RS/CAN pin ";
constexpr const char* kStart = "connect one lead of jumper wire to I/O pin 4";
constexpr const char* kEnds[] = {"pins test succeeded", "pins test failed", "pins test aborted",
                                 "user interrupted the test", "the test procedure has been aborted"};

// The number right after `prefix` in `text`, or 0.
unsigned number_after(const std::string& text, const char* prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return 0;
    return static_cast<unsigned>(std::strtoul(text.c_str() + at + std::string_view(prefix).size(), nullptr, 10));
}

}  // namespace

const DeviceKind JumperWire::kKind = {
    "jumper",
    "a jumper wire, one end on io4 and the other moved as the pins test asks (monitor: jumper PIN)",
    {},
    0,
    {{"auto", "no", "follow the board's pins test from its console", true},
     {"wrong", "none", "a pin auto touches first at each step, or none"}},
    {{"jumper", "PIN [PIN] | none", "put the free end on PIN (the other on io4), join two pins, or take it off"}},
    &JumperWire::make,
};

std::unique_ptr<BenchDevice> JumperWire::make(DeviceContext& context) {
    const bool automatic = context.settings.flag("auto");
    std::string wrong = context.settings.text("wrong");
    if (wrong == "none") wrong.clear();
    else {
        // Looked up here only to have a bad pin name reported against the key at setup; request()
        // would swallow the error later.
        try {
            (void)context.connector(wrong);
        } catch (const DeviceError& error) {
            context.settings.fail("wrong", error.what());
        }
        if (wrong == kFixedEnd) context.settings.fail("wrong", "is the pin the wire's other end stays on");
    }
    return std::make_unique<JumperWire>(context.scheduler, context.connector, context.console, automatic, wrong);
}

JumperWire::JumperWire(Scheduler& scheduler, Connector connector, ConsoleTap& console, bool automatic,
                       std::string wrong)
    : scheduler_(scheduler),
      connector_(std::move(connector)),
      console_(console),
      automatic_(automatic),
      wrong_(std::move(wrong)) {
    if (automatic_) listener_ = console_.listen([this](uint8_t value) { console_byte(value); });
}

JumperWire::~JumperWire() {
    cancel();
    if (automatic_) console_.unlisten(listener_);
}

void JumperWire::place(const std::string& a, const std::string& b) {
    if (a == b) throw DeviceError("jumper: a wire needs two different pins");
    // Both pins are looked up before the old wire goes, so an unknown one leaves the wire as it
    // was.
    Net* net_a = connector_(a);
    Net* net_b = connector_(b);
    // Without this the new Resistor would exist before the assignment destroys the old one, and
    // both would join pins at once.
    wire_.reset();
    wire_ = std::make_unique<Resistor>(*net_a, net_b, kWireOhms);
    end_a_ = a;
    end_b_ = b;
}

void JumperWire::take_off() {
    wire_.reset();
    end_a_.clear();
    end_b_.clear();
}

std::string JumperWire::status() const {
    std::string text = wire_ ? "joining " + end_a_ + " and " + end_b_ : "hanging free";
    if (automatic_) text += following_ ? ", following the pins test" : ", waiting for a pins test";
    return text;
}

std::string JumperWire::command(const std::string& verb, const std::vector<std::string>& words) {
    if (verb != "jumper") return BenchDevice::command(verb, words);
    if (words.size() == 1 && words[0] == "none") {
        cancel();
        take_off();
        return "hanging free";
    }
    if (words.empty() || words.size() > 2) throw DeviceError("jumper takes a pin, two pins or none");
    // A move still pending from the pins test would otherwise undo this one. following_ stays as
    // it is, so the next request moves the wire again.
    cancel();
    place(words.size() == 1 ? std::string(kFixedEnd) : words[0], words.back());
    return status();
}

bool JumperWire::busy() const {
    // last_request_ is renewed at each step of a move, so the time allowed runs from the latest
    // one.
    return following_ && (pending_ != 0 || scheduler_.now() - last_request_ < kGivenUpAfter);
}

void JumperWire::cancel() {
    if (pending_ != 0) scheduler_.cancel(pending_);
    pending_ = 0;
}

void JumperWire::console_byte(uint8_t value) {
    const char c = static_cast<char>(value);
    // The line editor's redraws are VT100 sequences: no part of a request.
    if (in_escape_) {
        // In ESC [ 2 K the bracket and digit are skipped and the K ends the sequence.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~') in_escape_ = false;
        return;
    }
    if (c == 0x1B) {
        in_escape_ = true;
        return;
    }
    if (c == '\r') return;
    if (c != '\n') {
        line_ += c;
        return;
    }
    const std::string text = std::move(line_);
    line_.clear();
    line(text);
}

void JumperWire::line(const std::string& text) {
    if (text.find(kStart) != std::string::npos) {
        following_ = true;
        last_request_ = scheduler_.now();
        cancel();
        take_off();  // only the one end held on io4
        return;
    }
    if (!following_) return;
    for (const char* end : kEnds)
        if (text.find(end) != std::string::npos) {
            // The wire stays where it is; just a move not yet made is dropped.
            following_ = false;
            cancel();
            return;
        }
    if (const unsigned pin = number_after(text, kToPin); pin != 0) request(kFixedEnd, "io" + std::to_string(pin));
    else if (const unsigned rs = number_after(text, kToRsPin); rs != 0) request(kFixedEnd, "rs" + std::to_string(rs));
    else if (const unsigned from = number_after(text, kRsToRs); from != 0) {
        // Searching from " to " finds the second pin instead of the first: connect RS/CAN pin 4 to
        // RS/CAN pin 5 gives 4 and 5.
        const unsigned to = number_after(text.substr(text.find(" to ")), "RS/CAN pin ");
        if (to != 0) request("rs" + std::to_string(from), "rs" + std::to_string(to));
    }
}

void JumperWire::request(const std::string& a, const std::string& b) {
    cancel();
    last_request_ = scheduler_.now();
    // A pin this board does not wire cannot take the wire: it stays put.
    auto put = [this, a, b] {
        pending_ = 0;
        last_request_ = scheduler_.now();
        try {
            place(a, b);
        } catch (const DeviceError&) {
        }
    };
    // A wrong pin that is one of the two asked for is skipped. With wrong io5, a request for io4
    // and io7 joins io4 and io5 after one kHumanDelay, then io4 and io7 after two.
    if (wrong_.empty() || wrong_ == b || wrong_ == a) {
        pending_ = scheduler_.after(kHumanDelay, put);
        return;
    }
    pending_ = scheduler_.after(kHumanDelay, [this, a, put] {
        last_request_ = scheduler_.now();
        try {
            place(a, wrong_);
        } catch (const DeviceError&) {
        }
        // pending_ passes from the first step's id to the second's, so busy() and cancel() see the
        // move as one.
        pending_ = scheduler_.after(kHumanDelay, put);
    });
}

}  // namespace sim
