// The emulated core under a debugger: breakpoints, watchpoints, steps,
// interrupts and faults stop the core at an instruction boundary, and the
// run loop hands the stopped core to the Debugger until it lets go.
//
// Modelled: breakpoints before the instruction at their address (the FPB's
// 6 instruction comparators bound the hardware ones; software ones are not
// bounded, as a debugger that may write code would have them); data
// watchpoints (the DWT's 4 comparators) on RAM and on the chip's registers,
// read, write or either, that stop after the instruction that made the
// access, as the core's imprecise debug event does; a step of one
// instruction (an exception taken on the way stops at the handler's first
// instruction); a stop when asked, at the next translation block; a fault
// stops at the faulting instruction and stops again there until the core
// is moved on (a reset, a changed PC). Memory reads of the chip's registers
// peek (no side effects); writes to flash are refused.
// Not modelled: vector catch, the DWT's cycle/PC sampling, semihosting.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "sim/runner/unicorn_debug_session.h"
#include "sim/runner/unicorn_runner.h"

namespace sim {

namespace {

constexpr unsigned kHardwareBreakpoints = 6;
constexpr unsigned kWatchpoints = 4;

int register_id(DebugRegister r) {
    static constexpr int kIds[kDebugRegisterCount] = {
        UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,       UC_ARM_REG_R3,      UC_ARM_REG_R4,
        UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,       UC_ARM_REG_R8,      UC_ARM_REG_R9,
        UC_ARM_REG_R10,     UC_ARM_REG_R11,     UC_ARM_REG_R12,      UC_ARM_REG_SP,      UC_ARM_REG_LR,
        UC_ARM_REG_PC,      UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,      UC_ARM_REG_PSP,     UC_ARM_REG_PRIMASK,
        UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
    return kIds[static_cast<unsigned>(r)];
}

uint8_t signal_for(const std::string& reason) {
    if (reason.rfind("undefined instruction", 0) == 0 || reason.rfind("usage fault", 0) == 0) return 4;
    if (reason.rfind("breakpoint", 0) == 0) return 5;
    return 11;
}

DebugStop stop_for(DebugStop::Why why) {
    DebugStop stop;
    stop.why = why;
    return stop;
}

bool overlaps(uint32_t a, uint32_t a_size, uint32_t b, uint32_t b_size) {
    return uint64_t(a) < uint64_t(b) + b_size && uint64_t(b) < uint64_t(a) + a_size;
}

bool kind_matches(WatchKind kind, bool write) {
    return kind == WatchKind::access || (kind == WatchKind::write) == write;
}

}  // namespace

void UnicornRunner::attach_debugger(Debugger* debugger) {
    debug_ = debugger != nullptr ? std::make_unique<DebugSession>(debugger) : nullptr;
}

void UnicornRunner::add_debug_hooks() {
    // Now and then, a look whether the debugger wants the core stopped.
    auto block = +[](uc_engine*, uint64_t, uint32_t, void* self) {
        auto* runner = static_cast<UnicornRunner*>(self);
        DebugSession& d = *runner->debug_;
        if (++d.blocks % 4096 == 0 && !runner->debug_break_ && !d.killed && d.debugger->wants_stop())
            runner->debug_break_ = true;
    };
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(block), this, 1, 0);
    if (debug_->debugger->halt_at_reset()) debug_->pending = DebugStop{};
}

bool UnicornRunner::serve_debugger() {
    DebugSession& d = *debug_;
    if (d.killed) return true;
    if (halted_ && d.debugger->attached()) {
        DebugStop fault;
        fault.why = DebugStop::Why::fault;
        fault.reason = halt_reason_;
        fault.signal = signal_for(halt_reason_);
        d.pending = fault;
        halted_ = false;
        halt_reason_.clear();
    }
    if (!d.pending && !debug_break_ && d.debugger->wants_stop()) debug_break_ = true;
    if (debug_break_ && !d.pending) d.pending = stop_for(DebugStop::Why::interrupt);
    debug_break_ = false;
    if (!d.pending) return true;

    const DebugStop stop = *d.pending;
    d.pending.reset();
    d.watch_hit.reset();
    d.stepping = false;
    const Resume how = d.debugger->stopped(*this, stop);
    switch (how) {
        case Resume::run: break;
        case Resume::step:
            d.stepping = true;
            d.step_from = reg(UC_ARM_REG_PC) & ~1U;
            d.step_instructions = 0;
            break;
        case Resume::detach: remove_all_points(); break;
        case Resume::kill:
            remove_all_points();
            d.killed = true;
            halt(kKilledReason);
            return false;
    }
    // Whatever the debugger changed, the run goes on from a fresh look.
    poll_pass_.head = 0;
    poll_registers_known_ = false;
    exception_check_needed_ = true;
    if (mcu_.scheduler().now() != current_time()) rebase_time();
    update_threshold();

    const bool every = d.stepping || !d.watchpoints.empty();
    if (every != d.every_instruction) {
        if (every) {
            auto instruction = +[](uc_engine*, uint64_t address, uint32_t, void* self) {
                auto* runner = static_cast<UnicornRunner*>(self);
                DebugSession& s = *runner->debug_;
                if (runner->stop_requested_ || runner->halted_) return;
                const auto at = static_cast<uint32_t>(address);
                if (s.watch_hit) {
                    s.pending = *s.watch_hit;
                    s.watch_hit.reset();
                } else if (s.stepping) {
                    if (s.step_instructions++ == 0 && at == s.step_from) return;
                    s.pending = stop_for(DebugStop::Why::step);
                } else {
                    return;
                }
                s.code_stop = at;
                runner->request_stop();
            };
            uc_hook_add(uc_, &d.instruction_hook, UC_HOOK_CODE, reinterpret_cast<void*>(instruction), this, 1, 0);
        } else {
            uc_hook_del(uc_, d.instruction_hook);
        }
        d.every_instruction = every;
        // Translated code carries its hooks: translate afresh.
        uc_ctl_remove_cache(uc_, uint64_t(kFlashBase), uint64_t(kFlashBase) + kFlashSize);
        uc_ctl_remove_cache(uc_, uint64_t(0), uint64_t(kFlashSize));
        uc_ctl_remove_cache(uc_, uint64_t(kRamBase), uint64_t(kRamBase) + kRamSize);
    }
    return true;
}

// After a run that a code hook ended before the instruction at code_stop:
// the instructions of the block before it ran, the rest did not.
bool UnicornRunner::finish_debug_stop() {
    DebugSession& d = *debug_;
    if (!d.code_stop) return false;
    const uint32_t at = *d.code_stop;
    d.code_stop.reset();
    if (at > block_start_ && at < block_start_ + block_size_) {
        commit_part_of_block(at);
    } else {
        pending_instructions_ = 0;
        pending_cycles_ = 0;
    }
    set_reg(UC_ARM_REG_PC, at | 1U);
    return true;
}

void UnicornRunner::note_chip_access(uint32_t address, unsigned size, bool write) {
    DebugSession& d = *debug_;
    if (d.watch_hit) return;
    for (const DebugSession::Watchpoint& w : d.watchpoints) {
        if (w.in_ram || !overlaps(address, size, w.address, w.size) || !kind_matches(w.kind, write)) continue;
        DebugStop stop = stop_for(DebugStop::Why::watchpoint);
        stop.data_address = std::max(address, w.address);
        stop.watch = write ? WatchKind::write : WatchKind::read;
        d.watch_hit = stop;
        return;
    }
}

uint32_t UnicornRunner::read_register(DebugRegister r) {
    const uint32_t value = reg(register_id(r));
    return r == DebugRegister::pc ? value & ~1U : value;
}

void UnicornRunner::write_register(DebugRegister r, uint32_t value) {
    if (r == DebugRegister::pc) value |= 1U;
    set_reg(register_id(r), value);
    if (r == DebugRegister::pc) sleeping_ = false;  // moved on: no longer in the WFI
}

bool UnicornRunner::read_memory(uint32_t address, uint8_t* data, size_t size) {
    for (size_t i = 0; i < size;) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        if (const uint8_t* memory = host_pointer(at, 1)) {
            data[i++] = *memory;
            continue;
        }
        // The chip's registers, a word at a time, without side effects.
        const uint32_t word = at & ~3U;
        uint32_t value = 0;
        if (!mcu_.peek(word, 4, value)) return false;
        for (; i < size && address + i < word + 4; ++i) data[i] = static_cast<uint8_t>(value >> (8 * (address + i - word)));
    }
    return true;
}

bool UnicornRunner::write_memory(uint32_t address, const uint8_t* data, size_t size) {
    const bool in_ram = address >= kRamBase && size <= kRamSize && address - kRamBase <= kRamSize - size;
    if (in_ram) {
        std::memcpy(ram_.data() + (address - kRamBase), data, size);
        if (ran_from_ram_) uc_ctl_remove_cache(uc_, uint64_t(address), uint64_t(address) + size);
        return true;
    }
    if (host_pointer(address, 1) != nullptr) return false;  // flash: programmed through its interface only
    // The chip's registers: as the core would write them, in the widest
    // aligned pieces.
    for (size_t i = 0; i < size;) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        const unsigned piece = (at % 4 == 0 && size - i >= 4) ? 4 : (at % 2 == 0 && size - i >= 2) ? 2 : 1;
        uint32_t value = 0;
        for (unsigned k = 0; k < piece; ++k) value |= uint32_t(data[i + k]) << (8 * k);
        if (!mcu_.write(at, value, piece)) return false;
        i += piece;
    }
    exception_check_needed_ = true;
    return true;
}

bool UnicornRunner::insert_breakpoint(uint32_t address, bool hardware) {
    DebugSession& d = *debug_;
    address &= ~1U;
    for (const DebugSession::Breakpoint& b : d.breakpoints)
        if (b.address == address && b.hardware == hardware) return true;
    if (hardware && std::count_if(d.breakpoints.begin(), d.breakpoints.end(),
                                  [](const DebugSession::Breakpoint& b) { return b.hardware; }) >= kHardwareBreakpoints)
        return false;
    auto hit = +[](uc_engine*, uint64_t at, uint32_t, void* self) {
        auto* runner = static_cast<UnicornRunner*>(self);
        DebugSession& s = *runner->debug_;
        if (runner->stop_requested_ || runner->halted_ || s.code_stop) return;
        s.pending = stop_for(DebugStop::Why::breakpoint);
        s.code_stop = static_cast<uint32_t>(at);
        runner->request_stop();
    };
    uc_hook hook = 0;
    if (uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(hit), this, address, address) != UC_ERR_OK)
        return false;
    d.breakpoints.push_back({address, hardware, hook});
    uc_ctl_remove_cache(uc_, uint64_t(address), uint64_t(address) + 4);
    return true;
}

void UnicornRunner::remove_breakpoint(uint32_t address, bool hardware) {
    DebugSession& d = *debug_;
    address &= ~1U;
    auto it = std::find_if(d.breakpoints.begin(), d.breakpoints.end(), [&](const DebugSession::Breakpoint& b) {
        return b.address == address && b.hardware == hardware;
    });
    if (it == d.breakpoints.end()) return;
    uc_hook_del(uc_, it->hook);
    d.breakpoints.erase(it);
    uc_ctl_remove_cache(uc_, uint64_t(address), uint64_t(address) + 4);
}

bool UnicornRunner::insert_watchpoint(uint32_t address, uint32_t size, WatchKind kind) {
    DebugSession& d = *debug_;
    if (size == 0) return false;
    for (const DebugSession::Watchpoint& w : d.watchpoints)
        if (w.address == address && w.size == size && w.kind == kind) return true;
    if (d.watchpoints.size() >= kWatchpoints) return false;
    DebugSession::Watchpoint w{address, size, kind, false, 0};
    w.in_ram = address >= kRamBase && size <= kRamSize && address - kRamBase <= kRamSize - size;
    if (w.in_ram) {
        auto seen = +[](uc_engine*, uc_mem_type type, uint64_t at, int bytes, int64_t, void* self) {
            auto* runner = static_cast<UnicornRunner*>(self);
            DebugSession& s = *runner->debug_;
            if (s.watch_hit) return;
            const bool write = type == UC_MEM_WRITE;
            for (const DebugSession::Watchpoint& watch : s.watchpoints) {
                const auto a = static_cast<uint32_t>(at);
                if (!watch.in_ram || !overlaps(a, static_cast<uint32_t>(bytes), watch.address, watch.size) ||
                    !kind_matches(watch.kind, write))
                    continue;
                DebugStop stop = stop_for(DebugStop::Why::watchpoint);
                stop.data_address = std::max(a, watch.address);
                stop.watch = write ? WatchKind::write : WatchKind::read;
                s.watch_hit = stop;
                return;
            }
        };
        const int types = kind == WatchKind::write  ? UC_HOOK_MEM_WRITE
                          : kind == WatchKind::read ? UC_HOOK_MEM_READ
                                                    : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
        if (uc_hook_add(uc_, &w.hook, types, reinterpret_cast<void*>(seen), this, address, address + size - 1) !=
            UC_ERR_OK)
            return false;
    } else {
        debug_watches_chip_ = true;
    }
    d.watchpoints.push_back(w);
    return true;
}

void UnicornRunner::remove_watchpoint(uint32_t address, uint32_t size, WatchKind kind) {
    DebugSession& d = *debug_;
    auto it = std::find_if(d.watchpoints.begin(), d.watchpoints.end(), [&](const DebugSession::Watchpoint& w) {
        return w.address == address && w.size == size && w.kind == kind;
    });
    if (it == d.watchpoints.end()) return;
    if (it->in_ram) uc_hook_del(uc_, it->hook);
    d.watchpoints.erase(it);
    debug_watches_chip_ = std::any_of(d.watchpoints.begin(), d.watchpoints.end(),
                                      [](const DebugSession::Watchpoint& w) { return !w.in_ram; });
}

void UnicornRunner::remove_all_points() {
    DebugSession& d = *debug_;
    while (!d.breakpoints.empty()) remove_breakpoint(d.breakpoints.back().address, d.breakpoints.back().hardware);
    while (!d.watchpoints.empty())
        remove_watchpoint(d.watchpoints.back().address, d.watchpoints.back().size, d.watchpoints.back().kind);
}

void UnicornRunner::reset_system() {
    if (!booted_) power_on();
    perform_reset(ResetKind::system);
    halted_ = false;
    halt_reason_.clear();
    rebase_time();
}

}  // namespace sim
