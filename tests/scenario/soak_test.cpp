// A long session as wirrow-sim runs one (the bench without its history):
// hours of simulated time of mode switches, display updates, EEPROM writes
// and reads and console traffic, with quiet minutes between, in a few
// seconds of wall time. What the heap holds must stay flat once the kept
// console has reached its size. On both builds.
#include <malloc.h>

#include <gtest/gtest.h>

#include <string>

#include "scenario_support.h"

namespace {

using namespace sim;

class Soak : public scenario::Scenario {};

// Blocks in use, those the allocator maps on their own (the large ones)
// included.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

TEST_P(Soak, HoursOfMixedTrafficKeepTheHeapFlat) {
    Bench::Options options;
    options.attach = {"eeprom24c02"};
    options.keep_history = false;
    options.recent_console = 4096;
    auto bench = boot(options);
    // One cycle: into I2C mode (its dialogue's defaults; the display
    // shows the mode), 16 bytes written to the EEPROM and read back, out
    // again, the version, then ten quiet minutes.
    auto cycle = [&](unsigned n) {
        char data[8];
        std::snprintf(data, sizeof data, "0x%02x", n & 0xFF);
        bench->type(std::string("m i2c\r\r\r\rLV 3.3\ra [ 0x50w 0x00 ") + data + " ]\r");
        bench->type("a [ 0x50w 0x00 [ 0x50r r:16 ]\rq\rv\r");
        ASSERT_TRUE(bench->run_until_typed(seconds(10)));
        ASSERT_TRUE(bench->run_until_quiet(milliseconds(20), seconds(10)));
        const std::string answer = bench->take_console();
        EXPECT_NE(answer.find(std::string("read: ") + data), std::string::npos) << "cycle " << n << ": " << answer;
        EXPECT_NE(answer.find("hardware version"), std::string::npos) << "cycle " << n;
        bench->run_for(seconds(600));
    };
    constexpr unsigned kWarmUp = 10, kCycles = 40;
    for (unsigned n = 0; n < kWarmUp; ++n) ASSERT_NO_FATAL_FAILURE(cycle(n));
    const size_t warm = heap_in_use();
    for (unsigned n = kWarmUp; n < kWarmUp + kCycles; ++n) ASSERT_NO_FATAL_FAILURE(cycle(n));
    const size_t end = heap_in_use();
    EXPECT_GE(to_seconds(bench->now()), 8 * 3600.0) << "fewer hours than meant";
    // Allocation noise only: a log kept whole grows by kilobytes a cycle.
    EXPECT_LE(end, warm + 16 * 1024) << "the heap grew from " << warm << " to " << end << " bytes in " << kCycles
                                     << " cycles";
    std::printf("heap after warm-up %zu bytes, after %u more cycles %zu bytes, %.1f simulated hours\n", warm, kCycles,
                end, to_seconds(bench->now()) / 3600);
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(Soak);

}  // namespace
