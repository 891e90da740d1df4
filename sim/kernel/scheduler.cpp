/*
 * Keeps pending events in two structures: a heap of times and ids that gives the order, and a pool
 * of slots that holds the actions. An event takes a slot, is queued by enqueue() and leaves
 * through run_due(), cancel() or clear(), after which its slot goes on the free list. Cancelling
 * can leave the heap entry behind, so stale_entries_ counts those and drop_stale_top() keeps a
 * live one on top.
 */
#include "sim/kernel/scheduler.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

Scheduler::~Scheduler() {
    for (uint32_t i = 0; i < slot_count_; ++i) {
        Slot& s = slot(i);
        if (s.operations != nullptr && s.operations->destroy != nullptr) s.operations->destroy(s.storage);
    }
}

uint32_t Scheduler::take_slot() {
    if (free_list_ == kNoSlot) {
        if (slot_count_ > kSlotMask) throw std::length_error("scheduler: too many pending events");
        // A chunk holds 256 slots, so counts of 0, 256, 512 and so on call for a new one.
        if ((slot_count_ & (kChunkSize - 1)) == 0) chunks_.push_back(std::make_unique<Slot[]>(kChunkSize));
        return slot_count_++;
    }
    const uint32_t index = free_list_;
    free_list_ = slot(index).next_free;
    return index;
}

void Scheduler::release_slot(uint32_t index) {
    Slot& s = slot(index);
    if (s.operations != nullptr && s.operations->destroy != nullptr) s.operations->destroy(s.storage);
    s.operations = nullptr;
    s.state = SlotState::free;
    s.next_free = free_list_;
    free_list_ = index;
}

Scheduler::EventId Scheduler::enqueue(Time when, uint32_t index) {
    Slot& s = slot(index);
    s.sequence = next_sequence_++;
    s.state = SlotState::queued;
    // Sequence 5 in slot 3 gives 5 * 2^24 + 3 = 83886083, so comparing ids compares sequences
    // first.
    const EventId id = (s.sequence << kSlotBits) | index;
    heap_.push_back(Entry{when, id});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    return id;
}

bool Scheduler::stale(const Entry& entry) const {
    const Slot& s = slot(static_cast<uint32_t>(entry.id & kSlotMask));
    // The slot may already hold a newer event; the sequence tells the two apart.
    return s.state != SlotState::queued || s.sequence != (entry.id >> kSlotBits);
}

void Scheduler::drop_stale_top() {
    if (stale_entries_ == 0) return;
    while (!heap_.empty() && stale(heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        heap_.pop_back();
        --stale_entries_;
    }
}

bool Scheduler::pending(EventId id) const {
    const auto index = static_cast<uint32_t>(id & kSlotMask);
    if (index >= slot_count_) return false;
    const Slot& s = slot(index);
    return s.state == SlotState::queued && s.sequence == (id >> kSlotBits);
}

void Scheduler::cancel(EventId id) {
    if (!pending(id)) return;
    release_slot(static_cast<uint32_t>(id & kSlotMask));
    ++stale_entries_;
    // next_event_time() reads the top without checking it, so a cancelled event must not stay
    // there.
    drop_stale_top();
    // Entries of cancelled events far ahead would pile up under a model
    // that keeps rescheduling; sweep them once they outnumber the live ones.
    if (stale_entries_ > 64 && stale_entries_ * 2 > heap_.size()) {
        std::erase_if(heap_, [this](const Entry& e) { return stale(e); });
        std::make_heap(heap_.begin(), heap_.end(), Later{});
        stale_entries_ = 0;
    }
}

void Scheduler::run_due(Time when) {
    while (!heap_.empty() && heap_.front().when <= when) {
        const Entry entry = heap_.front();
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        heap_.pop_back();
        // Done before the action runs, as the action may look at the top through
        // next_event_time().
        drop_stale_top();
        const auto index = static_cast<uint32_t>(entry.id & kSlotMask);
        Slot& s = slot(index);
        // No longer queued, so an action that cancels its own id changes nothing and its storage
        // stays alive while it runs.
        s.state = SlotState::running;
        now_ = entry.when;
        ++events_run_;
        // The slot is freed after the action, even if it throws.
        struct Release {
            Scheduler& scheduler;
            uint32_t index;
            ~Release() { scheduler.release_slot(index); }
        } release{*this, index};
        s.operations->invoke(s.storage);
    }
    if (when > now_) now_ = when;
}

void Scheduler::clear() {
    for (const Entry& e : heap_) {
        // A running event's entry has already left the heap, so its slot is not touched here;
        // run_due() releases it.
        if (!stale(e)) release_slot(static_cast<uint32_t>(e.id & kSlotMask));
    }
    heap_.clear();
    stale_entries_ = 0;
}

}  // namespace sim
