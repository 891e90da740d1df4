#include "sim/devices/i2c_eeprom.h"

namespace sim {

I2cEeprom::I2cEeprom(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address, Geometry geometry, bool ten_bit)
    : I2cTarget(scheduler, scl, sda, address, ten_bit),
      scheduler_(scheduler),
      geometry_(geometry),
      memory_(geometry.size, 0xFF),
      page_buffer_(geometry.page_size),
      page_written_(geometry.page_size) {}

bool I2cEeprom::address_matched(bool read) {
    // Busy with a write cycle: the part does not answer at all.
    if (writing()) return false;
    address_bytes_expected_ = read ? 0 : geometry_.address_bytes;
    data_bytes_ = 0;
    page_written_.assign(geometry_.page_size, false);
    return true;
}

bool I2cEeprom::byte_written(uint8_t byte) {
    if (address_bytes_expected_ > 0) {
        // Most significant byte first; bits beyond the array are ignored.
        --address_bytes_expected_;
        pointer_ = static_cast<uint16_t>(((pointer_ << 8) | byte) & (geometry_.size - 1));
        if (address_bytes_expected_ == 0) page_base_ = static_cast<uint16_t>(pointer_ & ~(geometry_.page_size - 1));
        return true;
    }
    // Within a page the address rolls over; bytes beyond the page overwrite
    // its beginning.
    const size_t offset = pointer_ & (geometry_.page_size - 1);
    page_buffer_[offset] = byte;
    page_written_[offset] = true;
    pointer_ = static_cast<uint16_t>(page_base_ | ((offset + 1) & (geometry_.page_size - 1)));
    ++data_bytes_;
    return true;
}

uint8_t I2cEeprom::byte_requested() {
    // Sequential read runs through the whole array and wraps at its end.
    const uint8_t value = memory_[pointer_];
    pointer_ = static_cast<uint16_t>((pointer_ + 1) & (geometry_.size - 1));
    return value;
}

void I2cEeprom::stopped() {
    if (data_bytes_ == 0) return;
    for (size_t i = 0; i < geometry_.page_size; ++i)
        if (page_written_[i]) memory_[page_base_ + i] = page_buffer_[i];
    data_bytes_ = 0;
    write_done_at_ = scheduler_.now() + kWriteCycle;
}

void I2cEeprom::restarted() {
    // A repeated start after data bytes aborts the write (only a stop
    // starts the cycle); after the word address alone it is a random read.
    data_bytes_ = 0;
}

}  // namespace sim
