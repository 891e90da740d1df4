// Serial EEPROMs of the 24Cxx families, as their datasheets describe them:
// a word address of one byte (24C02: 256 bytes, 8-byte pages) or two bytes
// (24C32: 4096 bytes, 32-byte pages, the upper four address bits ignored),
// sent after the device address for writing; page writes whose address
// rolls over within the page; a self-timed write cycle of 5 ms that starts
// with the stop condition, during which the part acknowledges nothing, so
// that a master polls it with its address (ACK polling); current-address,
// random and sequential reads, the latter rolling over at the end of the
// array.
//
// Not modelled: write protection, the supply voltage, the hardware address
// pins as pins (the address is a parameter).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/i2c_target.h"

namespace sim {

class I2cEeprom : public I2cTarget {
public:
    struct Geometry {
        size_t size;
        size_t page_size;
        unsigned address_bytes;  // 1 or 2, most significant first
    };
    static constexpr Time kWriteCycle = milliseconds(5);
    static constexpr uint8_t kDefaultAddress = 0x50;

    I2cEeprom(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address, Geometry geometry, bool ten_bit = false);

    // The cells; a delivered part reads 0xFF everywhere.
    std::vector<uint8_t>& memory() { return memory_; }
    const std::vector<uint8_t>& memory() const { return memory_; }
    // A write cycle is running.
    bool writing() const { return scheduler_.now() < write_done_at_; }
    uint16_t word_address() const { return pointer_; }
    const Geometry& geometry() const { return geometry_; }

protected:
    bool address_matched(bool read) override;
    bool byte_written(uint8_t byte) override;
    uint8_t byte_requested() override;
    void stopped() override;
    void restarted() override;

private:
    const Scheduler& scheduler_;
    const Geometry geometry_;
    std::vector<uint8_t> memory_;
    uint16_t pointer_ = 0;
    unsigned address_bytes_expected_ = 0;
    // The page being written: collected until the stop condition.
    std::vector<uint8_t> page_buffer_;
    std::vector<bool> page_written_;
    uint16_t page_base_ = 0;
    unsigned data_bytes_ = 0;
    Time write_done_at_ = 0;
};

}  // namespace sim
