// The board's display module: an SSD1306 controller (I2C interface, as its
// datasheet describes it) with its 128 x 64 RAM, in front of a 128 x 64
// OLED glass. The module is mounted turned by 180 degrees, so the RAM shows
// upright only when the controller mirrors both axes (segment re-map and
// reversed COM scan); any other setting shows up mirrored, as on the board.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/devices/i2c_target.h"

namespace sim {

class Ssd1306 : public I2cTarget {
public:
    static constexpr unsigned kWidth = 128, kHeight = 64, kPages = 8;
    static constexpr uint8_t kDefaultAddress = 0x3C;

    Ssd1306(Scheduler& scheduler, Net& scl, Net& sda, uint8_t address = kDefaultAddress);

    // Power-on state: display off, page addressing, no remaps, RAM cleared.
    void power_on_reset();

    // GDDRAM, page-major: byte page * 128 + column, bit 0 the page's top row.
    const std::array<uint8_t, kWidth * kPages>& ram() const { return ram_; }

    bool display_on() const { return display_on_; }
    bool entire_display_on() const { return entire_on_; }
    bool inverted() const { return inverted_; }
    bool charge_pump() const { return charge_pump_; }
    bool segment_remap() const { return segment_remap_; }
    bool com_remap() const { return com_remap_; }
    uint8_t addressing_mode() const { return addressing_mode_; }  // 0 horizontal, 1 vertical, 2 page
    uint8_t multiplex_ratio() const { return mux_; }                // lines - 1
    uint8_t display_offset() const { return offset_; }
    uint8_t start_line() const { return start_line_; }
    uint8_t com_pins() const { return com_pins_; }  // the DA argument
    uint8_t contrast() const { return contrast_; }
    unsigned column_pointer() const { return column_; }
    unsigned page_pointer() const { return page_; }

    // What a person in front of the board sees: [y][x], row 0 at the top,
    // column 0 at the left; true = lit.
    using Glass = std::array<std::array<bool, kWidth>, kHeight>;
    Glass glass() const;

    // Called at the end of every write transfer (stop or repeated start),
    // after which the glass may show something new.
    void on_frame(std::function<void()> observer) { frame_observer_ = std::move(observer); }
    unsigned frames() const { return frames_; }

    // The bytes of the write transfers addressed to the controller, the
    // control bytes included, without the address: since power-on or the
    // last clear, the newest kKeptTransferBytes of them (older transfers go
    // whole; a longer transfer keeps its start), so that a long session
    // does not keep every frame it ever showed.
    const std::vector<std::vector<uint8_t>>& transfers() const { return transfers_; }
    void clear_transfers() {
        transfers_.clear();
        kept_bytes_ = 0;
    }
    static constexpr size_t kKeptTransferBytes = 256 * 1024;
    // false: none are kept (a session that nothing reads them in).
    void keep_transfers(bool keep) { keep_transfers_ = keep; }

protected:
    bool address_matched(bool read) override;
    bool byte_written(uint8_t byte) override;
    uint8_t byte_requested() override;
    void stopped() override { end_of_transfer(); }
    void restarted() override { end_of_transfer(); }

private:
    void end_of_transfer();
    void command(uint8_t byte);
    void command_with_arguments();
    void data(uint8_t byte);

    std::array<uint8_t, kWidth * kPages> ram_{};
    bool display_on_ = false, entire_on_ = false, inverted_ = false, charge_pump_ = false;
    bool segment_remap_ = false, com_remap_ = false;
    uint8_t addressing_mode_ = 2;
    uint8_t mux_ = 63, offset_ = 0, start_line_ = 0, com_pins_ = 0x12, contrast_ = 0x7F;
    unsigned column_ = 0, page_ = 0;
    unsigned column_start_ = 0, column_end_ = kWidth - 1, page_start_ = 0, page_end_ = kPages - 1;
    unsigned page_mode_column_ = 0;  // column start of page addressing (00h-1Fh)

    // Message decoding.
    bool expect_control_ = true;
    bool stream_ = false;   // Co = 0: every following byte has the same kind
    bool is_data_ = false;  // D/C#
    uint8_t pending_command_ = 0;
    unsigned arguments_needed_ = 0;
    std::vector<uint8_t> arguments_;

    std::vector<std::vector<uint8_t>> transfers_;
    size_t kept_bytes_ = 0;
    bool keep_transfers_ = true;
    bool in_transfer_ = false;
    unsigned frames_ = 0;
    std::function<void()> frame_observer_;
};

}  // namespace sim
