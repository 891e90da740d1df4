// Guest stores to RAM at the cost of loads on Unicorn 2.0.1.
//
// Unicorn 2.0.1 keeps no dirty-memory bitmap: when it fills a TLB entry for
// a writable RAM page it marks the entry "not dirty", and the store helper
// that mark sends every store to never clears it. So every store to RAM
// leaves the translated code for a search of translated code to invalidate
// on its page, which allocates and frees a tree each time: about 100 ns a
// store against 3 ns a load, whatever the mapping (uc_mem_map or
// uc_mem_map_ptr), the hooks or the emulator's controls.
//
// While no code has been translated from an engine's RAM there is nothing
// for that search to find, so each RAM entry the engine fills is cleared of
// the mark at once (the emulator's own tlb_set_dirty) and its stores go
// straight to memory. The executable takes over the library's TLB fill
// function for it: the library calls it through its PLT, and sim_runner's
// link options export our definition. Code run from RAM turns this off
// (disable(), which flushes the TLB so that every entry is refilled with
// the mark); any other version of the library is left as it is.
#pragma once

#include <cstdint>

namespace sim {

class DirectRamStores {
public:
    DirectRamStores(uint32_t base, uint32_t size) : base_(base), size_(size) {}
    DirectRamStores(const DirectRamStores&) = delete;
    DirectRamStores& operator=(const DirectRamStores&) = delete;

    // Once code has been translated from RAM, its stores must go through
    // the emulator's invalidation again; enable() once that code is gone.
    void disable();
    void enable();
    bool enabled() const { return enabled_; }
    // True once a RAM page has been filled for direct stores: the library is
    // the one this was made for and the executable exports the fill.
    bool engaged() const { return cpu_ != nullptr; }

    // The engine running on this thread while it lives (around uc_emu_start).
    class Running {
    public:
        explicit Running(DirectRamStores& stores);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        DirectRamStores* outer_;
    };

    // Called for every TLB fill on a thread where an engine runs.
    void filled(void* cpu, uint32_t address, int protection);

private:
    void flush_tlb();

    uint32_t base_, size_;
    bool enabled_ = true;
    void* cpu_ = nullptr;  // the engine's CPU, known from its first direct fill
};

}  // namespace sim
