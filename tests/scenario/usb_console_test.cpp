// The USB serial link's transmit ring, with a small probe firmware that
// prints on both links: what a host gets after output it did not read, and
// a long stream read as it comes. Host build only: the probe is built for
// the host (the USB link suite runs the real firmware on both builds).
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

}  // namespace
