// The guest's data reads from flash, counted without a memory hook on
// Unicorn 2.0.1.
//
// A memory read hook, whatever its range, makes the emulator translate every
// load to its slow path (a helper call and a search of the memory map each),
// RAM loads included; stores too. Instead, the pages of flash are marked as
// if a read watchpoint sat on them when the emulator fills their TLB entries
// for data (the fill asks cpu_watchpoint_address_matches, a stub in this
// version), so that loads from them alone leave the fast path, and the
// watchpoint check the slow path then makes for each (cpu_check_watchpoint,
// a stub too) counts the read. Code fetches use their own TLB field and are
// left alone. The library calls both through its PLT; the executable's
// definitions (exported by sim_runner's link options) take their place.
//
// The count is the one the memory hook gave, read for read: an aligned load
// is one read (LDM, LDRD and their kind one per word). The emulator splits
// an unaligned load from a marked page into the two aligned reads around it,
// where the hook saw one read within a 1 KiB page and three across a page
// boundary (the load, then both halves); the second half, known by the
// helper's return address and by following the first within one block,
// counts what makes up the difference.
//
// With another version of the library, or an executable that does not
// export the definitions, available() is false and the runner keeps the
// hook.
#pragma once

#include <cstdint>

namespace sim {

class FlashDataReads {
public:
    // Called with the reads counted at each read from flash.
    using Counter = void (*)(void* context, uint32_t reads);
    static constexpr uint32_t kPageSize = 1024;  // the emulator's page on the M profile

    FlashDataReads(Counter counter, void* context) : counter_(counter), context_(context) {}
    FlashDataReads(const FlashDataReads&) = delete;
    FlashDataReads& operator=(const FlashDataReads&) = delete;

    // Whether this library and executable count flash reads this way.
    static bool available();

    // A region of flash whose pages are marked (the flash and its alias).
    void watch(uint32_t base, uint32_t size);
    // Each block's reads are its own: a read never pairs with the last
    // block's as the halves of one load.
    void block_started() { last_return_ = 0; }

    // The engine running on this thread while it lives (around uc_emu_start).
    class Running {
    public:
        explicit Running(FlashDataReads& reads);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        FlashDataReads* outer_;
    };

    // From the library's TLB fill and slow path (flash_data_reads.cpp).
    bool watches(uint64_t address, uint64_t size) const {
        for (unsigned i = 0; i < region_count_; ++i) {
            const Region& r = regions_[i];
            if (address >= r.base && address - r.base < r.size && size <= r.size - (address - r.base)) return true;
        }
        return false;
    }
    void read(uint32_t address, uint32_t size, uintptr_t return_address);

private:
    struct Region {
        uint32_t base = 0, size = 0;
    };
    Counter counter_;
    void* context_;
    Region regions_[2];
    unsigned region_count_ = 0;
    uintptr_t last_return_ = 0;  // of the last read in this block; 0: none
    uint32_t last_address_ = 0;
};

}  // namespace sim
