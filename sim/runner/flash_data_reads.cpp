#include "sim/runner/flash_data_reads.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <iterator>

extern "C" int cpu_watchpoint_address_matches_arm(void* cpu, uint64_t address, uint64_t size);
extern "C" void cpu_check_watchpoint_arm(void* cpu, uint64_t address, uint64_t size, uint32_t attributes, int flags,
                                         uintptr_t return_address);

namespace sim {

namespace {

// The library's own functions (stubs in 2.0.1, called all the same). The
// memory attributes, a 32-bit structure passed in a register, go through
// unchanged.
using MatchesFunction = int (*)(void* cpu, uint64_t address, uint64_t size);
using CheckFunction = void (*)(void* cpu, uint64_t address, uint64_t size, uint32_t attributes, int flags,
                               uintptr_t return_address);

constexpr int kWatchRead = 1;  // the emulator's BP_MEM_READ

struct Library {
    MatchesFunction matches = nullptr;
    CheckFunction check = nullptr;
    bool counts = false;  // the version this was made for, with our definitions the ones it calls
};

const Library& library() {
    static const Library found = [] {
        Library l;
        l.matches = reinterpret_cast<MatchesFunction>(dlsym(RTLD_NEXT, "cpu_watchpoint_address_matches_arm"));
        l.check = reinterpret_cast<CheckFunction>(dlsym(RTLD_NEXT, "cpu_check_watchpoint_arm"));
        // What the library's PLT binds to: ours only if the executable exports them.
        const bool ours = dlsym(RTLD_DEFAULT, "cpu_watchpoint_address_matches_arm") ==
                              reinterpret_cast<void*>(&cpu_watchpoint_address_matches_arm) &&
                          dlsym(RTLD_DEFAULT, "cpu_check_watchpoint_arm") ==
                              reinterpret_cast<void*>(&cpu_check_watchpoint_arm);
        const unsigned version = uc_version(nullptr, nullptr) >> 8;  // major, minor, patch
        l.counts = version == 0x020001 && ours && l.matches != nullptr && l.check != nullptr;
        return l;
    }();
    return found;
}

thread_local FlashDataReads* running = nullptr;

}  // namespace

bool FlashDataReads::available() { return library().counts; }

void FlashDataReads::watch(uint32_t base, uint32_t size) {
    if (region_count_ < std::size(regions_)) regions_[region_count_++] = {base, size};
}

void FlashDataReads::read(uint32_t address, uint32_t size, uintptr_t return_address) {
    const bool second_half = return_address == last_return_ && address == last_address_ + size && size > 1;
    last_return_ = second_half ? 0 : return_address;
    last_address_ = address;
    if (!second_half) {
        counter_(context_, 1);
    } else if (address % kPageSize == 0) {
        counter_(context_, 2);  // the load split at a page boundary: itself and both halves
    }
}

FlashDataReads::Running::Running(FlashDataReads& reads) : outer_(running) { running = &reads; }

FlashDataReads::Running::~Running() { running = outer_; }

}  // namespace sim

// The library's TLB fill asks which watchpoints sit on a page; its slow path
// checks them at each access to a marked page (see the header).
extern "C" int cpu_watchpoint_address_matches_arm(void* cpu, uint64_t address, uint64_t size) {
    int flags = sim::library().matches != nullptr ? sim::library().matches(cpu, address, size) : 0;
    if (sim::running != nullptr && sim::library().counts && sim::running->watches(address, size)) flags |= sim::kWatchRead;
    return flags;
}

extern "C" void cpu_check_watchpoint_arm(void* cpu, uint64_t address, uint64_t size, uint32_t attributes, int flags,
                                         uintptr_t return_address) {
    // Every load from flash comes here: a read of a page we marked is ours
    // alone (the library's own check has no watchpoints to find then).
    sim::FlashDataReads* reads = sim::running;
    if (reads != nullptr && (flags & sim::kWatchRead) != 0 && reads->watches(address, size)) {
        reads->read(static_cast<uint32_t>(address), static_cast<uint32_t>(size), return_address);
        return;
    }
    if (sim::library().check != nullptr) sim::library().check(cpu, address, size, attributes, flags, return_address);
}
