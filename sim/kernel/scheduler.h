// The event queue of the simulated board. Events run in time order; events
// at the same time run in the order they were scheduled, so every run is
// deterministic.
//
// The busy board runs close to a million events per simulated second, so an
// event costs no allocation: its action lives in a slot of a pool (small
// actions in place, larger ones behind one pointer), the queue is a binary
// heap of (time, id), and a cancelled event only frees its slot; its heap
// entry is dropped when it comes to the top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/kernel/time.h"

namespace sim {

class Scheduler {
public:
    // Never 0, so that 0 can stand for "no event".
    using EventId = uint64_t;

    Scheduler() = default;
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    Time now() const { return now_; }

    // Schedules `action` (anything callable as action()) at absolute time
    // `when` (never in the past).
    template <typename Action>
    EventId at(Time when, Action&& action);
    template <typename Action>
    EventId after(Time delay, Action&& action) {
        return at(now_ + delay, std::forward<Action>(action));
    }
    // Cancelling an event that already ran, is running or was cancelled
    // does nothing.
    void cancel(EventId id);
    bool pending(EventId id) const;

    std::optional<Time> next_event_time() const {
        if (heap_.empty()) return std::nullopt;
        return heap_.front().when;
    }

    // Runs every event due at or before `when`, in order, then sets the
    // clock to `when`. Events scheduled by running events are honoured.
    void advance_to(Time when) {
        // Most calls come between two events: nothing to run.
        if (heap_.empty() || heap_.front().when > when) {
            if (when > now_) now_ = when;
            return;
        }
        run_due(when);
    }
    // Moves the clock without running anything; only for a caller that has
    // checked that no event is due before `when`.
    void set_now(Time when) { now_ = when; }

    // Drops every queued event (a running one finishes).
    void clear();

    // Events run since construction (for speed figures).
    uint64_t events_run() const { return events_run_; }

private:
    // Actions up to this size (most capture a pointer and a value or two)
    // live in the slot itself.
    static constexpr size_t kInlineBytes = 48;
    static constexpr unsigned kSlotBits = 24;  // the id's low bits name the slot
    static constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
    // Slots come in chunks that never move, so a running action stays put
    // while it schedules more.
    static constexpr unsigned kChunkBits = 8;
    static constexpr uint32_t kChunkSize = 1u << kChunkBits;

    struct Operations {
        void (*invoke)(void* storage);
        void (*destroy)(void* storage);
    };
    template <typename F>
    struct InPlace {
        static void invoke(void* s) { (*static_cast<F*>(s))(); }
        static void destroy(void* s) { static_cast<F*>(s)->~F(); }
        // Most actions capture a pointer and plain values: nothing to destroy.
        static constexpr Operations operations{&invoke, std::is_trivially_destructible_v<F> ? nullptr : &destroy};
    };
    template <typename F>
    struct Boxed {
        static void invoke(void* s) { (**static_cast<F**>(s))(); }
        static void destroy(void* s) { delete *static_cast<F**>(s); }
        static constexpr Operations operations{&invoke, &destroy};
    };

    enum class SlotState : uint8_t { free, queued, running };
    struct Slot {
        alignas(std::max_align_t) unsigned char storage[kInlineBytes];
        const Operations* operations = nullptr;
        uint64_t sequence = 0;  // of the event in it (the id's high bits)
        SlotState state = SlotState::free;
        uint32_t next_free = 0;
    };
    struct Entry {
        Time when;
        EventId id;  // sequence in the high bits: orders events of one time
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.when != b.when ? a.when > b.when : a.id > b.id;
        }
    };

    Slot& slot(uint32_t index) { return chunks_[index >> kChunkBits][index & (kChunkSize - 1)]; }
    const Slot& slot(uint32_t index) const { return chunks_[index >> kChunkBits][index & (kChunkSize - 1)]; }
    uint32_t take_slot();
    void release_slot(uint32_t index);
    EventId enqueue(Time when, uint32_t index);
    bool stale(const Entry& entry) const;
    void drop_stale_top();
    void run_due(Time when);

    Time now_ = 0;
    uint64_t next_sequence_ = 1;
    uint64_t events_run_ = 0;
    std::vector<Entry> heap_;  // min-heap by (when, id); its top is never stale
    size_t stale_entries_ = 0;
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    uint32_t slot_count_ = 0;
    static constexpr uint32_t kNoSlot = UINT32_MAX;
    uint32_t free_list_ = kNoSlot;
};

template <typename Action>
Scheduler::EventId Scheduler::at(Time when, Action&& action) {
    using F = std::decay_t<Action>;
    const uint32_t index = take_slot();
    Slot& s = slot(index);
    try {
        if constexpr (sizeof(F) <= kInlineBytes && alignof(F) <= alignof(std::max_align_t)) {
            ::new (static_cast<void*>(s.storage)) F(std::forward<Action>(action));
            s.operations = &InPlace<F>::operations;
        } else {
            F* boxed = new F(std::forward<Action>(action));
            ::new (static_cast<void*>(s.storage)) F*(boxed);
            s.operations = &Boxed<F>::operations;
        }
    } catch (...) {
        release_slot(index);  // nothing was built in it
        throw;
    }
    return enqueue(when < now_ ? now_ : when, index);
}

}  // namespace sim
