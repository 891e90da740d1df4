// The picture a test expects on the display, built from the layout rules of
// the title line and the connector picture with the glyph tables read out of
// the running firmware (the glyph shapes are the firmware's design; where
// they go is what the tests check).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/bench/bench.h"

namespace oled_picture {

using Glass = sim::Ssd1306::Glass;
using Font8 = std::array<std::array<uint8_t, 5>, 95>;
using Font10 = std::array<std::array<uint16_t, 6>, 97>;
using Font14 = std::array<std::array<uint16_t, 9>, 95>;

// Glyph tables copied out of the running firmware by mangled symbol name. Each glyph is a list of
// columns with bit 0 as the top row, indexed by character code minus 32, so entry 0 is the space.
struct Fonts {
    Font8 f8{};
    Font10 f10{};
    Font14 f14{};
    // False when the firmware does not export them.
    bool read(sim::Bench& bench) {
        // The reads stop at the first one that fails, so after false the remaining tables are
        // still zero.
        return bench.runner().read_symbol("_ZN2fw8font_8pxE", &f8, sizeof f8) &&
               bench.runner().read_symbol("_ZN2fw9font_10pxE", &f10, sizeof f10) &&
               bench.runner().read_symbol("_ZN2fw9font_14pxE", &f14, sizeof f14);
    }
};

// An expected screen that starts all dark. The title methods write rows 0-15 and pinout rows
// 16-63, so neither disturbs the other. Only a reference to the fonts is kept, so they must
// outlive the picture.
class Picture {
public:
    explicit Picture(const Fonts& fonts) : fonts_(fonts) {}

    const Glass& glass() const { return glass_; }

    void set(int x, int y, bool lit = true) {
        if (x < 0 || x > 127 || y < 0 || y > 63) return;
        glass_[y][x] = lit;
    }

    // Title glyphs: 9 columns in rows 1-14; the column's 16 title rows are
    // replaced, not combined.
    void title_left(const std::string& text) {
        // Clears the whole title band, even for an empty text, so title_right has to come after
        // title_left.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 128; ++x) glass_[y][x] = false;
        int x = 1;
        for (char c : text) {
            if (x >= 128) break;
            const auto& glyph = glyph14(c);
            for (int k = 0; k < 9; ++k) title_column(x + k, glyph[k]);
            x += 10;
        }
    }
    void title_right(const std::string& text) {
        int x = 127;
        // Runs from the last character leftwards, with x as the glyph's right-most column: the
        // last covers 119-127, the one before 109-117. Column 118 between them is not written and
        // keeps what title_left drew.
        for (size_t i = text.size(); i > 0 && x >= 0; --i, x -= 10) {
            const auto& glyph = glyph14(text[i - 1]);
            for (int k = 8; k >= 0; --k) title_column(x - (8 - k), glyph[k]);
        }
    }

    // The connector picture. `labels`: nullptr entries are crosses.
    void pinout(const std::array<const char*, 10>& labels, bool io) {
        for (int y = 16; y < 64; ++y)
            for (int x = 0; x < 128; ++x) glass_[y][x] = false;
        // In the RS/CAN picture the frame starts at row 39, so the even entries stand above it and
        // the odd ones inside.
        const int top = io ? 16 : 39;
        fill(0, 51, top, top + 1);
        fill(76, 127, top, top + 1);
        fill(0, 1, top, 63);
        fill(126, 127, top, 63);
        if (io) fill(0, 127, 62, 63);
        // Top rows per element: cross, 1-3 characters, 4, two lines.
        struct Rows {
            int cross, short_text, four, line1, line2;
        };
        const Rows io_upper{19, 24, 25, 20, 30}, io_lower{41, 46, 47, 42, 52};
        const Rows rs_can{17, 22, 23, 18, 28}, io_under_rs{43, 48, 49, 44, 54};
        for (int i = 0; i < 10; ++i) {
            // Entries go in pairs from right to left, 24 columns a pair: 0 and 1 at x 96, 8 and 9
            // at x 0.
            const int x0 = (4 - i / 2) * 24;
            const bool upper = i % 2 == 0;
            const Rows& r = io ? (upper ? io_upper : io_lower) : (upper ? rs_can : io_under_rs);
            const char* label = labels[i];
            if (label == nullptr) {
                for (int k = 0; k < 20; ++k) {
                    set(x0 + 6 + k, r.cross + k);
                    set(x0 + 6 + k, r.cross + 19 - k);
                }
                continue;
            }
            const size_t n = std::strlen(label);
            // An empty label leaves its place blank, unlike nullptr, which draws a cross.
            if (n == 0) continue;
            if (n <= 3) {
                // Centres the text by length: one character covers offsets 12-17, two 8-20, three
                // 4-23.
                const int start[3] = {12, 8, 4};
                for (size_t c = 0; c < n; ++c) {
                    const auto code = static_cast<unsigned char>(label[c]);
                    // This table has 97 entries, so codes up to 128 are valid here. The unsigned
                    // cast keeps 0x80 from turning negative where char is signed.
                    const auto& glyph = fonts_.f10[code >= 33 && code <= 128 ? code - 32 : 0];
                    for (int k = 0; k < 6; ++k) column(x0 + start[n - 1] + 7 * static_cast<int>(c) + k, r.short_text, glyph[k], 10);
                }
            } else if (n == 4) {
                // Four characters end at x0 + 26, three columns into the neighbouring slot, whose
                // own text starts no earlier than its offset 4.
                text8(x0 + 4, r.four, label, 4);
            } else {
                text8(x0 + 4, r.line1, label, 4);
                // Characters after the eighth are dropped: a ten-character label shows 4 + 4, a
                // six-character one 4 + 2.
                text8(x0 + 4, r.line2, label + 4, n >= 8 ? 4 : n - 4);
            }
        }
    }

    // Differences as text, at most a few, for failure messages.
    static std::string differences(const Glass& seen, const Glass& expected, int limit = 12) {
        std::string out;
        int count = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 128; ++x)
                if (seen[y][x] != expected[y][x]) {
                    // Counting goes on past the limit, so the total is complete though the list is
                    // cut. Equal pictures give an empty string.
                    if (count++ < limit)
                        out += "(" + std::to_string(x) + "," + std::to_string(y) + ":" +
                               (seen[y][x] ? "lit" : "dark") + ") ";
                }
        if (count > 0) out += std::to_string(count) + " pixels differ";
        return out;
    }

private:
    const std::array<uint16_t, 9>& glyph14(char c) const {
        const auto code = static_cast<unsigned char>(c);
        return fonts_.f14[code >= 33 && code <= 126 ? code - 32 : 0];
    }
    void title_column(int x, uint16_t v) {
        if (x < 0 || x > 127) return;
        // The shift puts glyph bit 0 on row 1, leaving row 0 dark.
        const uint32_t rows = static_cast<uint32_t>(v) << 1;
        for (int y = 0; y < 16; ++y) glass_[y][x] = (rows >> y) & 1u;
    }
    void column(int x, int top, uint16_t v, int rows) {
        // Only lights pixels, never darkens them, so it relies on pinout having cleared the area.
        for (int r = 0; r < rows; ++r)
            if ((v >> r) & 1u) set(x, top + r);
    }
    void text8(int x, int top, const char* text, size_t count) {
        for (size_t c = 0; c < count; ++c) {
            const auto code = static_cast<unsigned char>(text[c]);
            const auto& glyph = fonts_.f8[code >= 33 && code <= 126 ? code - 32 : 0];
            for (int k = 0; k < 5; ++k) column(x + 6 * static_cast<int>(c) + k, top, glyph[k], 8);
        }
    }
    void fill(int x0, int x1, int y0, int y1) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) set(x, y);
    }

    const Fonts& fonts_;
    Glass glass_{};
};

}  // namespace oled_picture
