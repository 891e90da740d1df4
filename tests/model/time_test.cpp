// Clock cycles to simulated time: exact to the nearest picosecond, for the
// short spans models ask for on every event and for spans of days.
#include <gtest/gtest.h>

#include "sim/kernel/time.h"

namespace {

TEST(CyclesToTime, RoundsToTheNearestPicosecondForShortAndLongSpans) {
    struct Case {
        uint64_t cycles, hz;
        sim::Time expected;
    };
    const Case cases[] = {
        {1, 72000000, 13889},                          // 13888.9 ps
        {3, 72000000, 41667},                          // 41666.7
        {2, 3, 666666666667},                          // 666666666666.7
        {1, 3, 333333333333},                          // 333333333333.3
        {1, 2, 500000000000},                          // exact
        {18446744, 1, 18446744000000000000ULL},        // the largest that fits 64 bits scaled
        {18446745, 18446745, 1000000000000},           // scaled beyond 64 bits
        {6220800000000ULL, 72000000, 86400000000000000ULL},  // a day at 72 MHz
        {1000000000000ULL * 3 + 1, 3000000000000ULL, 1000000000000},  // 1 s and a third of a ps
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, sim::cycles_to_time(c.cycles, c.hz)) << c.cycles << " cycles at " << c.hz << " Hz";
}

}  // namespace
