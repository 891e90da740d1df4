/*
 * Stores RGB images as PNG files and loads them through libpng, and turns the display's glass into
 * either such an image or lines of block characters for a terminal. The functions share no state:
 * a caller renders the glass and passes the result to the writer. Reading and writing report
 * failure by returning false, with a reason if the caller supplied a string for it.
 */
#include "sim/host/png_image.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace sim {

namespace {

// Lets unique_ptr own a C file handle, so the early returns below need no explicit close.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A null pointer means the caller does not want the reason.
void set_error(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

}  // namespace

bool write_png(const std::string& path, const RgbImage& image, std::string* error) {
    // The row pointers below rely on this size check. A 128 x 64 image needs 128 * 64 * 3 = 24576
    // bytes; starting from size_t keeps the product from wrapping at 32 bits on a 64-bit host.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t{image.width} * image.height * 3) {
        set_error(error, "image has no pixels or the wrong number of them");
        return false;
    }
    // Written beside the target and renamed, so that a viewer never sees a
    // half-written picture.
    const std::string temporary = path + ".part";
    File file(std::fopen(temporary.c_str(), "wb"));
    if (!file) {
        set_error(error, "cannot open " + temporary);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        // libpng accepts null structures here, so one call covers both failures.
        png_destroy_write_struct(&png, &info);
        set_error(error, "libpng could not start");
        return false;
    }
    // libpng reports failures by longjmp; nothing with a destructor lives
    // between here and the end of the block.
    if (setjmp(png_jmpbuf(png))) {
        // Reached when a libpng call below jumps back. The file handle was created before setjmp,
        // so returning from here still closes it.
        png_destroy_write_struct(&png, &info);
        set_error(error, "libpng failed writing " + path);
        return false;
    }
    png_init_io(png, file.get());
    // The picture is rewritten at every change of the display: a fast level
    // (two flat colours compress well at any level).
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < image.height; ++y)
        png_write_row(png, const_cast<png_bytep>(image.at(0, y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing first flushes the buffered tail, so the file is complete before it takes the final
    // name.
    file.reset();
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        set_error(error, "cannot rename " + temporary + " to " + path);
        return false;
    }
    return true;
}

bool read_png(const std::string& path, RgbImage& image, std::string* error) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        set_error(error, "cannot open " + path);
        return false;
    }
    png_byte signature[8];
    if (std::fread(signature, 1, sizeof signature, file.get()) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        set_error(error, path + " is not a PNG file");
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_read_struct(&png, &info, nullptr);
        set_error(error, "libpng could not start");
        return false;
    }
    // From here on a failure can leave the caller's image empty or partly filled, so its content
    // counts only when the result is true.
    image = RgbImage{};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        set_error(error, "libpng failed reading " + path);
        return false;
    }
    png_init_io(png, file.get());
    // The picture is rewritten at every change of the display: a fast level
    // (two flat colours compress well at any level).
    png_set_compression_level(png, 1);
    // The signature check has already consumed these eight bytes; without this call libpng would
    // look for them again and fail.
    png_set_sig_bytes(png, sizeof signature);
    png_read_info(png, info);
    // Whatever the file holds, deliver 8-bit RGB.
    png_set_expand(png);
    png_set_strip_16(png);
    // Expanding can turn transparency data into an alpha channel. Dropping it keeps three bytes
    // per pixel, which the buffer size and row offsets assume.
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    // Makes the info structure describe the rows as they are after the conversions.
    png_read_update_info(png, info);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.pixels.resize(size_t{image.width} * image.height * 3);
    for (unsigned y = 0; y < image.height; ++y)
        png_read_row(png, &image.pixels[size_t{y} * image.width * 3], nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

RgbImage render_glass(const Ssd1306::Glass& glass, unsigned scale) {
    // Also keeps the divisions below from dividing by zero.
    if (scale == 0) scale = 1;
    RgbImage image;
    image.width = Ssd1306::kWidth * scale;
    image.height = Ssd1306::kHeight * scale;
    image.pixels.assign(size_t{image.width} * image.height * 3, 0);
    for (unsigned y = 0; y < image.height; ++y)
        for (unsigned x = 0; x < image.width; ++x) {
            // Each glass dot becomes a square of scale x scale pixels: at scale 4, pixel x = 10, y
            // = 5 reads glass[1][2]. Unlit dots keep the black fill.
            if (!glass[y / scale][x / scale]) continue;
            uint8_t* p = &image.pixels[(size_t{y} * image.width + x) * 3];
            p[0] = kGlassLit[0];
            p[1] = kGlassLit[1];
            p[2] = kGlassLit[2];
        }
    return image;
}

std::string glass_blocks(const Ssd1306::Glass& glass) {
    // Upper half, lower half, both, neither.
    static const char* const kBlocks[4] = {" ", "\xE2\x96\x80", "\xE2\x96\x84", "\xE2\x96\x88"};
    std::string out;
    for (unsigned y = 0; y < Ssd1306::kHeight; y += 2) {
        for (unsigned x = 0; x < Ssd1306::kWidth; ++x) {
            // Bit 0 is the upper dot and bit 1 the lower, matching the table's order: only the
            // lower lit gives 2, the lower half block. Two rows per character make 32 lines of
            // 128; the even height keeps y + 1 in range.
            const unsigned index = (glass[y][x] ? 1u : 0u) | (glass[y + 1][x] ? 2u : 0u);
            out += kBlocks[index];
        }
        // The carriage return brings the cursor back to the first column even on a terminal in raw
        // mode.
        out += "\r\n";
    }
    return out;
}

}  // namespace sim
