// Line editor. The history and the line being typed live in one buffer as
// consecutive zero-terminated lines, oldest first; the last line is the one
// new text goes into. When room runs out the oldest lines are given up.
#include "lib/terminal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "application.h"
#include "lib/print.h"

namespace fw {

char* terminal_prefix = nullptr;
void (*terminal_process)(char* line) = nullptr;

namespace {

constexpr uint16_t TERMINAL_SIZE = 1024;
// Highest index a terminator can take; so one line holds at most 1023 characters.
constexpr uint16_t TERMINAL_MAX = TERMINAL_SIZE - 1;

char terminal_buffer[TERMINAL_SIZE];
uint16_t terminal_end = 0;   // terminator of the last line
uint16_t terminal_line = 0;  // first character of the displayed line
uint16_t terminal_pos = 0;   // cursor
bool terminal_last = true;   // displayed line is the last line (not browsing)
bool terminal_insert = true;

// Bytes after the ESC: the introducer, up to 6 parameter bytes, the final byte.
char escape_code[8];
// 0: no sequence; 1: ESC received; k >= 2: k - 1 bytes stored.
uint8_t escape_pos = 0;

// Set while the line consumer runs: the entered line the consumer holds
// stays where it is, and the consumer's redraw requests wait for the redraw
// that follows it.
bool terminal_in_process = false;

uint16_t line_length(uint16_t start)
{
    return static_cast<uint16_t>(strlen(&terminal_buffer[start]));
}

// Index of the displayed line's terminator. The last line's is known, so
// typing into it costs the same however long the line is.
uint16_t line_end()
{
    if (terminal_last) {
        return terminal_end;
    }
    return static_cast<uint16_t>(terminal_line + line_length(terminal_line));
}

// Start of the line whose terminator sits just before `start`.
uint16_t previous_line_start(uint16_t start)
{
    uint16_t i = static_cast<uint16_t>(start - 1);
    while (i > 0 && terminal_buffer[i - 1] != 0) {
        i--;
    }
    return i;
}

uint16_t last_line_start()
{
    uint16_t i = terminal_end;
    while (i > 0 && terminal_buffer[i - 1] != 0) {
        i--;
    }
    return i;
}

void terminal_print_line()
{
    fw::printf("\r\x1b[K%s%s%s", terminal_prefix ? terminal_prefix : "", ": ", &terminal_buffer[terminal_line]);
    const uint16_t end = line_end();
    if (terminal_pos < end) {
        fw::printf("\x1b[%uD", static_cast<uint32_t>(end - terminal_pos));
    }
}

// Shows another line without copying it. A cursor at the end of the old line
// goes to the end of the new one; otherwise it keeps its column where it can.
void terminal_display(uint16_t start)
{
    const bool at_end = terminal_pos == line_end();
    uint16_t column = static_cast<uint16_t>(terminal_pos - terminal_line);
    const uint16_t length = line_length(start);
    if (at_end || column > length) {
        column = length;
    }
    terminal_line = start;
    terminal_pos = static_cast<uint16_t>(start + column);
    terminal_last = start + length == terminal_end;
}

// Gives up the oldest line. Never the displayed one, nor the only one.
bool terminal_remove_line()
{
    if (terminal_line == 0) {
        return false;
    }
    const uint16_t k = static_cast<uint16_t>(line_length(0) + 1);
    if (k > terminal_end) {
        return false;
    }
    memmove(&terminal_buffer[0], &terminal_buffer[k], static_cast<size_t>(terminal_end - k + 1));
    terminal_end = static_cast<uint16_t>(terminal_end - k);
    terminal_line = terminal_line >= k ? static_cast<uint16_t>(terminal_line - k) : 0;
    terminal_pos = terminal_pos >= k ? static_cast<uint16_t>(terminal_pos - k) : 0;
    return true;
}

void reverse(char* first, char* last)
{
    while (first < last) {
        --last;
        const char c = *first;
        *first++ = *last;
        *last = c;
    }
}

// Moves the first line (with its terminator, `length` + 1 bytes) behind all
// others, in place: the total length does not change.
void terminal_shift_line(uint16_t length)
{
    char* const begin = &terminal_buffer[0];
    char* const middle = &terminal_buffer[length + 1];
    char* const end = &terminal_buffer[terminal_end + 1];
    reverse(begin, middle);
    reverse(middle, end);
    reverse(begin, end);
}

// Makes the browsed line the last line before it is edited, so that no
// history entry ever changes.
void terminal_copy_line()
{
    const uint16_t length = static_cast<uint16_t>(line_end() - terminal_line);
    const uint16_t column = static_cast<uint16_t>(terminal_pos - terminal_line);
    while (terminal_end >= TERMINAL_MAX - length && terminal_remove_line()) {
    }
    if (terminal_end < TERMINAL_MAX - length) {
        const uint16_t copy = static_cast<uint16_t>(terminal_end + 1);
        memcpy(&terminal_buffer[copy], &terminal_buffer[terminal_line], static_cast<size_t>(length) + 1);
        terminal_line = copy;
        terminal_end = static_cast<uint16_t>(copy + length);
    } else {
        // No room for a copy and nothing older to give up: the browsed line
        // is the first one, so it moves to the end instead.
        terminal_shift_line(length);
        terminal_line = static_cast<uint16_t>(terminal_end - length);
    }
    terminal_pos = static_cast<uint16_t>(terminal_line + column);
    terminal_last = true;
}

// Starts an empty last line after the last one and puts the cursor there.
void terminal_new_line()
{
    while (terminal_end == TERMINAL_MAX && terminal_remove_line()) {
    }
    if (terminal_end < TERMINAL_MAX) {
        terminal_end++;
    } else {
        // A single line fills the buffer: start over.
        terminal_end = 0;
    }
    terminal_buffer[terminal_end] = 0;
    terminal_line = terminal_end;
    terminal_pos = terminal_end;
    terminal_last = true;
}

// The count of a cursor key, read like atoi over the parameter bytes (so
// "1;5" gives 1), modulo 65536. The bytes are not zero-terminated.
uint16_t escape_count(const char* parameters, uint8_t length)
{
    if (length == 0) {
        return 1;
    }
    uint8_t i = 0;
    while (i < length && parameters[i] == ' ') {
        i++;
    }
    bool negative = false;
    if (i < length && (parameters[i] == '+' || parameters[i] == '-')) {
        negative = parameters[i] == '-';
        i++;
    }
    uint32_t value = 0;
    while (i < length && parameters[i] >= '0' && parameters[i] <= '9') {
        value = value * 10 + static_cast<uint32_t>(parameters[i] - '0');
        i++;
    }
    return static_cast<uint16_t>(negative ? 0u - value : value);
}

// Interprets a complete "ESC [" sequence of `parameters` parameter bytes.
void terminal_process_escape(uint8_t parameters)
{
    const char final_byte = escape_code[1 + parameters];
    switch (final_byte) {
    case 'A':
        for (uint16_t n = escape_count(&escape_code[1], parameters); n > 0 && terminal_line > 0; n--) {
            terminal_display(previous_line_start(terminal_line));
        }
        break;
    case 'B':
        for (uint16_t n = escape_count(&escape_code[1], parameters); n > 0 && !terminal_last; n--) {
            terminal_display(static_cast<uint16_t>(line_end() + 1));
        }
        break;
    case 'C': {
        const uint16_t n = escape_count(&escape_code[1], parameters);
        const uint16_t end = line_end();
        terminal_pos = end - terminal_pos > n ? static_cast<uint16_t>(terminal_pos + n) : end;
        break;
    }
    case 'D': {
        const uint16_t n = escape_count(&escape_code[1], parameters);
        terminal_pos = terminal_pos - terminal_line > n ? static_cast<uint16_t>(terminal_pos - n) : terminal_line;
        break;
    }
    case 'H':  // Home as xterm sends it
        if (parameters == 0) {
            terminal_pos = terminal_line;
        }
        break;
    case 'F':  // End as xterm sends it
        if (parameters == 0) {
            terminal_pos = line_end();
        }
        break;
    case '~':
        if (parameters != 1) {
            break;
        }
        switch (escape_code[1]) {
        case '2':  // Insert
            terminal_insert = !terminal_insert;
            break;
        case '3':  // Delete
            if (!terminal_last) {
                terminal_copy_line();
            }
            if (terminal_pos < terminal_end) {
                memmove(&terminal_buffer[terminal_pos], &terminal_buffer[terminal_pos + 1],
                        static_cast<size_t>(terminal_end - terminal_pos));
                terminal_end--;
            }
            break;
        case '5':  // Page Up
            if (terminal_line > 0) {
                terminal_display(0);
            }
            break;
        case '6':  // Page Down
            if (!terminal_last) {
                terminal_display(last_line_start());
            }
            break;
        case '1':  // Home as the VT220 and PuTTY send it
        case '7':  // Home as rxvt sends it
            terminal_pos = terminal_line;
            break;
        case '4':  // End as the VT220 and PuTTY send it
        case '8':  // End as rxvt sends it
            terminal_pos = line_end();
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}

void terminal_abandon_line()
{
    if (!terminal_last) {
        terminal_line = last_line_start();
        terminal_last = true;
    }
    if (terminal_buffer[terminal_line] != 0) {
        terminal_new_line();  // the abandoned text stays in the history
    }
    terminal_pos = terminal_line;
    fw::printf("\n");
}

void terminal_enter_line()
{
    fw::printf("\n");
    if (terminal_process != nullptr) {
        terminal_in_process = true;
        terminal_process(&terminal_buffer[terminal_line]);
        terminal_in_process = false;
    }
    if (terminal_buffer[terminal_line] != 0) {
        terminal_new_line();
    }
}

void terminal_backspace()
{
    if (terminal_pos > terminal_line) {
        memmove(&terminal_buffer[terminal_pos - 1], &terminal_buffer[terminal_pos],
                static_cast<size_t>(terminal_end - terminal_pos + 1));
        terminal_pos--;
        terminal_end--;
    }
}

void terminal_type(char c)
{
    if (terminal_insert) {
        while (terminal_end == TERMINAL_MAX) {
            if (!terminal_remove_line()) {
                return;  // the line fills the buffer
            }
        }
        memmove(&terminal_buffer[terminal_pos + 1], &terminal_buffer[terminal_pos],
                static_cast<size_t>(terminal_end - terminal_pos + 1));
        terminal_buffer[terminal_pos++] = c;
        terminal_end++;
    } else {
        if (terminal_pos == terminal_end) {
            while (terminal_pos == TERMINAL_MAX && terminal_remove_line()) {
            }
            if (terminal_pos == TERMINAL_MAX) {
                return;  // the line fills the buffer
            }
        }
        terminal_buffer[terminal_pos++] = c;
        if (terminal_pos > terminal_end) {
            terminal_end = terminal_pos;
            terminal_buffer[terminal_end] = 0;
        }
    }
}

// Everything but a printable character appended to the last line.
[[gnu::noinline]] void terminal_receive(char c)
{
    static char newline_last = 0;

    const uint8_t byte = static_cast<uint8_t>(c);
    if (escape_pos == 1) {
        if (byte >= 0x40 && byte <= 0x5F) {
            escape_code[0] = c;
            escape_pos = 2;
            return;
        }
        escape_pos = 0;  // not a sequence: c is an ordinary character
    } else if (escape_pos >= 2) {
        if (byte >= 0x20 && byte <= 0x3F) {
            if (escape_pos <= sizeof(escape_code)) {
                escape_code[escape_pos - 1] = c;
                escape_pos++;
            }
            return;
        }
        if (byte >= 0x40 && byte <= 0x7F) {
            // A final byte that finds no room ends an over-long sequence unread.
            if (escape_pos <= sizeof(escape_code)) {
                escape_code[escape_pos - 1] = c;
                if (escape_code[0] == '[') {
                    terminal_process_escape(static_cast<uint8_t>(escape_pos - 2));
                }
            }
            escape_pos = 0;
            terminal_print_line();
            return;
        }
        escape_pos = 0;  // a control character or a byte from 0x80 ends it
    }

    switch (c) {
    case 0:
        break;
    case 0x1B:
        escape_pos = 1;
        return;
    case 0x03:  // Ctrl-C
        terminal_abandon_line();
        break;
    default:
        if (!terminal_last) {
            terminal_copy_line();
        }
        if (c == '\r' || c == '\n') {
            // CR LF is one line end, whatever came between the two.
            if (!(c == '\n' && newline_last == '\r')) {
                terminal_enter_line();
            }
            newline_last = c;
        } else if (c == 0x7F) {
            terminal_backspace();
        } else {
            const uint16_t column = static_cast<uint16_t>(terminal_pos - terminal_line);
            const bool at_end = terminal_pos == line_end();
            terminal_type(c);
            // Appending a printable character at the end of the line shows
            // just that character: the terminal ends up as after a redraw,
            // and a paste costs one byte out per byte in instead of a whole
            // line, so the console keeps up with it.
            const bool appended = at_end && terminal_pos == line_end() &&
                                  terminal_pos - terminal_line == column + 1;
            if (appended && byte >= 0x20 && byte < 0x7F) {
                fw::putc(c);
                return;
            }
        }
        break;
    }
    terminal_print_line();
}

}  // namespace

void terminal_setup()
{
    terminal_buffer[0] = 0;
    terminal_end = 0;
    terminal_pos = 0;
    terminal_line = 0;
    terminal_last = true;
    escape_pos = 0;
    terminal_send(0);
}

void terminal_send(char c)
{
    if (terminal_in_process) {
        // A mode switch or a setup step asking for its new prompt: drawn now
        // it would show the entered line behind the new prompt, and the
        // editor draws that prompt with the fresh line anyway once the
        // consumer returns.
        return;
    }
    const uint8_t byte = static_cast<uint8_t>(c);
    // A printable character typed at the end of the last line, as every
    // character of a paste is: stored and echoed as it is, nothing else to
    // decide. The console must keep up with a paste at line rate.
    if (escape_pos == 0 && byte >= 0x20 && byte < 0x7F && terminal_last && terminal_pos == terminal_end &&
        terminal_end < TERMINAL_MAX) {
        terminal_buffer[terminal_end] = c;
        terminal_end++;
        terminal_buffer[terminal_end] = 0;
        terminal_pos = terminal_end;
        fw::putc(c);
        return;
    }
    terminal_receive(c);
}

}  // namespace fw
