// The firmware's formatter: any format string in its language with
// arguments of the types its conversions take, into a buffer of any size.
// Properties: nothing is written past the buffer (it is allocated to its
// exact size, so AddressSanitizer sees one byte too many); the length
// returned is the whole output's, whatever the buffer's size; what fits is
// the whole output's beginning, terminated.
//
// Input: the buffer's size (one byte), the format up to a NUL, then the
// bytes the arguments are taken from. The arguments reach the formatter as
// the x86-64 calling convention passes them: every integer and pointer in
// the general registers and then on the stack, in order, every double in a
// vector register; so the harness passes up to kGeneral 64-bit values and
// kDoubles doubles and lets each conversion take its own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/print.h"

namespace {

constexpr size_t kGeneral = 24, kDoubles = 8;

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint64_t take(size_t bytes) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes && at < size; ++i) v |= uint64_t(data[at++]) << (8 * i);
        return v;
    }
};

// The conversions of the format, as the formatter reads it: 's' needs a
// string, 'f' a double, every other conversion letter an integer. False for
// a format the harness does not take: more arguments than it passes, or a
// padding or fraction count beyond four digits (the firmware's formats have
// one or two; a count of millions only takes time).
bool conversions(const std::string& format, std::string& kinds) {
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        ++i;
        if (i < format.size() && format[i] == '+') ++i;
        for (const char mark : {'0', '.'}) {
            if (i < format.size() && format[i] == mark) {
                size_t digits = 0;
                for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) ++digits;
                if (digits > 4) return false;
            }
        }
        if (i >= format.size()) break;
        const char c = format[i];
        if (std::strchr("cuUdDxXhHbB", c) != nullptr) kinds += 'i';
        else if (c == 's') kinds += 's';
        else if (c == 'f') kinds += 'f';
    }
    size_t general = 0, doubles = 0;
    for (char k : kinds) (k == 'f' ? doubles : general)++;
    return general <= kGeneral && doubles <= kDoubles;
}

size_t format_into(char* buffer, size_t size, const char* format, const uint64_t* g, const double* f) {
    return fw::snprintf(buffer, size, format, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10],
                        g[11], g[12], g[13], g[14], g[15], g[16], g[17], g[18], g[19], g[20], g[21], g[22], g[23],
                        f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
}

}  // namespace

namespace fw {
size_t putc(char) { return 1; }
}  // namespace fw

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t buffer_size = data[0];
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + 1, 0, size - 1));
    const size_t format_length = end ? static_cast<size_t>(end - (data + 1)) : size - 1;
    const std::string format(reinterpret_cast<const char*>(data + 1), format_length);
    std::string kinds;
    if (!conversions(format, kinds)) return -1;
    Input input{data, size, 1 + format_length + (end ? 1 : 0)};

    std::vector<std::string> strings;
    strings.reserve(kGeneral);
    uint64_t general[kGeneral] = {};
    double doubles[kDoubles] = {};
    size_t g = 0, d = 0;
    for (char k : kinds) {
        if (k == 'f') {
            const uint64_t bits = input.take(8);
            std::memcpy(&doubles[d++], &bits, sizeof bits);
        } else if (k == 's') {
            std::string text;
            for (size_t n = input.take(1) % 32; n > 0 && input.at < size; --n) {
                const char c = static_cast<char>(input.take(1));
                if (c != 0) text += c;
            }
            strings.push_back(text);
            general[g++] = reinterpret_cast<uintptr_t>(strings.back().c_str());
        } else {
            general[g++] = input.take(8);
        }
    }

    std::vector<char> small(buffer_size);
    const size_t length = format_into(buffer_size ? small.data() : nullptr, buffer_size, format.c_str(), general, doubles);
    std::vector<char> whole(length + 1);
    const size_t again = format_into(whole.data(), whole.size(), format.c_str(), general, doubles);
    if (again != length) __builtin_trap();                          // the length depends on the buffer
    if (std::strlen(whole.data()) > length) __builtin_trap();        // more written than told
    if (buffer_size > 0) {
        const size_t kept = std::min(length, buffer_size - 1);
        if (small[kept] != 0) __builtin_trap();                      // not terminated where it ends
        if (std::memcmp(small.data(), whole.data(), kept) != 0) __builtin_trap();  // not the output's beginning
    }
    if (kinds.empty() && format.find('%') == std::string::npos && std::string(whole.data()) != format)
        __builtin_trap();  // plain text changed
    return 0;
}
