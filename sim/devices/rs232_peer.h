// An RS-232 device on the RS/CAN connector, wired as a DCE (a modem, an
// instrument) to the adapter: a serial engine of its own behind its own
// line interface, knowing nothing of the board's USART or transceiver.
//
// Lines, named as on a DCE's connector: rxd drives the adapter's RX (RS/CAN
// pin 2), txd listens to its TX (pin 3), rts listens to its RTS (pin 4),
// cts drives its CTS (pin 5). The line interface is that of a PC's port:
// outputs at +-9 V behind 300 Ohm, inverted (a logic 1, a mark, is
// negative; an asserted control line positive); inputs with 5 kOhm to
// ground and the standard's thresholds, -3 V and +3 V: between them a line
// keeps its last state, and a line never seen at a valid level is no
// signal at all (nothing is received from it, and it does not clear the
// peer to send).
//
// Behaviours as the uart-peer's (echo, send once the adapter's TX has come
// up at a mark and on poke, pty, errors=), with the frame keys baud, bits,
// parity, stop. It asserts CTS from power-on, as a DCE ready to take data
// does, unless cts=hold (or the monitor's fault cts) withholds it; with
// flow=rtscts it sends only while the adapter asserts RTS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/devices/bench_device.h"
#include "sim/devices/uart_peer.h"
#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"

namespace sim {

class Rs232Peer : public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    struct Lines {
        Net& rxd;  // out
        Net& txd;  // in
        Net& rts;  // in
        Net& cts;  // out
    };

    Rs232Peer(Scheduler& scheduler, Lines lines, UartPeerSettings settings, bool hold_cts);
    ~Rs232Peer() override;

    // Withholds or asserts clear-to-send.
    void hold_cts(bool hold);
    bool cts_held() const { return cts_held_; }
    UartPeer& engine() { return *engine_; }
    const std::vector<SerialByte>& received() const { return engine_->received(); }
    std::string received_text() const { return engine_->received_text(); }
    void keep_history(bool keep) override { engine_->keep_history(keep); }

    std::string status() const override;
    std::string command(const std::string& verb, const std::vector<std::string>& words) override;

    static constexpr double kLineVolts = 9.0;
    static constexpr double kOutputOhms = 300.0;
    static constexpr double kInputOhms = 5000.0;
    static constexpr double kValidVolts = 3.0;

private:
    // One input: the line voltage to a logic level, inverted, once valid.
    struct Receiver {
        Net& line;
        Net& logic;
        NetSource load;
        NetSource out;
        int state = 0;  // 0: no signal yet; +1 space (logic low); -1 mark (logic high)
    };
    void receive(Receiver& r);
    void update_outputs();

    UartPeerSettings settings_;
    bool flow_;
    bool cts_held_;
    // The peer's logic side, between its engine and its line interface.
    Net tx_logic_{"rs232-peer.tx"}, rx_logic_{"rs232-peer.rx"};
    Net cts_logic_{"rs232-peer.cts-in"}, rts_logic_{"rs232-peer.rts-out"};
    NetSource rxd_out_, cts_out_;
    Receiver txd_in_, rts_in_;
    NetSource clear_;  // flow=none: always clear to send
    std::unique_ptr<UartPeer> engine_;
    std::vector<std::pair<Net*, size_t>> listeners_;
};

}  // namespace sim
