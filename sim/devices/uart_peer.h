// A serial device on the I/O connector: the far end of the board's UART
// mode. It frames by the wire's rules (start bit, data least significant
// first, parity, stop bits) through its own serial engine and knows nothing
// of the board's USART.
//
// Lines, seen from the peer: TX (to the board's RX, connector pin 5), RX
// (from the board's TX, pin 6) and, with RTS/CTS flow control, CTS in (from
// the board's RTS, pin 7) and RTS out (to the board's CTS, pin 8). Outputs
// drive push-pull from 3V3, or open-drain (levels=lv) to the board's LV
// pull-ups. With 3V3 levels the CTS input has a weak pull-up, as USB-serial
// chips have, so a released RTS reads as "not ready".
//
// Behaviours: echo (each received character sent back), send=TEXT (sent
// once the board's TX has come up idle, and again on the monitor's poke),
// pty (the peer's side as a pseudo-terminal: bytes typed there go out,
// bytes received come back), errors= (the next character sent carries that
// fault; again with the monitor's fault), baud-skew= (the peer's clock off
// by that many percent). What it received is kept with its error flags
// (the newest SerialPeer::kKeptFrames; none without the bench's history)
// and counted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devices/bench_device.h"
#include "sim/devices/serial_peer.h"
#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"

namespace sim {

struct UartPeerSettings {
    SerialFormat format{};    // baud=, bits=, parity=, stop=
    bool flow = false;        // flow=rtscts
    bool open_drain = false;  // levels=lv
    bool echo = false;
    std::optional<std::string> send;
    bool pty = false;
    SerialFault fault = SerialFault::none;  // errors=
    double baud_skew_percent = 0.0;
};

class UartPeer : public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);
    // The frame keys every serial peer on the bench takes (baud, bits,
    // parity, stop), with the behaviours (echo, send, pty, errors) the
    // serial keys; and their reading.
    static std::vector<DeviceKey> frame_keys();
    static SerialFormat read_frame_keys(const DeviceSettings& keys);
    static std::vector<DeviceKey> serial_keys();
    static UartPeerSettings read_serial_keys(const DeviceSettings& keys);

    struct Lines {
        Net& tx;
        Net& rx;
        Net* cts = nullptr;  // flow control only
        Net* rts = nullptr;
    };

    UartPeer(Scheduler& scheduler, Lines lines, UartPeerSettings settings);
    ~UartPeer() override;
    UartPeer(const UartPeer&) = delete;
    UartPeer& operator=(const UartPeer&) = delete;

    const UartPeerSettings& settings() const { return settings_; }
    // The path of the pseudo-terminal (pty), else empty.
    const std::string& pty_path() const { return pty_path_; }

    void send(std::string_view text);
    // send=TEXT once more.
    void poke();
    // The next character sent carries `fault`.
    void inject(SerialFault fault) { fault_ = fault; }
    // Flow control: the peer's RTS, asserted (low) while it takes data.
    void set_ready(bool ready);

    const std::vector<SerialByte>& received() const { return engine_.received(); }
    size_t received_count() const { return engine_.received_count(); }
    std::string received_text() const { return engine_.received_text(); }
    void clear_received() { engine_.clear_received(); }
    void keep_history(bool keep) override { engine_.keep_received(keep); }
    bool drained() const { return engine_.drained(); }

    std::string status() const override;
    std::string command(const std::string& verb, const std::vector<std::string>& words) override;

    static constexpr double kInputPullupOhms = 200000.0;

private:
    void send_char(uint16_t word);
    void rx_line_changed();
    void cts_changed();
    void poll_pty();

    Scheduler& scheduler_;
    UartPeerSettings settings_;
    SerialPeer engine_;
    Net* cts_ = nullptr;
    std::unique_ptr<NetSource> rts_;
    std::unique_ptr<NetSource> cts_pullup_;
    size_t cts_listener_ = 0;
    size_t rx_listener_ = 0;
    SerialFault fault_ = SerialFault::none;
    bool ready_ = true;

    // send=: the board's TX must stay idle high this long first.
    Net& rx_;
    bool sent_once_ = false;
    Time rx_high_since_ = 0;
    Scheduler::EventId send_event_ = 0;

    int pty_master_ = -1;
    std::string pty_path_;
    Scheduler::EventId pty_event_ = 0;
};

}  // namespace sim
