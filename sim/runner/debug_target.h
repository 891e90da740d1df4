// What a debugger sees of a core it can stop: the two sides of a debug
// session. The core (DebugTarget) stops at breakpoints, watchpoints, after
// a step, at a fault or when asked, and then calls its Debugger, which looks
// and changes things while everything stands still, and returns how the
// core goes on. The board's time, its devices and its console do not move
// while the core is stopped: the Debugger's call is where the run waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Registers in the order of the M-profile target description the GDB
// server offers: r0-r12, sp, lr, pc, xPSR, then the special registers.
enum class DebugRegister : uint8_t {
    r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, sp, lr, pc,
    xpsr, msp, psp, primask, basepri, faultmask, control,
};
constexpr unsigned kDebugRegisterCount = 23;

enum class WatchKind : uint8_t { write, read, access };

struct DebugStop {
    enum class Why : uint8_t {
        reset,       // halted at reset, before the first instruction
        breakpoint,  // before the instruction at the address
        step,        // one instruction done
        interrupt,   // the debugger asked (Ctrl-C, monitor halt, a new connection)
        watchpoint,  // after the instruction that made the access
        fault,       // at the faulting instruction; the core cannot go on past it
    } why = Why::reset;
    uint32_t data_address = 0;  // the watched address that was accessed
    WatchKind watch = WatchKind::write;
    std::string reason;  // for a fault: what and where
    // The signal a debugger shows, in GDB's numbering: 5 SIGTRAP; for a
    // fault 4 SIGILL (undefined instruction, usage fault) or 11 SIGSEGV.
    uint8_t signal = 5;
};

enum class Resume : uint8_t { run, step, detach, kill };

class DebugTarget {
public:
    virtual ~DebugTarget() = default;
    virtual uint32_t read_register(DebugRegister r) = 0;
    virtual void write_register(DebugRegister r, uint32_t value) = 0;
    // Memory as the core addresses it; peripheral registers read without
    // side effects. False where nothing answers; writes to flash are refused.
    virtual bool read_memory(uint32_t address, uint8_t* data, size_t size) = 0;
    virtual bool write_memory(uint32_t address, const uint8_t* data, size_t size) = 0;
    // False when the core has no comparator left for it (the chip's FPB
    // has 6 instruction comparators and its DWT 4 data comparators).
    virtual bool insert_breakpoint(uint32_t address, bool hardware) = 0;
    virtual void remove_breakpoint(uint32_t address, bool hardware) = 0;
    virtual bool insert_watchpoint(uint32_t address, uint32_t size, WatchKind kind) = 0;
    virtual void remove_watchpoint(uint32_t address, uint32_t size, WatchKind kind) = 0;
    virtual void remove_all_points() = 0;
    // A system reset (core and peripherals); the core stays stopped at the
    // reset vector.
    virtual void reset_system() = 0;
};

class Debugger {
public:
    virtual ~Debugger() = default;
    // The core stopped: serve the debugger until it lets the core go on.
    virtual Resume stopped(DebugTarget& target, const DebugStop& stop) = 0;
    // Asked now and then while the core runs: true to stop it at the next
    // instruction boundary.
    virtual bool wants_stop() = 0;
    // A debugger is there to be told about stops (otherwise a fault ends the
    // firmware's run as it does without one).
    virtual bool attached() const = 0;
    // Whether the core waits for a debugger at power-on.
    virtual bool halt_at_reset() const = 0;
};

}  // namespace sim
