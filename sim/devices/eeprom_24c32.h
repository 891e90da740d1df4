// A 24C32 serial EEPROM: 4096 bytes, two word-address bytes (the upper four
// bits ignored), 32-byte pages (see I2cEeprom for what the family does).
//
// On the bench: kind "eeprom24c32", pins sda and scl, key addr (0x50);
// `poke N ADDR BYTE...` writes cells.
#pragma once

#include "sim/devices/eeprom_24c02.h"

namespace sim {

class Eeprom24c32 : public I2cEeprom, public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    static constexpr size_t kSize = 4096;
    static constexpr size_t kPageSize = 32;

    Eeprom24c32(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address = kDefaultAddress)
        : I2cEeprom(scheduler, scl, sda, address, {kSize, kPageSize, 2}) {}

    std::string status() const override { return eeprom_status(*this); }
    std::string command(const std::string& verb, const std::vector<std::string>& words) override {
        if (verb != "poke") return BenchDevice::command(verb, words);
        return eeprom_poke(*this, words);
    }
};

}  // namespace sim
