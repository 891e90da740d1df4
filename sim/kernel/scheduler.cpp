#include "sim/kernel/scheduler.h"

namespace sim {

Scheduler::EventId Scheduler::at(Time when, Action action) {
    if (when < now_) when = now_;
    const EventId id = next_id_++;
    queue_.emplace(Key{when, id}, std::move(action));
    index_.emplace(id, when);
    return id;
}

void Scheduler::cancel(EventId id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(Key{it->second, id});
    index_.erase(it);
}

bool Scheduler::pending(EventId id) const { return index_.count(id) != 0; }

std::optional<Time> Scheduler::next_event_time() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.when;
}

void Scheduler::run_due(Time when) {
    while (!queue_.empty() && queue_.begin()->first.when <= when) {
        auto node = queue_.extract(queue_.begin());
        index_.erase(node.key().id);
        now_ = node.key().when;
        ++events_run_;
        node.mapped()();
    }
    if (when > now_) now_ = when;
}

void Scheduler::clear() {
    queue_.clear();
    index_.clear();
}

}  // namespace sim
