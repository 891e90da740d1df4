// The firmware's own formatted output. Its format language differs from the
// C library's (see the conversions in print.cpp); every caller is written
// against it. printf writes through the character sink putc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw {

// Status bits of the last printf or snprintf call.
enum print_error_t : uint8_t {
    PRINT_ERROR_FORMAT = 1,
    PRINT_ERROR_CONVERSION = 2,
    PRINT_ERROR_COUNT_OVERFLOW = 4,
    PRINT_ERROR_TRUNCATED = 8,
};
extern uint8_t print_error;

// Returns the number of characters emitted, the carriage returns putc
// inserts included.
size_t printf(const char* format, ...);
// Formats into `str` (at most `size` bytes with the terminator); returns the
// length of the full output, also the part that did not fit.
size_t snprintf(char* str, size_t size, const char* format, ...);

}  // namespace fw
