// An RS-485/422 device on the pair A/B of the RS/CAN connector (pins 3 and
// 4): a half-duplex responder with its own serial engine and its own line
// interface, knowing nothing of the board's USART or transceiver.
//
// Its driver puts 0 or 3.3 V on each line (A in phase, B inverted) behind
// 30 Ohm, only while it answers; its receiver reads A - B against +-200 mV
// (between them it keeps its last state) and hears nothing while the peer
// itself talks. Each line carries its receiver's input resistance to half
// the supply.
//
// Behaviour: each frame received is answered after `turnaround` bit times
// (counted from the end of the frame's stop bits) with `reply` (echo: the
// frame's own value). While its driver is on it samples every bit at its
// centre and records each bit it saw driven by another side at the same
// time (the pair's source resistance well below its own driver's): a
// contention. Keys baud, bits, parity, stop as the uart-peer's; the
// monitor's poke sends a text unasked. Frames, answers and contentions are
// kept (the newest SerialPeer::kKeptFrames of each; none without the
// bench's history) and counted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devices/bench_device.h"
#include "sim/devices/serial_peer.h"
#include "sim/kernel/net.h"
#include "sim/kernel/recent_log.h"
#include "sim/kernel/scheduler.h"

namespace sim {

struct Rs485PeerSettings {
    SerialFormat format{};
    unsigned turnaround_bits = 2;
    std::optional<std::string> reply;  // nullopt: echo
};

class Rs485Peer : public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    Rs485Peer(Scheduler& scheduler, Net& a, Net& b, Rs485PeerSettings settings);
    ~Rs485Peer() override;

    const std::vector<SerialByte>& received() const { return engine_.received(); }
    std::string received_text() const { return engine_.received_text(); }
    // Start and end of each answer the peer drove (0 for the end of one it
    // still drives).
    const std::vector<std::pair<Time, Time>>& answers() const { return answers_.items(); }
    // When it saw a bit driven by two sides.
    const std::vector<Time>& contentions() const { return contentions_.items(); }
    void keep_history(bool keep) override;
    bool driving() const { return driving_; }

    // Drives the pair and sends `text` at once, unasked (the monitor's poke).
    void send(std::string_view text);

    std::string status() const override;
    std::string command(const std::string& verb, const std::vector<std::string>& words) override;

    static constexpr double kSupplyVolts = 3.3;
    static constexpr double kDriverOhms = 30.0;
    static constexpr double kInputOhms = 96000.0;
    static constexpr double kThresholdVolts = 0.2;

private:
    void answer(const SerialByte& frame);
    void start_driving();
    void stop_driving();
    void line_changed();
    void tx_changed();
    void sample_bit();
    Time bit_time() const;
    Time frame_time() const;

    Scheduler& scheduler_;
    Rs485PeerSettings settings_;
    Net& a_;
    Net& b_;
    NetSource a_out_, b_out_, a_bias_, b_bias_;
    Net tx_logic_{"rs485-peer.tx"}, rx_logic_{"rs485-peer.rx"};
    NetSource rx_out_;
    SerialPeer engine_;
    bool driving_ = false;
    bool high_ = true;
    std::vector<Time> pending_;  // when each answer is due
    std::vector<Scheduler::EventId> events_;
    Scheduler::EventId sample_event_ = 0;
    RecentLog<std::pair<Time, Time>> answers_{SerialPeer::kKeptFrames};
    RecentLog<Time> contentions_{SerialPeer::kKeptFrames};
    std::vector<std::pair<Net*, size_t>> listeners_;
};

}  // namespace sim
