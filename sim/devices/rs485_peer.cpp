/*
 * Answers frames heard on a differential pair, with its line driver on only while it talks. While
 * listening, line_changed turns the pair's difference into a level on rx_logic_, the engine
 * decodes frames from it, and each frame schedules an answer. start_driving then enables the
 * driver, tx_changed copies the engine's output to both lines, and the engine's drained callback
 * ends it through stop_driving. driving_ decides which direction is live. start_driving must come
 * before engine_.send, so that the driver is on when the start bit begins.
 */
#include "sim/devices/rs485_peer.h"

#include <cstdio>

#include "sim/devices/uart_peer.h"

namespace sim {

namespace {
constexpr double kLogicOhms = 50.0;
// Another driver on the pair at least halves what the peer's own shows.
constexpr double kContendedBelow = 0.75;
}  // namespace

const DeviceKind Rs485Peer::kKind = {
    "rs485-peer",
    "a half-duplex RS-485/422 responder on the pair a (rs3) and b (rs4): answers each frame after a turnaround, "
    "records contention",
    {{"a", "rs3", PinUse::drive}, {"b", "rs4", PinUse::drive}},
    2,
    [] {
        std::vector<DeviceKey> keys = UartPeer::frame_keys();
        keys.push_back({"turnaround", "2", "BITS, 0-1000: bit times between a frame's end and the answer"});
        keys.push_back({"reply", "echo", "echo: the frame's own value|TEXT sent as the answer"});
        return keys;
    }(),
    {{"poke", "TEXT", "send TEXT on the pair at once"}},
    &Rs485Peer::make,
};

std::unique_ptr<BenchDevice> Rs485Peer::make(DeviceContext& context) {
    const DeviceSettings& keys = context.settings;
    Rs485PeerSettings s;
    s.format = UartPeer::read_frame_keys(keys);
    s.turnaround_bits = keys.integer("turnaround", 0, 1000);
    if (keys.text("reply") != "echo") s.reply = keys.text("reply");
    // An empty reply would turn the driver on with nothing queued, and the drained callback that
    // turns it off would not come.
    if (s.reply && s.reply->empty()) keys.fail("reply", "is empty (echo or TEXT)");
    Net* a = context.net("a");
    Net* b = context.net("b");
    if (a == nullptr || b == nullptr) throw DeviceError("rs485-peer: a and b need signal pins");
    return std::make_unique<Rs485Peer>(context.scheduler, *a, *b, std::move(s));
}

Rs485Peer::Rs485Peer(Scheduler& scheduler, Net& a, Net& b, Rs485PeerSettings settings)
    : scheduler_(scheduler),
      settings_(std::move(settings)),
      a_(a),
      b_(b),
      a_out_(a),
      b_out_(b),
      a_bias_(a),
      b_bias_(b),
      rx_out_(rx_logic_),
      engine_(scheduler, tx_logic_, rx_logic_, settings_.format) {
    // With no other source, both lines rest at 1.65 V: a difference of 0, inside the thresholds,
    // which leaves high_ as it was.
    a_bias_.drive(kSupplyVolts / 2, kInputOhms);
    b_bias_.drive(kSupplyVolts / 2, kInputOhms);
    rx_out_.drive(kSupplyVolts, kLogicOhms);
    engine_.on_byte([this](const SerialByte& frame) { answer(frame); });
    engine_.on_drained([this] { stop_driving(); });
    listeners_.emplace_back(&a_, a_.on_change([this](const Net&) { line_changed(); }));
    listeners_.emplace_back(&b_, b_.on_change([this](const Net&) { line_changed(); }));
    listeners_.emplace_back(&tx_logic_, tx_logic_.on_change([this](const Net&) { tx_changed(); }));
}

Rs485Peer::~Rs485Peer() {
    for (auto& [net, id] : listeners_) net->remove_listener(id);
    for (Scheduler::EventId id : events_) scheduler_.cancel(id);
    scheduler_.cancel(sample_event_);
}

Time Rs485Peer::bit_time() const { return cycles_to_time(1, settings_.format.baud); }

Time Rs485Peer::frame_time() const {
    const SerialFormat& f = settings_.format;
    static const unsigned kStopHalves[] = {1, 2, 3, 4};
    // Counted in half bits so that 0.5 and 1.5 stop bits stay whole numbers: 8N1 gives 2 * 9 + 2 =
    // 20 halves, 10 bit times; 8E2 gives 2 * 10 + 4 = 24, 12 bit times.
    const unsigned halves = 2 * (1 + f.data_bits + (f.parity == SerialParity::none ? 0 : 1)) +
                            kStopHalves[static_cast<unsigned>(f.stop_bits)];
    return cycles_to_time(halves, 2ULL * f.baud);
}

void Rs485Peer::answer(const SerialByte& frame) {
    // The engine can report a frame before its stop bits are over, hence the count from
    // frame.start: 8N1 sampled at the stop bit's centre is reported at 9.5 bit times and, with a
    // turnaround of 2, answered at 12. The clamp below keeps the event out of the past.
    const Time due = frame.start + frame_time() + settings_.turnaround_bits * bit_time();
    const Time when = due > scheduler_.now() ? due : scheduler_.now();
    const uint16_t value = frame.value;
    // Drops the ids of answers already started, so the list does not grow with every frame and
    // holds what the destructor still has to cancel.
    std::erase_if(events_, [this](Scheduler::EventId id) { return !scheduler_.pending(id); });
    events_.push_back(scheduler_.at(when, [this, value] {
        start_driving();
        if (settings_.reply) engine_.send(*settings_.reply);
        else engine_.send({value});
    }));
}

void Rs485Peer::send(std::string_view text) {
    if (text.empty()) return;
    start_driving();
    engine_.send(text);
}

std::string Rs485Peer::command(const std::string& verb, const std::vector<std::string>& words) {
    if (verb != "poke") return BenchDevice::command(verb, words);
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    if (text.empty()) throw DeviceError("poke takes the TEXT to send");
    send(text);
    return "sending \"" + text + "\"";
}

void Rs485Peer::keep_history(bool keep) {
    engine_.keep_received(keep);
    answers_.keep(keep);
    contentions_.keep(keep);
}

void Rs485Peer::start_driving() {
    if (driving_) return;
    driving_ = true;
    answers_.add({scheduler_.now(), 0});
    // Deaf while talking.
    rx_out_.drive(kSupplyVolts, kLogicOhms);
    // Puts the engine's present level on the pair at once; driving_ has to be set by now, or
    // tx_changed would return without driving.
    tx_changed();
    // Half a bit from now is the centre of the start bit that the caller's send begins next;
    // sample_bit then steps by whole bits.
    sample_event_ = scheduler_.after(bit_time() / 2, [this] { sample_bit(); });
}

void Rs485Peer::stop_driving() {
    if (!driving_) return;
    driving_ = false;
    if (auto* answer = answers_.newest()) answer->second = scheduler_.now();
    scheduler_.cancel(sample_event_);
    sample_event_ = 0;
    a_out_.release();
    b_out_.release();
    // Changes on the pair were ignored during the answer, so the receiver is brought up to date
    // from the lines as they now stand.
    line_changed();
}

void Rs485Peer::sample_bit() {
    sample_event_ = 0;
    if (!driving_) return;
    // 0.75 * 30 = 22.5 Ohm. Alone, the driver in parallel with the 96 kOhm input shows about 29.99
    // Ohm; a second 30 Ohm driver brings that to about 15. One contended line is enough for the
    // bit to count.
    const double limit = kContendedBelow * kDriverOhms;
    if (a_.source_resistance() < limit || b_.source_resistance() < limit) contentions_.add(scheduler_.now());
    sample_event_ = scheduler_.after(bit_time(), [this] { sample_bit(); });
}

void Rs485Peer::tx_changed() {
    if (!driving_) return;
    const bool high = tx_logic_.level();
    a_out_.drive(high ? kSupplyVolts : 0.0, kDriverOhms);
    b_out_.drive(high ? 0.0 : kSupplyVolts, kDriverOhms);
}

void Rs485Peer::line_changed() {
    if (driving_) return;
    const double diff = a_.voltage() - b_.voltage();
    if (diff > kThresholdVolts) high_ = true;
    if (diff < -kThresholdVolts) high_ = false;
    rx_out_.drive(high_ ? kSupplyVolts : 0.0, kLogicOhms);
}

std::string Rs485Peer::status() const {
    char text[128];
    std::snprintf(text, sizeof text, "%u baud, turnaround %u bits, %zu frames received, %zu answered, %zu bits contended",
                  settings_.format.baud, settings_.turnaround_bits, engine_.received_count(), answers_.count(),
                  contentions_.count());
    return text;
}

}  // namespace sim
