// A 24C02-style serial EEPROM: 256 bytes, a one-byte word address, 8-byte
// pages, a self-timed write cycle during which it does not acknowledge its
// address (so a master can poll for the end of the cycle).
//
// On the bench: kind "eeprom24c02", pins sda and scl (I2C signals 1 and 2 by
// default), key addr (0x50); `poke N ADDR BYTE...` writes cells.
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/bench_device.h"
#include "sim/devices/i2c_target.h"

namespace sim {

class Eeprom24c02 : public I2cTarget, public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    static constexpr size_t kSize = 256;
    static constexpr size_t kPageSize = 8;
    static constexpr Time kWriteCycle = milliseconds(5);
    static constexpr uint8_t kDefaultAddress = 0x50;

    Eeprom24c02(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address = kDefaultAddress, bool ten_bit = false);

    // The cells; a delivered part reads 0xFF everywhere.
    std::array<uint8_t, kSize>& memory() { return memory_; }
    const std::array<uint8_t, kSize>& memory() const { return memory_; }
    // A write cycle is running.
    bool writing() const { return scheduler_now() < write_done_at_; }
    uint8_t word_address() const { return pointer_; }

    std::string status() const override;
    std::string command(const std::string& verb, const std::vector<std::string>& words) override;

protected:
    bool address_matched(bool read) override;
    bool byte_written(uint8_t byte) override;
    uint8_t byte_requested() override;
    void stopped() override;
    void restarted() override;

private:
    Time scheduler_now() const { return scheduler_.now(); }

    const Scheduler& scheduler_;
    std::array<uint8_t, kSize> memory_;
    uint8_t pointer_ = 0;
    bool expect_word_address_ = false;
    // The page being written: collected until the stop condition.
    std::array<uint8_t, kPageSize> page_buffer_{};
    std::array<bool, kPageSize> page_written_{};
    uint8_t page_base_ = 0;
    unsigned data_bytes_ = 0;
    Time write_done_at_ = 0;
};

}  // namespace sim
