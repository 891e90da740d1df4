// The uart-peer bench device on the connector's signal nets, facing a
// plain serial engine where the board's USART would be: its behaviours
// (echo, send, pty, injected faults, baud skew), its flow-control lines,
// its open-drain levels, and its monitor verbs.

#include "sim/devices/uart_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "model/net_log.h"
#include "model/run_until.h"
#include "sim/bench/bench_devices.h"
#include "sim/board/wirrow_board.h"

namespace {

using namespace sim;

class UartPeerTest : public ::testing::Test {
protected:
    // The peer from its description, and a serial engine on the board's side
    // of the same lines (TX on pin 6, RX on pin 5) with `format`.
    UartPeer& attach(const std::string& description, SerialFormat format = {}, bool far_side = true,
                     bool keep_history = true) {
        devices = std::make_unique<BenchDevices>(scheduler, board, keep_history);
        auto* peer = dynamic_cast<UartPeer*>(devices->attach(description).device.get());
        if (far_side) far = std::make_unique<SerialPeer>(scheduler, board.io(2), board.io(1), format);
        return *peer;
    }
    void TearDown() override {
        far.reset();
        devices.reset();
    }
    bool run_until(const std::function<bool()>& done, Time limit = milliseconds(20)) {
        return model_test::run_until(scheduler, done, limit);
    }
    void run(Time d) { scheduler.advance_to(scheduler.now() + d); }

    Scheduler scheduler;
    WirrowBoard board{scheduler, WirrowBoard::Options{}};
    std::unique_ptr<BenchDevices> devices;
    std::unique_ptr<SerialPeer> far;
};

// Without the bench's history (a long session) it keeps nothing, and the
// monitor's count is the same.
TEST_F(UartPeerTest, EchoesAndKeepsWhatItReceived) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "with the history" : "without the history");
        const SerialFormat format{57600, 7, SerialParity::even};
        UartPeer& peer = attach("uart-peer:baud=57600,bits=7,parity=even,echo", format, true, keep);
        far->send("hi");
        ASSERT_TRUE(run_until([&] { return far->received().size() == 2; }));
        EXPECT_EQ(far->received_text(), "hi");
        EXPECT_EQ(peer.received_text(), keep ? "hi" : "");
        EXPECT_EQ(peer.received_count(), 2u);
        EXPECT_NE(peer.status().find(", 2 characters received"), std::string::npos) << peer.status();
        for (const SerialByte& b : far->received()) EXPECT_FALSE(b.parity_error || b.framing_error);
        TearDown();
    }
}

TEST_F(UartPeerTest, SendsOnceTheLineComesUpIdleAndAgainOnPoke) {
    UartPeer& peer = attach("uart-peer:send=ok", {}, false);
    SerialPeer receiver(scheduler, board.io(3), board.io(1), SerialFormat{});
    // The board's TX is not driven yet: its net sits low.
    run(milliseconds(5));
    EXPECT_TRUE(receiver.received().empty());
    NetSource board_tx(board.io(2));
    board_tx.drive(3.3, 40.0);
    ASSERT_TRUE(run_until([&] { return receiver.received().size() == 2; }));
    EXPECT_EQ(receiver.received_text(), "ok");
    run(milliseconds(5));
    EXPECT_EQ(receiver.received_text(), "ok") << "once only";
    EXPECT_EQ(peer.command("poke", {}), "sending \"ok\"");
    ASSERT_TRUE(run_until([&] { return receiver.received().size() == 4; }));
    EXPECT_EQ(receiver.received_text(), "okok");
}

TEST_F(UartPeerTest, InjectedFaultsTouchOneCharacterEach) {
    const SerialFormat format{19200, 8, SerialParity::odd};
    UartPeer& peer = attach("uart-peer:baud=19200,parity=odd,errors=framing", format);
    peer.send("ab");
    EXPECT_EQ(peer.command("fault", {"parity"}), "the next character carries a parity fault");
    // The fault goes with the next character queued, not the next one on the line.
    peer.send("c");
    ASSERT_TRUE(run_until([&] { return far->received().size() == 3; }));
    const auto& got = far->received();
    EXPECT_TRUE(got[0].framing_error && !got[0].parity_error);
    EXPECT_FALSE(got[1].framing_error || got[1].parity_error);
    EXPECT_TRUE(got[2].parity_error && !got[2].framing_error);
    EXPECT_EQ(far->received_text(), "abc");
    EXPECT_THROW(peer.command("fault", {"rts"}), DeviceError) << "no RTS without flow control";
    UartPeer& plain = attach("uart-peer");
    EXPECT_THROW(plain.command("fault", {"parity"}), DeviceError) << "no parity bit to spoil";
}

TEST_F(UartPeerTest, BaudSkewShortensEveryBit) {
    attach("uart-peer:baud=10000,baud-skew=5");
    wirrow_test::NetLog line(board.io(1), scheduler);
    auto& peer = dynamic_cast<UartPeer&>(*devices->attached().front()->device);
    peer.send(std::string(1, '\0'));
    ASSERT_TRUE(run_until([&] { return peer.drained(); }));
    // Start bit and eight 0s: nine bit times low at 10500 bps.
    ASSERT_EQ(line.edges().size(), 2u);
    const double low = static_cast<double>(line.edges()[1].first - line.edges()[0].first);
    EXPECT_NEAR(low, 9e12 / 10500, 1e12 / 10500 / 100);
}

TEST_F(UartPeerTest, FlowControlLines) {
    UartPeer& peer = attach("uart-peer:flow=rtscts");
    Net& board_cts = board.io(4);  // the peer's RTS
    Net& board_rts = board.io(3);  // the peer's CTS
    EXPECT_FALSE(board_cts.level()) << "ready: RTS asserted low";
    EXPECT_EQ(peer.command("fault", {"rts"}), "RTS deasserted");
    EXPECT_TRUE(board_cts.level());
    EXPECT_EQ(peer.command("release", {"rts"}), "RTS asserted");
    EXPECT_FALSE(board_cts.level());
    // The board's RTS is open-drain: released, the peer's weak pull-up reads
    // it as not ready and holds its characters.
    EXPECT_TRUE(board_rts.level());
    peer.send("x");
    run(milliseconds(2));
    EXPECT_TRUE(far->received().empty());
    NetSource board_rts_low(board_rts);
    board_rts_low.drive(0.0, 40.0);
    ASSERT_TRUE(run_until([&] { return far->received().size() == 1; }));
    EXPECT_EQ(far->received_text(), "x");
}

TEST_F(UartPeerTest, LvLevelsAreOpenDrain) {
    UartPeer& peer = attach("uart-peer:levels=lv,flow=rtscts");
    EXPECT_TRUE(board.io(1).floating()) << "TX idle: released";
    NetSource pullup_tx(board.io(1)), pullup_rts(board.io(4));
    pullup_tx.drive(1.8, 2000.0);
    pullup_rts.drive(1.8, 2000.0);
    EXPECT_NEAR(board.io(4).voltage(), 0.0, 0.1) << "RTS asserted: pulled low";
    peer.command("fault", {"rts"});
    EXPECT_NEAR(board.io(4).voltage(), 1.8, 0.01) << "deasserted: released to the pull-up";
    EXPECT_NEAR(board.io(1).voltage(), 1.8, 0.01);
    // With CTS held low by the board, characters go out at LV.
    NetSource board_rts_low(board.io(3));
    board_rts_low.drive(0.0, 40.0);
    peer.send("L");
    ASSERT_TRUE(run_until([&] { return far->received().size() == 1; }));
    EXPECT_EQ(far->received_text(), "L");
}

TEST_F(UartPeerTest, PtyCarriesBothDirections) {
    UartPeer& peer = attach("uart-peer:pty");
    ASSERT_FALSE(peer.pty_path().empty());
    const int fd = ::open(peer.pty_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The kernel hands bytes across a pseudo-terminal in its own time, not
    // the simulation's: both waits are bounded by the clock, generously.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ASSERT_EQ(::write(fd, "typed", 5), 5);
    while (far->received().size() < 5 && std::chrono::steady_clock::now() < deadline) run(milliseconds(1));
    EXPECT_EQ(far->received_text(), "typed");
    far->send("back");
    ASSERT_TRUE(run_until([&] { return peer.received().size() == 4; }));
    std::string read_back;
    char buffer[16];
    while (read_back.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) read_back.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(read_back, "back");
    ::close(fd);
}

}  // namespace
