/*
 * Characters sent to fw::putc collect in one string that tests read through text(), with the
 * previous character remembered to complete line ends.
 */
#include "console_sink.h"

#include "application.h"

namespace {
std::string printed;
char last_c = 0;
}  // namespace

namespace console_sink {
std::string& text() { return printed; }
void clear() {
    printed.clear();
    last_c = 0;
}
}  // namespace console_sink

// Returns the characters recorded: 2 for a lone '\n', otherwise 1, so "\r\n" passes unchanged.
size_t fw::putc(char c) {
    size_t written = 1;
    if (c == '\n' && last_c != '\r') {
        printed += '\r';
        written = 2;
    }
    printed += c;
    last_c = c;
    return written;
}
