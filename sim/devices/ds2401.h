// A DS2401 silicon serial number on the 1-Wire bus (family code 0x01): the
// ROM layer only (READ ROM, MATCH ROM, SKIP ROM, SEARCH ROM), without alarm
// search and without function commands. Not modelled: the legacy READ ROM
// code 0x0F.
#pragma once

#include "sim/devices/onewire_slave.h"

namespace sim {

class Ds2401 : public OneWireSlave {
public:
    static constexpr uint8_t kFamily = 0x01;

    Ds2401(Scheduler& scheduler, Net& line, uint64_t rom = make_rom(kFamily, 1)) : OneWireSlave(scheduler, line, rom) {}

protected:
    void function_byte(uint8_t) override {}
};

}  // namespace sim
