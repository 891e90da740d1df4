// Records every level change of a net in simulated time, so that a test can
// measure bit times and look at the level a line had at any past moment.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"

namespace wirrow_test {

class NetLog {
public:
    NetLog(sim::Net& net, const sim::Scheduler& scheduler) : net_(net), scheduler_(scheduler) {
        initial_ = net.level();
        last_ = initial_;
        listener_ = net.on_change([this](const sim::Net& n) {
            if (n.level() == last_) return;
            last_ = n.level();
            edges_.emplace_back(scheduler_.now(), last_);
        });
    }
    ~NetLog() { net_.remove_listener(listener_); }
    NetLog(const NetLog&) = delete;
    NetLog& operator=(const NetLog&) = delete;

    // (time, new level) for each change, in time order.
    const std::vector<std::pair<sim::Time, bool>>& edges() const { return edges_; }

    bool level_at(sim::Time t) const {
        bool level = initial_;
        for (const auto& [when, value] : edges_) {
            if (when > t) break;
            level = value;
        }
        return level;
    }

    std::vector<sim::Time> falling(sim::Time from = 0) const { return times(false, from); }
    std::vector<sim::Time> rising(sim::Time from = 0) const { return times(true, from); }

    void clear() {
        initial_ = last_;
        edges_.clear();
    }

private:
    std::vector<sim::Time> times(bool level, sim::Time from) const {
        std::vector<sim::Time> out;
        for (const auto& [when, value] : edges_)
            if (value == level && when >= from) out.push_back(when);
        return out;
    }

    sim::Net& net_;
    const sim::Scheduler& scheduler_;
    size_t listener_ = 0;
    bool initial_ = true;
    bool last_ = true;
    std::vector<std::pair<sim::Time, bool>> edges_;
};

}  // namespace wirrow_test
