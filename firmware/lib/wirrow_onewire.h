// The 1-Wire mode: a bus master on connector pin 6 (PC9), with the
// embedded or an external pull-up and, if chosen, the line powered at 3.3 V
// between transactions for parasite-powered devices. Driven with action
// strings and the ROM search.
#pragma once

#include <cstdint>

#include "application.h"

namespace fw {

enum wirrow_onewire_setting_t : uint8_t {
    WIRROW_ONEWIRE_SETTING_NONE = 0,
    WIRROW_ONEWIRE_SETTING_PULLUP = 1,
    WIRROW_ONEWIRE_SETTING_POWER = 2,
    WIRROW_ONEWIRE_SETTING_DONE = 3,
};

extern const wirrow_mode_t wirrow_onewire_mode;
extern const menu_command_t wirrow_onewire_commands[];

bool wirrow_onewire_setup(char** prefix, const char* line);
void wirrow_onewire_exit();
// The action handler: "[" reset and presence, "]" end of transaction, bytes
// (decimal, 0x hexadecimal, 0b binary, quoted text), "r" read, "u"/"m" waits.
bool wirrow_onewire_action(const char* action, uint32_t repetition, bool perform);
// Writes one byte and reports it.
void wirrow_onewire_write(uint8_t value);
void wirrow_onewire_command_actions(void* argument);
// Lists the ROM codes on the bus; "alarm" lists only the devices in alarm.
void wirrow_onewire_rom_search(void* argument);

}  // namespace fw
