#include "lib/oled_ssd1306.h"

#include "global.h"
#include "lib/i2c_master.h"
#include "platform/i2c.h"

namespace fw {

namespace {

constexpr uint32_t kBus = I2C1;
constexpr uint16_t kSpeedKhz = 400;
constexpr uint16_t kAddress = 0x3C;
constexpr uint32_t kTestMs = 200;

// Control bytes: a stream of commands, one command, a stream of data.
constexpr uint8_t kCommands = 0x00;
constexpr uint8_t kCommand = 0x80;
constexpr uint8_t kData = 0x40;

constexpr uint8_t kInitialisation[] = {
    kCommands,
    0xAE,        // display off
    0xA8, 0x3F,  // multiplex ratio 64
    0xD3, 0x00,  // display offset 0
    0xA1,        // segment re-map: column 127 at SEG0
    0xC8,        // COM scan from COM63 to COM0
    0xDA, 0x12,  // COM pins: alternative configuration, no left/right remap
    0x40,        // display start line 0
    0x81, 0xFF,  // contrast 255
    0xA6,        // normal display
    0xD5, 0xF0,  // clock divide ratio 1, oscillator frequency 15
    0xD9, 0x22,  // pre-charge 2 clocks in both phases
    0xDB, 0x20,  // VCOMH deselect level
    0x8D, 0x14,  // charge pump on
    0x20, 0x00,  // horizontal addressing
};
static_assert(sizeof(kInitialisation) == 24);

constexpr uint8_t kDisplayOn[] = {kCommand, 0xAF};
constexpr uint8_t kDisplayOff[] = {kCommand, 0xAE};
constexpr uint8_t kEntireDisplayOn[] = {kCommand, 0xA5};
constexpr uint8_t kFollowRam[] = {kCommand, 0xA4};
// The whole RAM as the window, columns 0-127 and pages 0-7: in horizontal
// addressing this also puts the RAM pointer back at column 0 of page 0,
// wherever a frame cut short left it.
constexpr uint8_t kFrameStart[] = {kCommands, 0x21, 0x00, 0x7F, 0x22, 0x00, 0x07};

// Set when a frame failed or a message ended in a bus error. A lost
// arbitration or a misplaced start stays flagged in the peripheral until it
// is set up again, and a frame cut short may leave the bus held: the next
// message frees the bus and sets the peripheral up before it goes out. (A
// controller that merely does not answer leaves the bus as it was.)
bool recover_first = false;

void recover_if_needed() {
    if (!recover_first) return;
    recover_first = false;
    i2c_master_reset(kBus);
    i2c_master_setup(kBus, kSpeedKhz);
}

// A step of the frame.
i2c_master_rc failed_if_not_done(i2c_master_rc rc) {
    if (rc != I2C_MASTER_RC_NONE) recover_first = true;
    return rc;
}

i2c_master_rc send(const uint8_t* message, size_t length) {
    recover_if_needed();
    const i2c_master_rc rc = i2c_master_slave_write(kBus, kAddress, false, message, length);
    if (rc == I2C_MASTER_RC_BUS_ERROR) recover_first = true;
    return rc;
}

}  // namespace

bool oled_ssd1306_setup() {
    if (!i2c_master_check_signals(kBus)) return false;
    recover_first = false;
    i2c_master_setup(kBus, kSpeedKhz);
    return send(kInitialisation, sizeof kInitialisation) == I2C_MASTER_RC_NONE;
}

void oled_ssd1306_on() { (void)send(kDisplayOn, sizeof kDisplayOn); }

void oled_ssd1306_off() { (void)send(kDisplayOff, sizeof kDisplayOff); }

void oled_ssd1306_test() {
    (void)send(kEntireDisplayOn, sizeof kEntireDisplayOn);
    oled_ssd1306_on();
    sleep_ms(kTestMs);
    oled_ssd1306_off();
    (void)send(kFollowRam, sizeof kFollowRam);
}

void oled_ssd1306_display(const uint8_t* display_data, uint16_t display_length) {
    if (display_data == nullptr || display_length == 0) return;
    // Data without its window would land wherever the RAM pointer is.
    if (send(kFrameStart, sizeof kFrameStart) != I2C_MASTER_RC_NONE) return;
    // One transaction by hand, so that the control byte and the data need
    // no common buffer. A failed step leaves the bus as it is; the next
    // message recovers it.
    recover_if_needed();
    if (failed_if_not_done(i2c_master_start(kBus)) != I2C_MASTER_RC_NONE) return;
    if (failed_if_not_done(i2c_master_select_slave(kBus, kAddress, false, true)) != I2C_MASTER_RC_NONE) return;
    const uint8_t control = kData;
    if (failed_if_not_done(i2c_master_write(kBus, &control, 1)) != I2C_MASTER_RC_NONE) return;
    if (failed_if_not_done(i2c_master_write(kBus, display_data, display_length)) != I2C_MASTER_RC_NONE) return;
    (void)failed_if_not_done(i2c_master_stop(kBus));
}

}  // namespace fw
