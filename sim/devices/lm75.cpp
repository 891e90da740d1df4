/*
 * Simulates an I2C temperature sensor as four 16-bit registers selected by a pointer. The bench
 * builds it from range-checked settings, and the I2C hooks then move bytes in and out of the
 * register array. The constructor and the monitor verb set the temperature through one encoder, so
 * a master's read and the status text show the same rounded value.
 */
#include "sim/devices/lm75.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim {

const DeviceKind Lm75::kKind = {
    "lm75",
    "LM75 temperature sensor: pointer, temperature, configuration and threshold registers",
    {{"sda", "io5", PinUse::bus, "i2c-sda"}, {"scl", "io6", PinUse::bus, "i2c-scl"}},
    2,
    {{"addr", "0x48", "0x48-0x4f"}, {"temp", "25", "-55-125 (degC)"}, kTimingKey, kStretchKey},
    {{"temp", "CELSIUS", "set the temperature it measures"}},
    &Lm75::make,
};

std::unique_ptr<BenchDevice> Lm75::make(DeviceContext& context) {
    const auto address = static_cast<uint16_t>(context.settings.integer("addr", 0x48, 0x4F));
    const double celsius = context.settings.number("temp", -55.0, 125.0);
    auto device = std::make_unique<Lm75>(context.scheduler, *context.net("scl"), *context.net("sda"), address, celsius);
    device->set_timing(I2cTargetTiming::from(context.settings));
    return device;
}

std::string Lm75::status() const {
    char text[48];
    // The signed cast restores the sign and the division drops the 7 unused low bits: -10.5 degC
    // is stored as 0xF580, which is -2688 and gives -21 half degrees.
    const int half_degrees = static_cast<int16_t>(registers_[kTemperature]) / 128;
    std::snprintf(text, sizeof text, "at 0x%02X, %.1f degC", unsigned(address()), half_degrees / 2.0);
    return text;
}

std::string Lm75::command(const std::string& verb, const std::vector<std::string>& words) {
    if (verb != "temp") return BenchDevice::command(verb, words);
    double celsius = 0;
    if (words.size() != 1 || !DeviceSettings::parse_number(words[0], celsius) || celsius < -55 || celsius > 125)
        throw DeviceError("temp takes one temperature in degC (-55-125)");
    set_temperature(celsius);
    return status();
}

Lm75::Lm75(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address, double celsius)
    : I2cTarget(scheduler, scl, sda, address) {
    registers_[kConfiguration] = 0;
    registers_[kHysteresis] = encode(75.0);
    registers_[kOverTemperature] = encode(80.0);
    set_temperature(celsius);
}

uint16_t Lm75::encode(double celsius) {
    const double clamped = std::clamp(celsius, -55.0, 125.0);
    // Rounds to the nearest half degree, then keeps 9 bits of two's complement: 25.3 gives 51 and
    // 0x1980 (25.5 degC), -55 gives -110 and 0xC900.
    const int half_degrees = static_cast<int>(std::lround(clamped * 2.0));
    return static_cast<uint16_t>((half_degrees & 0x1FF) << 7);
}

void Lm75::set_temperature(double celsius) { registers_[kTemperature] = encode(celsius); }

bool Lm75::address_matched(bool read) {
    // A read leaves pointer_ alone, so it starts at the register an earlier write selected.
    expect_pointer_ = !read;
    byte_index_ = 0;
    return true;
}

bool Lm75::byte_written(uint8_t byte) {
    if (expect_pointer_) {
        expect_pointer_ = false;
        // The mask keeps the index within the four registers; 0x05 selects register 1.
        pointer_ = byte & 0x03;
        byte_index_ = 0;
        return true;
    }
    // The temperature is read-only; the thresholds keep their 9 bits.
    if (pointer_ == kConfiguration) {
        // Held in the high byte, which byte_requested sends as index 0.
        registers_[kConfiguration] = static_cast<uint16_t>(byte << 8);
    } else if (pointer_ != kTemperature && byte_index_ < 2) {
        uint16_t& reg = registers_[pointer_];
        // Each half takes effect as it arrives: 0x4B then 0xFF leaves 0x4B80, 75.5 degC.
        if (byte_index_ == 0) reg = static_cast<uint16_t>((byte << 8) | (reg & 0x00FF));
        else reg = static_cast<uint16_t>((reg & 0xFF00) | (byte & 0x80));
    }
    ++byte_index_;
    return true;
}

uint8_t Lm75::byte_requested() {
    const uint16_t value = registers_[pointer_];
    const unsigned index = byte_index_++ % register_size();
    return static_cast<uint8_t>(index == 0 ? value >> 8 : value & 0xFF);
}

}  // namespace sim
