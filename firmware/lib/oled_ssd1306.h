// The board's 128 x 64 OLED: an SSD1306 controller at 0x3C on I2C1 at
// 400 kHz. Initialisation, panel on and off, the power-on test flash and the
// transfer of a whole frame. Text and pixels are lib/wirrow_oled's.
#pragma once

#include <cstdint>

namespace fw {

// False when no display answers (lines not pulled up, or no acknowledge);
// then the peripheral is left alone and the other operations are not to be
// called. The panel stays off.
bool oled_ssd1306_setup();
void oled_ssd1306_on();
void oled_ssd1306_off();
// Every pixel lit for 200 ms; afterwards the panel is off and shows the RAM.
void oled_ssd1306_test();
// Writes `display_length` bytes of display data from page 0, column 0 (1024
// fill the RAM, page-major, bit 0 the top row of its page). Nothing is sent
// for a null pointer or a length of 0.
// Errors are not reported; after one, the next operation first frees the
// bus and sets the I2C peripheral up again.
void oled_ssd1306_display(const uint8_t* display_data, uint16_t display_length);

}  // namespace fw
