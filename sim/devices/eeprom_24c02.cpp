/*
 * Makes the 256-byte EEPROM from its bench settings and holds the status and poke helpers that
 * work on any I2cEeprom. The bus protocol stays in that base class, while poke writes its memory
 * directly, without a bus transfer.
 */
#include "sim/devices/eeprom_24c02.h"

#include <cstdio>

namespace sim {

const DeviceKind Eeprom24c02::kKind = {
    "eeprom24c02",
    "24C02 serial EEPROM: 256 bytes, 8-byte pages, no pull-ups of its own",
    {{"sda", "io5", PinUse::bus, "i2c-sda"}, {"scl", "io6", PinUse::bus, "i2c-scl"}},
    2,
    {{"addr", "0x50", "0x08-0x77"}, kTimingKey, kStretchKey},
    {{"poke", "ADDR BYTE...", "write bytes into the cells from ADDR on"}},
    &Eeprom24c02::make,
};

std::unique_ptr<BenchDevice> Eeprom24c02::make(DeviceContext& context) {
    const auto address = static_cast<uint16_t>(context.settings.integer("addr", 0x08, 0x77));
    // The constructor takes scl before sda, the reverse of the pin list, so the nets are fetched
    // by role name.
    auto device = std::make_unique<Eeprom24c02>(context.scheduler, *context.net("scl"), *context.net("sda"), address);
    device->set_timing(I2cTargetTiming::from(context.settings));
    return device;
}

std::string Eeprom24c02::command(const std::string& verb, const std::vector<std::string>& words) {
    if (verb != "poke") return BenchDevice::command(verb, words);
    return eeprom_poke(*this, words);
}

std::string eeprom_status(const I2cEeprom& eeprom) {
    char text[40];
    std::snprintf(text, sizeof text, "at 0x%02X%s", unsigned(eeprom.address()),
                  eeprom.writing() ? ", write cycle running" : "");
    return text;
}

std::string eeprom_poke(I2cEeprom& eeprom, const std::vector<std::string>& words) {
    const size_t size = eeprom.memory().size();
    uint32_t at = 0;
    if (words.size() < 2 || !DeviceSettings::parse_integer(words[0], at) || at >= size)
        throw DeviceError("poke takes ADDR (0-" + std::to_string(size - 1) + ") and BYTE values (0-255)");
    // All words are parsed before the first cell is written, so one bad byte leaves the memory
    // unchanged.
    std::vector<uint8_t> bytes;
    for (size_t i = 1; i < words.size(); ++i) {
        uint32_t value = 0;
        if (!DeviceSettings::parse_integer(words[i], value) || value > 0xFF)
            throw DeviceError("poke: " + words[i] + " is not a byte (0-255)");
        bytes.push_back(static_cast<uint8_t>(value));
    }
    // A start address past the end is refused, but a run that reaches the end wraps: with 256
    // cells, poking three bytes at 254 fills 254, 255 and 0.
    for (uint8_t value : bytes) eeprom.memory()[at++ % size] = value;
    return "wrote " + std::to_string(bytes.size()) + " bytes";
}

}  // namespace sim
