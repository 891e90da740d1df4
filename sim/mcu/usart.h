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
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"

namespace sim {

// The signals, numbered as the chip's row lists their pins. The outputs
// start at their idle levels — TX high, RTS high (not asserted), CK low —
// and are driven only when one of them changes, so the row gives TX and
// RTS their idle level from power-on. The interrupt: line 0.
enum class UsartSignal : uint8_t { tx, rx, ck, cts, rts };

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

    // Kernel clock: PCLK2 for USART1, PCLK1 for USART2 and USART3.
    Usart(Scheduler& scheduler, ChipPort& port);
    ~Usart() override;
    Usart(const Usart&) = delete;
    Usart& operator=(const Usart&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override;
    void reset() override;
    // Its flags move only at the events of the transfers on its lines.
    bool reads_change_only_at_events() const override { return true; }

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sim
