#include "lib/wirrow_hiz.h"

#include "firmware_date.h"
#include "lib/print.h"
#include "lib/uart.h"
#include "lib/usb_cdcacm.h"
#include "lib/wirrow_global.h"
#include "lib/wirrow_oled.h"
#include "platform/desig.h"
#include "platform/mmio.h"
#include "platform/rcc.h"
#include "platform/scb.h"

namespace fw {

namespace {
char hiz_prompt[] = "HiZ";

// The firmware's date, written by the build (from the commit's date, so
// that two builds of one commit are the same image).
constexpr uint32_t build_year() { return WIRROW_FIRMWARE_YEAR; }
constexpr uint32_t build_month() { return WIRROW_FIRMWARE_MONTH; }
constexpr uint32_t build_day() { return WIRROW_FIRMWARE_DAY; }
static_assert(build_month() >= 1 && build_day() >= 1 && build_day() <= 31);

}  // namespace

void wirrow_hiz_version(void*) {
    printf("Wirrow flavor: %s\n", wirrow_full ? "full" : "light");
    printf("hardware version: %c\n", wirrow_version);
    printf("firmware date: %04u-%02u-%02u\n", build_year(), build_month(), build_day());
    uint32_t id[3];
    desig_get_unique_id(id);
    printf("device ID: %08x%08x%08x\n", id[0], id[1], id[2]);
}

void wirrow_hiz_bootloader(void*) {
    // What is still in the console's ring would be lost in the middle of a
    // character.
    uart_flush();
    // A core reset leaves the USB block running: the host would never see
    // the device go.
    usb_cdcacm_leave_bus();
    // No reset cause recorded and only the core reset: the DFU bootloader
    // then stays in DFU mode.
    platform::mmio_set_bits32(RCC_CSR, RCC_CSR_RMVF);
    scb_reset_core();
}

const menu_command_t wirrow_hiz_commands[] = {
    {'v', "version", "show hardware and firmware version", MENU_ARGUMENT_NONE, nullptr, wirrow_hiz_version},
    {'b', "bootloader", "reboot into DFU bootloader", MENU_ARGUMENT_NONE, nullptr, wirrow_hiz_bootloader},
};

bool wirrow_hiz_setup(char** prefix, const char* /*line*/) {
    *prefix = hiz_prompt;
    wirrow_leds_off();
    wirrow_led_blue_on();
    wirrow_oled_text_left("HiZ");
    // Only the power pins carry anything in this mode.
    static const char* const io_labels[10] = {"GND", "5V", "3V3", "LV"};
    for (unsigned pin = 0; pin < 10; ++pin) wirrow_global_pinout_io[pin] = io_labels[pin];
    if (wirrow_full) wirrow_global_pinout_rscan[0] = "HV";
    wirrow_oled_text_pinout(wirrow_global_pinout_io, true);
    wirrow_oled_update();
    return true;
}

void wirrow_hiz_exit() {}

const wirrow_mode_t wirrow_hiz_mode = {
    "hiz",
    "High Impedance (Z)",
    false,
    wirrow_hiz_setup,
    wirrow_hiz_commands,
    sizeof(wirrow_hiz_commands) / sizeof(wirrow_hiz_commands[0]),
    wirrow_hiz_exit,
};

}  // namespace fw
