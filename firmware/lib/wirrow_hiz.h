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

}  // namespace fw
