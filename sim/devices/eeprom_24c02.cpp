#include "sim/devices/eeprom_24c02.h"

namespace sim {

Eeprom24c02::Eeprom24c02(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address, bool ten_bit)
    : I2cTarget(scheduler, scl, sda, address, ten_bit), scheduler_(scheduler) {
    memory_.fill(0xFF);
}

bool Eeprom24c02::address_matched(bool read) {
    // Busy with a write cycle: the part does not answer at all.
    if (writing()) return false;
    expect_word_address_ = !read;
    data_bytes_ = 0;
    page_written_.fill(false);
    return true;
}

bool Eeprom24c02::byte_written(uint8_t byte) {
    if (expect_word_address_) {
        expect_word_address_ = false;
        pointer_ = byte;
        page_base_ = static_cast<uint8_t>(byte & ~(kPageSize - 1));
        return true;
    }
    // Within a page the address rolls over; bytes beyond the page overwrite
    // its beginning.
    const unsigned offset = pointer_ & (kPageSize - 1);
    page_buffer_[offset] = byte;
    page_written_[offset] = true;
    pointer_ = static_cast<uint8_t>(page_base_ | ((offset + 1) & (kPageSize - 1)));
    ++data_bytes_;
    return true;
}

uint8_t Eeprom24c02::byte_requested() {
    // Sequential read runs through the whole array and wraps at its end.
    return memory_[pointer_++];
}

void Eeprom24c02::stopped() {
    if (data_bytes_ == 0) return;
    for (unsigned i = 0; i < kPageSize; ++i)
        if (page_written_[i]) memory_[page_base_ + i] = page_buffer_[i];
    data_bytes_ = 0;
    write_done_at_ = scheduler_.now() + kWriteCycle;
}

void Eeprom24c02::restarted() {
    // A repeated start after data bytes aborts the write (only a stop
    // starts the cycle); after the word address alone it is a random read.
    data_bytes_ = 0;
}

}  // namespace sim
