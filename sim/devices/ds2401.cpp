/*
 * Makes the serial-number device from its bench settings and reports its ROM code. The bus
 * dialogue is left to OneWireSlave, and the CRC fault is the one thing the monitor can change.
 */
#include "sim/devices/ds2401.h"

#include <cstdio>

namespace sim {

const DeviceKind Ds2401::kKind = {
    "ds2401",
    "DS2401 1-Wire silicon serial number: a ROM code and nothing else",
    {{"data", "io6", PinUse::bus, "onewire"}},
    1,
    {{"rom", "auto", "64-bit code (CRC checked), 56 bits (CRC computed) or auto"},
     {"crc", "good", "good|bad"},
     kTimingKey},
    {{"fault", "crc", "answer with a bad CRC byte"}, {"release", "crc", "answer with the right CRC again"}},
    &Ds2401::make,
};

std::unique_ptr<BenchDevice> Ds2401::make(DeviceContext& context) {
    Net& line = *context.net("data");
    auto device = std::make_unique<Ds2401>(context.scheduler, line, rom_setting(context.settings, kFamily, line));
    // The choice index follows the order of the list, so "bad" is 1 and turns the fault on from
    // the start.
    device->set_bad_crc(context.settings.choice("crc", {"good", "bad"}) == 1);
    device->set_timing(OneWireTiming::of(context.settings.timing()));
    return device;
}

std::string Ds2401::status() const {
    char text[48];
    std::snprintf(text, sizeof text, "ROM 0x%016llx%s", static_cast<unsigned long long>(rom()),
                  bad_crc() ? ", bad CRC" : "");
    return text;
}

std::string Ds2401::command(const std::string& verb, const std::vector<std::string>& words) {
    // A true result means the verb was handled, so the reply reads the fault state after the
    // change.
    if (crc_command(verb, words)) return bad_crc() ? "bad CRC" : "good CRC";
    return BenchDevice::command(verb, words);
}

}  // namespace sim
