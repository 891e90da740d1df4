// The serial peer against the asynchronous frame as a UART puts it on the
// line: start bit, data bits least significant first, parity, stop bits.
// Two peers face each other over two nets.

#include "sim/devices/serial_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model/net_log.h"
#include "model/run_until.h"

namespace {

using sim::Net;
using sim::NetSource;
using sim::Scheduler;
using sim::SerialFormat;
using sim::SerialParity;
using sim::SerialPeer;
using sim::SerialStopBits;
using sim::SerialStopTiming;
using sim::Time;
using wirrow_test::NetLog;

// Puts frames on simulated nets and checks the serial peer from both ends: the edges it drives,
// and the values, errors and start times it reads. The first tests cross two peers over a pair of
// nets and measure timing from a log of one net's edges. The later ones play a scripted waveform
// to one peer and to a plain sampler on the same net, and require the two to agree frame by frame,
// the sampler being the reference where the line misbehaves. Frames progress only while the
// scheduler is advanced, so traffic is queued first and time run afterwards.
struct Line {
    Scheduler sched;
    Net a{"A"}, b{"B"};
    // A second source on left's output line, for disturbing it from outside; it stays undriven
    // until a test uses it.
    NetSource spike{a};
    // The peers take their transmit net first and their receive net second, so swapping a and b
    // crosses them.
    SerialPeer left{sched, a, b, SerialFormat{19200}};
    SerialPeer right{sched, b, a, SerialFormat{19200}};
    NetLog a_log{a, sched};

    // Times are whole picoseconds. Convert a span in one go rather than multiplying a rounded bit:
    // at 19200 baud ten bits are 520833333, while ten times one bit gives 520833330.
    static Time bits(double n, uint32_t baud) { return static_cast<Time>(std::llround(n * 1e12 / baud)); }
    bool run_until(const std::function<bool()>& done, Time limit = sim::milliseconds(50)) {
        return model_test::run_until(sched, done, limit);
    }
    void run(Time d) { sched.advance_to(sched.now() + d); }
};

// Gives each TEST_F a fresh pair of peers. The table tests build a Line per row instead, so no row
// inherits a format or received bytes from the one before.
class SerialPeerTest : public ::testing::Test, protected Line {};

TEST(SerialPeerFrames, WaveformAndLoopback) {
    struct Row {
        const char* name;
        SerialFormat format;
        uint16_t word;
        const char* line;    // levels at the centres of start, data, parity and whole stop bits
        double frame_bits;   // start bit to end of the stop bits
    };
    // Data is written in line order, least significant bit first: 0x41 in 7 bits is 1000001. It
    // has two ones, so even parity adds 0 and odd parity adds 1. The half stop bit has no
    // character, as the centre of a whole one would fall on the frame's end.
    const Row rows[] = {
        {"8N1", {19200, 8, SerialParity::none, SerialStopBits::one}, 0x55, "0 10101010 1", 10},
        {"7E1", {19200, 7, SerialParity::even, SerialStopBits::one}, 0x41, "0 1000001 0 1", 10},
        {"7O1", {19200, 7, SerialParity::odd, SerialStopBits::one}, 0x41, "0 1000001 1 1", 10},
        {"8O1", {19200, 8, SerialParity::odd, SerialStopBits::one}, 0x00, "0 00000000 1 1", 11},
        {"5N1", {9600, 5, SerialParity::none, SerialStopBits::one}, 0x15, "0 10101 1", 7},
        {"6M1", {9600, 6, SerialParity::mark, SerialStopBits::one}, 0x2A, "0 010101 1 1", 9},
        {"6S1", {9600, 6, SerialParity::space, SerialStopBits::one}, 0x3F, "0 111111 0 1", 9},
        {"9N1", {115200, 9, SerialParity::none, SerialStopBits::one}, 0x1A5, "0 101001011 1", 11},
        {"8N2", {115200, 8, SerialParity::none, SerialStopBits::two}, 0x00, "0 00000000 11", 11},
        {"8N1.5", {921600, 8, SerialParity::none, SerialStopBits::one_and_half}, 0xFF, "0 11111111 1", 10.5},
        {"8N0.5", {115200, 8, SerialParity::none, SerialStopBits::half}, 0x0F, "0 11110000", 9.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Line l;
        l.left.set_format(row.format);
        l.right.set_format(row.format);
        const uint32_t baud = row.format.baud;
        // Taken before sending because an idle peer starts its start bit within the call; the
        // receiver's start time is compared with it exactly.
        const Time t0 = l.sched.now();
        l.left.send_word(row.word);
        EXPECT_FALSE(l.left.drained());
        ASSERT_TRUE(l.run_until([&] { return l.left.drained(); }));
        EXPECT_NEAR(static_cast<double>(l.sched.now() - t0), l.bits(row.frame_bits, baud), 2.0);

        std::string levels;
        for (const char* p = row.line; *p != 0; ++p) {
            if (*p == ' ') continue;
            // The levels collected so far count the bits passed, so the first is read at 0.5 bit
            // and the next at 1.5; spaces in the row take no time.
            const double centre = static_cast<double>(levels.size()) + 0.5;
            levels += l.a_log.level_at(t0 + l.bits(centre, baud)) ? '1' : '0';
        }
        std::string expected;
        for (const char* p = row.line; *p != 0; ++p)
            if (*p != ' ') expected += *p;
        EXPECT_EQ(levels, expected);
        for (const auto& [when, level] : l.a_log.edges()) {
            // Position in bits since the start. Rounding an edge to a picosecond moves it by less
            // than 5e-7 of a bit even at 921600 baud, which is within the tolerance.
            const double at = static_cast<double>(when - t0) * baud / 1e12;
            EXPECT_NEAR(at, std::round(at), 1e-6) << "edges only at bit boundaries";
        }
        EXPECT_TRUE(l.a.level()) << "idle high afterwards";

        ASSERT_EQ(l.right.received().size(), 1u);
        const auto& got = l.right.received()[0];
        EXPECT_EQ(got.value, row.word);
        EXPECT_FALSE(got.framing_error);
        EXPECT_FALSE(got.parity_error);
        EXPECT_EQ(got.start, t0);
    }
}

TEST(SerialPeerFrames, MismatchesAreFlagged) {
    struct Row {
        const char* name;
        SerialFormat tx;
        SerialFormat rx;
        // Gets the sending peer and its baud rate; the rate is needed only where a length is given
        // in bits, as for the break.
        std::function<void(SerialPeer&, uint32_t)> send;
        uint16_t value;  // of the first frame received
        bool framing_error;
        bool parity_error;
    };
    // The inner lambda keeps its own copy of the words, since the argument is gone by the time the
    // row is sent.
    const auto words = [](std::vector<uint16_t> w) {
        return [w](SerialPeer& p, uint32_t) {
            for (uint16_t word : w) p.send_word(word);
        };
    };
    // Where two stop bits are expected, the second is sampled inside the next frame's start bit
    // and reads low. With the receiver twice as fast, the start bit and eight zeros last 18 of its
    // bits, so its stop sample at 9.5 is low as well.
    const Row rows[] = {
        {"even sent, odd expected", {19200, 8, SerialParity::even}, {19200, 8, SerialParity::odd}, words({0x41}),
         0x41, false, true},
        {"mark sent, space expected", {19200, 7, SerialParity::mark}, {19200, 7, SerialParity::space},
         words({0x41}), 0x41, false, true},
        {"space sent, mark expected", {19200, 7, SerialParity::space}, {19200, 7, SerialParity::mark},
         words({0x41}), 0x41, false, true},
        {"one stop bit back to back, two expected", {19200}, {19200, 8, SerialParity::none, SerialStopBits::two},
         words({0x55, 0x55}), 0x55, true, false},
        {"two stop bits sent, one expected", {19200, 8, SerialParity::none, SerialStopBits::two}, {19200},
         words({0x5A, 0xA5}), 0x5A, false, false},
        {"receiver twice as fast", {9600}, {19200}, words({0x00}), 0x00, true, false},
        {"break", {19200}, {19200}, [](SerialPeer& p, uint32_t baud) { p.send_break(Line::bits(20, baud)); },
         0x00, true, false},
        // Faults put into one frame; the next one is clean.
        {"parity fault", {19200, 7, SerialParity::even}, {19200, 7, SerialParity::even},
         [](SerialPeer& p, uint32_t) { p.send_word(0x41, sim::SerialFault::parity), p.send_word(0x41); }, 0x41,
         false, true},
        {"framing fault", {19200}, {19200},
         [](SerialPeer& p, uint32_t) { p.send_word(0x41, sim::SerialFault::framing), p.send_word(0x41); }, 0x41,
         true, false},
        // The glitch misses the centre, where this receiver samples.
        {"noise fault", {19200}, {19200}, [](SerialPeer& p, uint32_t) { p.send_word(0x41, sim::SerialFault::noise); },
         0x41, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Line l;
        l.left.set_format(row.tx);
        l.right.set_format(row.rx);
        row.send(l.left, row.tx.baud);
        ASSERT_TRUE(l.run_until([&] { return l.left.drained(); }));
        // The receiver can still be busy when the sender is done. Twelve of its bits outlast the
        // longest format in the table, which takes eleven.
        l.run(Line::bits(12, row.rx.baud));
        ASSERT_FALSE(l.right.received().empty());
        const auto& got = l.right.received()[0];
        EXPECT_EQ(got.value, row.value);
        EXPECT_EQ(got.framing_error, row.framing_error);
        EXPECT_EQ(got.parity_error, row.parity_error);
        // After a framing error the receiver may take up the line in the middle of a frame, so
        // later frames are checked only when the first was framed properly.
        if (!row.framing_error) {
            for (const auto& byte : l.right.received()) EXPECT_FALSE(byte.framing_error);
        }
        // Rows are picked by the word "fault" in their name, so renaming one drops this check
        // without a failure. The noise row sends a single word and has no second frame to look at.
        if (std::string(row.name).find("fault") != std::string::npos && l.right.received().size() > 1) {
            EXPECT_FALSE(l.right.received()[1].framing_error || l.right.received()[1].parity_error);
            EXPECT_EQ(l.right.received()[1].value, 0x41);
        }
    }
}

TEST_F(SerialPeerTest, OpenDrainReleasesHighsAndClearToSendHoldsFrames) {
    left.set_open_drain(true);
    EXPECT_TRUE(a.floating()) << "idle: the line is left to its pull-ups";
    // Added only after the floating check, which needs the line without any pull-up. From here the
    // released highs become real levels.
    NetSource pullup(a);
    pullup.drive(3.3, 10000.0);
    // Withdrawn before sending, because an idle peer that is clear to send would start its first
    // frame at once.
    left.set_clear_to_send(false);
    left.send("AB");
    // Thirty bits are more than the two frames would take, so silence means they are held and not
    // merely late.
    run(bits(30, 19200));
    EXPECT_TRUE(right.received().empty()) << "held while not clear to send";
    left.set_clear_to_send(true);
    ASSERT_TRUE(run_until([&] { return left.drained(); }));
    run(bits(2, 19200));
    EXPECT_EQ(right.received_text(), "AB");
}

TEST_F(SerialPeerTest, FormatChangeAppliesFromTheNextFrame) {
    left.set_format({9600});
    right.set_format({9600});
    const Time t0 = sched.now();
    // 0x55 changes level at every bit boundary, start and stop included: ten edges a frame, with
    // edge i at bit i. That makes the rate of each bit measurable.
    left.send({0x55, 0x55});
    // One bit in, the first frame is under way at both ends and has to finish at the old rate.
    run(bits(1, 9600));
    left.set_format({19200});
    right.set_format({19200});
    ASSERT_TRUE(run_until([&] { return left.drained(); }));
    const auto& edges = a_log.edges();
    ASSERT_EQ(edges.size(), 20u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_NEAR(static_cast<double>(edges[i].first - t0), bits(i, 9600), 2.0) << i;
    // The second frame follows the first without a gap, so it starts ten bits of the old rate
    // after t0.
    const Time second = t0 + bits(10, 9600);
    for (size_t i = 10; i < 20; ++i)
        EXPECT_NEAR(static_cast<double>(edges[i].first - second), bits(i - 10, 19200), 2.0) << i;
    EXPECT_NEAR(static_cast<double>(sched.now() - second), bits(10, 19200), 2.0);
    ASSERT_EQ(right.received().size(), 2u);
    for (const auto& byte : right.received()) {
        EXPECT_EQ(byte.value, 0x55);
        EXPECT_FALSE(byte.framing_error);
    }
}

// A stop bit cut to the 11/16 of a bit that a receiver taking it at its
// centre still accepts, and a receiver strict enough to flag it.
TEST(SerialPeerFrames, StopBitsAsShortAsAReceiverTakesAndAStrictReceiver) {
    using sim::SerialStopTiming;
    struct Row {
        const char* name;
        SerialStopTiming sender, receiver;
        double start_to_start;  // bits from the first start bit to the second
        bool framing_error;     // on the first frame
    };
    // The shortened stop bit ends 9.6875 bits after the start. A receiver sampling at its centre,
    // 9.5, still sees it high; the strict one looks at 9.75, where the next start bit has already
    // pulled the line low.
    const Row rows[] = {
        {"whole to centre", SerialStopTiming::whole, SerialStopTiming::whole, 10, false},
        {"shortest to centre", SerialStopTiming::shortest, SerialStopTiming::whole, 9 + 11.0 / 16, false},
        {"whole to strict", SerialStopTiming::whole, SerialStopTiming::strict, 10, false},
        {"shortest to strict", SerialStopTiming::shortest, SerialStopTiming::strict, 9 + 11.0 / 16, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Line l;
        SerialFormat sending{19200}, receiving{19200};
        sending.stop_timing = row.sender;
        receiving.stop_timing = row.receiver;
        l.left.set_format(sending);
        l.right.set_format(receiving);
        l.left.send({0x55, 0x55});
        ASSERT_TRUE(l.run_until([&] { return l.left.drained(); }));
        l.run(Line::bits(2, 19200));
        const auto falls = l.a_log.falling();
        ASSERT_EQ(10u, falls.size());
        // A 0x55 frame falls five times, at bits 0, 2, 4, 6 and 8, so the sixth fall is the second
        // frame's start bit.
        EXPECT_NEAR(static_cast<double>(falls[5] - falls[0]), Line::bits(row.start_to_start, 19200), 2.0);
        ASSERT_FALSE(l.right.received().empty());
        EXPECT_EQ(row.framing_error, l.right.received()[0].framing_error);
        // The text is compared only when the first frame was good, since a receiver that lost its
        // place may read the rest differently.
        if (!row.framing_error) EXPECT_EQ("UU", l.right.received_text());
    }
}

TEST_F(SerialPeerTest, CallbacksPerByteAndWhenDrained) {
    std::string seen;
    int drained = 0;
    right.on_byte([&](const sim::SerialByte& b) { seen += static_cast<char>(b.value); });
    left.on_drained([&] { ++drained; });
    left.send("hey");
    ASSERT_TRUE(run_until([&] { return left.drained(); }));
    run(bits(5, 19200));
    EXPECT_EQ(seen, "hey");
    EXPECT_EQ(right.received_text(), "hey");
    // Called when the queue runs empty, not after each byte: three bytes sent together count once.
    EXPECT_EQ(drained, 1);
    // Bytes queued while one is on the line follow it back to back.
    left.send("a");
    // Three bits into "a", so "b" joins the queue before it runs empty and the two count as a
    // single drain.
    run(bits(3, 19200));
    left.send("b");
    ASSERT_TRUE(run_until([&] { return left.drained(); }));
    EXPECT_EQ(drained, 2);
    const auto& got = right.received();
    ASSERT_EQ(got.size(), 5u);
    // The received list still holds "hey", which puts "a" at index 3 and "b" at index 4.
    EXPECT_NEAR(static_cast<double>(got[4].start - got[3].start), bits(10, 19200), 2.0);
    right.clear_received();
    EXPECT_TRUE(right.received().empty());
}

TEST_F(SerialPeerTest, SpikeShorterThanHalfABitIsNoFrame) {
    run(bits(2, 19200));
    // One ohm is strong enough to pull the line low against the idle peer's high.
    spike.drive(0.0, 1.0);
    run(bits(0.3, 19200));
    spike.release();
    // Two frame lengths: a frame wrongly begun by the spike would have been finished and recorded
    // by now.
    run(bits(20, 19200));
    EXPECT_TRUE(right.received().empty());
    left.send("x");
    ASSERT_TRUE(run_until([&] { return left.drained(); }));
    EXPECT_EQ(right.received_text(), "x");
}


// The peer reads a frame's samples off the line's changes in one event. A
// receiver sampling at an event per sample point, as a plain UART clocks
// its samples, must read the same frames off the same line: values, errors
// and start times, also where the line misbehaves.
class BitSampler {
public:
    // The callback keeps a pointer to this object, so a sampler must stay where it was
    // constructed.
    BitSampler(Scheduler& sched, Net& rx, SerialFormat format) : sched_(sched), rx_(rx), format_(format) {
        rx_.on_change([this](const Net& net) { changed(net.level()); });
        level_ = rx_.level();
    }
    const std::vector<sim::SerialByte>& received() const { return received_; }

private:
    // Sample points count in quarters of a bit from the start edge. Each is converted from the
    // start afresh, so rounding does not add up along the frame.
    Time point(unsigned quarters) const {
        return start_ + sim::cycles_to_time(quarters, uint64_t{format_.baud} * 4);
    }
    void changed(bool level) {
        if (level == level_) return;
        // Kept up to date even during a frame. If the line is still low when the frame ends, as in
        // a long break, it has to rise and fall again before another frame starts.
        level_ = level;
        if (busy_ || level) return;
        busy_ = true;
        start_ = sched_.now();
        points_.clear();
        samples_.clear();
        const unsigned parity = format_.parity == SerialParity::none ? 0 : 1;
        const unsigned bits = 1 + format_.data_bits + parity;
        // Quarter 4i + 2 is the centre of bit i: 2 for the start bit, 6 for the first data bit.
        for (unsigned i = 0; i < bits; ++i) points_.push_back(4 * i + 2);
        // For eight data bits without parity the stop bit begins at quarter 36, so one stop bit is
        // sampled at 38. With one and a half, the second sample at 41 is the centre of the extra
        // half bit.
        switch (format_.stop_bits) {
            case SerialStopBits::half: points_.push_back(4 * bits + 1); break;
            case SerialStopBits::one: points_.push_back(4 * bits + 2); break;
            case SerialStopBits::one_and_half: points_.insert(points_.end(), {4 * bits + 2, 4 * bits + 5}); break;
            case SerialStopBits::two: points_.insert(points_.end(), {4 * bits + 2, 4 * bits + 6}); break;
        }
        // Moves the last look from the centre to three quarters of the stop bit, 38 to 39 in an
        // 8N1 frame. For a half stop bit that would already be its end, so it is left alone.
        if (format_.stop_timing == SerialStopTiming::strict && format_.stop_bits != SerialStopBits::half)
            ++points_.back();
        // Only the first point is scheduled; each sample schedules the next, so a rejected start
        // leaves no stray events behind.
        sched_.at(point(points_[0]), [this] { sample(); });
    }
    void sample() {
        samples_.push_back(rx_.level());
        // High at the start bit's centre means that the fall was a spike; the sampler goes back to
        // waiting and records nothing.
        if (samples_.size() == 1 && samples_[0]) {
            busy_ = false;
            return;
        }
        if (samples_.size() < points_.size()) {
            sched_.at(point(points_[samples_.size()]), [this] { sample(); });
            return;
        }
        // Idle again from the last sample, not from the end of the stop bit, so a start bit that
        // comes early is still caught.
        busy_ = false;
        sim::SerialByte byte;
        byte.start = start_;
        unsigned ones = 0;
        for (unsigned i = 0; i < format_.data_bits; ++i)
            if (samples_[1 + i]) byte.value |= static_cast<uint16_t>(1u << i), ++ones;
        size_t next = 1 + format_.data_bits;
        if (format_.parity != SerialParity::none) {
            const bool bit = samples_[next++];
            // The bit that makes the count of ones even or odd, or a constant 1 for mark and 0 for
            // space. 0x41 has two ones: even wants 0, odd wants 1.
            const bool want = format_.parity == SerialParity::even  ? ones % 2 == 1
                              : format_.parity == SerialParity::odd ? ones % 2 == 0
                                                                    : format_.parity == SerialParity::mark;
            byte.parity_error = bit != want;
        }
        for (; next < samples_.size(); ++next) byte.framing_error |= !samples_[next];
        // Frames with errors are recorded too, as the peer is expected to do.
        received_.push_back(byte);
    }

    Scheduler& sched_;
    Net& rx_;
    SerialFormat format_;
    bool level_ = true;
    bool busy_ = false;
    Time start_ = 0;
    std::vector<unsigned> points_;
    std::vector<bool> samples_;
    std::vector<sim::SerialByte> received_;
};

// A line driven change by change at the given times (all scheduled ahead).
struct Waveform {
    // Absolute times and the level from then on. They need not be sorted, since a spike is
    // appended at the end and play() orders them.
    std::vector<std::pair<Time, bool>> changes;
    // Where the next piece goes; setting it before the first frame leaves the line idle until
    // then.
    Time at = 0;
    // A frame of `bits` data bits (and an even parity bit if asked), `stop`
    // bit times of stop, at `baud`, from `at`.
    Waveform& frame(uint16_t word, uint32_t baud, unsigned bits = 8, double stop = 1, bool parity = false) {
        std::vector<bool> levels{false};
        unsigned ones = 0;
        for (unsigned i = 0; i < bits; ++i) levels.push_back((word >> i) & 1u), ones += (word >> i) & 1u;
        if (parity) levels.push_back(ones % 2 == 1);
        for (size_t i = 0; i < levels.size(); ++i) changes.emplace_back(at + Line::bits(i, baud), levels[i]);
        // The stop bit is a single change to high. Its length shows only in how far `at` moves:
        // with a stop of 0.5 the next frame falls half a bit later.
        changes.emplace_back(at + Line::bits(levels.size(), baud), true);
        at += Line::bits(levels.size() + stop, baud);
        return *this;
    }
    Waveform& level(bool high, Time duration) {
        changes.emplace_back(at, high);
        at += duration;
        return *this;
    }
    // A pulse of `level` from `from` to `to` (absolute), laid over the rest.
    Waveform& spike(Time from, Time to, bool level) {
        // The level to go back to is that of the last change listed up to `to`, or high if there
        // is none. This relies on the list being in time order so far, so lay a spike only over
        // pieces built in sequence.
        bool before = true;
        for (const auto& [t, l] : changes)
            if (t <= to) before = l;
        changes.emplace_back(from, level);
        changes.emplace_back(to, before);
        return *this;
    }
};

struct Listeners {
    Scheduler sched;
    Net line{"RX"};
    // The peer needs an output net, but here it only listens.
    Net unused{"TX"};
    NetSource driver{line};
    SerialPeer peer;
    BitSampler bits;
    Listeners(SerialFormat format) : peer(sched, unused, line, format), bits(sched, line, format) {
        // The line idles high before either listener sees a waveform, so the first low is a real
        // falling edge.
        driver.drive(3.3, 50.0);
    }
    void play(const Waveform& wave) {
        // Every change is scheduled before either listener's samples, as a
        // transmitter schedules its next level a bit ahead.
        std::vector<std::pair<Time, bool>> changes = wave.changes;
        // Stable, so that of two changes at the same time the one added later still has the last
        // word.
        std::stable_sort(changes.begin(), changes.end(), [](auto& a, auto& b) { return a.first < b.first; });
        // Events at equal times run in the order they were scheduled, so a sample on the very
        // instant of a change reads the new level. A structured binding cannot be captured
        // directly in C++17, hence l = l.
        for (const auto& [t, l] : changes) sched.at(t, [this, l = l] { driver.drive(l ? 3.3 : 0.0, 50.0); });
        // The tail lets a frame begun by the last changes finish; the longest format used here
        // takes well under a millisecond.
        const Time end = (changes.empty() ? 0 : changes.back().first) + sim::milliseconds(5);
        while (auto next = sched.next_event_time()) {
            if (*next > end) break;
            sched.advance_to(*next);
        }
    }
};

void expect_same_frames(const std::vector<sim::SerialByte>& got, const std::vector<sim::SerialByte>& want) {
    // Stops only this function when the counts differ, which keeps the loop below from reading
    // past the shorter list; the caller carries on with its next row.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].value, want[i].value);
        EXPECT_EQ(got[i].framing_error, want[i].framing_error);
        EXPECT_EQ(got[i].parity_error, want[i].parity_error);
        EXPECT_EQ(got[i].start, want[i].start);
    }
}

TEST(SerialPeerListener, ReadsWhatSamplingEveryBitReadsOnHardLines) {
    constexpr uint32_t kBaud = 115200;
    const Time bit = Line::bits(1, kBaud);
    // The same arithmetic as the sampler's own points, so a change placed here meets a sample to
    // the picosecond.
    const auto sample_instant = [](Time start, unsigned quarters) {
        return start + sim::cycles_to_time(quarters, uint64_t{kBaud} * 4);
    };
    struct Row {
        const char* name;
        SerialFormat format;
        std::function<Waveform()> line;
        bool some_error;  // the bit sampler flags at least one frame
    };
    const auto words = [](std::vector<uint16_t> w, uint32_t baud, double stop = 1) {
        return [w, baud, stop] {
            Waveform wave;
            // Three idle bits come first, which is where the 3 in the rows' spike positions comes
            // from.
            wave.at = Line::bits(3, kBaud);
            for (uint16_t word : w) wave.frame(word, baud, 8, stop);
            return wave;
        };
    };
    const std::vector<uint16_t> mixed{0x55, 0x00, 0xFF, 0xA5, 0x80, 0x01};
    // At the stop sample, 9.5 receiver bits in, a sender 4% fast is at bit 9.88 and one 4% slow at
    // 9.12, both inside the stop bit. At 7% slow it is at 8.84, still in the last data bit, so
    // words with a 0 there are flagged. The break of 7.33 bits ends in time for a high stop sample
    // and reads as 0xC0 without an error.
    const Row rows[] = {
        {"sender 4% fast", {kBaud}, words(mixed, kBaud * 104 / 100), false},
        {"sender 4% slow", {kBaud}, words(mixed, kBaud * 96 / 100), false},
        {"sender 7% slow: the last bits sampled late", {kBaud}, words(mixed, kBaud * 93 / 100), true},
        {"sender twice as slow", {kBaud}, words(mixed, kBaud / 2), true},
        {"sender twice as fast", {kBaud}, words(mixed, kBaud * 2), true},
        {"break", {kBaud}, [&] { return Waveform{}.level(true, bit).level(false, 23 * bit).level(true, bit); }, true},
        {"break shorter than a frame", {kBaud},
         [&] { return Waveform{}.level(true, bit).level(false, 7 * bit + bit / 3).level(true, bit); }, false},
        {"glitch across a data bit's centre", {kBaud},
         [&] { return words({0x00}, kBaud)().spike(Line::bits(3 + 3.45, kBaud), Line::bits(3 + 3.55, kBaud), true); },
         false},
        {"glitch beside a data bit's centre", {kBaud},
         [&] { return words({0xFF}, kBaud)().spike(Line::bits(3 + 3.55, kBaud), Line::bits(3 + 3.6, kBaud), false); },
         false},
        {"glitch across the stop bit's centre", {kBaud},
         [&] { return words({0x41, 0x42}, kBaud)().spike(Line::bits(3 + 9.4, kBaud), Line::bits(3 + 9.6, kBaud), false); },
         true},
        {"stop bit cut to half, next frame right after", {kBaud}, words({0x0F, 0xF0, 0x3C}, kBaud, 0.5), true},
        {"stop bit cut to 11/16, strict receiver", {kBaud, 8, SerialParity::none, SerialStopBits::one,
                                                   SerialStopTiming::strict},
         words({0x0F, 0xF0, 0x3C}, kBaud, 11.0 / 16), true},
        {"spike shorter than half a bit before a frame", {kBaud},
         [&] {
             Waveform wave;
             // Low for a third of a bit, so the look at half a bit finds the line high and the
             // real frame is met from idle.
             wave.level(true, 2 * bit).level(false, bit / 3).level(true, bit);
             return wave.frame(0x5A, kBaud);
         },
         false},
        // Sampled from the spike on: 0.4 bit early, still inside each bit.
        {"spike, then a frame before its start bit's centre", {kBaud},
         [&] {
             Waveform wave;
             // The frame falls 0.4 bit after the spike did. The start check at 0.5 therefore hits
             // the real start bit, and the later samples come 0.1 bit into theirs; the start time
             // recorded is the spike's.
             wave.level(true, 2 * bit).level(false, bit / 5).level(true, bit / 5);
             return wave.frame(0x5A, kBaud).frame(0xC3, kBaud);
         },
         false},
        {"even parity, one frame's parity bit flipped", {kBaud, 7, SerialParity::even},
         [&] {
             Waveform wave;
             wave.at = bit;
             wave.frame(0x41, kBaud, 7, 1, true).frame(0x43, kBaud, 7, 1, true);
             // From bit 1, the frame's parity bit spans 9 to 10. 0x41 has even parity 0, so
             // holding the line high there flips it; the second frame keeps its correct parity.
             return wave.spike(Line::bits(1 + 8, kBaud), Line::bits(1 + 9, kBaud), true);
         },
         true},
        {"two stop bits, the second low", {kBaud, 8, SerialParity::none, SerialStopBits::two},
         words({0x33, 0x66}, kBaud, 1.0), true},
        // Each change lands on the receiver's sample instant to the
        // picosecond: either listener reads the level it changed to.
        {"changes on the sample instants", {kBaud},
         [&] {
             Waveform wave;
             const Time start = bit;
             wave.changes.emplace_back(start, false);
             // Odd i goes high and even i low, each at data bit i - 1's own sample. Reading the
             // new level gives 0x55; reading the old one would give another value.
             for (unsigned i = 1; i <= 8; ++i) wave.changes.emplace_back(sample_instant(start, 4 * i + 2), i % 2 == 1);
             wave.changes.emplace_back(sample_instant(start, 4 * 9 + 2), true);
             return wave;
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Listeners l(row.format);
        l.play(row.line());
        ASSERT_FALSE(l.bits.received().empty());
        bool error = false;
        for (const auto& b : l.bits.received()) error |= b.framing_error || b.parity_error;
        // Judged on the reference sampler alone, so a row whose waveform no longer provokes its
        // case fails even if both listeners agree.
        EXPECT_EQ(error, row.some_error) << "the row does not test what it says";
        expect_same_frames(l.peer.received(), l.bits.received());
    }
}

// Random lines: runs of random length, many of them shorter than a bit and
// landing near sample instants, in every format.
TEST(SerialPeerListener, ReadsWhatSamplingEveryBitReadsOnRandomLines) {
    const SerialFormat formats[] = {
        {19200},
        {19200, 7, SerialParity::odd, SerialStopBits::two},
        {19200, 9, SerialParity::even, SerialStopBits::one_and_half, SerialStopTiming::strict},
        {19200, 5, SerialParity::none, SerialStopBits::half},
    };
    // A fixed seed, so every run plays the same lines and a failing round can be repeated.
    std::mt19937_64 random(30);
    const Time bit = Line::bits(1, 19200);
    size_t frames = 0;
    for (const SerialFormat& format : formats) {
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE(round);
            Listeners l(format);
            Waveform wave;
            wave.at = bit;
            bool high = false;
            for (int i = 0; i < 120; ++i) {
                // A quarter of the runs last at most a quarter of a bit and act as glitches; the
                // others reach three bits. The + 1 rules out a run of no length.
                const Time run = random() % 4 == 0 ? random() % (bit / 4) + 1 : random() % (3 * bit) + 1;
                wave.level(high, run);
                high = !high;
            }
            wave.level(true, bit);
            l.play(wave);
            frames += l.bits.received().size();
            expect_same_frames(l.peer.received(), l.bits.received());
        }
    }
    // A hundred lines have to give more than ten frames each on average; otherwise two nearly
    // empty lists would agree and prove little.
    EXPECT_GT(frames, 1000u) << "the lines hardly made frames";
}

}  // namespace
