/*
 * Builds a serial peer for the simulated board from text settings and runs it on the scheduler.
 * Text to send, pseudo-terminal input and echoed characters all go out through send_char, which
 * hands them to the serial engine along with a pending one-shot fault. Received characters come
 * back through the engine's callback. Net listeners follow CTS and the board's TX, and scheduled
 * events time the first send and the pseudo-terminal polling. These callbacks capture the object,
 * so the destructor withdraws the listeners and events before the members go.
 */
#include "sim/devices/uart_peer.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sim {

namespace {

constexpr double k3v3 = 3.3;
constexpr double kOutputOhms = 50.0;
// How often the pseudo-terminal is looked at, in simulated time.
constexpr Time kPtyPoll = milliseconds(1);

// Time of one frame of `format`, stop bits included.
Time frame_time(const SerialFormat& format) {
    // Counts two stop bits whatever the format says, so the result is never too short. 8 data bits
    // without parity make 1 + 8 + 0 + 2 = 11 bits, about 95 us at 115200 baud.
    const unsigned bits = 1 + format.data_bits + (format.parity == SerialParity::none ? 0 : 1) + 2;
    return cycles_to_time(bits, format.baud);
}

}  // namespace

const DeviceKind UartPeer::kKind = {
    "uart-peer",
    "a serial device framed by the wire's rules; tx drives the board's RX (pin 5), rx listens to its TX (pin 6); "
    "cts listens to the board's RTS, rts drives its CTS (flow=rtscts)",
    {{"tx", "io5", PinUse::drive}, {"rx", "io6", PinUse::passive}, {"cts", "io7", PinUse::passive},
     {"rts", "io8", PinUse::drive}},
    2,
    [] {
        std::vector<DeviceKey> keys = UartPeer::serial_keys();
        // Position 4 puts flow and levels after baud, bits, parity and stop and ahead of the
        // timing key, so it depends on the order in frame_keys.
        keys.insert(keys.begin() + 4, {{"flow", "none", "none|rtscts"},
                                       {"levels", "3v3",
                                        "3v3: push-pull from 3V3|lv: open-drain to the board's LV pull-ups"}});
        keys.push_back({"baud-skew", "0", "PERCENT, -50..50"});
        return keys;
    }(),
    {{"poke", "", "send the send= text again"},
     {"fault", "parity|framing|noise|rts", "the next character carries that fault; rts: deassert RTS (not ready)"},
     {"release", "rts", "assert RTS again (ready)"}},
    &UartPeer::make,
};

std::vector<DeviceKey> UartPeer::frame_keys() {
    return {{"baud", "115200", "1-10000000"},
            {"bits", "8", "5-9"},
            {"parity", "none", "none|even|odd|mark|space"},
            {"stop", "1", "0.5|1|1.5|2"},
            kTimingKey};
}

SerialFormat UartPeer::read_frame_keys(const DeviceSettings& keys) {
    SerialFormat format;
    format.baud = keys.integer("baud", 1, 10000000);
    format.data_bits = keys.integer("bits", 5, 9);
    // The position of the word in the list becomes the enum value, so this list, the enumerators
    // of SerialParity and the letters in status() must keep the same order. The same holds for the
    // stop bits below.
    format.parity = static_cast<SerialParity>(keys.choice("parity", {"none", "even", "odd", "mark", "space"}));
    format.stop_bits = static_cast<SerialStopBits>(keys.choice("stop", {"0.5", "1", "1.5", "2"}));
    // Early: the peer's stop bits as short as a receiver takes; late: its
    // receiver strict on the stop bits it is sent.
    switch (keys.timing()) {
        case DeviceTiming::early: format.stop_timing = SerialStopTiming::shortest; break;
        case DeviceTiming::late: format.stop_timing = SerialStopTiming::strict; break;
        case DeviceTiming::typical: break;
    }
    return format;
}

std::vector<DeviceKey> UartPeer::serial_keys() {
    std::vector<DeviceKey> keys = frame_keys();
    keys.insert(keys.end(), {{"echo", "no", "send back each character received", true},
                             {"send", "", "TEXT sent once the board's side is set up, and on poke"},
                             {"pty", "no", "the peer's side on a pseudo-terminal, for picocom", true},
                             {"errors", "none", "none|parity|framing|noise: the next character sent carries it"}});
    return keys;
}

UartPeerSettings UartPeer::read_serial_keys(const DeviceSettings& keys) {
    UartPeerSettings s;
    s.format = read_frame_keys(keys);
    s.echo = keys.flag("echo");
    // An empty text leaves `send` unset, which means no listener on the board's TX, no automatic
    // send, and a poke command that is refused.
    if (!keys.text("send").empty()) s.send = keys.text("send");
    s.pty = keys.flag("pty");
    s.fault = static_cast<SerialFault>(keys.choice("errors", {"none", "parity", "framing", "noise"}));
    return s;
}

std::unique_ptr<BenchDevice> UartPeer::make(DeviceContext& context) {
    const DeviceSettings& keys = context.settings;
    UartPeerSettings s = read_serial_keys(keys);
    s.flow = keys.choice("flow", {"none", "rtscts"}) == 1;
    s.open_drain = keys.choice("levels", {"3v3", "lv"}) == 1;
    s.baud_skew_percent = keys.number("baud-skew", -50, 50);
    Net* tx = context.net("tx");
    Net* rx = context.net("rx");
    // Checked before the pointers are dereferenced into Lines, which holds tx and rx as
    // references; cts and rts stay pointers because they may be null without flow control.
    if (tx == nullptr || rx == nullptr) throw DeviceError("uart-peer: tx and rx need signal pins");
    if (s.flow && (context.net("cts") == nullptr || context.net("rts") == nullptr))
        throw DeviceError("uart-peer: flow=rtscts needs signal pins for cts and rts");
    auto peer = std::make_unique<UartPeer>(context.scheduler, Lines{*tx, *rx, context.net("cts"), context.net("rts")},
                                           std::move(s));
    if (!peer->pty_path().empty())
        std::fprintf(stderr, "wirrow-sim: uart-peer on %s (e.g. picocom -b %u %s)\n", peer->pty_path().c_str(),
                     peer->settings().format.baud, peer->pty_path().c_str());
    return peer;
}

// Shows the nominal baud rate, without the skew, for example "115200 8N1, 0 characters received".
std::string UartPeer::status() const {
    static const char kParity[] = {'N', 'E', 'O', 'M', 'S'};
    static const char* const kStop[] = {"0.5", "1", "1.5", "2"};
    char text[96];
    std::snprintf(text, sizeof text, "%u %u%c%s%s, %zu characters received", settings_.format.baud,
                  settings_.format.data_bits, kParity[static_cast<unsigned>(settings_.format.parity)],
                  kStop[static_cast<unsigned>(settings_.format.stop_bits)], ready_ ? "" : ", RTS deasserted",
                  engine_.received_count());
    return text;
}

std::string UartPeer::command(const std::string& verb, const std::vector<std::string>& words) {
    if (verb == "poke") {
        if (!settings_.send) throw DeviceError("poke: this uart-peer has no send= text");
        poke();
        return "sending \"" + *settings_.send + "\"";
    }
    const std::string what = words.empty() ? "" : words[0];
    if (verb == "fault") {
        if (what == "parity" && settings_.format.parity == SerialParity::none)
            throw DeviceError("fault parity: this uart-peer sends no parity bit (parity=none)");
        // A character fault is only stored here and waits for the next character sent, whereas rts
        // changes the line at once and lasts until release.
        if (what == "parity") inject(SerialFault::parity);
        else if (what == "framing") inject(SerialFault::framing);
        else if (what == "noise") inject(SerialFault::noise);
        else if (what == "rts" && rts_) set_ready(false);
        else throw DeviceError("fault takes parity, framing, noise" + std::string(rts_ ? " or rts" : ""));
        return what == "rts" ? "RTS deasserted" : "the next character carries a " + what + " fault";
    }
    if (verb == "release") {
        if (what != "rts" || !rts_) throw DeviceError("release takes rts (with flow=rtscts)");
        set_ready(true);
        return "RTS asserted";
    }
    return BenchDevice::command(verb, words);
}

UartPeer::UartPeer(Scheduler& scheduler, Lines lines, UartPeerSettings settings)
    : scheduler_(scheduler),
      settings_(std::move(settings)),
      engine_(scheduler, lines.tx, lines.rx, [&] {
          SerialFormat f = settings_.format;
          // Only the engine gets the skewed rate; settings_ keeps the nominal one. Adding 0.5
          // rounds to the nearest integer: 115200 with a skew of 2 gives 117504. The lambda reads
          // settings_, so that member must stay declared before engine_.
          f.baud = static_cast<uint32_t>(f.baud * (1.0 + settings_.baud_skew_percent / 100.0) + 0.5);
          return f;
      }()),
      fault_(settings_.fault),
      rx_(lines.rx) {
    engine_.set_open_drain(settings_.open_drain);
    engine_.on_byte([this](const SerialByte& byte) {
        if (settings_.echo) send_char(byte.value);  // all of a 9-bit word
        if (pty_master_ >= 0) {
            // The terminal takes bytes, so a 9-bit word loses its top bit here, though the echo
            // keeps it. The descriptor is non-blocking and the result is ignored: a byte that does
            // not fit is dropped rather than stalling the simulation.
            const auto c = static_cast<char>(byte.value);
            (void)!::write(pty_master_, &c, 1);
        }
    });
    if (settings_.flow) {
        if (lines.cts == nullptr || lines.rts == nullptr) throw DeviceError("uart-peer: flow=rtscts needs CTS and RTS pins");
        cts_ = lines.cts;
        if (!settings_.open_drain) {
            cts_pullup_ = std::make_unique<NetSource>(*cts_);
            cts_pullup_->drive(k3v3, kInputPullupOhms);
        }
        rts_ = std::make_unique<NetSource>(*lines.rts);
        set_ready(true);
        cts_listener_ = cts_->on_change([this](const Net&) { cts_changed(); });
        // Takes over the level CTS has now; the listener reports only later changes.
        cts_changed();
    }
    if (settings_.send) {
        rx_listener_ = rx_.on_change([this](const Net&) { rx_line_changed(); });
        // The board's TX may already be high, in which case no edge would come to start the wait.
        rx_line_changed();
    }
    if (settings_.pty) {
        pty_master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (pty_master_ < 0 || ::grantpt(pty_master_) != 0 || ::unlockpt(pty_master_) != 0)
            throw DeviceError("uart-peer: no pseudo-terminal");
        pty_path_ = ::ptsname(pty_master_);
        ::fcntl(pty_master_, F_SETFL, ::fcntl(pty_master_, F_GETFL) | O_NONBLOCK);
        // The program that attaches sets its own line discipline; start raw.
        const int slave = ::open(pty_path_.c_str(), O_RDWR | O_NOCTTY);
        // Terminal settings outlive this short open, so input is not echoed or translated before a
        // program attaches.
        if (slave >= 0) {
            termios raw{};
            ::tcgetattr(slave, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(slave, TCSANOW, &raw);
            ::close(slave);
        }
        pty_event_ = scheduler_.at(scheduler_.now() + kPtyPoll, [this] { poll_pty(); });
    }
}

UartPeer::~UartPeer() {
    // cts_ is set only with flow control, and the rx listener exists only with a send text, so
    // these conditions mirror the constructor's.
    if (cts_ != nullptr) cts_->remove_listener(cts_listener_);
    if (settings_.send) rx_.remove_listener(rx_listener_);
    if (send_event_ != 0) scheduler_.cancel(send_event_);
    if (pty_event_ != 0) scheduler_.cancel(pty_event_);
    if (pty_master_ >= 0) ::close(pty_master_);
}

// Clearing the fault after one word makes it one-shot: with a parity fault pending, sending "AB"
// damages only the A. An echoed or terminal character uses it up just the same.
void UartPeer::send_char(uint16_t word) {
    engine_.send_word(word, fault_);
    fault_ = SerialFault::none;
}

void UartPeer::send(std::string_view text) {
    // Without the cast a signed char such as 0xE9 would be sign-extended to 0xFFE9 in the 16-bit
    // word.
    for (char c : text) send_char(static_cast<uint8_t>(c));
}

void UartPeer::poke() {
    if (settings_.send) send(*settings_.send);
}

// Without flow control there is no RTS source, so the call does nothing and ready_ stays true.
// Ready drives 0 V in both output styles; not ready drives 3.3 V, or lets go of the line when
// open-drain.
void UartPeer::set_ready(bool ready) {
    if (!rts_) return;
    ready_ = ready;
    if (!ready && settings_.open_drain)
        rts_->release();
    else
        rts_->drive(ready ? 0.0 : k3v3, kOutputOhms);
}

// CTS is active low: a low level lets the engine send.
void UartPeer::cts_changed() { engine_.set_clear_to_send(!cts_->level()); }

// The board's TX up and idle for two frames: its UART is set up.
void UartPeer::rx_line_changed() {
    if (sent_once_) return;
    // Each edge restarts the wait, and a low level leaves none running, so only an unbroken high
    // counts.
    if (send_event_ != 0) scheduler_.cancel(send_event_);
    send_event_ = 0;
    if (!rx_.level()) return;
    // At 115200 baud, 8 data bits and no parity, two frames take about 191 us and the 200 us floor
    // applies; at 9600 baud the wait is about 2.3 ms.
    const Time wait = std::max(2 * frame_time(settings_.format), microseconds(200));
    send_event_ = scheduler_.at(scheduler_.now() + wait, [this] {
        send_event_ = 0;
        // From here on the listener returns at once, so traffic from the board cannot trigger the
        // text again.
        sent_once_ = true;
        poke();
    });
}

void UartPeer::poll_pty() {
    pty_event_ = 0;
    char buffer[256];
    // No data, and the error given while no program has the terminal open, both yield n <= 0 and
    // are passed over; polling goes on, so a program may attach, leave and return.
    const ssize_t n = ::read(pty_master_, buffer, sizeof buffer);
    if (n > 0) send(std::string_view(buffer, static_cast<size_t>(n)));
    pty_event_ = scheduler_.at(scheduler_.now() + kPtyPoll, [this] { poll_pty(); });
}

}  // namespace sim
