// The event queue: time order, ties in scheduling order (also for events a
// running event adds at its own time), cancellation that takes effect at
// once and never hits a later event, and actions destroyed when they are
// done with. A long random mix of all of these is checked against a plain
// sorted list.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/kernel/scheduler.h"

namespace {

using namespace sim;

TEST(Scheduler, RunsInTimeOrderAndTiesInSchedulingOrder) {
    Scheduler s;
    std::string ran;
    s.at(30, [&] { ran += 'd'; });
    s.at(10, [&] {
        ran += 'a';
        // At its own time: after the events already queued for it.
        s.at(10, [&] { ran += 'c'; });
        s.at(5, [&] { ran += 'C'; });  // in the past: now, after 'c'
    });
    s.at(10, [&] { ran += 'b'; });
    s.at(20, [&] { ran += 'e'; });
    s.advance_to(15);
    EXPECT_EQ("abcC", ran);
    EXPECT_EQ(15u, s.now());
    EXPECT_EQ(std::optional<Time>(20), s.next_event_time());
    s.advance_to(100);
    EXPECT_EQ("abcCed", ran);
    EXPECT_EQ(6u, s.events_run());
    EXPECT_FALSE(s.next_event_time().has_value());
}

TEST(Scheduler, ClockMovesOnlyForwardAndSetNowRunsNothing) {
    Scheduler s;
    bool ran = false;
    s.at(50, [&] { ran = true; });
    s.advance_to(40);
    s.advance_to(20);
    EXPECT_EQ(40u, s.now()) << "advancing to the past leaves the clock";
    s.set_now(45);
    EXPECT_EQ(45u, s.now());
    EXPECT_FALSE(ran);
    s.advance_to(50);
    EXPECT_TRUE(ran);
    EXPECT_EQ(50u, s.now());
    Time ran_at = 0;
    s.after(10, [&] { ran_at = s.now(); });
    s.advance_to(1000);
    EXPECT_EQ(60u, ran_at) << "after() counts from now";
}

TEST(Scheduler, CancelTakesEffectAtOnceWhereverTheEventIs) {
    struct Case {
        const char* what;
        std::array<Time, 4> times;  // events 0..3
        unsigned cancelled;
        std::string expected;
    };
    const Case cases[] = {
        {"the first due", {10, 20, 30, 40}, 0, "123"},
        {"one in the middle", {10, 20, 30, 40}, 2, "013"},
        {"the last", {10, 20, 30, 40}, 3, "012"},
        {"one of a tie", {10, 10, 10, 10}, 1, "023"},
    };
    for (const Case& c : cases) {
        Scheduler s;
        std::string ran;
        std::vector<Scheduler::EventId> ids;
        for (unsigned i = 0; i < 4; ++i) ids.push_back(s.at(c.times[i], [&ran, i] { ran += char('0' + i); }));
        s.cancel(ids[c.cancelled]);
        EXPECT_FALSE(s.pending(ids[c.cancelled])) << c.what;
        EXPECT_EQ(std::optional<Time>(c.times[c.cancelled == 0 ? 1 : 0]), s.next_event_time()) << c.what;
        s.advance_to(100);
        EXPECT_EQ(c.expected, ran) << c.what;
        EXPECT_EQ(3u, s.events_run()) << c.what;
    }
}

TEST(Scheduler, EventsCancelEachOtherAtTheSameTimeAndNotThemselves) {
    Scheduler s;
    std::string ran;
    Scheduler::EventId second = 0, self = 0;
    s.at(10, [&] {
        ran += 'a';
        s.cancel(second);  // due at this very time, not yet run
    });
    second = s.at(10, [&] { ran += 'b'; });
    self = s.at(20, [&] {
        EXPECT_FALSE(s.pending(self)) << "a running event is no longer pending";
        s.cancel(self);  // does nothing
        ran += 'c';
    });
    s.advance_to(30);
    EXPECT_EQ("ac", ran);
    EXPECT_FALSE(s.pending(self));
}

TEST(Scheduler, AnOldIdNeverReachesALaterEvent) {
    // The ids of events that ran or were cancelled must stay dead, whatever
    // the queue reuses for the events after them.
    Scheduler s;
    int later_runs = 0;
    const Scheduler::EventId ran = s.at(10, [] {});
    const Scheduler::EventId cancelled = s.at(20, [] {});
    s.advance_to(10);
    s.cancel(cancelled);
    std::vector<Scheduler::EventId> later;
    for (int i = 0; i < 4; ++i) later.push_back(s.at(50, [&] { ++later_runs; }));
    for (Scheduler::EventId id : later) {
        EXPECT_NE(0u, id);
        EXPECT_NE(ran, id);
        EXPECT_NE(cancelled, id);
    }
    EXPECT_FALSE(s.pending(ran));
    EXPECT_FALSE(s.pending(cancelled));
    s.cancel(ran);
    s.cancel(cancelled);
    for (Scheduler::EventId id : later) EXPECT_TRUE(s.pending(id));
    s.advance_to(100);
    EXPECT_EQ(4, later_runs);
}

TEST(Scheduler, ActionsAreDestroyedOnceDoneWith) {
    // Small and large captures (the latter do not fit in place).
    auto token = std::make_shared<int>(0);
    struct Big {
        std::shared_ptr<int> token;
        std::array<char, 200> padding{};
        void operator()() const { ++*token; }
    };
    {
        Scheduler s;
        s.at(10, [token] { ++*token; });
        s.at(10, Big{token});
        const Scheduler::EventId cancelled_small = s.at(20, [token] { ++*token; });
        const Scheduler::EventId cancelled_big = s.at(20, Big{token});
        s.at(30, [token] { ++*token; });  // left queued
        s.at(40, Big{token});             // left queued
        EXPECT_EQ(7, token.use_count());
        s.advance_to(10);
        EXPECT_EQ(2, *token);
        EXPECT_EQ(5, token.use_count()) << "run actions are gone";
        s.cancel(cancelled_small);
        s.cancel(cancelled_big);
        EXPECT_EQ(3, token.use_count()) << "cancelled actions are gone";
        s.clear();
        EXPECT_EQ(1, token.use_count()) << "cleared actions are gone";
        EXPECT_FALSE(s.next_event_time().has_value());
        s.at(50, Big{token});
    }
    EXPECT_EQ(1, token.use_count()) << "the queue's destruction frees what it held";
    EXPECT_EQ(2, *token);
}

TEST(Scheduler, ARandomMixMatchesASortedList) {
    // Events at few distinct times (many ties), cancellations of queued, run
    // and long-cancelled ids (batches of them far ahead, so that the queue
    // sweeps its dead entries), events scheduling
    // others from inside, and the clock moved in uneven steps. The judge: a
    // list kept sorted by (time, order of scheduling).
    struct Expected {
        Time when;
        uint64_t order;
        int tag;
        bool cancelled;
    };
    std::mt19937 random(19);
    Scheduler s;
    std::vector<Expected> expected;
    std::vector<Scheduler::EventId> ids;  // by tag
    std::vector<int> ran;
    uint64_t order = 0;
    std::function<void(Time)> schedule = [&](Time when) {
        const int tag = static_cast<int>(ids.size());
        const bool nests = random() % 8 == 0;
        expected.push_back(Expected{std::max(when, s.now()), order++, tag, false});
        ids.push_back(s.at(when, [&, tag, nests] {
            ran.push_back(tag);
            if (nests) schedule(s.now() + random() % 3 * 100);
        }));
    };
    auto cancel = [&](size_t tag) {
        const bool was_pending = s.pending(ids[tag]);
        s.cancel(ids[tag]);
        EXPECT_FALSE(s.pending(ids[tag]));
        if (was_pending) expected[tag].cancelled = true;
    };
    for (int step = 0; step < 4000; ++step) {
        const unsigned what = random() % 10;
        if (step % 500 == 250) {
            // A model that keeps rescheduling far ahead: mostly cancelled.
            const size_t first = ids.size();
            for (int i = 0; i < 200; ++i) schedule(s.now() + 1000000 + random() % 4 * 100);
            for (size_t tag = first; tag < ids.size(); ++tag)
                if (random() % 20 != 0) cancel(tag);
        } else if (what < 6) {
            schedule(s.now() + random() % 8 * 100);
        } else if (what < 9 && !ids.empty()) {
            cancel(random() % ids.size());
        } else {
            s.advance_to(s.now() + random() % 4 * 100);
        }
    }
    s.advance_to(s.now() + 10000000);
    std::vector<Expected> due;
    for (const Expected& e : expected)
        if (!e.cancelled) due.push_back(e);
    std::sort(due.begin(), due.end(), [](const Expected& a, const Expected& b) {
        return a.when != b.when ? a.when < b.when : a.order < b.order;
    });
    // Nested events are appended to `expected` while they run, so compare
    // the run order with the judge's once everything is in.
    std::vector<int> judged;
    for (const Expected& e : due) judged.push_back(e.tag);
    EXPECT_EQ(judged, ran);
    EXPECT_EQ(ran.size(), s.events_run());
    EXPECT_FALSE(s.next_event_time().has_value());
}

}  // namespace
