// The shell: start-up, the main loop, the character sink, and the mode life
// cycle with its command tables.
#include "application.h"

#include "global.h"
#include "lib/menu.h"
#include "lib/print.h"
#include "lib/terminal.h"
#include "lib/uart.h"
#include "lib/usb_cdcacm.h"
#include "lib/wirrow_global.h"
#include "lib/wirrow_hiz.h"
#include "lib/wirrow_i2c.h"
#include "lib/wirrow_onewire.h"
#include "lib/wirrow_oled.h"
#include "lib/wirrow_rs232.h"
#include "lib/wirrow_rs485.h"
#include "lib/wirrow_spi.h"
#include "lib/wirrow_uart.h"
#include "platform/cortex.h"
#include "platform/dbgmcu.h"
#include "platform/mmio.h"
#include "platform/rcc.h"
#include "platform/scb.h"

namespace fw {

namespace {

// The modes in the order of the mode list and of the name search.
const wirrow_mode_t* const wirrow_modes[] = {
    &wirrow_hiz_mode,
    &wirrow_uart_mode,
    &wirrow_i2c_mode,
    &wirrow_spi_mode,
    &wirrow_onewire_mode,
    &wirrow_rs232_mode,
    &wirrow_rs485_mode,
};
constexpr size_t kModeCount = sizeof(wirrow_modes) / sizeof(wirrow_modes[0]);

// Null only until the first switch_mode, which main makes before its loop. After that it is
// non-null, because switch_mode turns a null request into wirrow_hiz_mode.
const wirrow_mode_t* wirrow_mode = nullptr;
// What the current mode's last setup call returned. While false, process_command hands each line
// to setup instead of to the command tables.
bool wirrow_mode_complete = false;

// A writable array because terminal_prefix is a plain char pointer, to which a string literal does
// not convert.
char shell_prompt[] = "WR";
// Kept between putc calls, so a carriage return and its line feed are paired even when separate
// prints send them.
char last_c = 0;

bool mode_available(const wirrow_mode_t* mode) { return !mode->full_only || wirrow_full; }

void switch_mode(const wirrow_mode_t* mode);

void command_mode(void* argument) {
    const char* name = static_cast<const char*>(argument);
    if (name == nullptr || name[0] == '\0') {
        printf("available modes:\n");
        for (const wirrow_mode_t* m : wirrow_modes)
            if (mode_available(m)) printf("%s\t%s\n", m->name, m->description);
        return;
    }
    for (const wirrow_mode_t* m : wirrow_modes) {
        const char* a = m->name;
        const char* b = name;
        while (*a != '\0' && *a == *b) ++a, ++b;
        // Only a whole-name match passes: both strings must have reached their terminators. For a
        // mode named abc, the entry ab stops at c against the terminator and abcd at the
        // terminator against d, so both are skipped.
        if (*a != *b) continue;
        if (!mode_available(m)) {
            printf("mode only available for Wirrow full\n");
            return;
        }
        switch_mode(m);
        return;
    }
    printf("unknown mode: %s\n", name);
}

void command_quit(void*) { switch_mode(nullptr); }

void command_reset(void*) {
    // A reset in the middle of a frame would send the terminal a broken
    // character: let the console finish first.
    uart_flush();
    scb_reset_system();
}

// Declared ahead because the table below points to it and its body prints that same table.
void command_help(void*);

const menu_command_t menu_commands[] = {
    {'m', "mode", "select mode", MENU_ARGUMENT_STRING, "[mode]", command_mode},
    {'q', "quit", "quit current mode", MENU_ARGUMENT_NONE, nullptr, command_quit},
    {'R', "reset", "reset board", MENU_ARGUMENT_NONE, nullptr, command_reset},
    {'h', "help", "display help", MENU_ARGUMENT_NONE, nullptr, command_help},
};
constexpr size_t kMenuCommandCount = sizeof(menu_commands) / sizeof(menu_commands[0]);

void command_help(void*) {
    printf("available commands:\n");
    menu_print_commands(menu_commands, kMenuCommandCount);
    menu_print_commands(wirrow_global_commands, wirrow_global_commands_nb);
    if (wirrow_full) menu_print_commands(wirrow_global_full_commands, wirrow_global_full_commands_nb);
    if (wirrow_mode != nullptr && mode_available(wirrow_mode))
        menu_print_commands(wirrow_mode->commands, wirrow_mode->commands_nb);
}

// The old mode's exit runs first, even if its dialogue was unfinished, and its pins, labels and
// display are cleared before the new setup, so that whatever setup configures or shows is not
// wiped afterwards.
void switch_mode(const wirrow_mode_t* mode) {
    if (wirrow_mode != nullptr) wirrow_mode->exit();
    wirrow_leds_off();
    wirrow_safe_state();
    for (auto& label : wirrow_global_pinout_rscan) label = nullptr;
    for (auto& label : wirrow_global_pinout_io) label = nullptr;
    wirrow_oled_clear();
    wirrow_oled_update();
    if (mode == nullptr) mode = &wirrow_hiz_mode;
    wirrow_mode = mode;
    // The null line tells setup that the mode is being entered. A mode with nothing to ask can
    // return true here and take commands at once.
    wirrow_mode_complete = mode->setup(&terminal_prefix, nullptr);
    terminal_send(0);
}

void process_command(char* str) {
    if (wirrow_mode == nullptr) switch_mode(nullptr);
    if (!wirrow_mode_complete) {
        // While the dialogue runs every line is an answer, empty ones too.
        wirrow_mode_complete = wirrow_mode->setup(&terminal_prefix, str);
        terminal_send(0);
        return;
    }
    if (str == nullptr || str[0] == '\0') return;
    // The first table to handle the line wins: mode, full-only globals, globals, then shell. A
    // mode command can therefore hide a shell command of the same name.
    if (mode_available(wirrow_mode) && menu_handle_command(str, wirrow_mode->commands, wirrow_mode->commands_nb))
        return;
    if (wirrow_full && menu_handle_command(str, wirrow_global_full_commands, wirrow_global_full_commands_nb)) return;
    if (menu_handle_command(str, wirrow_global_commands, wirrow_global_commands_nb)) return;
    if (menu_handle_command(str, menu_commands, kMenuCommandCount)) return;
    printf("command not recognized. enter help to list commands\n");
}

// Keeps the debugger attached while the core sleeps in wait-for-interrupt.
void debug_in_low_power_modes() {
    constexpr uint32_t kBits[] = {DBGMCU_CR_STANDBY, DBGMCU_CR_STOP, DBGMCU_CR_SLEEP};
    for (uint32_t bit : kBits) platform::mmio_write32(DBGMCU_CR, platform::mmio_read32(DBGMCU_CR) | bit);
}

}  // namespace

size_t putc(char c) {
    size_t written = 1;
    // last_c holds the caller's character, not the inserted return, so two line feeds in a row
    // each get one: 4 characters written. A return followed by a line feed stays at 2.
    if (c == '\n' && last_c != '\r') {
        uart_putchar_nonblocking('\r');
        usb_cdcacm_putchar('\r');
        written = 2;
    }
    uart_putchar_nonblocking(c);
    usb_cdcacm_putchar(c);
    last_c = c;
    return written;
}

}  // namespace fw

extern "C" int main() {
    using namespace fw;
    rcc_clock_setup_in_hse_8mhz_out_72mhz();
    debug_in_low_power_modes();
    // Must precede both link setups: it sets the interrupt priorities and zeroes the input counts,
    // which would discard characters already received.
    board_setup();
    uart_setup();
    usb_cdcacm_setup();
    wirrow_setup();
    printf("\nwelcome to \x1b[32mWir\x1b[35mrow\x1b[0m (%s)\n", wirrow_full ? "full" : "light");
    terminal_prefix = shell_prompt;
    terminal_process = process_command;
    terminal_setup();
    sleep_ms(10);
    // Ready before switch_mode, which clears and updates the display.
    wirrow_oled_setup();
    switch_mode(nullptr);

    bool found_previous = false;
    while (true) {
        const bool available = user_input_available;
        if (available) {
            const char c = user_input_get();
            // Ctrl-D is caught before the terminal sees it, so it leaves a mode even during a
            // setup dialogue, where a typed quit would be taken as an answer.
            if (c == 0x04) {
                printf("quit\n");
                switch_mode(nullptr);
            } else {
                terminal_send(c);
            }
        } else if (!found_previous) {
            // Checked again with interrupts masked, so that a character
            // arriving just now wakes the sleep instead of waiting for the
            // next interrupt.
            cm_disable_interrupts();
            if (!user_input_available) cm_wait_for_interrupt();
            cm_enable_interrupts();
        }
        // Sleep needs two empty looks in a row: the pass after a character skips the wait, and the
        // next one may sleep.
        found_previous = available;
    }
}
