/*
 * Makes the 4096-byte EEPROM from its address, timing and stretch settings; its status and poke
 * verb use the helpers shared with the 24C02.
 */
#include "sim/devices/eeprom_24c32.h"

namespace sim {

const DeviceKind Eeprom24c32::kKind = {
    "eeprom24c32",
    "24C32 serial EEPROM: 4096 bytes, two address bytes, 32-byte pages, no pull-ups of its own",
    {{"sda", "io5", PinUse::bus, "i2c-sda"}, {"scl", "io6", PinUse::bus, "i2c-scl"}},
    2,
    {{"addr", "0x50", "0x08-0x77"}, kTimingKey, kStretchKey},
    {{"poke", "ADDR BYTE...", "write bytes into the cells from ADDR on"}},
    &Eeprom24c32::make,
};

std::unique_ptr<BenchDevice> Eeprom24c32::make(DeviceContext& context) {
    // Values outside 0x08-0x77 are refused before the cast, so narrowing to 16 bits loses nothing.
    const auto address = static_cast<uint16_t>(context.settings.integer("addr", 0x08, 0x77));
    auto device = std::make_unique<Eeprom24c32>(context.scheduler, *context.net("scl"), *context.net("sda"), address);
    device->set_timing(I2cTargetTiming::from(context.settings));
    return device;
}

}  // namespace sim
