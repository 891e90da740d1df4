// I2C1 and I2C2 (RM0008 chapter 26) in master mode: start, address,
// data and stop as edges on the open-drain SCL and SDA nets at the timing
// CCR sets, with the status flags set and cleared as the manual's event
// sequences give them.
//
// Modelled: master transmitter and receiver with 7- and 10-bit addresses,
// repeated start, ACK/POS, clock stretching by the targets (the high period
// counts from the moment SCL is seen high), bus busy detection, arbitration
// loss, misplaced start or stop (BERR), PE and SWRST, the event and error
// interrupt lines.
//
// The master receiver runs ahead of the software as the silicon does: once
// ADDR is cleared it clocks byte after byte, each answered with ACK as the
// bit stands at that byte's acknowledge clock (with POS set: as it stood when
// the previous byte ended), whether the byte was acknowledged or not; it
// holds SCL low only while DR and the shift register are both full (BTF).
// A stop or start asked for during a byte comes right after that byte's
// acknowledge clock; asked for while SCL is held (ADDR or BTF), it comes at
// once. So software that is late with EV6_3 or EV7_1 gets the extra byte
// the errata describe. Not modelled: slave mode (OAR1/OAR2 are stored), SMBus,
// PEC, DMA, the analog and digital noise filters; TRISE is stored (a net
// rises at once here, so there is no rise time to compensate).
//
// The I2C entries of the STM32F10xxC/D/E errata sheet (ES0340):
// - "Some software events must be managed before the current byte is being
//   transferred" (EV6_3, EV7, EV7_1 ...): modelled, by the receiver running
//   ahead as described above.
// - "Wrong data read into data register": modelled. A master receiver that
//   closes with the BTF method (N > 2) or with POS (N = 2) and reads byte N-1
//   only after the stop condition is on the bus (SDA rising while SCL is
//   high) finds byte N shifted one bit to the left. The sheet's workaround,
//   interrupts masked from the STOP request to the read of N-1, avoids it.
// - "Mismatch on the Setup time for a repeated Start condition" (tSU;STA
//   short in standard mode between 88 and 100 kHz): not modelled; a repeated
//   start here waits a full high period. It does touch this firmware, whose
//   I2C mode runs at 100 kHz by default and reads with a repeated start (an
//   EEPROM random read): a target strict about tSU;STA is not judged here.
// - "Spurious Bus Error detection in master mode": not modelled (BERR is
//   set only by a misplaced start or stop on the nets). It does touch this
//   firmware, whose master driver ends a transfer as a bus fault on BERR,
//   where the sheet says to clear the flag and go on.
// - "I2C analog filter may provide wrong value, locking BUSY flag and
//   preventing master mode entry": not modelled; it needs a glitch on the
//   lines during the filter's start-up, and these nets have no glitches.
// - "Wrong behavior of I2C peripheral in master mode after a misplaced
//   Stop": not modelled; only a second master or a broken target puts a
//   stop on the bus while ours is master, and the model flags BERR there.
// - "SMBus standard not fully supported", "Data valid time (tVD;DAT)
//   violated without the OVR flag being set": SMBus and slave mode only,
//   which this firmware does not use.
// - "Both SDA and SCL maximum rise time (tr) violated when VDD_I2C bus
//   higher than ((VDD+0.3) / 0.7) V": not modelled (these nets have no rise
//   time). Electrical: on the board it needs pull-ups to more than 5.1 V (LV
//   fed from a high 5V rail or from outside), which no firmware can mend.
// - "I2C1 with SPI1 remapped and used in master mode": SPI1 is not used.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"

namespace sim {

// The signals, numbered as the chip's row lists their pins: open-drain
// outputs (true lets the line go) that the model also senses. Both start
// released; the model drives them when one changes and, with both levels,
// whenever the peripheral is enabled. Interrupt lines: 0 event, 1 error.
enum class I2cLine : uint8_t { scl, sda };

class I2c : public Peripheral {
public:
    // Register offsets (RM0008 26.6).
    static constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kOar1 = 0x08, kOar2 = 0x0C, kDr = 0x10, kSr1 = 0x14,
                              kSr2 = 0x18, kCcr = 0x1C, kTrise = 0x20;
    enum Interrupt : unsigned { event_interrupt, error_interrupt };

    // Kernel clock: PCLK1.
    I2c(Scheduler& scheduler, ChipPort& port);
    ~I2c() override;
    I2c(const I2c&) = delete;
    I2c& operator=(const I2c&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override;
    void reset() override;
    // Its flags move only at the events of the transfers on its lines.
    bool reads_change_only_at_events() const override { return true; }

    // The port senses other nets now (a remap): the master lets go and
    // listens to those.
    void remapped() override;

    // For tests and the bench: whether the master state machine holds the
    // bus (MSL), and the SCL high and low times it uses now.
    bool master() const;
    Time scl_high_time() const;
    Time scl_low_time() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sim
