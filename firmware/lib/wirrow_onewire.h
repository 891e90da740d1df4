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

}  // namespace fw
