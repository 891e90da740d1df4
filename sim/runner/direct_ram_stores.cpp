#include "sim/runner/direct_ram_stores.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

namespace sim {

namespace {

// The library's own functions, found at run time so that a library without
// them still links and runs (slowly). Integer arguments are passed on as
// 64-bit words: the registers and stack slots reach the library unchanged.
using FillFunction = void (*)(void* cpu, uint64_t vaddr, uint64_t paddr, uint64_t attributes, int protection,
                              int mmu_index, uint64_t size);
using SetDirtyFunction = void (*)(void* cpu, uint64_t vaddr);
using FlushFunction = void (*)(void* cpu);

struct Library {
    FillFunction fill = nullptr;
    SetDirtyFunction set_dirty = nullptr;
    FlushFunction flush = nullptr;
    bool direct = false;  // the version whose store path this works around, with all three found
};

const Library& library() {
    static const Library found = [] {
        Library l;
        l.fill = reinterpret_cast<FillFunction>(dlsym(RTLD_NEXT, "tlb_set_page_with_attrs_arm"));
        l.set_dirty = reinterpret_cast<SetDirtyFunction>(dlsym(RTLD_NEXT, "tlb_set_dirty_arm"));
        l.flush = reinterpret_cast<FlushFunction>(dlsym(RTLD_NEXT, "tlb_flush_arm"));
        const unsigned version = uc_version(nullptr, nullptr) >> 8;  // major, minor, patch
        l.direct = version == 0x020001 && l.fill != nullptr && l.set_dirty != nullptr && l.flush != nullptr;
        return l;
    }();
    return found;
}

constexpr int kPageWrite = 2;  // the emulator's PAGE_WRITE

thread_local DirectRamStores* running = nullptr;

}  // namespace

DirectRamStores::Running::Running(DirectRamStores& stores) : outer_(running) { running = &stores; }

DirectRamStores::Running::~Running() { running = outer_; }

void DirectRamStores::disable() {
    if (!enabled_) return;
    enabled_ = false;
    flush_tlb();
}

void DirectRamStores::enable() {
    if (enabled_) return;
    enabled_ = true;
    flush_tlb();  // the entries filled meanwhile still carry the mark
}

void DirectRamStores::flush_tlb() {
    if (cpu_ != nullptr) library().flush(cpu_);
}

void DirectRamStores::filled(void* cpu, uint32_t address, int protection) {
    if (!enabled_ || (protection & kPageWrite) == 0 || address < base_ || address - base_ >= size_) return;
    const Library& l = library();
    if (!l.direct) return;
    cpu_ = cpu;
    l.set_dirty(cpu, address);
}

}  // namespace sim

// The library's TLB fill, taken over (see the header). Another thread, or
// a fill outside a run (a scratch engine), passes straight through.
extern "C" void tlb_set_page_with_attrs_arm(void* cpu, uint64_t vaddr, uint64_t paddr, uint64_t attributes,
                                            int protection, int mmu_index, uint64_t size) {
    sim::library().fill(cpu, vaddr, paddr, attributes, protection, mmu_index, size);
    if (sim::running != nullptr) sim::running->filled(cpu, static_cast<uint32_t>(vaddr), protection);
}
