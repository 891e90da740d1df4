// A DS2401 silicon serial number on the 1-Wire bus (family code 0x01): the
// ROM layer only (READ ROM, MATCH ROM, SKIP ROM, SEARCH ROM), without alarm
// search and without function commands. On the bench: kind "ds2401" on io6,
// keys rom= and crc= (see onewire_slave.h), monitor verbs `fault N crc` and
// `release N crc`. Not modelled: the legacy READ ROM code 0x0F.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/devices/onewire_slave.h"

namespace sim {

class Ds2401 : public OneWireSlave, public BenchDevice {
public:
    static constexpr uint8_t kFamily = 0x01;
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    Ds2401(Scheduler& scheduler, Net& line, uint64_t rom = make_rom(kFamily, 1)) : OneWireSlave(scheduler, line, rom) {}

    std::string status() const override;
    std::string command(const std::string& verb, const std::vector<std::string>& words) override;

protected:
    void function_byte(uint8_t) override {}
};

}  // namespace sim
