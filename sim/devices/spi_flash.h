// A 25-series SPI NOR flash (as the common 8-Mbit parts behave), in SPI mode
// 0 or 3, most significant bit first, on CS#, SCK, SI (MOSI) and SO (MISO).
//
// Modelled: 9F read JEDEC ID (manufacturer, type, capacity, repeated while
// clocked); 03 read and 0B fast read (one dummy byte) from a 24-bit address,
// running on through the whole array and wrapping at its end; 05 read status
// register (bit 0 busy, bit 1 write enable latch; sent again and again, each
// bit as it is at the moment it goes out, so a master can poll it within one
// select); 06 write enable and 04 write
// disable; 02 page program (up to 256 bytes, wrapping inside the page, bits
// only go from 1 to 0); 20 4-KiB sector erase, 52 32-KiB and D8 64-KiB
// block erase (the block holding the address); C7 and 60 chip erase;
// B9 deep power-down and AB release from it (which also sends the device ID
// after three dummy bytes). Program and erase need the write enable latch and
// run for their busy time after CS# rises, then clear the latch; without the
// latch, or with CS# raised inside a byte, they are ignored, as are all
// commands but 05 while busy and all but AB in deep power-down. SO is driven
// only while the part sends. Not modelled: status register writes and the
// protection bits, dual/quad reads, suspend, SFDP, the security registers.
//
// On the bench: kind "spiflash", pins cs, sck, mosi, miso (the SPI mode's
// io10, io8, io9, io7 by default), keys size (1M), jedec (by default the ID
// of the Winbond part of that size, as jedec_for_size), image (a file the
// contents are loaded from and saved to) and timing:
//                        typical   early     late (the data sheets' maxima)
//   output valid (tCLQV)  0         0         8 ns after the shifting edge
//   page program          0.7 ms    0.7 ms    3 ms
//   sector erase          45 ms     45 ms     400 ms
//   32/64 KiB block erase 120/150 ms          1.6/2 s
//   chip erase            2 s       2 s       6 s
// (no data sheet gives a shortest output or busy time, so early is typical).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/bench_device.h"
#include "sim/devices/spi_target.h"

namespace sim {

class SpiFlash : public SpiTarget, public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    static constexpr size_t kDefaultSize = 1024 * 1024;
    // The ID of an 8-Mbit part: manufacturer EF, memory type 40, capacity 14.
    static constexpr std::array<uint8_t, 3> kDefaultJedec{0xEF, 0x40, 0x14};
    static constexpr size_t kPageSize = 256;
    static constexpr size_t kSectorSize = 4096;
    // Typical times of the datasheets.
    static constexpr Time kPageProgramTime = microseconds(700);
    static constexpr Time kSectorEraseTime = milliseconds(45);
    static constexpr Time kBlock32EraseTime = milliseconds(120);
    static constexpr Time kBlock64EraseTime = milliseconds(150);
    static constexpr Time kChipEraseTime = milliseconds(2000);
    // Their maxima, and the output valid time.
    static constexpr Time kPageProgramMaximum = milliseconds(3);
    static constexpr Time kSectorEraseMaximum = milliseconds(400);
    static constexpr Time kBlock32EraseMaximum = milliseconds(1600);
    static constexpr Time kBlock64EraseMaximum = milliseconds(2000);
    static constexpr Time kChipEraseMaximum = milliseconds(6000);
    static constexpr Time kOutputValidMaximum = nanoseconds(8);
    static constexpr uint8_t kStatusBusy = 0x01, kStatusWel = 0x02;

    // Winbond's ID for a part of `size` bytes (a power of two): manufacturer
    // EF, capacity byte log2(size); memory type 40 (the W25Q series, 512 KiB
    // to 16 MiB), or 30 below that (W25X05 to W25X20). Flash programmers'
    // chip lists know a part by this ID and its size together.
    static std::array<uint8_t, 3> jedec_for_size(size_t size);

    struct Options {
        size_t size = kDefaultSize;  // bytes, a power of two
        std::array<uint8_t, 3> jedec = kDefaultJedec;
        // Loaded at start when it exists, written back after every program
        // and erase; empty for none.
        std::string image;
        // The busy times and the output valid time at their maxima.
        bool late = false;
    };

    SpiFlash(Scheduler& scheduler, Net& cs, Net& sck, Net& si, Net& so, Options options);
    SpiFlash(Scheduler& scheduler, Net& cs, Net& sck, Net& si, Net& so) : SpiFlash(scheduler, cs, sck, si, so, Options{}) {}
    ~SpiFlash() override;

    // The array; a new part reads FF everywhere.
    std::vector<uint8_t>& memory() { return memory_; }
    uint8_t status_register() const;
    bool busy() const { return scheduler_.now() < busy_until_; }
    bool deep_power_down() const { return powered_down_; }
    // False when the image file could not be read or written.
    bool image_ok() const { return image_ok_; }
    const std::string& image_error() const { return image_error_; }
    // For the monitor's list: size, ID and what the part is doing.
    std::string status() const override;

protected:
    void on_select() override;
    std::optional<uint8_t> next_out() override;
    void byte_in(uint8_t byte) override;
    std::optional<uint8_t> refresh_out(std::optional<uint8_t> latched) override;
    void on_deselect(bool whole_bytes) override;

private:
    enum class Phase : uint8_t { command, address, dummy, data_out, data_in, ignore };
    uint32_t mask(uint32_t address) const { return address & static_cast<uint32_t>(memory_.size() - 1); }
    void start_busy(Time duration);
    void save_image();

    const Scheduler& scheduler_;
    Options options_;
    std::vector<uint8_t> memory_;
    bool wel_ = false;
    bool powered_down_ = false;
    Time busy_until_ = 0;
    Scheduler::EventId busy_event_ = 0;
    bool image_ok_ = true;
    std::string image_error_;

    Phase phase_ = Phase::command;
    uint8_t command_ = 0;
    unsigned address_bytes_ = 0;
    uint32_t address_ = 0;
    unsigned dummy_bytes_ = 0;
    unsigned sent_ = 0;
    // Page program: the page buffer and which of its bytes were given.
    std::array<uint8_t, kPageSize> page_{};
    std::array<bool, kPageSize> page_given_{};
    bool page_any_ = false;
};

}  // namespace sim
