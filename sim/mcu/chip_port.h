// How a peripheral model meets the chip: the one interface every model is
// built with. The chip gives each model its own port, set up from the
// model's row in the chip's table (chip_row.h), so a model never knows its
// address, its interrupt numbers, its pins or its clock's name.
//
// Numbering: signals and interrupt lines are the model's own, 0, 1, 2...
// (each model header names them in an enum); the row lists, in the same
// order, the pins of each signal and the interrupt each line reaches.
//
// A model test builds the model on a stand-in port of its own
// (tests/model/fake_port.h).
#pragma once

#include <cstdint>

namespace sim {

class Net;

class ChipPort {
public:
    // --- signals out and in ----------------------------------------------

    // The model's output `signal` is at `level`. It reaches the pin that
    // the current AFIO remap routes the signal to, while that pin is
    // configured as an alternate-function output; with an open-drain
    // configuration `true` lets the line go. A signal counts on its pin
    // from its first drive() (or from power-on, if its row gives it an
    // idle level) and follows the pin through remaps.
    virtual void drive(unsigned signal, bool level) = 0;
    // The model no longer drives `signal` (a disabled timer channel): the
    // pin's alternate-function output falls back to low.
    virtual void release(unsigned signal) = 0;
    // A bidirectional output's stage (the SPI's single data wire): while off,
    // the pin leaves its net alone as a floating input does, whatever its
    // alternate-function configuration; on again, it shows the level last
    // driven. Outputs start with their stage on.
    virtual void set_output_enabled(unsigned signal, bool enabled) = 0;
    // The net of the pin `signal` is routed to now: an input to sense (a
    // model that listens to it asks again after Peripheral::remapped()), or
    // the analog output a converter drives itself.
    virtual Net& net(unsigned signal) = 0;
    // The model takes all its pins over whatever their GPIO configuration
    // (the USB transceiver owns DM and DP while powered); false gives them
    // back.
    virtual void take_pins(bool taken) = 0;

    // --- interrupt lines -----------------------------------------------------

    // Level-sensitive: the interrupt stays pending while any line that
    // reaches it is asserted. A line that reaches a system exception
    // (SysTick) pends it when asserted.
    virtual void set_interrupt(unsigned line, bool asserted) = 0;

    // --- clock and reset ----------------------------------------------------

    // The model's kernel clock as its row names it (PCLK1, PCLK2, the timer
    // clock, ADCCLK...), 0 while it does not run. The model hears of
    // changes through Peripheral::clock_changed().
    virtual uint32_t clock_hz() const = 0;
    // Its bus clock is enabled and the RCC does not hold it in reset. The
    // bus already keeps the registers of a block without clock from the
    // CPU; a model asks only for what it does on its own (the USB
    // peripheral answering the cable). Resets arrive as Peripheral::reset().
    virtual bool clocked() const = 0;

protected:
    ~ChipPort() = default;
};

}  // namespace sim
