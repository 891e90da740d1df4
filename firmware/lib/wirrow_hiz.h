// HiZ, the default mode: every connector pin stays in the safe state.
#pragma once

#include "application.h"

namespace fw {

extern const wirrow_mode_t wirrow_hiz_mode;

bool wirrow_hiz_setup(char** prefix, const char* line);
void wirrow_hiz_exit();

// The mode's commands.
extern const menu_command_t wirrow_hiz_commands[];
// Flavour, hardware version, this build's date and the unique device ID.
void wirrow_hiz_version(void* argument);
// Clears the reset-cause flags and resets the core: the DFU bootloader
// takes over. Does not return.
void wirrow_hiz_bootloader(void* argument);
// `s [halt]`: the board's self-test, without any wiring; `t [halt]`: the
// connector pins, one jumper wire moved from pin to pin as the board asks.
void wirrow_hiz_command_test_self(void* argument);
void wirrow_hiz_command_test_pins(void* argument);

// The test procedures; both leave the board in its safe state. With `halt`
// a failed check holds the board as it failed until a key is waiting.
// True when every check passed (the pins test: unless a check failed, a
// key ending it counts as no failure).
bool wirrow_hiz_test_self(bool halt);
bool wirrow_hiz_test_pins(bool halt);

}  // namespace fw
