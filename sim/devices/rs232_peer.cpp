/*
 * Puts a serial engine behind a line interface that inverts and rescales signals between the
 * connector and four private logic nets. Outgoing, the engine moves tx_logic_ or rts_logic_, a
 * listener calls update_outputs, and both lines are driven again. Incoming, a change on a line
 * runs receive, which applies the thresholds and drives the logic net handed to the engine. The
 * constructor connects the loads, builds the engine, adds the listeners and then evaluates the
 * paths in use once by hand.
 */
#include "sim/devices/rs232_peer.h"

#include <cstdio>

namespace sim {

namespace {
constexpr double kLogicVolts = 3.3;
constexpr double kLogicOhms = 50.0;
}  // namespace

const DeviceKind Rs232Peer::kKind = {
    "rs232-peer",
    "an RS-232 device wired as a DCE at +-9 V; rxd drives the board's RX (rs2), txd listens to its TX (rs3), "
    "rts listens to its RTS (rs4), cts drives its CTS (rs5)",
    {{"rxd", "rs2", PinUse::drive}, {"txd", "rs3", PinUse::passive}, {"rts", "rs4", PinUse::passive},
     {"cts", "rs5", PinUse::drive}},
    2,
    [] {
        std::vector<DeviceKey> keys = UartPeer::serial_keys();
        keys.push_back({"flow", "none", "none|rtscts: send only while the board asserts RTS"});
        keys.push_back({"cts", "on", "on|hold: withhold clear-to-send"});
        return keys;
    }(),
    {{"poke", "", "send the send= text again"},
     {"fault", "parity|framing|noise|cts", "the next character carries that fault; cts: withhold clear-to-send"},
     {"release", "cts", "assert clear-to-send again"}},
    &Rs232Peer::make,
};

std::unique_ptr<BenchDevice> Rs232Peer::make(DeviceContext& context) {
    const DeviceSettings& keys = context.settings;
    UartPeerSettings s = UartPeer::read_serial_keys(keys);
    s.flow = keys.choice("flow", {"none", "rtscts"}) == 1;
    const bool hold = keys.choice("cts", {"on", "hold"}) == 1;
    Net* rxd = context.net("rxd");
    Net* txd = context.net("txd");
    Net* rts = context.net("rts");
    Net* cts = context.net("cts");
    if (rxd == nullptr || txd == nullptr || rts == nullptr || cts == nullptr)
        throw DeviceError("rs232-peer: its lines need signal pins");
    auto peer = std::make_unique<Rs232Peer>(context.scheduler, Lines{*rxd, *txd, *rts, *cts}, std::move(s), hold);
    if (!peer->engine().pty_path().empty())
        std::fprintf(stderr, "wirrow-sim: rs232-peer on %s (e.g. picocom -b %u %s)\n",
                     peer->engine().pty_path().c_str(), peer->settings_.format.baud,
                     peer->engine().pty_path().c_str());
    return peer;
}

Rs232Peer::Rs232Peer(Scheduler& scheduler, Lines lines, UartPeerSettings settings, bool hold_cts)
    : settings_(std::move(settings)),
      flow_(settings_.flow),
      cts_held_(hold_cts),
      rxd_out_(lines.rxd),
      cts_out_(lines.cts),
      txd_in_{lines.txd, rx_logic_, NetSource(lines.txd), NetSource(rx_logic_)},
      rts_in_{lines.rts, cts_logic_, NetSource(lines.rts), NetSource(cts_logic_)},
      clear_(cts_logic_) {
    // The input resistance hangs on both lines whatever the flow setting, so with flow=none the
    // board's RTS still sees its 5 kOhm load.
    txd_in_.load.drive(0.0, kInputOhms);
    rts_in_.load.drive(0.0, kInputOhms);
    // Low is the asserted level on the logic side, so this keeps the engine clear to send; with
    // flow control this source stays off and the RTS receiver drives cts_logic_.
    if (!flow_) clear_.drive(0.0, kLogicOhms);
    // The engine always has its flow lines: its RTS output is the peer's
    // readiness (the CTS it gives the board), its CTS input what the board
    // allows.
    UartPeerSettings inner = settings_;
    // Only the engine's copy is changed: flow_ keeps what the user chose and decides below whether
    // RTS is listened to.
    inner.flow = true;
    engine_ = std::make_unique<UartPeer>(scheduler, UartPeer::Lines{tx_logic_, rx_logic_, &cts_logic_, &rts_logic_},
                                         std::move(inner));
    engine_->set_ready(!cts_held_);
    for (Net* net : {&tx_logic_, &rts_logic_})
        listeners_.emplace_back(net, net->on_change([this](const Net&) { update_outputs(); }));
    listeners_.emplace_back(&lines.txd, lines.txd.on_change([this](const Net&) { receive(txd_in_); }));
    if (flow_) listeners_.emplace_back(&lines.rts, lines.rts.on_change([this](const Net&) { receive(rts_in_); }));
    // Listeners report later changes only, so the levels already on the logic nets and the lines
    // are carried over here once.
    update_outputs();
    receive(txd_in_);
    if (flow_) receive(rts_in_);
}

Rs232Peer::~Rs232Peer() {
    // The listeners capture this; with them gone first, a net that moves while the engine is torn
    // down no longer calls back into this object.
    for (auto& [net, id] : listeners_) net->remove_listener(id);
    engine_.reset();
}

void Rs232Peer::update_outputs() {
    // Inverted: logic high is a mark (negative), logic low a space or an
    // asserted control line (positive).
    rxd_out_.drive(tx_logic_.level() ? -kLineVolts : kLineVolts, kOutputOhms);
    cts_out_.drive(rts_logic_.level() ? -kLineVolts : kLineVolts, kOutputOhms);
}

void Rs232Peer::receive(Receiver& r) {
    const double v = r.line.voltage();
    // Example: after -9 V the state is -1; +1 V leaves it there with the logic side high, while
    // exactly +3 V turns it to 1 and the logic side low.
    if (v >= kValidVolts) r.state = 1;
    else if (v <= -kValidVolts) r.state = -1;
    if (r.state == 0) return;  // no signal yet: the logic side stays as it is
    r.out.drive(r.state < 0 ? kLogicVolts : 0.0, kLogicOhms);
}

void Rs232Peer::hold_cts(bool hold) {
    cts_held_ = hold;
    engine_->set_ready(!hold);
}

std::string Rs232Peer::status() const {
    // Both tables are indexed by the enumerator's numeric value, so their order has to follow
    // SerialParity and SerialStopBits.
    static const char kParity[] = {'N', 'E', 'O', 'M', 'S'};
    static const char* const kStop[] = {"0.5", "1", "1.5", "2"};
    const SerialFormat& f = settings_.format;
    char text[96];
    std::snprintf(text, sizeof text, "%u %u%c%s, CTS %s, %zu characters received", f.baud, f.data_bits,
                  kParity[static_cast<unsigned>(f.parity)], kStop[static_cast<unsigned>(f.stop_bits)],
                  cts_held_ ? "withheld" : "asserted", engine_->received_count());
    return text;
}

std::string Rs232Peer::command(const std::string& verb, const std::vector<std::string>& words) {
    const std::string what = words.empty() ? "" : words[0];
    // This fault acts on a control line instead of the next character, so it is handled here and
    // lasts until clear-to-send is given again.
    if (verb == "fault" && what == "cts") {
        hold_cts(true);
        return "CTS withheld";
    }
    if (verb == "release") {
        if (what != "cts") throw DeviceError("release takes cts");
        hold_cts(false);
        return "CTS asserted";
    }
    if (verb == "fault" && what == "rts") throw DeviceError("fault takes parity, framing, noise or cts");
    return engine_->command(verb, words);
}

}  // namespace sim
