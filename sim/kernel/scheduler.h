// The event queue of the simulated board. Events run in time order; events
// at the same time run in the order they were scheduled, so every run is
// deterministic.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "sim/kernel/time.h"

namespace sim {

class Scheduler {
public:
    using EventId = uint64_t;
    using Action = std::function<void()>;

    Time now() const { return now_; }

    // Schedules `action` at absolute time `when` (never in the past).
    EventId at(Time when, Action action);
    EventId after(Time delay, Action action) { return at(now_ + delay, std::move(action)); }
    // Cancelling an event that already ran or was cancelled does nothing.
    void cancel(EventId id);
    bool pending(EventId id) const;

    std::optional<Time> next_event_time() const;

    // Runs every event due at or before `when`, in order, then sets the
    // clock to `when`. Events scheduled by running events are honoured.
    void advance_to(Time when) {
        // Most calls come between two events: nothing to run.
        if (queue_.empty() || queue_.begin()->first.when > when) {
            if (when > now_) now_ = when;
            return;
        }
        run_due(when);
    }
    // Moves the clock without running anything; only for a caller that has
    // checked that no event is due before `when`.
    void set_now(Time when) { now_ = when; }

    void clear();

    // Events run since construction (for speed figures).
    uint64_t events_run() const { return events_run_; }

private:
    void run_due(Time when);

    struct Key {
        Time when;
        EventId id;
        bool operator<(const Key& other) const {
            return when != other.when ? when < other.when : id < other.id;
        }
    };
    Time now_ = 0;
    EventId next_id_ = 1;
    uint64_t events_run_ = 0;
    std::map<Key, Action> queue_;
    std::map<EventId, Time> index_;
};

}  // namespace sim
