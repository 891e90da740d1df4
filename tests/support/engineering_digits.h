// What the firmware's %f must print for a normal double, worked out from
// the value's exact decimal expansion as the host's C library gives it
// (glibc prints every digit of a double exactly): the decimal exponent and
// the truncated digits of the engineering notation, with no arithmetic of
// the firmware's kind. The judge of the formatter's float output.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace test_support {

// `padding` integer digits (0: engineering notation), `fractional` digits
// after the point, `sign` the "+" flag. Only for normal, finite values.
inline std::string engineering_digits(double value, unsigned padding, unsigned fractional, bool sign = false) {
    // A double has at most 767 significant decimal digits: 800 are exact.
    char expansion[900];
    std::snprintf(expansion, sizeof expansion, "%.800e", std::fabs(value));
    const std::string text = expansion;
    const size_t e_at = text.find('e');
    const std::string digits = text.substr(0, 1) + text.substr(2, e_at - 2);
    // digits[j] stands for 10^(exponent - j).
    const long exponent = std::strtol(text.c_str() + e_at + 1, nullptr, 10);
    const long shift = padding < 64 ? padding : 64;

    long e;
    if (std::fabs(value) < 1) {
        e = exponent + 1 - shift;  // 10^(e-1) <= a < 10^e, then the padding
    } else {
        const long floor3 = exponent >= 0 ? exponent / 3 * 3 : -((-exponent + 2) / 3 * 3);
        e = floor3 + 3 - (shift != 0 ? shift : 3);
    }
    auto digit_at = [&](long power) {  // the digit of a at 10^power
        const long j = exponent - power;
        return j >= 0 && j < static_cast<long>(digits.size()) ? digits[static_cast<size_t>(j)] : '0';
    };
    // The integer part of a / 10^e must stay below 2^64.
    std::string integer;
    while (true) {
        integer.clear();
        for (long power = exponent; power >= e; --power) integer += digit_at(power);
        const size_t first = integer.find_first_not_of('0');
        integer = first == std::string::npos ? "0" : integer.substr(first);
        if (integer.size() < 20 || (integer.size() == 20 && integer < "18446744073709551616")) break;
        ++e;
    }
    std::string out = value < 0 ? "-" : (sign ? "+" : "");
    if (integer.size() < padding) out += std::string(padding - integer.size(), '0');
    out += integer;
    if (fractional != 0) {
        out += '.';
        for (unsigned k = 1; k <= fractional; ++k) out += digit_at(e - static_cast<long>(k));
    }
    if (e != 0) out += "E" + std::to_string(e);
    return out;
}

}  // namespace test_support
