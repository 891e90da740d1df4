// A long session as wirrow-sim runs one (the bench without its history):
// hours of simulated time of mode switches, display updates, EEPROM writes
// and reads, serial traffic with the peers on both connectors and console
// traffic, with quiet minutes between, in a few seconds of wall time. What
// the heap holds must stay flat once the kept console has reached its size.
// On both builds.
#include <malloc.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scenario_support.h"

namespace {

using namespace sim;
using scenario::enter;

class Soak : public scenario::Scenario {
protected:
    // Boots with `attach` and runs `cycle` (then ten quiet minutes) ten
    // times to warm up and forty more, the heap looked at in between.
    void soak(std::vector<std::string> attach, const std::function<void(Bench&, unsigned)>& cycle) {
        Bench::Options options;
        options.attach = std::move(attach);
        options.keep_history = false;
        options.recent_console = 4096;
        auto bench = boot(options);
        auto one = [&](unsigned n) {
            cycle(*bench, n);
            bench->run_for(seconds(600));
        };
        constexpr unsigned kWarmUp = 10, kCycles = 40;
        for (unsigned n = 0; n < kWarmUp; ++n) ASSERT_NO_FATAL_FAILURE(one(n));
        const size_t warm = heap_in_use();
        for (unsigned n = kWarmUp; n < kWarmUp + kCycles; ++n) ASSERT_NO_FATAL_FAILURE(one(n));
        const size_t end = heap_in_use();
        EXPECT_GE(to_seconds(bench->now()), 8 * 3600.0) << "fewer hours than meant";
        // Allocation noise only: a log kept whole grows by kilobytes a cycle.
        EXPECT_LE(end, warm + 16 * 1024) << "the heap grew from " << warm << " to " << end << " bytes in " << kCycles
                                         << " cycles";
        std::printf("heap after warm-up %zu bytes, after %u more cycles %zu bytes, %.1f simulated hours\n", warm,
                    kCycles, end, to_seconds(bench->now()) / 3600);
    }

    // Blocks in use, those the allocator maps on their own (the large ones)
    // included.
    static size_t heap_in_use() {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    }
};

// Writes 16 times `value` in the serial mode the bench is in and checks
// that each write was reported.
void write_sixteen(Bench& bench, char value, const std::string& what) {
    char write[32];
    std::snprintf(write, sizeof write, "a 0x%02x:16\r", value);
    const std::string answer = enter(bench, write);
    const std::string written = std::string("write: '") + value + "'/";
    size_t writes = 0;
    for (size_t at = answer.find(written); at != std::string::npos; at = answer.find(written, at + 1)) ++writes;
    EXPECT_EQ(writes, 16u) << what << ": " << answer;
}

// One cycle: into I2C mode (its dialogue's defaults; the display shows the
// mode), 16 bytes written to the EEPROM and read back, out again, the
// version; then RS-485 mode: 16 characters to the responder on the RS/CAN
// connector, which answers each, and one answer read.
TEST_P(Soak, HoursOfMixedTrafficKeepTheHeapFlat) {
    soak({"eeprom24c02", "rs485-peer"}, [](Bench& bench, unsigned n) {
        char data[8];
        std::snprintf(data, sizeof data, "0x%02x", n & 0xFF);
        bench.type(std::string("m i2c\r\r\r\rLV 3.3\ra [ 0x50w 0x00 ") + data + " ]\r");
        bench.type("a [ 0x50w 0x00 [ 0x50r r:16 ]\rq\rv\r");
        ASSERT_TRUE(bench.run_until_typed(seconds(10)));
        ASSERT_TRUE(bench.run_until_quiet(milliseconds(20), seconds(10)));
        const std::string answer = bench.take_console();
        EXPECT_NE(answer.find(std::string("read: ") + data), std::string::npos) << "cycle " << n << ": " << answer;
        EXPECT_NE(answer.find("hardware version"), std::string::npos) << "cycle " << n;

        enter(bench, "m rs485\r\r\r\r\r");
        write_sixteen(bench, static_cast<char>('A' + n % 26), "cycle " + std::to_string(n) + ", RS-485");
        EXPECT_NE(enter(bench, "a 0x42 r\r").find("read: 'B'/0x42 (no error)"), std::string::npos) << "cycle " << n;
        enter(bench, "q\r");
    });
}

// One cycle: UART mode writing to an echoing peer on the I/O connector,
// then RS-232 mode to another on the RS/CAN connector.
TEST_P(Soak, HoursOfSerialTrafficKeepTheHeapFlat) {
    soak({"uart-peer:echo", "rs232-peer:echo"}, [](Bench& bench, unsigned n) {
        const char value = static_cast<char>('A' + n % 26);
        enter(bench, "m uart\r\r\r\r\r\r\r");
        write_sixteen(bench, value, "cycle " + std::to_string(n) + ", UART");
        enter(bench, "q\r");
        enter(bench, "m rs232\r\r\r\r\r\r");
        write_sixteen(bench, value, "cycle " + std::to_string(n) + ", RS-232");
        enter(bench, "q\r");
    });
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(Soak);

}  // namespace
