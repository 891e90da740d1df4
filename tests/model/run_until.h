// Runs a scheduler event by event until a condition holds, for model tests
// that wait on what the models do rather than for a fixed time.
#pragma once

#include <functional>

#include "sim/kernel/scheduler.h"

namespace model_test {

// True once `done` holds; false when `limit` of simulated time passes first.
inline bool run_until(sim::Scheduler& scheduler, const std::function<bool()>& done, sim::Time limit) {
    const sim::Time deadline = scheduler.now() + limit;
    while (!done()) {
        const auto next = scheduler.next_event_time();
        if (!next || *next > deadline) {
            scheduler.advance_to(deadline);
            return done();
        }
        scheduler.advance_to(*next);
    }
    return true;
}

}  // namespace model_test
