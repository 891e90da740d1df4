// A 24C02 serial EEPROM: 256 bytes, a one-byte word address, 8-byte pages
// (see I2cEeprom for what the family does).
//
// On the bench: kind "eeprom24c02", pins sda and scl (I2C signals 1 and 2 by
// default), key addr (0x50); `poke N ADDR BYTE...` writes cells.
#pragma once

#include <cstdint>

#include "sim/devices/bench_device.h"
#include "sim/devices/i2c_eeprom.h"

namespace sim {

// What the bench shows of an EEPROM, and its `poke` verb.
std::string eeprom_status(const I2cEeprom& eeprom);
std::string eeprom_poke(I2cEeprom& eeprom, const std::vector<std::string>& words);

class Eeprom24c02 : public I2cEeprom, public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    static constexpr size_t kSize = 256;
    static constexpr size_t kPageSize = 8;

    Eeprom24c02(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address = kDefaultAddress, bool ten_bit = false)
        : I2cEeprom(scheduler, scl, sda, address, {kSize, kPageSize, 1}, ten_bit) {}

    std::string status() const override { return eeprom_status(*this); }
    std::string command(const std::string& verb, const std::vector<std::string>& words) override;
};

}  // namespace sim
