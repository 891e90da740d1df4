#include "sim/devices/ssd1306.h"

namespace sim {

Ssd1306::Ssd1306(Scheduler& scheduler, Net& scl, Net& sda, uint8_t address)
    : I2cTarget(scheduler, scl, sda, address) {
    power_on_reset();
}

void Ssd1306::power_on_reset() {
    ram_.fill(0);
    display_on_ = entire_on_ = inverted_ = charge_pump_ = false;
    segment_remap_ = com_remap_ = false;
    addressing_mode_ = 2;
    mux_ = 63;
    offset_ = start_line_ = 0;
    com_pins_ = 0x12;
    contrast_ = 0x7F;
    column_ = page_ = 0;
    column_start_ = page_start_ = page_mode_column_ = 0;
    column_end_ = kWidth - 1;
    page_end_ = kPages - 1;
    expect_control_ = true;
    arguments_needed_ = 0;
    arguments_.clear();
}

bool Ssd1306::address_matched(bool read) {
    if (read) return true;  // reading is allowed (the status byte) but not used here
    // The oldest half goes once twice the bound is kept: each transfer is
    // moved a bounded number of times.
    if (keep_transfers_) {
        if (kept_bytes_ > 2 * kKeptTransferBytes) {
            size_t drop = 0;
            while (kept_bytes_ > kKeptTransferBytes) kept_bytes_ -= transfers_[drop++].size();
            transfers_.erase(transfers_.begin(), transfers_.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        transfers_.emplace_back();
    }
    in_transfer_ = true;
    expect_control_ = true;
    return true;
}

uint8_t Ssd1306::byte_requested() {
    // Status read: bit 6 set while the display is off.
    return display_on_ ? 0x00 : 0x40;
}

void Ssd1306::end_of_transfer() {
    if (!in_transfer_) return;
    in_transfer_ = false;
    ++frames_;
    if (frame_observer_) frame_observer_();
}

bool Ssd1306::byte_written(uint8_t byte) {
    if (in_transfer_ && keep_transfers_ && !transfers_.empty() && transfers_.back().size() < kKeptTransferBytes) {
        transfers_.back().push_back(byte);
        ++kept_bytes_;
    }
    if (expect_control_) {
        // Control byte: Co (bit 7) = 0 means only data or command bytes follow.
        stream_ = (byte & 0x80) == 0;
        is_data_ = (byte & 0x40) != 0;
        expect_control_ = false;
        return true;
    }
    if (is_data_) data(byte);
    else command(byte);
    if (!stream_) expect_control_ = true;
    return true;
}

void Ssd1306::data(uint8_t byte) {
    ram_[page_ * kWidth + column_] = byte;
    switch (addressing_mode_) {
        case 0:  // horizontal: along the page, then the next page, within the window
            if (++column_ > column_end_) {
                column_ = column_start_;
                if (++page_ > page_end_) page_ = page_start_;
            }
            break;
        case 1:  // vertical: down the pages, then the next column
            if (++page_ > page_end_) {
                page_ = page_start_;
                if (++column_ > column_end_) column_ = column_start_;
            }
            break;
        default:  // page: along the page only
            if (++column_ > kWidth - 1) column_ = page_mode_column_;
            break;
    }
}

void Ssd1306::command(uint8_t byte) {
    if (arguments_needed_ > 0) {
        arguments_.push_back(byte);
        if (--arguments_needed_ == 0) command_with_arguments();
        return;
    }
    auto needs = [this, byte](unsigned count) {
        pending_command_ = byte;
        arguments_needed_ = count;
        arguments_.clear();
    };
    if (byte <= 0x0F) {
        // Lower column start, page addressing only.
        if (addressing_mode_ == 2) {
            page_mode_column_ = (page_mode_column_ & 0xF0) | byte;
            column_ = page_mode_column_;
        }
        return;
    }
    if (byte <= 0x1F) {
        if (addressing_mode_ == 2) {
            page_mode_column_ = ((static_cast<unsigned>(byte & 0x07) << 4) | (page_mode_column_ & 0x0F)) & 0x7F;
            column_ = page_mode_column_;
        }
        return;
    }
    if (byte >= 0x40 && byte <= 0x7F) {
        start_line_ = byte & 0x3F;
        return;
    }
    if (byte >= 0xB0 && byte <= 0xB7) {
        if (addressing_mode_ == 2) page_ = byte & 0x07;
        return;
    }
    if (byte >= 0xC0 && byte <= 0xCF) {
        com_remap_ = (byte & 0x08) != 0;
        return;
    }
    switch (byte) {
        case 0x20: needs(1); return;  // memory addressing mode
        case 0x21: needs(2); return;  // column address
        case 0x22: needs(2); return;  // page address
        case 0x26:
        case 0x27: needs(6); return;  // horizontal scroll set-up
        case 0x29:
        case 0x2A: needs(5); return;  // vertical and horizontal scroll set-up
        case 0x2E:
        case 0x2F: return;            // scrolling off / on (not drawn)
        case 0x81: needs(1); return;  // contrast
        case 0x8D: needs(1); return;  // charge pump
        case 0xA0: segment_remap_ = false; return;
        case 0xA1: segment_remap_ = true; return;
        case 0xA3: needs(2); return;  // vertical scroll area
        case 0xA4: entire_on_ = false; return;
        case 0xA5: entire_on_ = true; return;
        case 0xA6: inverted_ = false; return;
        case 0xA7: inverted_ = true; return;
        case 0xA8: needs(1); return;  // multiplex ratio
        case 0xAE: display_on_ = false; return;
        case 0xAF: display_on_ = true; return;
        case 0xD3: needs(1); return;  // display offset
        case 0xD5: needs(1); return;  // clock divide / oscillator
        case 0xD9: needs(1); return;  // pre-charge period
        case 0xDA: needs(1); return;  // COM pins configuration
        case 0xDB: needs(1); return;  // VCOMH deselect level
        default: return;              // E3 (no operation) and undefined codes
    }
}

void Ssd1306::command_with_arguments() {
    const auto& a = arguments_;
    switch (pending_command_) {
        case 0x20: addressing_mode_ = (a[0] & 0x03) == 3 ? 2 : (a[0] & 0x03); break;
        case 0x21:
            column_start_ = a[0] & 0x7F;
            column_end_ = a[1] & 0x7F;
            column_ = column_start_;
            break;
        case 0x22:
            page_start_ = a[0] & 0x07;
            page_end_ = a[1] & 0x07;
            page_ = page_start_;
            break;
        case 0x81: contrast_ = a[0]; break;
        case 0x8D: charge_pump_ = (a[0] & 0x04) != 0; break;
        case 0xA8:
            // Values below 15 are invalid and leave the ratio as it was.
            if ((a[0] & 0x3F) >= 15) mux_ = a[0] & 0x3F;
            break;
        case 0xD3: offset_ = a[0] & 0x3F; break;
        case 0xDA: com_pins_ = a[0] & 0x32; break;
        default: break;
    }
}

Ssd1306::Glass Ssd1306::glass() const {
    Glass out{};
    // Without the charge pump the panel has no drive voltage.
    if (!display_on_ || !charge_pump_) return out;
    const unsigned lines = static_cast<unsigned>(mux_) + 1;
    for (unsigned y = 0; y < kHeight; ++y) {
        // The module is turned: the viewer's top row is the glass's last.
        const unsigned glass_row = kHeight - 1 - y;
        // Which COM output reaches this row: the module is wired for the
        // alternative COM pin configuration, in which COMn drives row n.
        unsigned com;
        if (com_pins_ & 0x10) com = glass_row;
        else com = (glass_row % 2 == 0) ? glass_row / 2 : 32 + glass_row / 2;
        if (com_pins_ & 0x20) com = (com + 32) % kHeight;
        // The scan direction picks the display line a COM shows.
        if (com >= lines) continue;
        const unsigned line = com_remap_ ? lines - 1 - com : com;
        // The offset moves the start line to COM(offset).
        const unsigned row = (line + kHeight - offset_ + start_line_) % kHeight;
        for (unsigned x = 0; x < kWidth; ++x) {
            const unsigned segment = kWidth - 1 - x;
            const unsigned column = segment_remap_ ? kWidth - 1 - segment : segment;
            bool lit = (ram_[(row / 8) * kWidth + column] >> (row % 8)) & 1u;
            if (inverted_) lit = !lit;
            if (entire_on_) lit = true;
            out[y][x] = lit;
        }
    }
    return out;
}

}  // namespace sim
