/*
 * Backs a small wrapping register array with I2cTarget's callbacks. A write transfer arms
 * expect_pointer_, its first byte moves pointer_, and later bytes are stored from there; a read
 * sends from pointer_ on. pointer_ outlives a transfer, so a master can write just the register
 * number, send a repeated start and read from that register.
 */
#include "sim/devices/i2c_register_file.h"

#include <cstdio>

namespace sim {

const DeviceKind I2cRegisterFile::kKind = {
    "i2c-tenbit",
    "a device with 16 registers at a 10-bit I2C address, no pull-ups of its own",
    {{"sda", "io5", PinUse::bus, "i2c-sda"}, {"scl", "io6", PinUse::bus, "i2c-scl"}},
    2,
    {{"addr", "0x2A5", "0x000-0x3ff"}, kTimingKey, kStretchKey},
    {},
    &I2cRegisterFile::make,
};

std::unique_ptr<BenchDevice> I2cRegisterFile::make(DeviceContext& context) {
    const auto address = static_cast<uint16_t>(context.settings.integer("addr", 0, 0x3FF));
    auto device = std::make_unique<I2cRegisterFile>(context.scheduler, *context.net("scl"), *context.net("sda"), address);
    device->set_timing(I2cTargetTiming::from(context.settings));
    return device;
}

std::string I2cRegisterFile::status() const {
    char text[40];
    std::snprintf(text, sizeof text, "at 0x%03X (10-bit), register %u", unsigned(address()), unsigned(pointer_));
    return text;
}

I2cRegisterFile::I2cRegisterFile(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address, bool ten_bit)
    : I2cTarget(scheduler, scl, sda, address, ten_bit) {
    // Something recognisable at power-up: register i holds 0xA0 + i.
    for (size_t i = 0; i < kSize; ++i) registers_[i] = static_cast<uint8_t>(0xA0 + i);
}

bool I2cRegisterFile::address_matched(bool read) {
    // Cleared for a read: the 10-bit header and low byte before it arrive as a write and have set
    // the flag.
    expect_pointer_ = !read;
    return true;
}

bool I2cRegisterFile::byte_written(uint8_t byte) {
    if (expect_pointer_) {
        expect_pointer_ = false;
        // Higher bits are dropped, not refused: 0x13 selects register 3.
        pointer_ = static_cast<uint8_t>(byte % kSize);
        return true;
    }
    registers_[pointer_] = byte;
    pointer_ = static_cast<uint8_t>((pointer_ + 1) % kSize);
    return true;
}

uint8_t I2cRegisterFile::byte_requested() {
    const uint8_t value = registers_[pointer_];
    pointer_ = static_cast<uint8_t>((pointer_ + 1) % kSize);
    return value;
}

}  // namespace sim
