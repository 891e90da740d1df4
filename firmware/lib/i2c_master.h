// I2C bus master on I2C1 or I2C2, polling the peripheral's status flags:
// the bus primitives one at a time (start, slave selection, read, write,
// stop), one composite write, and set-up, release, the pull-up check and
// the recovery of a stuck bus. The driver keeps no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw {

// Result of every bus operation.
enum i2c_master_rc : uint8_t {
    I2C_MASTER_RC_NONE = 0,                   // success
    // (PROGESS: the interface's own spelling, which its callers use as it stands)
    I2C_MASTER_RC_START_STOP_IN_PROGESS = 1,  // a start or stop requested earlier is still pending
    I2C_MASTER_RC_NOT_MASTER = 2,             // no start condition was sent, or it was lost
    I2C_MASTER_RC_NOT_TRANSMIT = 3,           // a write, but the peripheral is not transmitting
    I2C_MASTER_RC_NOT_RECEIVE = 4,            // a read, but the peripheral is not receiving
    I2C_MASTER_RC_NOT_READY = 5,              // the slave refused the previous byte or address
    I2C_MASTER_RC_NAK = 6,                    // the slave did not acknowledge what was just sent
    // A misplaced start or stop or a lost arbitration (these stay flagged
    // until the peripheral is reset), or a bus that did not move within the
    // time limit of a wait (a line held low).
    I2C_MASTER_RC_BUS_ERROR = 7,
};
static_assert(sizeof(i2c_master_rc) == 1);

// How long a wait lasts before it gives up, on the core's cycle counter:
// the SMBus clock-low timeout, beyond which a slave may not hold SCL, and
// far beyond a byte at the slowest speed (about 2 ms at 4.4 kHz). A line
// held longer is stuck; the operation ends in a bus error.
constexpr uint32_t kI2cMasterWaitMs = 25;

// `i2c` is I2C1 or I2C2; any other value stops the firmware.

// Pins to the peripheral (open-drain), clocks on, the peripheral reset and
// configured for `frequency` kHz (1..400; 0 counts as 1, more as 400).
void i2c_master_setup(uint32_t i2c, uint16_t frequency);
// Peripheral reset and clocked off, pins floating inputs.
void i2c_master_release(uint32_t i2c);
// True when something outside pulls both lines up and nobody holds them
// low. Leaves both pins exactly as they were.
bool i2c_master_check_signals(uint32_t i2c);
// Frees a bus left in the middle of a transfer by driving the pins: clocks
// until SDA is free, then a start, a clock pulse and a stop. Afterwards the
// peripheral is enabled but unconfigured: run i2c_master_setup again.
void i2c_master_reset(uint32_t i2c);

// What follows the last byte a read run receives.
enum i2c_master_read_end_t : uint8_t {
    I2C_MASTER_READ_STOP = 0,     // a stop condition: the bus is idle afterwards
    I2C_MASTER_READ_RESTART = 1,  // a repeated start: SB is set afterwards, a selection may follow
};

// A start, or a repeated start. A slave selected for reading and not read
// from sends one byte first (the bus has no other way out): it is refused
// and thrown away.
i2c_master_rc i2c_master_start(uint32_t i2c);
// Sends the start condition itself when none is pending. Selected for
// reading, the slave is held at its address (SCL low) until the read, stop
// or start that follows.
i2c_master_rc i2c_master_select_slave(uint32_t i2c, uint16_t slave, bool address_10bit, bool write);
// Reads one run of bytes from the selected slave, possibly over several
// calls: `later` bytes of the run follow in later calls. Every byte of the
// run but the last is acknowledged; the last is refused and followed
// directly by `end`, which the read itself brings about (the peripheral
// clocks a byte ahead of the software, so only the read knows when). No
// byte beyond the run is clocked.
i2c_master_rc i2c_master_read(uint32_t i2c, uint8_t* data, size_t data_size,
                              i2c_master_read_end_t end = I2C_MASTER_READ_STOP, size_t later = 0);
// Returns once the last byte is acknowledged; a refused byte ends the write
// with I2C_MASTER_RC_NAK.
i2c_master_rc i2c_master_write(uint32_t i2c, const uint8_t* data, size_t data_size);
// A stop on an idle bus does nothing and succeeds. A slave selected for
// reading and not read from sends one byte first, refused and thrown away.
i2c_master_rc i2c_master_stop(uint32_t i2c);
// Start, selection for writing, the data, and a stop in every case but a
// failed start.
i2c_master_rc i2c_master_slave_write(uint32_t i2c, uint16_t slave, bool address_10bit, const uint8_t* data,
                                     size_t data_size);

}  // namespace fw
