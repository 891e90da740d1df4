// The other end of an asynchronous serial line: a USB-serial adapter on the
// host side, or a device on the bus. It drives its TX net push-pull at
// 3.3 V (idle high), or open-drain (a high lets go of the line), and listens
// to its RX net, sampling each bit once at its centre, as a plain UART does.
// The listener keeps the line's changes during a frame and reads its samples
// off them in one event at the frame's last sample point, where the frame is
// delivered: a sample reads the line as every change up to and including
// its instant left it (the last one as the line stands when that event
// runs), as if each sample had been an event of its own.
// A frame is a start bit (low), the data bits least significant first, the
// parity bit if any, and the stop bits (high).
//
// It is written independently of the micro-controller's USART model so that
// each can judge the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/net.h"
#include "sim/kernel/recent_log.h"
#include "sim/kernel/scheduler.h"

namespace sim {

enum class SerialParity : uint8_t { none, even, odd, mark, space };
enum class SerialStopBits : uint8_t { half, one, one_and_half, two };
// How long a stop bit is: whole when sent, checked at its centre when
// received (whole); the last one sent cut to the 11/16 of a bit that a 16x
// oversampling receiver taking it at its 8th to 10th samples (the
// STM32F103's USART) still accepts, so that the next start bit comes as early
// as a receiver tolerates (shortest); the last one received checked at 3/4
// of it, so that one cut short by its sender shows as a framing error
// (strict).
enum class SerialStopTiming : uint8_t { whole, shortest, strict };

struct SerialFormat {
    uint32_t baud = 115200;
    unsigned data_bits = 8;  // 5..9
    SerialParity parity = SerialParity::none;
    SerialStopBits stop_bits = SerialStopBits::one;
    SerialStopTiming stop_timing = SerialStopTiming::whole;
};

// A fault put into one sent frame: the parity bit inverted, the (first)
// stop bit held low for a whole bit, or a glitch of 1/16 bit just after the
// centre of the first data bit, where a 16x oversampling receiver takes the
// last of its three samples (a receiver sampling the centre reads it clean).
enum class SerialFault : uint8_t { none, parity, framing, noise };

struct SerialByte {
    uint16_t value = 0;          // the data bits, least significant first on the line
    bool framing_error = false;  // a stop bit read low
    bool parity_error = false;
    Time start = 0;              // falling edge of the start bit
};

class SerialPeer {
public:
    static constexpr double kHighVolts = 3.3;
    static constexpr double kOutputOhms = 50.0;

    SerialPeer(Scheduler& scheduler, Net& tx, Net& rx, SerialFormat format = {});
    ~SerialPeer();
    SerialPeer(const SerialPeer&) = delete;
    SerialPeer& operator=(const SerialPeer&) = delete;

    // Each frame, in either direction, takes the format current at its start
    // bit, so a change made between frames applies from the next one.
    void set_format(const SerialFormat& format) { format_ = format; }
    const SerialFormat& format() const { return format_; }

    // Queued words go out back to back, each with the format's stop bits.
    void send(std::span<const uint8_t> bytes);
    void send(std::string_view text);
    void send(std::initializer_list<uint16_t> words);
    void send_word(uint16_t word, SerialFault fault = SerialFault::none);  // up to 9 data bits
    // Holds the line low for `duration`, then high for one bit time.
    void send_break(Time duration);

    // Open-drain: lows pull the line down, highs release it to its pull-ups.
    void set_open_drain(bool open_drain);
    // While false no new frame starts (the far end's RTS deasserted); the
    // frame on the line completes.
    void set_clear_to_send(bool clear);
    bool clear_to_send() const { return clear_to_send_; }

    // Nothing queued and the last stop bit is out.
    bool drained() const { return queue_.empty() && !sending_; }
    // Called each time the queue drains.
    void on_drained(std::function<void()> callback) { on_drained_ = std::move(callback); }

    // The frames received since it was made or cleared: at least the newest
    // kKeptFrames of them (a long session drops the oldest), all of them
    // counted.
    static constexpr size_t kKeptFrames = 64 * 1024;
    const std::vector<SerialByte>& received() const { return received_.items(); }
    size_t received_count() const { return received_.count(); }
    // The received values as text (one char per frame, low 8 bits).
    std::string received_text() const;
    void clear_received() { received_.clear(); }
    // false: received() stays empty (on_byte() still sees every byte, and
    // received_count() counts it).
    void keep_received(bool keep) { received_.keep(keep); }
    // Called after each received frame has been recorded.
    void on_byte(std::function<void(const SerialByte&)> callback) { on_byte_ = std::move(callback); }

private:
    struct Item {
        bool is_break;
        uint16_t word;
        Time duration;
        SerialFault fault = SerialFault::none;
    };
    void drive_level(bool high);
    void kick();
    void next_level();
    void rx_changed(bool level);
    void rx_frame_end();
    Time rx_quarter_bits(unsigned count);
    Time rx_sample_time(size_t index) { return rx_start_ + rx_quarter_bits(sample_points_[index]); }

    Scheduler& scheduler_;
    NetSource tx_;
    Net& rx_;
    SerialFormat format_;

    // Transmit side.
    bool open_drain_ = false;
    bool clear_to_send_ = true;
    std::deque<Item> queue_;
    bool sending_ = false;
    std::vector<std::pair<Time, bool>> levels_;  // the frame's level changes, absolute times
    size_t level_index_ = 0;
    Time frame_end_ = 0;
    Scheduler::EventId tx_event_ = 0;
    std::function<void()> on_drained_;

    // Receive side.
    size_t listener_ = 0;
    bool rx_level_ = true;
    bool receiving_ = false;
    SerialFormat rx_format_;
    Time rx_start_ = 0;
    std::vector<unsigned> sample_points_;  // in quarter bits from the start edge
    // Whether the start bit's centre has been looked at: the first change
    // after it tells whether the line was still low there.
    bool rx_start_checked_ = false;
    Time rx_start_centre_ = 0;
    std::vector<std::pair<Time, bool>> rx_changes_;  // after the start edge, in time order
    // Quarter-bit times at rx_table_baud_, by count: worked out once per
    // baud rate instead of with a division at every sample.
    std::vector<Time> rx_table_;
    uint32_t rx_table_baud_ = 0;
    Scheduler::EventId rx_event_ = 0;
    RecentLog<SerialByte> received_{kKeptFrames};
    std::function<void(const SerialByte&)> on_byte_;
};

}  // namespace sim
