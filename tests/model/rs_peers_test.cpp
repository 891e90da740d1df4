// The rs232-peer and rs485-peer bench devices on the RS/CAN connector,
// facing the board's transceivers with a plain serial engine where USART2
// would be and the transceivers' control lines held as a mode would hold
// them: the line levels they drive, when they send, clear-to-send, the
// responder's turnaround, its deafness while it talks and the contention it
// records.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/run_until.h"
#include "sim/bench/bench_devices.h"
#include "sim/board/wirrow_board.h"
#include "sim/devices/rs232_peer.h"
#include "sim/devices/rs485_peer.h"

namespace {

using namespace sim;

class RsPeerTest : public ::testing::Test {
protected:
    template <typename Peer>
    Peer& attach(const std::string& description, bool keep_history = true) {
        devices = std::make_unique<BenchDevices>(scheduler, board, keep_history);
        auto* peer = dynamic_cast<Peer*>(devices->attach(description).device.get());
        if (peer == nullptr) throw std::logic_error("not the peer expected");
        // USART2's side of the transceivers: TX PA2, RX PA3.
        usart = std::make_unique<SerialPeer>(scheduler, board.net("PA2"), board.net("PA3"));
        return *peer;
    }
    // A control line held at a level, as the firmware's output would.
    void hold(const char* pin, bool high) {
        auto& source = held.emplace_back(std::make_unique<NetSource>(board.net(pin)));
        source->drive(high ? 3.3 : 0.0, 40.0);
    }
    void set(const char* pin, bool high) {
        for (auto& source : held)
            if (&source->net() == &board.net(pin)) source->drive(high ? 3.3 : 0.0, 40.0);
    }
    void rs232_on() {
        hold("PB5", false);
        hold("PC15", true);
    }
    bool run_until(const std::function<bool()>& done, Time limit = milliseconds(20)) {
        return model_test::run_until(scheduler, done, limit);
    }
    void run(Time d) { scheduler.advance_to(scheduler.now() + d); }
    void TearDown() override {
        usart.reset();
        devices.reset();
        held.clear();
    }
    double volts(const char* net) { return board.net(net).voltage(); }

    // Declared first, and therefore destroyed last, because the devices, the serial engine and the
    // held sources all work on the scheduler or the board's nets.
    Scheduler scheduler;
    WirrowBoard board{scheduler, WirrowBoard::Options{}};
    std::unique_ptr<BenchDevices> devices;
    std::unique_ptr<SerialPeer> usart;
    std::vector<std::unique_ptr<NetSource>> held;
};

TEST_F(RsPeerTest, Rs232PeerTalksAtLineLevelsAndEchoes) {
    auto& peer = attach<Rs232Peer>("rs232-peer:echo,bits=7,parity=odd");
    // Must match the peer's 7 bits and odd parity; a mismatch would show up in the parity and
    // framing checks at the end.
    usart->set_format({115200, 7, SerialParity::odd});
    rs232_on();
    // Idle: both data lines at a mark, well below -3 V; CTS asserted, positive.
    EXPECT_LT(volts("RS2"), -8.0) << "the peer's output into the board's 5 kOhm";
    EXPECT_LT(volts("RS3"), -5.0);
    EXPECT_GT(volts("RS5"), 8.0);
    // The transceiver inverts: the positive level on RS5 arrives as a low on PA0.
    EXPECT_FALSE(board.net("PA0").level()) << "CTS asserted reaches the USART low";
    usart->send("ok");
    ASSERT_TRUE(run_until([&] { return usart->received().size() == 2; }));
    EXPECT_EQ(peer.received_text(), "ok");
    EXPECT_EQ(usart->received_text(), "ok");
    for (const SerialByte& b : usart->received()) EXPECT_FALSE(b.parity_error || b.framing_error);
}

TEST_F(RsPeerTest, Rs232PeerSendsOnlyOnceTheBoardsLineIsAtAMark) {
    auto& peer = attach<Rs232Peer>("rs232-peer:send=Z");
    run(milliseconds(5));
    EXPECT_TRUE(usart->received().empty()) << "the transceiver is off: no signal on the line yet";
    rs232_on();
    ASSERT_TRUE(run_until([&] { return usart->received().size() == 1; }));
    EXPECT_EQ(usart->received_text(), "Z");
    // Without arguments, poke repeats the configured text, so a second byte follows the first.
    EXPECT_EQ(peer.command("poke", {}), "sending \"Z\"");
    ASSERT_TRUE(run_until([&] { return usart->received().size() == 2; }));
}

TEST_F(RsPeerTest, Rs232PeerWithholdsAndAssertsClearToSend) {
    auto& peer = attach<Rs232Peer>("rs232-peer:cts=hold");
    rs232_on();
    EXPECT_LT(volts("RS5"), -8.0);
    EXPECT_TRUE(board.net("PA0").level()) << "CTS withheld reads high at the USART";
    EXPECT_EQ(peer.command("release", {"cts"}), "CTS asserted");
    EXPECT_GT(volts("RS5"), 8.0);
    EXPECT_FALSE(board.net("PA0").level());
    EXPECT_EQ(peer.command("fault", {"cts"}), "CTS withheld");
    EXPECT_TRUE(board.net("PA0").level());
    // An unknown signal name is refused with an exception instead of being ignored.
    EXPECT_THROW(peer.command("fault", {"rts"}), DeviceError);
}

TEST_F(RsPeerTest, Rs232PeerWithFlowControlSendsOnlyWhileTheBoardAssertsRts) {
    auto& peer = attach<Rs232Peer>("rs232-peer:flow=rtscts,echo");
    rs232_on();
    hold("PA1", true);  // RTS deasserted
    usart->send("a");
    // Waits until the peer has the byte, so that the echo is already due when the quiet 2 ms
    // begin. A frame takes about 87 us at 115200 baud, so an echo that ignored RTS would have
    // arrived well within that time.
    ASSERT_TRUE(run_until([&] { return peer.received().size() == 1; }));
    run(milliseconds(2));
    EXPECT_TRUE(usart->received().empty()) << "echoed although the board's RTS is deasserted";
    set("PA1", false);
    // The echo arrives without another byte being sent, so it was kept back and not dropped while
    // RTS was high.
    ASSERT_TRUE(run_until([&] { return usart->received().size() == 1; }));
    EXPECT_EQ(usart->received_text(), "a");
}

// The board sends one frame with its driver on, then turns round: driver
// off, receiver on, at the frame's end.
class Rs485PeerTest : public RsPeerTest {
protected:
    Rs485Peer& start(const std::string& description, bool turn_round = true, bool keep_history = true) {
        Rs485Peer& peer = attach<Rs485Peer>(description, keep_history);
        hold("PC14", true);
        hold("PC13", true);
        if (turn_round)
            usart->on_drained([this] {
                frame_end = scheduler.now();
                set("PC14", false);
                set("PC13", false);
            });
        return peer;
    }
    Time frame_end = 0;
};

TEST_F(Rs485PeerTest, AnswersAfterItsTurnaround) {
    // One bit time at 115200 baud, about 8.7 us.
    const Time bit = cycles_to_time(1, 115200);
    for (unsigned turnaround : {0u, 2u, 10u}) {
        SCOPED_TRACE(turnaround);
        Rs485Peer& peer = start("rs485-peer:turnaround=" + std::to_string(turnaround));
        usart->send("A");
        ASSERT_TRUE(run_until([&] { return usart->received().size() == 1; }));
        EXPECT_EQ(usart->received_text(), "A");
        ASSERT_EQ(peer.answers().size(), 1u);
        const Time answered = peer.answers()[0].first;
        // The answer may start up to an eighth of a bit, about 1.1 us, either side of the ideal
        // moment. For a turnaround of 10 that moment is about 87 us after the board's frame ends.
        EXPECT_GE(answered + bit / 8, frame_end + turnaround * bit);
        EXPECT_LE(answered, frame_end + turnaround * bit + bit / 8);
        run(milliseconds(1));
        EXPECT_FALSE(peer.driving()) << "off after its last stop bit";
        // One byte occupies ten bit times: start bit, eight data bits and stop bit. The extra
        // nanosecond absorbs rounding in the time conversion.
        EXPECT_GE(peer.answers()[0].second + nanoseconds(1), answered + cycles_to_time(10, 115200));
        EXPECT_EQ(peer.received().size(), 1u) << "deaf to its own answer";
        EXPECT_TRUE(peer.contentions().empty());
        // Removes this round's sources and peer; otherwise the next start() would add second
        // drivers to PC13 and PC14.
        TearDown();
    }
}

// Without the bench's history (a long session) it keeps none of it, and
// the monitor's counts are the same.
TEST_F(Rs485PeerTest, RecordsEveryBitTheBoardDroveOverIt) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "with the history" : "without the history");
        // The board's driver stays on through the answer: every bit contended.
        Rs485Peer& peer = start("rs485-peer:reply=ok", false, keep);
        usart->send("?");
        ASSERT_TRUE(run_until([&] { return !usart->drained(); }));
        ASSERT_TRUE(run_until([&] { return peer.driving(); }));
        ASSERT_TRUE(run_until([&] { return !peer.driving(); }));
        EXPECT_EQ(peer.answers().size(), keep ? 1u : 0u);
        EXPECT_EQ(peer.contentions().size(), keep ? 20u : 0u) << "two frames of ten bits";
        EXPECT_NE(peer.status().find("1 frames received, 1 answered, 20 bits contended"), std::string::npos)
            << peer.status();
        EXPECT_EQ(peer.received_text(), keep ? "?" : "");
        TearDown();
    }
}

TEST_F(Rs485PeerTest, RepliesWithItsTextAndSendsOnPoke) {
    Rs485Peer& peer = start("rs485-peer:reply=ok");
    usart->send("?");
    ASSERT_TRUE(run_until([&] { return usart->received().size() == 2; }));
    EXPECT_EQ(usart->received_text(), "ok");
    EXPECT_EQ(peer.command("poke", {"hi", "there"}), "sending \"hi there\"");
    // Two characters from the first reply plus the eight of "hi there"; the arguments are joined
    // with a space.
    ASSERT_TRUE(run_until([&] { return usart->received().size() == 10; }));
    EXPECT_EQ(usart->received_text(), "okhi there");
    EXPECT_TRUE(peer.contentions().empty());
}

}  // namespace
