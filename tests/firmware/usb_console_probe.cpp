// A small firmware for the USB serial link's scenario tests: the start-up
// of the real one up to the USB link, then one-letter requests whose output
// goes to both links, as the shell's character sink sends it. Anything else
// typed is echoed, as a line editor would.
#include <cstdint>

#include "global.h"
#include "lib/uart.h"
#include "lib/usb_cdcacm.h"
#include "platform/rcc.h"

namespace {

void put(char c) {
    fw::uart_putchar_nonblocking(c);
    fw::usb_cdcacm_putchar(c);
}

void print(const char* text) {
    while (*text != '\0') put(*text++);
}

// Printable and never repeating within 90 characters, so that a lost, moved
// or doubled byte shows.
char pattern(uint32_t i) { return static_cast<char>('!' + i % 90); }

// 300 characters in one go, more than the USB ring holds.
void burst() {
    for (uint32_t i = 0; i < 300; ++i) put(pattern(i));
}

// A long stream: 160 lines of 125 characters and CR LF.
void stream() {
    for (uint32_t line = 0; line < 160; ++line) {
        for (uint32_t i = 0; i < 125; ++i) put(pattern(line + i));
        print("\r\n");
    }
    print("end\r\n");
}

// Exactly `n` characters, then nothing: a transfer that ends where a
// packet does.
void exact(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) put(pattern(i));
}

}  // namespace

extern "C" int main() {
    rcc_clock_setup_in_hse_8mhz_out_72mhz();
    fw::board_setup();
    fw::uart_setup();
    fw::usb_cdcacm_setup();
    print("probe ready\r\n");
    while (true) {
        const char c = fw::user_input_get();
        switch (c) {
            case 'n': burst(); break;
            case 'l': stream(); break;
            case 'z': exact(65); break;
            case 'Z': exact(129); break;
            case 'y': exact(66); break;
            default: put(c); break;
        }
    }
}
