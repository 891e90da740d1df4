// The bounded log the bench's listeners keep: all of it up to twice its
// bound, then the newest items (at least the bound), every item counted;
// nothing kept once told not to keep.

#include "sim/kernel/recent_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::RecentLog;

TEST(RecentLog, KeepsTheNewestWithinTwiceItsBoundAndCountsAll) {
    const struct {
        unsigned added;
        unsigned first_kept;  // the oldest item still there
    } cases[] = {{0, 0}, {5, 0}, {8, 0}, {9, 4}, {12, 4}, {13, 8}, {100, 92}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.added);
        RecentLog<unsigned> log(4);
        for (unsigned i = 0; i < c.added; ++i) log.add(i);
        EXPECT_EQ(log.count(), c.added);
        std::vector<unsigned> expected;
        for (unsigned i = c.first_kept; i < c.added; ++i) expected.push_back(i);
        EXPECT_EQ(log.items(), expected);
        EXPECT_LE(log.items().size(), 8u);
        if (c.added >= 4) EXPECT_GE(log.items().size(), 4u);
    }
}

TEST(RecentLog, NotKeepingDropsWhatWasKeptAndCountsOn) {
    RecentLog<int> log(4);
    log.add(1);
    log.add(2);
    ASSERT_NE(log.newest(), nullptr);
    *log.newest() = 3;
    EXPECT_EQ(log.items(), (std::vector<int>{1, 3}));
    log.keep(false);
    log.add(4);
    EXPECT_TRUE(log.items().empty());
    EXPECT_EQ(log.newest(), nullptr);
    EXPECT_EQ(log.count(), 3u);
    log.clear();
    EXPECT_EQ(log.count(), 0u);
    log.keep(true);
    log.add(5);
    EXPECT_EQ(log.items(), (std::vector<int>{5}));
}

}  // namespace
