#include "sim/devices/eeprom_24c02.h"

#include <cstdio>

namespace sim {

const DeviceKind Eeprom24c02::kKind = {
    "eeprom24c02",
    "24C02 serial EEPROM: 256 bytes, 8-byte pages, no pull-ups of its own",
    {{"sda", "io5", PinUse::bus, "i2c-sda"}, {"scl", "io6", PinUse::bus, "i2c-scl"}},
    2,
    {{"addr", "0x50", "0x08-0x77"}},
    {{"poke", "ADDR BYTE...", "write bytes into the cells from ADDR on"}},
    &Eeprom24c02::make,
};

std::unique_ptr<BenchDevice> Eeprom24c02::make(DeviceContext& context) {
    const auto address = static_cast<uint16_t>(context.settings.integer("addr", 0x08, 0x77));
    return std::make_unique<Eeprom24c02>(context.scheduler, *context.net("scl"), *context.net("sda"), address);
}

std::string Eeprom24c02::status() const {
    char text[40];
    std::snprintf(text, sizeof text, "at 0x%02X%s", unsigned(address()), writing() ? ", write cycle running" : "");
    return text;
}

std::string Eeprom24c02::command(const std::string& verb, const std::vector<std::string>& words) {
    if (verb != "poke") return BenchDevice::command(verb, words);
    uint32_t at = 0;
    if (words.size() < 2 || !DeviceSettings::parse_integer(words[0], at) || at >= kSize)
        throw DeviceError("poke takes ADDR (0-255) and BYTE values (0-255)");
    std::vector<uint8_t> bytes;
    for (size_t i = 1; i < words.size(); ++i) {
        uint32_t value = 0;
        if (!DeviceSettings::parse_integer(words[i], value) || value > 0xFF)
            throw DeviceError("poke: " + words[i] + " is not a byte (0-255)");
        bytes.push_back(static_cast<uint8_t>(value));
    }
    for (uint8_t value : bytes) memory_[at++ % kSize] = value;
    return "wrote " + std::to_string(bytes.size()) + " bytes";
}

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
