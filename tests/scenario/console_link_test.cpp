// The console link on the simulated board, with a small probe firmware:
// frames on USART1's pins, the transmit ring, the input queue, the delays.
// Host build only: the probe is built for the host (the shell suite types
// at the real console link on both builds).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "scenario_support.h"
#include "tests/support/temp_file.h"

namespace {

using namespace sim;
using scenario::run_command;

const std::string kProbe = scenario::kTestFirmwareDir + "/test_firmware_console_probe.so";

constexpr uint32_t kSysTickCtrl = 0xE000E010;

std::unique_ptr<Bench> boot_probe(const std::string& trace = {}) {
    Bench::Options options;
    options.firmware = kProbe;
    options.trace_path = trace;
    auto bench = std::make_unique<Bench>(options);
    EXPECT_TRUE(bench->run_until_console("probe ready\r\n", milliseconds(20)));
    bench->take_console();
    return bench;
}

std::string expected_long_line() {
    std::string line;
    for (int i = 0; i < 200; ++i) line += static_cast<char>('!' + i % 90);
    return line + "|\r\n";
}

TEST(ConsoleLink, TypedBytesReachTheInputQueueAndComeBack) {
    auto bench = boot_probe();
    bench->type("abc");
    ASSERT_TRUE(bench->run_until_typed(milliseconds(20)));
    ASSERT_TRUE(bench->run_until_console("abc", milliseconds(5)));
    EXPECT_EQ(bench->take_console(), "abc");
}

TEST(ConsoleLink, LongPrintArrivesCompleteAndInOrderAt921600Baud) {
    auto bench = boot_probe();
    const size_t first = bench->console_bytes().size();
    bench->type("p");
    ASSERT_TRUE(bench->run_until_console("|\r\n", milliseconds(10)));
    EXPECT_EQ(bench->take_console(), expected_long_line());

    const auto& bytes = bench->console_bytes();
    ASSERT_EQ(bytes.size() - first, expected_long_line().size());
    for (size_t i = first; i < bytes.size(); ++i) EXPECT_FALSE(bytes[i].framing_error) << "byte " << i;
    // The ring is refilled from the interrupt as it drains, so the frames
    // leave back to back: 10 bits each, at the rate BRR 4.875 gives from
    // 72 MHz (923077 bit/s, 0.16 % above the nominal 921600).
    const double frame_ns = 10 * 16 * 4.875 / 72e6 * 1e9;
    for (size_t i = first + 1; i < first + 200; ++i) {
        const double gap_ns = static_cast<double>(bytes[i].at - bytes[i - 1].at) / 1000.0;
        EXPECT_NEAR(gap_ns, frame_ns, 15.0) << "between bytes " << i - 1 << " and " << i;
    }
}

TEST(ConsoleLink, InputQueueKeepsTheNewest64) {
    auto bench = boot_probe();
    bench->type("h");
    ASSERT_TRUE(bench->run_until_typed(milliseconds(10)));
    bench->run_for(milliseconds(1));  // the probe now holds its main loop for 50 ms
    // 65 distinct characters, so that a lost or repeated one shows.
    std::string burst;
    for (int i = 0; i < 65; ++i) burst += static_cast<char>(i < 26 ? 'A' + i : (i < 52 ? 'a' + i - 26 : '0' + i - 52));
    bench->send_raw(burst);
    ASSERT_TRUE(bench->run_until_console("]\r\n", milliseconds(100)));
    EXPECT_EQ(bench->take_console(), "[" + burst.substr(1) + "]\r\n");
}

TEST(ConsoleLink, DelaysLastTheirTicksAndLeaveSysTickStopped) {
    auto bench = boot_probe();
    bench->type("d");
    ASSERT_TRUE(bench->run_until_console(">\r\n", milliseconds(30)));
    EXPECT_EQ(bench->take_console(), "<->\r\n");
    const auto& bytes = bench->console_bytes();
    const size_t n = bytes.size();
    const Time lt = bytes[n - 5].at, gt = bytes[n - 3].at;
    // "<" leaves at once, ">" one frame after the two delays; "-" waits for
    // "<" to finish on the line, so only the outer pair measures the delays.
    // A counter not cleared between them would cut the first millisecond.
    EXPECT_GE(gt - lt, milliseconds(10) + microseconds(5));
    EXPECT_LT(gt - lt, milliseconds(10) + microseconds(5) + microseconds(40));
    EXPECT_EQ(bench->peek(kSysTickCtrl) & 0x3u, 0u) << "SysTick counter and interrupt must be off";
}

TEST(ConsoleLink, ZeroDelaysReturnAtOnce) {
    auto bench = boot_probe();
    bench->type("z");
    ASSERT_TRUE(bench->run_until_console("z\r\n", milliseconds(5)));
    EXPECT_EQ(bench->peek(kSysTickCtrl) & 0x3u, 0u);
}

TEST(ConsoleLink, SigrokReadsTheFramesBackFromTheTrace) {
    const test_support::TempFile trace("wirrow_console_link.vcd");
    std::string sent;
    {
        auto bench = boot_probe(trace.path());
        bench->type("p");
        ASSERT_TRUE(bench->run_until_console("|\r\n", milliseconds(10)));
        bench->run_for(microseconds(200));
        sent = bench->console();
    }
    int status = 0;
    const std::string decoded = run_command(
        "sigrok-cli -i " + trace.path() + " -I vcd -P uart:rx=CONSOLE_TX:baudrate=921600 -B uart=rx", status);
    ASSERT_EQ(status, 0) << decoded;
    EXPECT_EQ(decoded, sent) << "sigrok's uart decoder must read every frame, nothing else (no warnings)";
    const std::string warnings = run_command(
        "sigrok-cli -i " + trace.path() + " -I vcd -P uart:rx=CONSOLE_TX:baudrate=921600 -A uart=rx-warnings", status);
    EXPECT_EQ(warnings, "");
}

TEST(ConsoleLink, ScriptModeTypesStandardInputAndPrintsTheConsoleUnchanged) {
    int status = 0;
    const std::string output =
        run_command("printf 'xy' | " + scenario::kSimulator + " --firmware " + kProbe + " --linger 20", status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "probe ready\r\nxy");
}

}  // namespace
