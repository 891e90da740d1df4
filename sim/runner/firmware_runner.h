// The core that executes firmware against the simulated micro-controller.
// Two implementations share the chip and board models: the firmware compiled
// for the host and run natively, and (later) the ARM image under an
// instruction-set emulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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

    // Called after each reset of the firmware (not at power-on).
    void on_reset(std::function<void(ResetKind)> observer) { reset_observer_ = std::move(observer); }
    unsigned reset_count() const { return reset_count_; }

protected:
    void notify_reset(ResetKind kind) {
        ++reset_count_;
        if (reset_observer_) reset_observer_(kind);
    }

private:
    std::function<void(ResetKind)> reset_observer_;
    unsigned reset_count_ = 0;
};

}  // namespace sim
