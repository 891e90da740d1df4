// Pictures for people: PNG files (through libpng) and the display module's
// glass drawn as a picture or as block characters for a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/ssd1306.h"

namespace sim {

// 8-bit RGB, row-major, no padding.
struct RgbImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> pixels;  // width * height * 3

    const uint8_t* at(unsigned x, unsigned y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
};

// False (with the reason in `error`) when the file cannot be written or read.
bool write_png(const std::string& path, const RgbImage& image, std::string* error = nullptr);
bool read_png(const std::string& path, RgbImage& image, std::string* error = nullptr);

// The glass enlarged: every pixel a `scale` x `scale` square, lit pixels in
// the panel's colour, dark ones black.
RgbImage render_glass(const Ssd1306::Glass& glass, unsigned scale = 4);
constexpr uint8_t kGlassLit[3] = {0xE8, 0xF4, 0xFF};
// Whether a pixel of a rendered picture is a lit one.
inline bool glass_pixel_lit(const uint8_t* rgb) { return rgb[0] > 0x80; }

// The glass as text, two pixel rows per line with half-block characters
// (UTF-8), for a terminal; lines end in "\r\n".
std::string glass_blocks(const Ssd1306::Glass& glass);

}  // namespace sim
