// The emulated core's debug session state (see unicorn_debug.cpp).
#pragma once

#include <unicorn/unicorn.h>

#include <optional>
#include <vector>

#include "sim/runner/unicorn_runner.h"

namespace sim {

struct UnicornRunner::DebugSession {
    explicit DebugSession(Debugger* d) : debugger(d) {}
    Debugger* debugger;
    bool killed = false;
    // A stop to report at the run loop's top.
    std::optional<DebugStop> pending;
    // The instruction before which a code hook stopped the core.
    std::optional<uint32_t> code_stop;
    // An access to a watched address, seen during an instruction: the core
    // stops at the next instruction boundary.
    std::optional<DebugStop> watch_hit;

    struct Breakpoint {
        uint32_t address;
        bool hardware;
        uc_hook hook;
    };
    std::vector<Breakpoint> breakpoints;
    struct Watchpoint {
        uint32_t address, size;
        WatchKind kind;
        bool in_ram;
        uc_hook hook;  // RAM only: the memory hook
    };
    std::vector<Watchpoint> watchpoints;

    // One instruction at a time, while stepping or watching.
    bool every_instruction = false;
    uc_hook instruction_hook = 0;
    bool stepping = false;
    uint32_t step_from = 0;
    unsigned step_instructions = 0;

    uint32_t blocks = 0;
};

}  // namespace sim
