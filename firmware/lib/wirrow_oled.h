// What the OLED shows: an image of the 128 x 64 panel in RAM with a title
// line at the top (rows 0-15) and the picture of the connector to wire
// below it (rows 16-63). Drawing touches only the image; nothing reaches the
// panel before wirrow_oled_update, which does nothing without a display.
#pragma once

#include <array>
#include <cstdint>

namespace fw {

// Fonts: one entry per character from the space on (index = code - 32),
// each the glyph's columns from left to right, bit 0 the top pixel.
// 5 columns, 8 rows (7 for capitals), characters 32-126.
extern const std::array<std::array<uint8_t, 5>, 95> font_8px;
// 6 columns, 10 rows, characters 32-128 (127 and 128 blank).
extern const std::array<std::array<uint16_t, 6>, 97> font_10px;
// 9 columns, 14 rows, characters 32-126.
extern const std::array<std::array<uint16_t, 9>, 95> font_14px;

// Once at start-up: clears the image, sets the controller up and, when a
// display answered, flashes it and shows the (empty) image.
void wirrow_oled_setup();
// The whole image dark (no update).
void wirrow_oled_clear();
// Clears the title rows and writes `text` from the left in the 14-pixel
// font; null only clears.
void wirrow_oled_text_left(const char* text);
// Writes `text` right-aligned over the title rows, without clearing; null
// does nothing.
void wirrow_oled_text_right(const char* text);
// Clears the picture rows and draws the connector: with `io_connector` the
// 2 x 5 I/O connector seen from above (`pins` = its 10 labels, pin 1 first);
// otherwise the RS/CAN pins (even entries) above the I/O connector's upper
// row (odd entries). A null label is a cross, an empty one nothing. Null
// `pins` only clears.
void wirrow_oled_text_pinout(const char* const* pins, bool io_connector);
// Sends the image to the panel when a display is fitted.
void wirrow_oled_update();

}  // namespace fw
