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
#include <cstring>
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

// Exact decimal digits of a double. The value is an integer times a power
// of two, so every quotient the conversion needs is a ratio of two integers;
// working on those integers gives digits that are truly truncated (never one
// unit low from a rounded power of ten) and the same on every C library.
//
// A non-negative integer, least significant word first. 42 words hold the
// largest numbers the conversion meets: 10^371 times a 53-bit mantissa (the
// smallest normal value with 64 digits of padding), and the divisor shifted
// by 63 bits for the integer part.
struct print_big_t {
    static constexpr uint32_t capacity = 42;
    uint32_t word[capacity];
    uint32_t used;  // words in use; the top one is not zero
};

void big_set(print_big_t* big, uint64_t value) {
    big->used = 0;
    while (value != 0) {
        big->word[big->used++] = static_cast<uint32_t>(value);
        value >>= 32;
    }
}

void big_trim(print_big_t* big) {
    while (big->used > 0 && big->word[big->used - 1] == 0) {
        --big->used;
    }
}

void big_multiply(print_big_t* big, uint32_t factor) {
    uint64_t carry = 0;
    for (uint32_t i = 0; i < big->used; ++i) {
        carry += static_cast<uint64_t>(big->word[i]) * factor;
        big->word[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    if (carry != 0 && big->used < print_big_t::capacity) {
        big->word[big->used++] = static_cast<uint32_t>(carry);
    }
}

void big_multiply_pow10(print_big_t* big, uint32_t exponent) {
    for (; exponent >= 9; exponent -= 9) {
        big_multiply(big, 1000000000u);
    }
    static constexpr uint32_t pow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    big_multiply(big, pow10[exponent]);
}

// `from` times 2^bits; `big` may be `from` itself (the words are filled
// from the top, each from words at or below it).
void big_shifted(print_big_t* big, const print_big_t* from, uint32_t bits) {
    const uint32_t words = bits / 32, rest = bits % 32;
    const uint32_t from_used = from->used;
    if (from_used == 0) {
        big->used = 0;
        return;
    }
    uint32_t used = from_used + words + 1;
    if (used > print_big_t::capacity) {
        used = print_big_t::capacity;  // not reached within the sizes above
    }
    for (uint32_t i = used; i > 0; --i) {
        const uint32_t k = i - 1;
        const uint64_t low = (k >= words && k - words < from_used) ? from->word[k - words] : 0;
        const uint64_t below =
            (rest != 0 && k >= words + 1 && k - words - 1 < from_used) ? from->word[k - words - 1] : 0;
        big->word[k] = static_cast<uint32_t>((low << rest) | (below >> (32 - rest)));
    }
    big->used = used;
    big_trim(big);
}

int big_compare(const print_big_t* a, const print_big_t* b) {
    if (a->used != b->used) {
        return a->used < b->used ? -1 : 1;
    }
    for (uint32_t i = a->used; i > 0; --i) {
        if (a->word[i - 1] != b->word[i - 1]) {
            return a->word[i - 1] < b->word[i - 1] ? -1 : 1;
        }
    }
    return 0;
}

// a -= b, for a >= b.
void big_subtract(print_big_t* a, const print_big_t* b) {
    int64_t borrow = 0;
    for (uint32_t i = 0; i < a->used; ++i) {
        int64_t difference = static_cast<int64_t>(a->word[i]) - borrow - (i < b->used ? b->word[i] : 0);
        borrow = difference < 0 ? 1 : 0;
        a->word[i] = static_cast<uint32_t>(difference + (borrow << 32));
    }
    big_trim(a);
}

// The magnitude as numerator / denominator (a mantissa times a power of two).
void print_exact(double a, print_big_t* numerator, print_big_t* denominator) {
    uint64_t bits;
    memcpy(&bits, &a, sizeof bits);
    uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    int32_t exponent = static_cast<int32_t>((bits >> 52) & 0x7FF) - 1075;
    while ((mantissa & 1) == 0) {
        mantissa >>= 1;
        ++exponent;
    }
    big_set(numerator, mantissa);
    big_set(denominator, 1);
    if (exponent >= 0) {
        big_shifted(numerator, numerator, static_cast<uint32_t>(exponent));
    } else {
        big_shifted(denominator, denominator, static_cast<uint32_t>(-exponent));
    }
}

// The decimal exponent: for a below 1 the e with 10^(e-1) <= a < 10^e,
// otherwise the smallest multiple of 3 with a < 10^e.
int32_t print_exponent(const print_big_t* numerator, const print_big_t* denominator) {
    print_big_t scaled;
    int32_t e = 0;
    if (big_compare(numerator, denominator) < 0) {
        scaled = *numerator;
        big_multiply(&scaled, 10);
        while (big_compare(&scaled, denominator) < 0) {
            big_multiply(&scaled, 10);
            --e;
        }
    } else {
        scaled = *denominator;
        while (big_compare(numerator, &scaled) >= 0) {
            big_multiply(&scaled, 1000);
            e += 3;
        }
    }
    return e;
}

// numerator / denominator scaled by 10^-e, as the integers n / d of the
// mantissa.
void print_mantissa(double a, int32_t e, print_big_t* n, print_big_t* d) {
    print_exact(a, n, d);
    if (e < 0) {
        big_multiply_pow10(n, static_cast<uint32_t>(-e));
    } else {
        big_multiply_pow10(d, static_cast<uint32_t>(e));
    }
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
    print_big_t n, d, limit;
    print_exact(a, &n, &d);
    int32_t e = print_exponent(&n, &d);
    if (a < 1) {
        e -= shift;
    } else {
        e -= (shift != 0) ? shift : 3;
    }
    // A wide padding asks for more integer digits than 64 bits hold: move
    // the excess into the exponent (it shows as padding zeros instead).
    while (true) {
        print_mantissa(a, e, &n, &d);
        big_shifted(&limit, &d, 64);
        if (big_compare(&n, &limit) < 0) {
            break;
        }
        ++e;
    }

    // Integer part: n / d, bit by bit from the highest a 64-bit value has.
    uint64_t i = 0;
    for (uint32_t bit = 64; bit > 0; --bit) {
        big_shifted(&limit, &d, bit - 1);
        if (big_compare(&n, &limit) >= 0) {
            big_subtract(&n, &limit);
            i |= uint64_t{1} << (bit - 1);
        }
    }
    print_printed(&length, print_unsigned(str, size, i, padding, false));
    if (fractional != 0) {
        print_printed(&length, print_char(str, size, '.'));
        // The remainder n / d gives one digit per multiplication by ten;
        // truncated, never rounded. Once it is zero only zeros follow.
        uint32_t count = fractional;
        for (; count > 0 && n.used != 0; --count) {
            big_multiply(&n, 10);
            char digit = '0';
            while (big_compare(&n, &d) >= 0) {
                big_subtract(&n, &d);
                ++digit;
            }
            print_printed(&length, print_char(str, size, digit));
        }
        print_printed(&length, print_zeros(str, size, count));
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
