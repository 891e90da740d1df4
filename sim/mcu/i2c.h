// I2C1 and I2C2 (RM0008 chapter 26) in master mode: start, address,
// data and stop as edges on the open-drain SCL and SDA nets at the timing
// CCR sets, with the status flags set and cleared as the manual's event
// sequences give them.
//
// Modelled: master transmitter and receiver with 7- and 10-bit addresses,
// repeated start, ACK/POS, clock stretching by the targets (the high period
// counts from the moment SCL is seen high), bus busy detection, arbitration
// loss, misplaced start or stop (BERR), PE and SWRST, the event and error
// interrupt lines. Not modelled: slave mode (OAR1/OAR2 are stored), SMBus,
// PEC, DMA, the analog and digital noise filters; TRISE is stored (a net
// rises at once here, so there is no rise time to compensate).
#pragma once

#include <cstdint>
#include <memory>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"
#include "sim/mcu/peripheral.h"

namespace sim {

enum class I2cLine : uint8_t { scl, sda };

// How an I2C peripheral reaches the rest of the chip: its two open-drain
// outputs (which reach the pins configured as alternate-function outputs),
// the nets it senses, its kernel clock and its two interrupt lines. Both
// outputs start released; drive() is called when one changes and, with both
// levels, whenever the peripheral is enabled.
class I2cWiring {
public:
    virtual ~I2cWiring() = default;
    // `released` false pulls the line low; true lets it go.
    virtual void drive(I2cLine line, bool released) = 0;
    virtual Net& input(I2cLine line) = 0;
    virtual uint32_t kernel_clock_hz() const = 0;  // PCLK1
    virtual void set_event_interrupt(bool asserted) = 0;
    virtual void set_error_interrupt(bool asserted) = 0;
};

class I2c : public Peripheral {
public:
    // Register offsets (RM0008 26.6).
    static constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kOar1 = 0x08, kOar2 = 0x0C, kDr = 0x10, kSr1 = 0x14,
                              kSr2 = 0x18, kCcr = 0x1C, kTrise = 0x20;
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kI2c1Base = 0x40005400, kI2c2Base = 0x40005800;
    // Interrupt numbers: event, then error; I2C2 follows I2C1.
    static constexpr unsigned kI2c1EventIrq = 31, kI2c1ErrorIrq = 32, kI2c2EventIrq = 33, kI2c2ErrorIrq = 34;

    I2c(Scheduler& scheduler, I2cWiring& wiring);
    ~I2c() override;
    I2c(const I2c&) = delete;
    I2c& operator=(const I2c&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    // The wiring senses other nets now (a remap): listen to those.
    void rewire();

    // For tests and the bench: whether the master state machine holds the
    // bus (MSL), and the SCL high and low times it uses now.
    bool master() const;
    Time scl_high_time() const;
    Time scl_low_time() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

class GpioPort;
class Afio;
class Rcc;
class Nvic;

// The chip side of I2C1 (SCL/SDA on PB6/PB7, or PB8/PB9 with the AFIO
// remap) and I2C2 (PB10/PB11): the outputs go to port B's alternate
// function, the inputs come from the pins' nets.
class ChipI2cWiring : public I2cWiring {
public:
    ChipI2cWiring(unsigned number, GpioPort& port_b, const Afio& afio, const Rcc& rcc, Nvic& nvic);

    void drive(I2cLine line, bool released) override;
    Net& input(I2cLine line) override;
    uint32_t kernel_clock_hz() const override;
    void set_event_interrupt(bool asserted) override;
    void set_error_interrupt(bool asserted) override;

    // After an AFIO remap: the outputs move to the pins of the new routing,
    // the pins left behind are let go. True when the routing changed.
    bool route();

private:
    unsigned pin(I2cLine line) const;

    const unsigned number_;
    GpioPort& port_;
    const Afio& afio_;
    const Rcc& rcc_;
    Nvic& nvic_;
    bool released_[2] = {true, true};
    // An output counts on its pin once the peripheral has driven it (it
    // shares the pins with other peripherals' alternate functions).
    bool driven_[2] = {false, false};
    unsigned routed_[2];
};

}  // namespace sim
