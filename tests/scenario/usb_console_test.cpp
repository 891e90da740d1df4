// The USB serial link's rings, with a small probe firmware that prints on
// both links and echoes what it is sent: what a host gets after output it
// did not read, a long stream read as it comes (also by a host that pauses),
// transfers that end on a packet boundary, and a paste larger than the
// input queue. Host build only: the probe is built for the host (the USB
// link suite runs the real firmware on both builds).
#include <gtest/gtest.h>

#include <string>

#include "scenario_support.h"
#include "usb_support.h"

namespace {

using namespace sim;
using namespace usb_scenario;
using Link = Bench::Options::Link;

const std::string kProbe = scenario::kTestFirmwareDir + "/test_firmware_usb_console_probe.so";

char pattern(uint32_t i) { return static_cast<char>('!' + i % 90); }

std::string burst() {
    std::string text;
    for (uint32_t i = 0; i < 300; ++i) text += pattern(i);
    return text;
}

std::string stream() {
    std::string text;
    for (uint32_t line = 0; line < 160; ++line) {
        for (uint32_t i = 0; i < 125; ++i) text += pattern(line + i);
        text += "\r\n";
    }
    return text + "end\r\n";
}

TEST(UsbConsole, OutputNobodyReadsLeavesTheNewest256BytesInOrder) {
    UsbHost::Options usb;
    usb.open_port = false;
    auto bench = boot(kProbe, Link::uart, usb);
    ASSERT_TRUE(bench->run_until_console("probe ready\r\n", milliseconds(200)));
    ASSERT_TRUE(run_until_configured(*bench, seconds(1)));
    bench->take_console();
    bench->type("n");
    ASSERT_TRUE(bench->run_until_console(burst(), milliseconds(100)));

    bench->usb_host()->open_port(0x3);
    bench->run_for(milliseconds(300));
    EXPECT_EQ(bench->usb_host()->received(), burst().substr(300 - 256));
}

TEST(UsbConsole, LongStreamReachesAReadingHostCompleteAndInOrder) {
    auto bench = boot(kProbe, Link::usb);
    ASSERT_TRUE(bench->run_until_usb_open(seconds(1)));
    ASSERT_TRUE(run_until_usb_received(*bench, "probe ready\r\n", milliseconds(300)));
    UsbHost& host = *bench->usb_host();
    const size_t first = host.received().size();

    bench->type("l");
    ASSERT_TRUE(run_until_usb_received(*bench, "end\r\n", seconds(2)));
    bench->run_for(milliseconds(10));
    const std::string expected = stream();
    ASSERT_EQ(host.received().size() - first, expected.size());
    EXPECT_EQ(host.received().substr(first), expected);
    // The UART link carried the same characters: it sets the pace.
    EXPECT_NE(bench->uart_console().find(expected), std::string::npos);

    const auto& bytes = host.received_bytes();
    const double span = to_seconds(bytes.back().at - bytes[first].at);
    ASSERT_GT(span, 0.0);
    const double rate = static_cast<double>(expected.size() - 1) / span;
    std::printf("console over USB: %zu bytes in %.1f ms of simulated time, %.0f bytes/s\n", expected.size(),
                span * 1e3, rate);
    ::testing::Test::RecordProperty("usb_console_bytes_per_second", static_cast<int>(rate));
    // 921600 baud 8N1 moves at most 92160 bytes/s; USB must keep up with it.
    EXPECT_GT(rate, 85000.0);
}

// cdc-acm reads 128 bytes at a time: output that ends on a full packet
// reaches it only when a zero-length packet closes the transfer. Printed
// while the host is not reading, the first byte waits in the endpoint as a
// packet of its own and the rest follows in full packets from the ring.
TEST(UsbConsole, OutputEndingOnAFullPacketArrivesWithoutWaitingForMore) {
    const struct {
        char request;
        size_t length;
    } cases[] = {{'z', 1 + 64}, {'Z', 1 + 128}, {'y', 1 + 65}};
    auto bench = boot(kProbe, Link::usb);
    ASSERT_TRUE(bench->run_until_usb_open(seconds(1)));
    ASSERT_TRUE(run_until_usb_received(*bench, "probe ready\r\n", milliseconds(300)));
    UsbHost& host = *bench->usb_host();
    for (const auto& c : cases) {
        const size_t before = host.received().size();
        host.set_reading(false);
        bench->type(std::string(1, c.request));
        ASSERT_TRUE(bench->run_until_typed(milliseconds(100)));
        bench->run_for(milliseconds(5));
        host.set_reading(true);
        bench->run_for(milliseconds(20));
        EXPECT_EQ(host.received().substr(before), burst().substr(0, c.length)) << c.length << " bytes";
    }
}

// One write of 1000 bytes, far more than the 64-byte input queue: the
// device NAKs until the queue can take a packet, so all of it is echoed.
TEST(UsbConsole, PasteLargerThanTheInputQueueArrivesWhole) {
    auto bench = boot(kProbe, Link::usb);
    ASSERT_TRUE(bench->run_until_usb_open(seconds(1)));
    ASSERT_TRUE(run_until_usb_received(*bench, "probe ready\r\n", milliseconds(300)));
    UsbHost& host = *bench->usb_host();
    const size_t before = host.received().size();
    std::string paste;
    // Digits only: letters are the probe's requests.
    for (uint32_t i = 0; i < 1000; ++i) paste += static_cast<char>('0' + i % 10);
    paste.back() = '.';
    host.write(paste);
    ASSERT_TRUE(run_until_usb_received(*bench, paste.substr(990), milliseconds(500)))
        << host.received().size() - before << " bytes came back";
    EXPECT_EQ(host.received().substr(before), paste);
}

// A host that stops reading for a while with the port open loses nothing:
// output waits for room, for half a second too (Linux's cdc-acm holds its
// reads back while the tty is throttled). One that has stopped for good
// costs the board 2 s, not a hang: the rest of the output goes on at the
// UART's pace.
TEST(UsbConsole, OutputWaitsForABrieflyBusyHostButNotForOneThatStopped) {
    auto bench = boot(kProbe, Link::usb);
    ASSERT_TRUE(bench->run_until_usb_open(seconds(1)));
    ASSERT_TRUE(run_until_usb_received(*bench, "probe ready\r\n", milliseconds(300)));
    UsbHost& host = *bench->usb_host();
    const size_t before = host.received().size();
    bench->type("l");
    ASSERT_TRUE(bench->run_until_typed(milliseconds(100)));
    bench->run_for(milliseconds(30));
    host.set_reading(false);
    bench->run_for(milliseconds(500));
    host.set_reading(true);
    ASSERT_TRUE(run_until_usb_received(*bench, "end\r\n", seconds(2)));
    EXPECT_EQ(host.received().substr(before), stream());

    host.set_reading(false);
    bench->take_console();
    const Time start = bench->now();
    bench->type("l");
    ASSERT_TRUE(bench->run_until_typed(milliseconds(100)));
    const std::string& uart = bench->uart_console();
    const size_t uart_before = uart.size();
    bench->run_until([&] { return uart.find("end\r\n", uart_before) != std::string::npos; }, seconds(4),
                     milliseconds(1));
    // 20 KB at 921600 baud take 220 ms; the wait adds its 2 s once.
    EXPECT_GE(bench->now() - start, seconds(2));
    EXPECT_LT(bench->now() - start, milliseconds(2300));
}

}  // namespace
