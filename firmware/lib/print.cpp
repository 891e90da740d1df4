// The firmware's own formatter.
//
// Format language: %[+][0[digits]][.[digits]]conversion
//   "+"        sign before a non-negative number; for x X h H b B the
//              "0x"/"0b" prefix
//   "0digits"  minimum digit count (sign and prefix not counted), always
//              padded with zeros; for f the integer digit count. Digits
//              without a leading "0" are no padding: the first one is taken
//              as the conversion character.
//   ".digits"  fraction digits of f (2 when absent)
//   c char, s string, u/U unsigned 32/64-bit, d/D signed 32/64-bit,
//   x/X lower-case hexadecimal 32/64-bit, h/H upper-case hexadecimal 32/64-bit,
//   b/B binary 32/64-bit, f double in engineering notation with truncated
//   digits. Hexadecimal always shows whole bytes. Any other character
//   ("%" too) is printed as it is and marked in print_error.
//
// Nothing is buffered and nothing allocated: every character goes to its
// destination the moment it is formatted.
#include "lib/print.h"

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "application.h"

namespace fw {

uint8_t print_error = 0;

namespace {

// Counts are 32-bit on the board; keep the same limit on the host.
constexpr size_t print_count_max = 4294967295u;
static_assert(std::numeric_limits<size_t>::max() >= print_count_max);

void print_printed(size_t* length, size_t printed) {
    if (printed > print_count_max - *length) {
        *length = print_count_max;
        print_error |= PRINT_ERROR_COUNT_OVERFLOW;
    } else {
        *length += printed;
    }
}

bool print_to_buffer(char** str, size_t* size) { return str != nullptr && *str != nullptr && size != nullptr; }

size_t print_char(char** str, size_t* size, char c) {
    if (c == 0) {
        return 0;
    }
    if (!print_to_buffer(str, size)) {
        return fw::putc(c);
    }
    // The last byte of the buffer is always kept for the terminator.
    if (*size >= 2) {
        **str = c;
        ++*str;
        --*size;
    } else {
        print_error |= PRINT_ERROR_TRUNCATED;
    }
    return 1;
}

// A run of padding zeros. Once a buffer is full the rest of the run is only
// counted, so a huge padding into a small buffer does not stall.
size_t print_zeros(char** str, size_t* size, uint32_t count) {
    size_t length = 0;
    if (print_to_buffer(str, size)) {
        while (count > 0 && *size >= 2) {
            print_printed(&length, print_char(str, size, '0'));
            --count;
        }
        if (count > 0) {
            print_error |= PRINT_ERROR_TRUNCATED;
            print_printed(&length, count);
        }
        return length;
    }
    for (; count > 0; --count) {
        print_printed(&length, print_char(str, size, '0'));
    }
    return length;
}

size_t print_string(char** str, size_t* size, const char* s) {
    size_t length = 0;
    for (; *s != 0; ++s) {
        print_printed(&length, print_char(str, size, *s));
    }
    return length;
}

size_t print_unsigned(char** str, size_t* size, uint64_t u, uint32_t padding, bool sign) {
    char digits[20];  // 18446744073709551615
    uint32_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);

    size_t length = 0;
    if (sign) {
        print_printed(&length, print_char(str, size, '+'));
    }
    if (padding > count) {
        print_printed(&length, print_zeros(str, size, padding - count));
    }
    while (count > 0) {
        print_printed(&length, print_char(str, size, digits[--count]));
    }
    return length;
}

size_t print_signed(char** str, size_t* size, int64_t d, uint32_t padding, bool sign) {
    if (d >= 0) {
        return print_unsigned(str, size, static_cast<uint64_t>(d), padding, sign);
    }
    size_t length = 0;
    print_printed(&length, print_char(str, size, '-'));
    // Negating in unsigned arithmetic keeps the most negative value intact.
    print_printed(&length, print_unsigned(str, size, 0 - static_cast<uint64_t>(d), padding, false));
    return length;
}

size_t print_nibble(char** str, size_t* size, uint8_t nibble, bool upcase) {
    nibble &= 0x0f;
    char c;
    if (nibble < 10) {
        c = static_cast<char>('0' + nibble);
    } else {
        c = static_cast<char>((upcase ? 'A' : 'a') + nibble - 10);
    }
    return print_char(str, size, c);
}

size_t print_hex(char** str, size_t* size, uint64_t hex, uint32_t padding, bool prefix, bool upcase) {
    size_t length = 0;
    if (prefix) {
        print_printed(&length, print_char(str, size, '0'));
        print_printed(&length, print_char(str, size, 'x'));
    }
    // Whole bytes: the smallest even digit count that holds the value.
    uint32_t count = 2;
    while (count < 16 && (hex >> (count * 4)) != 0) {
        count += 2;
    }
    if (padding > count) {
        print_printed(&length, print_zeros(str, size, padding - count));
    }
    while (count > 0) {
        --count;
        print_printed(&length, print_nibble(str, size, static_cast<uint8_t>(hex >> (count * 4)), upcase));
    }
    return length;
}

size_t print_bits(char** str, size_t* size, uint64_t u, uint32_t padding, bool prefix) {
    uint32_t count = 1;
    while (count < 64 && (u >> count) != 0) {
        ++count;
    }
    size_t length = 0;
    if (prefix) {
        print_printed(&length, print_char(str, size, '0'));
        print_printed(&length, print_char(str, size, 'b'));
    }
    if (padding > count) {
        print_printed(&length, print_zeros(str, size, padding - count));
    }
    while (count > 0) {
        --count;
        print_printed(&length, print_char(str, size, ((u >> count) & 1) != 0 ? '1' : '0'));
    }
    return length;
}

// a / 10^e. Below 10^-307 the power is subnormal or zero, so the division is
// done in two steps there (only reached beyond the usual exponent range).
double print_scale(double a, int32_t e) {
    if (e >= -307) {
        return a / std::pow(10.0, e);
    }
    return (a * std::pow(10.0, 200)) / std::pow(10.0, e + 200);
}

size_t print_float(char** str, size_t* size, double f, uint32_t padding, uint32_t fractional, bool sign) {
    size_t length = 0;
    if (std::isnan(f)) {
        return print_string(str, size, "NaN");
    }
    if (std::isinf(f)) {
        if (std::signbit(f)) {
            print_printed(&length, print_char(str, size, '-'));
        } else if (sign) {
            print_printed(&length, print_char(str, size, '+'));
        }
        print_printed(&length, print_string(str, size, "inf"));
        return length;
    }
    const double a = std::fabs(f);
    if (a < std::numeric_limits<double>::min()) {
        // Minus zero prints unsigned; a negative subnormal keeps its "-".
        if (f < 0) {
            print_printed(&length, print_char(str, size, '-'));
        } else if (sign) {
            print_printed(&length, print_char(str, size, '+'));
        }
        print_printed(&length, print_unsigned(str, size, 0, padding, false));
        if (fractional != 0) {
            print_printed(&length, print_char(str, size, '.'));
            print_printed(&length, print_zeros(str, size, fractional));
        }
        return length;
    }

    if (f < 0) {
        print_printed(&length, print_char(str, size, '-'));
    } else if (sign) {
        print_printed(&length, print_char(str, size, '+'));
    }

    // The exponent is kept wider than 8 bits so that every double, and any
    // padding, gives a terminating conversion with a true exponent. Padding
    // beyond 64 digits can only be zeros in front of a 64-bit integer part,
    // so the exponent shift is capped there.
    const int32_t shift = static_cast<int32_t>(padding < 64 ? padding : 64);
    int32_t e = 0;
    if (a < 1) {
        while (a < std::pow(10.0, e - 1)) {
            --e;
        }
        e -= shift;
    } else {
        while (a >= std::pow(10.0, e)) {
            e += 3;
        }
        e -= (shift != 0) ? shift : 3;
    }

    double m = print_scale(a, e);
    // A wide padding asks for more integer digits than 64 bits hold: move
    // the excess into the exponent (it shows as padding zeros instead).
    constexpr double two_to_64 = 18446744073709551616.0;
    while (m >= two_to_64) {
        ++e;
        m = print_scale(a, e);
    }

    const uint64_t i = static_cast<uint64_t>(m);
    print_printed(&length, print_unsigned(str, size, i, padding, false));
    if (fractional != 0) {
        print_printed(&length, print_char(str, size, '.'));
        double r = m - static_cast<double>(i);
        // Digits are truncated, never rounded.
        for (uint32_t n = fractional; n > 0; --n) {
            r *= 10;
            uint32_t digit = static_cast<uint32_t>(r);
            if (digit > 9) {
                digit = 9;
            }
            print_printed(&length, print_char(str, size, static_cast<char>('0' + digit)));
            r -= digit;
        }
    }
    if (e != 0) {
        print_printed(&length, print_char(str, size, 'E'));
        print_printed(&length, print_signed(str, size, e, 0, false));
    }
    return length;
}

// Reads decimal digits into `number`; false when it would pass 32 bits.
bool print_read_number(const char** format, uint32_t* number) {
    uint64_t value = 0;
    while (**format >= '0' && **format <= '9') {
        value = value * 10 + static_cast<uint64_t>(**format - '0');
        if (value > 4294967295u) {
            return false;
        }
        ++*format;
    }
    *number = static_cast<uint32_t>(value);
    return true;
}

// Not the C library's vsnprintf: destination by reference, this module's
// format language.
size_t vsnprintf(char** str, size_t* size, const char* format, va_list va) {
    size_t length = 0;
    while (*format != 0) {
        const char c = *format++;
        if (c != '%') {
            print_printed(&length, print_char(str, size, c));
            continue;
        }

        bool sign = false;
        uint32_t padding = 0;
        uint32_t fractional = 2;
        if (*format == '+') {
            sign = true;
            ++format;
        }
        if (*format == '0') {
            ++format;
            if (!print_read_number(&format, &padding)) {
                print_error |= PRINT_ERROR_CONVERSION;
                break;
            }
        }
        if (*format == '.') {
            ++format;
            if (!print_read_number(&format, &fractional)) {
                print_error |= PRINT_ERROR_CONVERSION;
                break;
            }
        }
        if (*format == 0) {
            print_error |= PRINT_ERROR_FORMAT;
            break;
        }

        const char conversion = *format++;
        size_t printed = 0;
        switch (conversion) {
            case 'c':
                printed = print_char(str, size, static_cast<char>(va_arg(va, int)));
                break;
            case 's':
                printed = print_string(str, size, va_arg(va, const char*));
                break;
            case 'u':
                printed = print_unsigned(str, size, va_arg(va, uint32_t), padding, sign);
                break;
            case 'U':
                printed = print_unsigned(str, size, va_arg(va, uint64_t), padding, sign);
                break;
            case 'd':
                printed = print_signed(str, size, va_arg(va, int32_t), padding, sign);
                break;
            case 'D':
                printed = print_signed(str, size, va_arg(va, int64_t), padding, sign);
                break;
            case 'x':
                printed = print_hex(str, size, va_arg(va, uint32_t), padding, sign, false);
                break;
            case 'X':
                printed = print_hex(str, size, va_arg(va, uint64_t), padding, sign, false);
                break;
            case 'h':
                printed = print_hex(str, size, va_arg(va, uint32_t), padding, sign, true);
                break;
            case 'H':
                printed = print_hex(str, size, va_arg(va, uint64_t), padding, sign, true);
                break;
            case 'b':
                printed = print_bits(str, size, va_arg(va, uint32_t), padding, sign);
                break;
            case 'B':
                printed = print_bits(str, size, va_arg(va, uint64_t), padding, sign);
                break;
            case 'f':
                printed = print_float(str, size, va_arg(va, double), padding, fractional, sign);
                break;
            default:
                printed = print_char(str, size, conversion);
                print_error |= PRINT_ERROR_CONVERSION;
                break;
        }
        print_printed(&length, printed);
    }

    if (print_to_buffer(str, size)) {
        if (*size > 0) {
            **str = 0;
            --*size;
        } else {
            print_error |= PRINT_ERROR_TRUNCATED;
        }
    }
    return length;
}

}  // namespace

size_t printf(const char* format, ...) {
    print_error = 0;
    va_list va;
    va_start(va, format);
    const size_t length = vsnprintf(nullptr, nullptr, format, va);
    va_end(va);
    return length;
}

size_t snprintf(char* str, size_t size, const char* format, ...) {
    print_error = 0;
    // Work on copies. A null buffer is treated as one without room: the
    // text is only measured, never sent to the console instead.
    char none = 0;
    char* buffer = str;
    size_t room = size;
    if (buffer == nullptr) {
        buffer = &none;
        room = 0;
    }
    va_list va;
    va_start(va, format);
    const size_t length = vsnprintf(&buffer, &room, format, va);
    va_end(va);
    return length;
}

}  // namespace fw
