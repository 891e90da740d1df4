// The character sink of probe firmwares that print through the formatter
// without the shell: the UART link only, a carriage return before each line
// feed.
#include "application.h"
#include "lib/uart.h"

namespace fw {

size_t putc(char c) {
    size_t written = 1;
    if (c == '\n') {
        uart_putchar_nonblocking('\r');
        written = 2;
    }
    uart_putchar_nonblocking(c);
    return written;
}

}  // namespace fw
