// The I2C mode: the adapter as bus master on the I/O connector (I2C2, SCL
// on signal 2, SDA on signal 1), with a setup dialogue for the speed, the
// address size and the pull-ups, action strings, a slave scan and the
// recovery of a stuck bus.
//
// Reads: a run of reads (consecutive `r` actions, waits between them
// allowed) acknowledges every byte but the last; the last is refused and
// followed directly by what comes after the run in the string: a stop for
// `]`, a repeated start for `[` or a selection. A run that ends the string
// is followed by a stop at once (the bus allows nothing else after a
// refused byte), and the mode says so.
#pragma once

#include <cstdint>

#include "application.h"
#include "lib/i2c_master.h"

namespace fw {

enum wirrow_i2c_setting_t : uint8_t {
    WIRROW_I2C_SETTING_NONE = 0,
    WIRROW_I2C_SETTING_SPEED = 1,
    WIRROW_I2C_SETTING_ADDRESSBITS = 2,
    WIRROW_I2C_SETTING_PULLUP = 3,
    WIRROW_I2C_SETTING_DONE = 4,
};

extern const wirrow_mode_t wirrow_i2c_mode;

}  // namespace fw
