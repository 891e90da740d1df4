// A generic I2C device with a small register file, as many sensors and
// port expanders have one: the first byte of a write selects a register,
// further bytes are stored from there on; a read sends from the selected
// register on; the register pointer advances after every byte and wraps at
// the end of the file. Used at a 10-bit address (the I2C specification's
// 11110xx header, the low address byte, and for reading a repeated start
// with the header again), or at a 7-bit one.
//
// Not modelled: registers with side effects, read-only registers.
//
// On the bench: kind "i2c-tenbit", pins sda and scl, key addr (0x2A5, a
// 10-bit address).
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/bench_device.h"
#include "sim/devices/i2c_target.h"

namespace sim {

class I2cRegisterFile : public I2cTarget, public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    static constexpr size_t kSize = 16;
    static constexpr uint16_t kDefaultTenBitAddress = 0x2A5;

    I2cRegisterFile(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address = kDefaultTenBitAddress,
                    bool ten_bit = true);

    std::array<uint8_t, kSize>& registers() { return registers_; }
    uint8_t pointer() const { return pointer_; }

    std::string status() const override;

protected:
    bool address_matched(bool read) override;
    bool byte_written(uint8_t byte) override;
    uint8_t byte_requested() override;

private:
    std::array<uint8_t, kSize> registers_{};
    uint8_t pointer_ = 0;
    bool expect_pointer_ = false;
};

}  // namespace sim
