// The core that executes firmware against the simulated micro-controller.
// Two implementations share the chip and board models: the firmware compiled
// for the host and run natively, and the ARM image under an instruction-set
// emulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>
#include <vector>

#include "sim/kernel/scheduler.h"
#include "sim/kernel/time.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class FirmwareRunner {
public:
    virtual ~FirmwareRunner() = default;

    // Runs the firmware, and every board event, until simulated time `until`.
    virtual void run_until(Time until) = 0;

    // The firmware stopped for good (a fault, an unhandled exception, main
    // returned); the board keeps running. The reason says what and where.
    virtual bool halted() const = 0;
    virtual const std::string& halt_reason() const = 0;

    // Reads a global variable of the running firmware by its symbol name.
    virtual bool read_symbol(const std::string& symbol, void* destination, size_t size) = 0;
    // Reads a global array of `count` C-string pointers (const char* x[N])
    // by its symbol name: a null pointer reads as "", a string is cut at
    // `max_length`. False when the symbol or a string is not in the
    // firmware's memory.
    virtual bool read_string_table(const std::string& symbol, size_t count, std::vector<std::string>& strings,
                                   size_t max_length = 32) = 0;

    // Off (the default), a runner skips whole passes of the platform's
    // status poll in which nothing can change (no event, no exception, no
    // clock change), moving time, instruction and access counts on as if
    // they had run; on, every pass runs. Outputs are the same either way.
    // Set it before the first run: the emulated core's hooks go in at power-on.
    void set_exact_time(bool exact) { exact_time_ = exact; }
    bool exact_time() const { return exact_time_; }
    // Poll passes skipped so far (for speed figures).
    uint64_t skipped_passes() const { return skipped_passes_; }

    // Called after each reset of the firmware (not at power-on).
    void on_reset(std::function<void(ResetKind)> observer) { reset_observer_ = std::move(observer); }
    unsigned reset_count() const { return reset_count_; }

    // The board's bootloader, in front of the firmware: asked at power-on
    // and after every reset whether it keeps the core. While it does, no
    // firmware runs and the board's time goes on; release_core() hands the
    // core back (the bootloader then requests the reset that starts the
    // application).
    void set_bootloader(std::function<bool(ResetKind)> keeps_core) { bootloader_ = std::move(keeps_core); }
    bool held_by_bootloader() const { return held_; }
    void release_core() { held_ = false; }
    // The bootloader programmed the application flash: the board image
    // runs these bytes from `address` on from its next reset (true); the
    // host build keeps its own firmware (false).
    virtual bool load_application(uint32_t address, std::span<const uint8_t> bytes) {
        (void)address;
        (void)bytes;
        return false;
    }
    // The flash from 0x08000000 as the board image has it; empty for the
    // host build.
    virtual std::vector<uint8_t> flash_contents() const { return {}; }

protected:
    void count_skipped_passes(uint64_t passes) { skipped_passes_ += passes; }
    void notify_reset(ResetKind kind) {
        ++reset_count_;
        if (reset_observer_) reset_observer_(kind);
        ask_bootloader(kind);
    }
    void ask_bootloader(ResetKind kind) { held_ = bootloader_ && bootloader_(kind); }
    // While the bootloader holds the core: the board's next event (or the
    // time `until`), after which the runner looks again (a reset requested,
    // the core released).
    void run_held(Scheduler& scheduler, Time until) {
        const std::optional<Time> next = scheduler.next_event_time();
        scheduler.advance_to(next && *next < until ? std::max(*next, scheduler.now()) : until);
    }

private:
    std::function<void(ResetKind)> reset_observer_;
    std::function<bool(ResetKind)> bootloader_;
    bool held_ = false;
    unsigned reset_count_ = 0;
    bool exact_time_ = false;
    uint64_t skipped_passes_ = 0;
};

}  // namespace sim
