// An LM75 digital temperature sensor, as its datasheet describes it: 7-bit
// address 1001xxx (0x48-0x4F), a pointer register written as the first
// byte of a write, and four registers behind it: temperature (read-only,
// two bytes, 9 bits of two's complement in 0.5 degC steps, left-aligned),
// configuration (one byte), hysteresis and over-temperature thresholds
// (two bytes each, same format; 75 and 80 degC at power-up). A read starts
// at the register the pointer selects; the pointer does not advance, so a
// read longer than the register repeats it. The pointer is 0 at power-up.
//
// Not modelled: the OS output pin and its comparator/interrupt logic, the
// fault queue, shutdown (stored in the configuration, the reading stays),
// the conversion time (a new temperature reads at once).
//
// On the bench: kind "lm75", pins sda and scl, keys addr (0x48) and temp
// (25, degC); `temp N CELSIUS` changes what it measures.
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/bench_device.h"
#include "sim/devices/i2c_target.h"

namespace sim {

class Lm75 : public I2cTarget, public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    static constexpr uint8_t kDefaultAddress = 0x48;
    enum Register : uint8_t { kTemperature = 0, kConfiguration = 1, kHysteresis = 2, kOverTemperature = 3 };

    Lm75(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address = kDefaultAddress, double celsius = 25.0);

    // The temperature the sensor measures, rounded to its 0.5 degC steps and
    // kept within -55..125 degC.
    void set_temperature(double celsius);
    // A register's value as the master reads it (the configuration in the
    // high byte).
    uint16_t register_value(Register reg) const { return registers_[reg]; }
    uint8_t pointer() const { return pointer_; }

    // The datasheet's 9-bit format in a 16-bit register.
    static uint16_t encode(double celsius);

    std::string status() const override;
    std::string command(const std::string& verb, const std::vector<std::string>& words) override;

protected:
    bool address_matched(bool read) override;
    bool byte_written(uint8_t byte) override;
    uint8_t byte_requested() override;

private:
    unsigned register_size() const { return pointer_ == kConfiguration ? 1 : 2; }

    std::array<uint16_t, 4> registers_{};
    uint8_t pointer_ = kTemperature;
    bool expect_pointer_ = false;
    unsigned byte_index_ = 0;  // within the register, for reads and writes
};

}  // namespace sim
