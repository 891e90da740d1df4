// USART1-3 (RM0008 chapter 27): bit-level frames on the TX and RX nets at
// the configured baud rate, with the status flags set and cleared as the
// manual gives them.
//
// Modelled: asynchronous mode with 16x oversampling, 8/9-bit words, parity,
// 0.5/1/1.5/2 stop bits, idle preamble, break, RTS/CTS flow control, the
// status flags and the interrupt line. The synchronous clock (CK), LIN,
// IrDA, smartcard, half-duplex and multiprocessor (mute) modes are not: their
// control bits are stored and read back but change nothing on the wire.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"
#include "sim/mcu/peripheral.h"

namespace sim {

enum class UsartSignal : uint8_t { tx, rx, ck, cts, rts };

// How a USART reaches the rest of the chip; the micro-controller model
// implements it (pin routing under the current AFIO remap, the bus clock,
// the interrupt line).
//
// The outputs start at their idle levels — TX high, RTS high (not asserted),
// CK low — and drive() is called only when one of them changes, so the
// implementation must start from those levels too.
class UsartWiring {
public:
    virtual ~UsartWiring() = default;
    // Level of an output signal (TX, RTS, CK); reaches the pin when that pin
    // is configured as an alternate-function output.
    virtual void drive(UsartSignal signal, bool level) = 0;
    // The net an input signal (RX, CTS) is read from under the current remap.
    virtual Net& input(UsartSignal signal) = 0;
    // PCLK2 for USART1, PCLK1 for USART2 and USART3.
    virtual uint32_t kernel_clock_hz() const = 0;
    virtual void set_interrupt(bool asserted) = 0;
};

class Usart : public Peripheral {
public:
    // Register offsets (RM0008 27.6).
    static constexpr uint32_t kSr = 0x00;
    static constexpr uint32_t kDr = 0x04;
    static constexpr uint32_t kBrr = 0x08;
    static constexpr uint32_t kCr1 = 0x0C;
    static constexpr uint32_t kCr2 = 0x10;
    static constexpr uint32_t kCr3 = 0x14;
    static constexpr uint32_t kGtpr = 0x18;

    Usart(Scheduler& scheduler, UsartWiring& wiring);
    ~Usart() override;
    Usart(const Usart&) = delete;
    Usart& operator=(const Usart&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sim
