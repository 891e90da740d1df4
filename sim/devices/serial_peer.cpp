/*
 * Sends and receives asynchronous serial frames on two nets by scheduling level changes and sample
 * times. Sends join a queue; kick turns the front item into a list of timed levels, and next_level
 * plays that list one event at a time, then starts the next item or reports the queue drained.
 * Receiving, rx_changed opens a frame at a falling edge and records the changes after it, and one
 * event at the last sample point lets rx_frame_end decode the whole frame from that record. A
 * frame keeps the format it started with.
 */
#include "sim/devices/serial_peer.h"

namespace sim {

namespace {

// Time of `count` quarter bits at `baud`.
Time quarter_bits(uint64_t count, uint32_t baud) { return cycles_to_time(count, uint64_t{baud} * 4); }

unsigned parity_bits(const SerialFormat& f) { return f.parity == SerialParity::none ? 0 : 1; }

// Length of the stop bits in quarter bits.
unsigned stop_quarters(SerialStopBits s) {
    switch (s) {
        case SerialStopBits::half: return 2;
        case SerialStopBits::one_and_half: return 6;
        case SerialStopBits::two: return 8;
        case SerialStopBits::one: break;
    }
    return 4;
}

bool odd_ones(unsigned value) {
    bool odd = false;
    for (; value != 0; value >>= 1) odd ^= (value & 1u) != 0;
    return odd;
}

}  // namespace

SerialPeer::SerialPeer(Scheduler& scheduler, Net& tx, Net& rx, SerialFormat format)
    : scheduler_(scheduler), tx_(tx), rx_(rx), format_(format) {
    drive_level(true);
    // Read before listening, because rx_changed drops any change that brings the level it already
    // has.
    rx_level_ = rx_.level();
    listener_ = rx_.on_change([this](const Net& net) { rx_changed(net.level()); });
}

SerialPeer::~SerialPeer() {
    rx_.remove_listener(listener_);
    if (tx_event_ != 0) scheduler_.cancel(tx_event_);
    if (rx_event_ != 0) scheduler_.cancel(rx_event_);
}

void SerialPeer::send(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) queue_.push_back(Item{false, b, 0});
    kick();
}

void SerialPeer::send(std::string_view text) {
    for (char c : text) queue_.push_back(Item{false, static_cast<uint8_t>(c), 0});
    kick();
}

void SerialPeer::send(std::initializer_list<uint16_t> words) {
    for (uint16_t w : words) queue_.push_back(Item{false, w, 0});
    kick();
}

void SerialPeer::send_word(uint16_t word, SerialFault fault) {
    queue_.push_back(Item{false, word, 0, fault});
    kick();
}

void SerialPeer::drive_level(bool high) {
    if (high && open_drain_)
        tx_.release();
    else
        tx_.drive(high ? kHighVolts : 0.0, kOutputOhms);
}

void SerialPeer::set_open_drain(bool open_drain) {
    open_drain_ = open_drain;
    // During a frame the new mode takes effect at the next level change; an idle line is driven or
    // released right away.
    if (!sending_) drive_level(true);
}

void SerialPeer::set_clear_to_send(bool clear) {
    // Withdrawing it lets the frame under way finish and holds back the next; giving it again
    // restarts the queue from here.
    clear_to_send_ = clear;
    kick();
}

void SerialPeer::send_break(Time duration) {
    queue_.push_back(Item{true, 0, duration});
    kick();
}

// Lays out the next frame as absolute level changes and starts it.
void SerialPeer::kick() {
    if (sending_ || queue_.empty() || !clear_to_send_) return;
    const Item item = queue_.front();
    queue_.pop_front();
    sending_ = true;
    const SerialFormat f = format_;
    const Time t0 = scheduler_.now();
    levels_.clear();
    level_index_ = 0;
    if (item.is_break) {
        levels_.emplace_back(t0, false);
        levels_.emplace_back(t0 + item.duration, true);
        // One bit time high after the break gives the next frame's start bit an edge to fall from.
        frame_end_ = t0 + item.duration + quarter_bits(4, f.baud);
    } else {
        std::vector<bool> bits;
        bits.push_back(false);
        unsigned ones = 0;
        for (unsigned i = 0; i < f.data_bits; ++i) {
            const bool b = (item.word >> i) & 1u;
            ones += b;
            bits.push_back(b);
        }
        switch (f.parity) {
            case SerialParity::even: bits.push_back(ones % 2 == 1); break;
            case SerialParity::odd: bits.push_back(ones % 2 == 0); break;
            case SerialParity::mark: bits.push_back(true); break;
            case SerialParity::space: bits.push_back(false); break;
            case SerialParity::none: break;
        }
        // Has to come before the stop bit is added: back() is still the parity bit here.
        if (item.fault == SerialFault::parity && f.parity != SerialParity::none) bits.back() = !bits.back();
        bits.push_back(item.fault != SerialFault::framing);  // stop
        bool last = true;
        for (size_t i = 0; i < bits.size(); ++i) {
            // Only changes are kept, each timed from t0 so that rounding does not add up. 0x41 as
            // 8N1 is 0 1 0 0 0 0 0 1 0 1 on the line and changes at bits 0, 1, 2, 7, 8 and 9.
            if (i != 0 && bits[i] == last) continue;
            levels_.emplace_back(t0 + quarter_bits(4 * i, f.baud), bits[i]);
            last = bits[i];
        }
        const size_t stop_start = bits.size() - 1;
        frame_end_ = t0 + quarter_bits(4 * stop_start + stop_quarters(f.stop_bits), f.baud);
        // Cuts one full stop bit to 11/16: 8N1 ends after 9.6875 bit times instead of 10, two stop
        // bits after 10.6875 instead of 11. Half a stop bit is shorter already and stays.
        if (f.stop_timing == SerialStopTiming::shortest && stop_quarters(f.stop_bits) >= 4)
            frame_end_ = t0 + quarter_bits(4 * stop_start + stop_quarters(f.stop_bits) - 4, f.baud) +
                         cycles_to_time(11, uint64_t{f.baud} * 16);
        if (item.fault == SerialFault::framing) {
            // One bit time low where the stop bit belongs, then the stop bits.
            levels_.emplace_back(t0 + quarter_bits(4 * stop_start + 4, f.baud), true);
            // Replaces the end set above, shortened or not: 8N1 is low during bit 9, high during
            // bit 10 and ends at 11.
            frame_end_ = t0 + quarter_bits(4 * stop_start + 4 + stop_quarters(f.stop_bits), f.baud);
        }
        if (item.fault == SerialFault::noise) {
            // Inverted from 35/64 to 39/64 of the first data bit: off its
            // centre, across the last of three samples around it.
            const Time from = t0 + cycles_to_time(64 + 35, uint64_t{f.baud} * 64);
            const Time to = t0 + cycles_to_time(64 + 39, uint64_t{f.baud} * 64);
            // Both times lie inside bit 1, before any change at bit 2, so the pair goes behind the
            // last change up to its start. Inserting the later one first and the earlier one ahead
            // of it keeps the list in time order.
            auto at = levels_.begin();
            while (at != levels_.end() && at->first <= from) ++at;
            at = levels_.insert(at, {to, bits[1]});
            levels_.insert(at, {from, !bits[1]});
        }
    }
    next_level();
}

void SerialPeer::next_level() {
    tx_event_ = 0;
    if (level_index_ < levels_.size()) {
        drive_level(levels_[level_index_].second);
        ++level_index_;
        const Time next = level_index_ < levels_.size() ? levels_[level_index_].first : frame_end_;
        tx_event_ = scheduler_.at(next, [this] { next_level(); });
        return;
    }
    // Cleared first, or kick would return at once. With data waiting but clear-to-send withheld,
    // kick does nothing and drained is not reported; set_clear_to_send resumes the queue.
    sending_ = false;
    if (!queue_.empty()) {
        kick();
        return;
    }
    if (on_drained_) on_drained_();
}

void SerialPeer::rx_changed(bool level) {
    if (level == rx_level_) return;
    const Time now = scheduler_.now();
    if (receiving_) {
        // The start bit's centre has no event of its own: at the first change after it, rx_level_
        // still holds what the line was there. If that was high, this change is a fall and goes on
        // below to open a new frame. Example: low at 0, high at 0.25 and low at 5 bit times gives
        // a frame starting at 5.
        if (!rx_start_checked_ && now > rx_start_centre_) {
            rx_start_checked_ = true;
            if (rx_level_) {
                // High at the start bit's centre: not a start bit after all,
                // a glitch; the line is idle again from there.
                scheduler_.cancel(rx_event_);
                rx_event_ = 0;
                receiving_ = false;
            }
        }
        if (receiving_) {
            rx_level_ = level;
            rx_changes_.emplace_back(now, level);
            return;
        }
    }
    rx_level_ = level;
    if (level) return;
    // Falling edge on an idle line.
    receiving_ = true;
    rx_format_ = format_;
    rx_start_ = now;
    const SerialFormat& f = rx_format_;
    sample_points_.clear();
    rx_changes_.clear();
    const unsigned frame_bits = 1 + f.data_bits + parity_bits(f);
    for (unsigned i = 0; i < frame_bits; ++i) sample_points_.push_back(4 * i + 2);
    // Every stop bit is checked at its centre: a frame short of stop bits
    // shows as a framing error.
    sample_points_.push_back(4 * frame_bits + 2);
    // In quarter bits, 8N1 is sampled at 2, 6 and so on to 34, then at 38 for the stop bit, or 39
    // when strict. Half a stop bit spans 36 to 38 and is read at 37; one and a half add a point at
    // 41, two at 42.
    if (f.stop_bits == SerialStopBits::half) sample_points_.back() = 4 * frame_bits + 1;
    if (f.stop_bits == SerialStopBits::one_and_half) sample_points_.push_back(4 * frame_bits + 5);
    if (f.stop_bits == SerialStopBits::two) sample_points_.push_back(4 * frame_bits + 6);
    if (f.stop_timing == SerialStopTiming::strict && f.stop_bits != SerialStopBits::half) ++sample_points_.back();
    rx_start_checked_ = false;
    rx_start_centre_ = rx_sample_time(0);
    rx_event_ = scheduler_.at(rx_sample_time(sample_points_.size() - 1), [this] { rx_frame_end(); });
}

Time SerialPeer::rx_quarter_bits(unsigned count) {
    // The offsets depend on the baud rate alone, so the table is kept from frame to frame and
    // starts over when the rate changes.
    if (rx_table_baud_ != rx_format_.baud) {
        rx_table_.clear();
        rx_table_baud_ = rx_format_.baud;
    }
    while (rx_table_.size() <= count) rx_table_.push_back(quarter_bits(rx_table_.size(), rx_table_baud_));
    return rx_table_[count];
}

// The frame's last sample point: every sample is read off the changes kept
// since the start edge, the last one off the line as it stands.
void SerialPeer::rx_frame_end() {
    rx_event_ = 0;
    receiving_ = false;
    const size_t count = sample_points_.size();
    uint32_t samples = 0;  // bit i: sample i read high
    bool level = false;    // the start edge's
    size_t change = 0;
    // The start edge is not in rx_changes_, hence the low level to begin with. A change exactly at
    // a sample time counts for that sample, in step with the comparison in rx_changed.
    for (size_t i = 0; i + 1 < count; ++i) {
        const Time at = rx_sample_time(i);
        while (change < rx_changes_.size() && rx_changes_[change].first <= at) level = rx_changes_[change++].second;
        if (level) samples |= 1u << i;
    }
    if (rx_.level()) samples |= 1u << (count - 1);
    // Not a start bit after all: a glitch (no change since told so).
    if (samples & 1u) return;
    const SerialFormat& f = rx_format_;
    const auto sample = [samples](size_t i) { return ((samples >> i) & 1u) != 0; };
    SerialByte byte;
    byte.start = rx_start_;
    for (unsigned i = 0; i < f.data_bits; ++i)
        if (sample(1 + i)) byte.value |= static_cast<uint16_t>(1u << i);
    if (f.parity != SerialParity::none) {
        const bool bit = sample(1 + f.data_bits);
        // For 0x41, with two ones, even parity expects 0, so a bit read high is an error; odd
        // parity expects 1, so a low one is.
        switch (f.parity) {
            case SerialParity::even: byte.parity_error = odd_ones(byte.value) != bit; break;
            case SerialParity::odd: byte.parity_error = odd_ones(byte.value) == bit; break;
            case SerialParity::mark: byte.parity_error = !bit; break;
            case SerialParity::space: byte.parity_error = bit; break;
            case SerialParity::none: break;
        }
    }
    // A break longer than the frame comes out as value 0 with a framing error, and only once: the
    // next frame needs a falling edge, and the line has stayed low.
    for (size_t i = 1 + f.data_bits + parity_bits(f); i < count; ++i)
        if (!sample(i)) byte.framing_error = true;
    received_.add(byte);
    if (on_byte_) on_byte_(byte);
}

std::string SerialPeer::received_text() const {
    std::string text;
    for (const SerialByte& b : received_.items()) text += static_cast<char>(b.value & 0xFF);
    return text;
}

}  // namespace sim
