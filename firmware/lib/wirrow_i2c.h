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
extern const menu_command_t wirrow_i2c_commands[];

bool wirrow_i2c_setup(char** prefix, const char* line);
void wirrow_i2c_exit();
bool wirrow_i2c_action(const char* action, uint32_t repetition, bool perform);

// One bus operation each, reported on one line.
void wirrow_i2c_select(uint16_t slave, bool write);
void wirrow_i2c_write(uint8_t data);
// One byte of a read run: `later` bytes of the run follow, `end` comes
// after its last byte.
i2c_master_rc wirrow_i2c_read(i2c_master_read_end_t end, uint32_t later);

void wirrow_i2c_command_reset(void* argument);
void wirrow_i2c_command_actions(void* argument);
void wirrow_i2c_command_scan(void* argument);

}  // namespace fw
