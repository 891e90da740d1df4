// The serial peer against the asynchronous frame as a UART puts it on the
// line: start bit, data bits least significant first, parity, stop bits.
// Two peers face each other over two nets.

#include "sim/devices/serial_peer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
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
using sim::Time;
using wirrow_test::NetLog;

struct Line {
    Scheduler sched;
    Net a{"A"}, b{"B"};
    NetSource spike{a};
    SerialPeer left{sched, a, b, SerialFormat{19200}};
    SerialPeer right{sched, b, a, SerialFormat{19200}};
    NetLog a_log{a, sched};

    static Time bits(double n, uint32_t baud) { return static_cast<Time>(std::llround(n * 1e12 / baud)); }
    bool run_until(const std::function<bool()>& done, Time limit = sim::milliseconds(50)) {
        return model_test::run_until(sched, done, limit);
    }
    void run(Time d) { sched.advance_to(sched.now() + d); }
};

class SerialPeerTest : public ::testing::Test, protected Line {};

TEST(SerialPeerFrames, WaveformAndLoopback) {
    struct Row {
        const char* name;
        SerialFormat format;
        uint16_t word;
        const char* line;    // levels at the centres of start, data, parity and whole stop bits
        double frame_bits;   // start bit to end of the stop bits
    };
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
        const Time t0 = l.sched.now();
        l.left.send_word(row.word);
        EXPECT_FALSE(l.left.drained());
        ASSERT_TRUE(l.run_until([&] { return l.left.drained(); }));
        EXPECT_NEAR(static_cast<double>(l.sched.now() - t0), l.bits(row.frame_bits, baud), 2.0);

        std::string levels;
        for (const char* p = row.line; *p != 0; ++p) {
            if (*p == ' ') continue;
            const double centre = static_cast<double>(levels.size()) + 0.5;
            levels += l.a_log.level_at(t0 + l.bits(centre, baud)) ? '1' : '0';
        }
        std::string expected;
        for (const char* p = row.line; *p != 0; ++p)
            if (*p != ' ') expected += *p;
        EXPECT_EQ(levels, expected);
        for (const auto& [when, level] : l.a_log.edges()) {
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
        std::function<void(SerialPeer&, uint32_t)> send;
        uint16_t value;  // of the first frame received
        bool framing_error;
        bool parity_error;
    };
    const auto words = [](std::vector<uint16_t> w) {
        return [w](SerialPeer& p, uint32_t) {
            for (uint16_t word : w) p.send_word(word);
        };
    };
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
        l.run(Line::bits(12, row.rx.baud));
        ASSERT_FALSE(l.right.received().empty());
        const auto& got = l.right.received()[0];
        EXPECT_EQ(got.value, row.value);
        EXPECT_EQ(got.framing_error, row.framing_error);
        EXPECT_EQ(got.parity_error, row.parity_error);
        if (!row.framing_error) {
            for (const auto& byte : l.right.received()) EXPECT_FALSE(byte.framing_error);
        }
        if (std::string(row.name).find("fault") != std::string::npos && l.right.received().size() > 1) {
            EXPECT_FALSE(l.right.received()[1].framing_error || l.right.received()[1].parity_error);
            EXPECT_EQ(l.right.received()[1].value, 0x41);
        }
    }
}

TEST_F(SerialPeerTest, OpenDrainReleasesHighsAndClearToSendHoldsFrames) {
    left.set_open_drain(true);
    EXPECT_TRUE(a.floating()) << "idle: the line is left to its pull-ups";
    NetSource pullup(a);
    pullup.drive(3.3, 10000.0);
    left.set_clear_to_send(false);
    left.send("AB");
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
    left.send({0x55, 0x55});
    run(bits(1, 9600));
    left.set_format({19200});
    right.set_format({19200});
    ASSERT_TRUE(run_until([&] { return left.drained(); }));
    const auto& edges = a_log.edges();
    ASSERT_EQ(edges.size(), 20u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_NEAR(static_cast<double>(edges[i].first - t0), bits(i, 9600), 2.0) << i;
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
        EXPECT_NEAR(static_cast<double>(falls[5] - falls[0]), Line::bits(row.start_to_start, 19200), 2.0);
        ASSERT_FALSE(l.right.received().empty());
        EXPECT_EQ(row.framing_error, l.right.received()[0].framing_error);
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
    EXPECT_EQ(drained, 1);
    // Bytes queued while one is on the line follow it back to back.
    left.send("a");
    run(bits(3, 19200));
    left.send("b");
    ASSERT_TRUE(run_until([&] { return left.drained(); }));
    EXPECT_EQ(drained, 2);
    const auto& got = right.received();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_NEAR(static_cast<double>(got[4].start - got[3].start), bits(10, 19200), 2.0);
    right.clear_received();
    EXPECT_TRUE(right.received().empty());
}

TEST_F(SerialPeerTest, SpikeShorterThanHalfABitIsNoFrame) {
    run(bits(2, 19200));
    spike.drive(0.0, 1.0);
    run(bits(0.3, 19200));
    spike.release();
    run(bits(20, 19200));
    EXPECT_TRUE(right.received().empty());
    left.send("x");
    ASSERT_TRUE(run_until([&] { return left.drained(); }));
    EXPECT_EQ(right.received_text(), "x");
}

}  // namespace
