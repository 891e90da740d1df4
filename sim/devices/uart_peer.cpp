#include "sim/devices/uart_peer.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace sim {

namespace {

constexpr double k3v3 = 3.3;
constexpr double kOutputOhms = 50.0;
// How often the pseudo-terminal is looked at, in simulated time.
constexpr Time kPtyPoll = milliseconds(1);

std::optional<double> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string s(text);
    char* end = nullptr;
    const double value = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return value;
}

// Time of one frame of `format`, stop bits included.
Time frame_time(const SerialFormat& format) {
    const unsigned bits = 1 + format.data_bits + (format.parity == SerialParity::none ? 0 : 1) + 2;
    return cycles_to_time(bits, format.baud);
}

}  // namespace

const char* UartPeerSettings::help() {
    return "uart-peer[@TX,RX,CTS,RTS] (default io5,io6,io7,io8): a serial device; keys baud=N, bits=5..9, "
           "parity=none|even|odd|mark|space, stop=0.5|1|1.5|2, flow=none|rtscts, levels=3v3|lv, echo, send=TEXT, "
           "pty, errors=parity|framing|noise, baud-skew=PERCENT";
}

std::optional<UartPeerSettings> UartPeerSettings::parse(std::string_view keys, std::string& error) {
    UartPeerSettings s;
    while (!keys.empty()) {
        const size_t comma = keys.find(',');
        const std::string_view item = keys.substr(0, comma);
        keys = comma == std::string_view::npos ? std::string_view{} : keys.substr(comma + 1);
        const size_t equals = item.find('=');
        const std::string_view key = item.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1);
        const bool has_value = equals != std::string_view::npos;
        auto bad = [&](const char* expected) {
            error = "uart-peer: " + std::string(key) + " takes " + expected + ", not '" + std::string(value) + "'";
            return std::nullopt;
        };
        if (key == "baud") {
            const auto v = number(value);
            if (!v || *v < 1 || *v > 10000000 || *v != static_cast<uint32_t>(*v)) return bad("a rate in bps");
            s.format.baud = static_cast<uint32_t>(*v);
        } else if (key == "bits") {
            const auto v = number(value);
            if (!v || *v < 5 || *v > 9 || *v != static_cast<unsigned>(*v)) return bad("5 to 9");
            s.format.data_bits = static_cast<unsigned>(*v);
        } else if (key == "parity") {
            if (value == "none") s.format.parity = SerialParity::none;
            else if (value == "even") s.format.parity = SerialParity::even;
            else if (value == "odd") s.format.parity = SerialParity::odd;
            else if (value == "mark") s.format.parity = SerialParity::mark;
            else if (value == "space") s.format.parity = SerialParity::space;
            else return bad("none, even, odd, mark or space");
        } else if (key == "stop") {
            if (value == "0.5") s.format.stop_bits = SerialStopBits::half;
            else if (value == "1") s.format.stop_bits = SerialStopBits::one;
            else if (value == "1.5") s.format.stop_bits = SerialStopBits::one_and_half;
            else if (value == "2") s.format.stop_bits = SerialStopBits::two;
            else return bad("0.5, 1, 1.5 or 2");
        } else if (key == "flow") {
            if (value == "none") s.flow = false;
            else if (value == "rtscts") s.flow = true;
            else return bad("none or rtscts");
        } else if (key == "levels") {
            if (value == "3v3") s.open_drain = false;
            else if (value == "lv") s.open_drain = true;
            else return bad("3v3 or lv");
        } else if (key == "echo" && !has_value) {
            s.echo = true;
        } else if (key == "pty" && !has_value) {
            s.pty = true;
        } else if (key == "send" && has_value) {
            s.send = std::string(value);
        } else if (key == "errors") {
            if (value == "parity") s.fault = SerialFault::parity;
            else if (value == "framing") s.fault = SerialFault::framing;
            else if (value == "noise") s.fault = SerialFault::noise;
            else return bad("parity, framing or noise");
        } else if (key == "baud-skew") {
            const auto v = number(value);
            if (!v || *v <= -50 || *v >= 50) return bad("a percentage between -50 and 50");
            s.baud_skew_percent = *v;
        } else {
            error = "uart-peer: unknown key '" + std::string(item) + "'";
            return std::nullopt;
        }
    }
    return s;
}

UartPeer::UartPeer(Scheduler& scheduler, Lines lines, UartPeerSettings settings)
    : scheduler_(scheduler),
      settings_(std::move(settings)),
      engine_(scheduler, lines.tx, lines.rx, [&] {
          SerialFormat f = settings_.format;
          f.baud = static_cast<uint32_t>(f.baud * (1.0 + settings_.baud_skew_percent / 100.0) + 0.5);
          return f;
      }()),
      fault_(settings_.fault),
      rx_(lines.rx) {
    engine_.set_open_drain(settings_.open_drain);
    engine_.on_byte([this](const SerialByte& byte) {
        if (settings_.echo) send_char(static_cast<uint8_t>(byte.value));
        if (pty_master_ >= 0) {
            const auto c = static_cast<char>(byte.value);
            (void)!::write(pty_master_, &c, 1);
        }
    });
    if (settings_.flow) {
        if (lines.cts == nullptr || lines.rts == nullptr) throw std::invalid_argument("uart-peer: flow=rtscts needs CTS and RTS pins");
        cts_ = lines.cts;
        if (!settings_.open_drain) {
            cts_pullup_ = std::make_unique<NetSource>(*cts_);
            cts_pullup_->drive(k3v3, kInputPullupOhms);
        }
        rts_ = std::make_unique<NetSource>(*lines.rts);
        set_ready(true);
        cts_listener_ = cts_->on_change([this](const Net&) { cts_changed(); });
        cts_changed();
    }
    if (settings_.send) {
        rx_listener_ = rx_.on_change([this](const Net&) { rx_line_changed(); });
        rx_line_changed();
    }
    if (settings_.pty) {
        pty_master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (pty_master_ < 0 || ::grantpt(pty_master_) != 0 || ::unlockpt(pty_master_) != 0)
            throw std::runtime_error("uart-peer: no pseudo-terminal");
        pty_path_ = ::ptsname(pty_master_);
        ::fcntl(pty_master_, F_SETFL, ::fcntl(pty_master_, F_GETFL) | O_NONBLOCK);
        // The program that attaches sets its own line discipline; start raw.
        const int slave = ::open(pty_path_.c_str(), O_RDWR | O_NOCTTY);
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
    if (cts_ != nullptr) cts_->remove_listener(cts_listener_);
    if (settings_.send) rx_.remove_listener(rx_listener_);
    if (send_event_ != 0) scheduler_.cancel(send_event_);
    if (pty_event_ != 0) scheduler_.cancel(pty_event_);
    if (pty_master_ >= 0) ::close(pty_master_);
}

void UartPeer::send_char(uint8_t c) {
    engine_.send_word(c, fault_);
    fault_ = SerialFault::none;
}

void UartPeer::send(std::string_view text) {
    for (char c : text) send_char(static_cast<uint8_t>(c));
}

void UartPeer::poke() {
    if (settings_.send) send(*settings_.send);
}

void UartPeer::set_ready(bool ready) {
    if (!rts_) return;
    if (!ready && settings_.open_drain)
        rts_->release();
    else
        rts_->drive(ready ? 0.0 : k3v3, kOutputOhms);
}

void UartPeer::cts_changed() { engine_.set_clear_to_send(!cts_->level()); }

// The board's TX up and idle for two frames: its UART is set up.
void UartPeer::rx_line_changed() {
    if (sent_once_) return;
    if (send_event_ != 0) scheduler_.cancel(send_event_);
    send_event_ = 0;
    if (!rx_.level()) return;
    const Time wait = std::max(2 * frame_time(settings_.format), microseconds(200));
    send_event_ = scheduler_.at(scheduler_.now() + wait, [this] {
        send_event_ = 0;
        sent_once_ = true;
        poke();
    });
}

void UartPeer::poll_pty() {
    pty_event_ = 0;
    char buffer[256];
    const ssize_t n = ::read(pty_master_, buffer, sizeof buffer);
    if (n > 0) send(std::string_view(buffer, static_cast<size_t>(n)));
    pty_event_ = scheduler_.at(scheduler_.now() + kPtyPoll, [this] { poll_pty(); });
}

}  // namespace sim
