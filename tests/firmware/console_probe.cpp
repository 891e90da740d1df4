// A small firmware for the console link's scenario tests: the start-up of
// the real one up to the UART link, then one-letter requests that exercise
// the transmit ring, the input queue and the delays.
#include <cstdint>

#include "global.h"
#include "lib/uart.h"
#include "platform/rcc.h"

namespace {

void print(const char* text) {
    while (*text != '\0') fw::uart_putchar_nonblocking(*text++);
}

// 200 characters in one go: longer than the transmit ring three times over.
void print_long_line() {
    char line[201];
    for (int i = 0; i < 200; ++i) line[i] = static_cast<char>('!' + i % 90);
    line[200] = '\0';
    print(line);
    print("|\r\n");
}

// Holds the main loop while the test types, then empties the queue.
void hold_then_drain() {
    fw::sleep_ms(50);
    print("[");
    while (fw::user_input_available) fw::uart_putchar_nonblocking(fw::user_input_get());
    print("]\r\n");
}

void delays() {
    print("<");
    fw::sleep_us(5);
    print("-");
    fw::sleep_ms(10);
    print(">\r\n");
}

}  // namespace

extern "C" int main() {
    rcc_clock_setup_in_hse_8mhz_out_72mhz();
    fw::board_setup();
    fw::uart_setup();
    print("probe ready\r\n");
    while (true) {
        const char c = fw::user_input_get();
        switch (c) {
            case 'p': print_long_line(); break;
            case 'h': hold_then_drain(); break;
            case 'd': delays(); break;
            case 'z': fw::sleep_ms(0); fw::sleep_us(0); print("z\r\n"); break;
            default: fw::uart_putchar_nonblocking(c); break;
        }
    }
}
