// What every register-level model offers the bus: reads and writes at an
// offset inside its block, a read without side effects for debuggers, a
// return to its reset values, and the chip's notices (clock tree changed,
// pins moved by a remap). How a model reaches the chip is chip_port.h.
#pragma once

#include <cstdint>

namespace sim {

class Peripheral {
public:
    virtual ~Peripheral() = default;
    // `size` is 1, 2 or 4 bytes; `offset` is relative to the block's base.
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
    // What read() would return, without its side effects (no flag cleared
    // by the read, no FIFO popped, no lock sequence advanced): the debug
    // port's view, for the bench and the monitor.
    virtual uint32_t peek(uint32_t offset, unsigned size) = 0;
    // System reset: every register back to its reset value.
    virtual void reset() = 0;

    // True when what read() returns changes only when an event of the
    // scheduler runs or the model is written, never by time alone: a runner
    // may then skip the repeated passes of a status poll in which no event
    // runs. A model with a register that follows time between events (a
    // counter computed from the clock, a net still settling) keeps false.
    virtual bool reads_change_only_at_events() const { return false; }

    // A clock frequency of the chip may have changed (ChipPort::clock_hz).
    virtual void clock_changed() {}
    // An AFIO remap moved this model's signals to other pins: inputs it
    // listens to must be asked for again (ChipPort::net).
    virtual void remapped() {}
};

// Narrow accesses to a 32-bit register: the byte lanes they touch. The bus
// hands models byte and half-word accesses at their own offsets.
inline unsigned lane_shift(uint32_t offset) { return (offset & 3U) * 8; }
inline uint32_t lane_mask(uint32_t offset, unsigned size) {
    return (size >= 4 ? 0xFFFFFFFFU : (1U << (size * 8)) - 1) << lane_shift(offset);
}

enum class ResetKind : uint8_t {
    power_on,
    system,  // SCB AIRCR SYSRESETREQ: core and peripherals
    core,    // SCB AIRCR VECTRESET: the core only, peripherals keep their state
    pin,     // NRST held low (the board's reset button): core and peripherals
};

}  // namespace sim
