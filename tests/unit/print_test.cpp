// The formatter against its format language, through both destinations:
// snprintf into a buffer and printf into the character sink.
#include "lib/print.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "console_sink.h"
#include "tests/support/engineering_digits.h"

namespace {

// What the firmware printed.
std::string& console = console_sink::text();

}  // namespace

namespace {

// Runs one format either into a buffer or to the console, so that a single
// row of cases checks both destinations.
struct Out {
    char* buffer;
    size_t size;

    template <typename... Args>
    size_t operator()(const char* format, Args... args) const {
        // Because null means the console here, a measuring call with a null buffer cannot go
        // through this wrapper; SnprintfWithoutBufferOnlyMeasures calls fw::snprintf directly.
        return buffer != nullptr ? fw::snprintf(buffer, size, format, args...) : fw::printf(format, args...);
    }
};

struct FormatCase {
    const char* what;
    // A plain function pointer, so the lambdas in the rows must not capture; each gets the
    // destination as its argument and returns the formatter's count.
    size_t (*call)(const Out&);
    const char* expected;
    // Compared with fw::print_error as a whole, so a row names every bit it expects, and 0 means
    // that no bit may be set.
    uint8_t error;
};

class PrintTest : public ::testing::Test {
protected:
    // The sink's text outlives a test, so what an earlier one printed is dropped here.
    void SetUp() override {
        console_sink::clear();
    }

    // Checks one row through snprintf and printf: same text, the full
    // length as result, the same error bits.
    static void check(const FormatCase& row) {
        SCOPED_TRACE(row.what);
        // Longer than the longest expected text, the 64 digits of %B, so no row picks up the
        // truncation bit by accident.
        char buffer[256];
        // With no zeros in the buffer beforehand, the end of the text has to come from the
        // terminator that snprintf stores.
        std::memset(buffer, 'x', sizeof buffer);
        // The bits are all set first, so a row that expects 0 passes only if the call itself
        // clears them.
        fw::print_error = 0xff;
        const size_t stored = row.call(Out{buffer, sizeof buffer});
        EXPECT_STREQ(buffer, row.expected);
        EXPECT_EQ(stored, std::strlen(row.expected));
        EXPECT_EQ(fw::print_error, row.error);

        console_sink::clear();
        fw::print_error = 0xff;
        const size_t printed = row.call(Out{nullptr, 0});
        // Equal text for both destinations holds only for rows without a line feed, since printf
        // puts a carriage return in front of one. PrintfCountsInsertedCarriageReturns covers that
        // difference.
        EXPECT_EQ(console, row.expected);
        EXPECT_EQ(printed, std::strlen(row.expected));
        EXPECT_EQ(fw::print_error, row.error);
    }
};

// In the rows this bit stands for a format string that ends before its conversion character.
constexpr uint8_t FORMAT = fw::PRINT_ERROR_FORMAT;
// In the rows this bit stands for an unknown conversion character, or for a padding or precision
// that does not fit in 32 bits.
constexpr uint8_t CONVERSION = fw::PRINT_ERROR_CONVERSION;

TEST_F(PrintTest, IntegerConversions) {
    // The number after 0 counts digits alone, and a sign or prefix comes on top: %+05u of 42 gives
    // five digits and a plus, "+00042". Hexadecimal digits come in pairs, so 0x123 prints as
    // "0123" and 0x1000000 as "01000000", while binary has no such minimum. U, D, X, H and B take
    // 64-bit arguments, so their rows pass 64-bit types; the last row puts one between two 32-bit
    // arguments to show that each conversion takes exactly its own.
    const FormatCase rows[] = {
        {"%u of 42", [](const Out& o) { return o("%u", 42u); }, "42", 0},
        {"%u of 0", [](const Out& o) { return o("%u", 0u); }, "0", 0},
        {"%u of max", [](const Out& o) { return o("%u", UINT32_MAX); }, "4294967295", 0},
        {"%+05u of 42", [](const Out& o) { return o("%+05u", 42u); }, "+00042", 0},
        {"%02u shorter than the value", [](const Out& o) { return o("%02u", 12345u); }, "12345", 0},
        {"%0u is no padding", [](const Out& o) { return o("%0u", 7u); }, "7", 0},
        {"%U of max", [](const Out& o) { return o("%U", UINT64_MAX); }, "18446744073709551615", 0},
        {"%U past 32 bits", [](const Out& o) { return o("%U", uint64_t{0x100000000}); }, "4294967296", 0},
        {"%03d of -5", [](const Out& o) { return o("%03d", int32_t{-5}); }, "-005", 0},
        {"%+d of 0", [](const Out& o) { return o("%+d", int32_t{0}); }, "+0", 0},
        {"%+d of -5 ignores the flag", [](const Out& o) { return o("%+d", int32_t{-5}); }, "-5", 0},
        {"%d of min", [](const Out& o) { return o("%d", INT32_MIN); }, "-2147483648", 0},
        {"%D of min", [](const Out& o) { return o("%D", INT64_MIN); }, "-9223372036854775808", 0},
        {"%D of max", [](const Out& o) { return o("%D", INT64_MAX); }, "9223372036854775807", 0},
        {"%+022D of min", [](const Out& o) { return o("%+022D", INT64_MIN); }, "-0009223372036854775808", 0},
        {"%x of 10", [](const Out& o) { return o("%x", 10u); }, "0a", 0},
        {"%+x of 10", [](const Out& o) { return o("%+x", 10u); }, "0x0a", 0},
        {"%04x of 10", [](const Out& o) { return o("%04x", 10u); }, "000a", 0},
        {"%x of 0x123", [](const Out& o) { return o("%x", 0x123u); }, "0123", 0},
        {"%x of 0", [](const Out& o) { return o("%x", 0u); }, "00", 0},
        {"%+x of 0", [](const Out& o) { return o("%+x", 0u); }, "0x00", 0},
        {"%x of 0xffffff", [](const Out& o) { return o("%x", 0xffffffu); }, "ffffff", 0},
        {"%x of 0x1000000", [](const Out& o) { return o("%x", 0x1000000u); }, "01000000", 0},
        {"%x of max", [](const Out& o) { return o("%x", UINT32_MAX); }, "ffffffff", 0},
        {"%h of 255", [](const Out& o) { return o("%h", 255u); }, "FF", 0},
        {"%+06h of 0xab", [](const Out& o) { return o("%+06h", 0xabu); }, "0x0000AB", 0},
        {"%X of 0x1ff", [](const Out& o) { return o("%X", uint64_t{0x1ff}); }, "01ff", 0},
        {"%X past 32 bits", [](const Out& o) { return o("%X", uint64_t{0x100000000}); }, "0100000000", 0},
        {"%H of 64 bits", [](const Out& o) { return o("%H", uint64_t{0x123456789abcdef0}); }, "123456789ABCDEF0", 0},
        {"%b of 5", [](const Out& o) { return o("%b", 5u); }, "101", 0},
        {"%+08b of 5", [](const Out& o) { return o("%+08b", 5u); }, "0b00000101", 0},
        {"%b of 0", [](const Out& o) { return o("%b", 0u); }, "0", 0},
        {"%+b of 0", [](const Out& o) { return o("%+b", 0u); }, "0b0", 0},
        {"%b of bit 31", [](const Out& o) { return o("%b", 0x80000000u); }, "10000000000000000000000000000000", 0},
        {"%B of bit 63", [](const Out& o) { return o("%B", uint64_t{1} << 63); },
         "1000000000000000000000000000000000000000000000000000000000000000", 0},
        {"arguments in sequence", [](const Out& o) { return o("%u-%U-%x", 1u, uint64_t{2}, 3u); }, "1-2-03", 0},
    };
    for (const auto& row : rows) {
        check(row);
    }
}

TEST_F(PrintTest, CharactersAndStrings) {
    // A zero character is left out, as storing it would end the text in the buffer early: "a%cb"
    // gives "ab" with a count of 2. Sign, padding and precision in front of s are parsed but
    // change nothing, so "%+05.3s" still prints "hi".
    const FormatCase rows[] = {
        {"plain text", [](const Out& o) { return o("abc"); }, "abc", 0},
        {"%c", [](const Out& o) { return o("<%c>", 'A'); }, "<A>", 0},
        {"%c of 0 emits nothing", [](const Out& o) { return o("a%cb", 0); }, "ab", 0},
        {"%s", [](const Out& o) { return o("[%s]", "hello"); }, "[hello]", 0},
        {"%s of empty", [](const Out& o) { return o("[%s]", ""); }, "[]", 0},
        {"flags ignored by %s", [](const Out& o) { return o("%+05.3s", "hi"); }, "hi", 0},
    };
    for (const auto& row : rows) {
        check(row);
    }
}

TEST_F(PrintTest, FormatFaults) {
    // An unknown conversion character is printed itself and takes no argument, so in "%q%u" the 7
    // goes to %u. Padding has to begin with 0: in "%5u|%u" the 5 is the unknown character, "u|" is
    // plain text and the 3 belongs to the second conversion. 4294967296 is 2^32, the first number
    // that does not fit, and it ends the output, so "cd" does not appear. The last row expects
    // both bits, as the second fault must not erase the first.
    const FormatCase rows[] = {
        {"lone % at the end", [](const Out& o) { return o("abc%"); }, "abc", FORMAT},
        {"ends after +", [](const Out& o) { return o("abc%+"); }, "abc", FORMAT},
        {"ends after padding", [](const Out& o) { return o("abc%012"); }, "abc", FORMAT},
        {"ends after .", [](const Out& o) { return o("abc%."); }, "abc", FORMAT},
        {"ends after precision", [](const Out& o) { return o("abc%+03.4"); }, "abc", FORMAT},
        {"doubled %", [](const Out& o) { return o("100%%"); }, "100%", CONVERSION},
        {"unknown conversion consumes nothing", [](const Out& o) { return o("%q%u", 7u); }, "q7", CONVERSION},
        {"%5u: digit taken as conversion", [](const Out& o) { return o("%5u|%u", 3u); }, "5u|3", CONVERSION},
        {"padding past 32 bits stops", [](const Out& o) { return o("ab%04294967296ucd", 1u); }, "ab", CONVERSION},
        {"long padding past 32 bits stops", [](const Out& o) { return o("ab%099999999999999999999u", 1u); }, "ab",
         CONVERSION},
        {"precision past 32 bits stops", [](const Out& o) { return o("ab%.4294967296fcd", 1.0); }, "ab", CONVERSION},
        {"faults accumulate", [](const Out& o) { return o("%q%"); }, "q", CONVERSION | FORMAT},
    };
    for (const auto& row : rows) {
        check(row);
    }
}

TEST_F(PrintTest, FloatConversions) {
    // Without padding, a value from 1 up gets one to three integer digits and an exponent that is
    // a multiple of 3 (1500 is 1.50E3), and one below 1 gets a mantissa from 0.1 up (0.05 is
    // 0.50E-1). Padding sets the number of integer digits: 1500 fits into %06.2f unscaled but
    // needs E3 in %03.1f. With %020.2f, 0.5 is scaled to 5*10^18, as ten times more would pass
    // 2^64, and one zero fills up to 20 digits. Subnormals print as zero but keep their sign;
    // minus zero does not.
    const FormatCase rows[] = {
        {"%.2f of 12.0", [](const Out& o) { return o("%.2f", 12.0); }, "12.00", 0},
        {"%.2f of 3.3 truncates", [](const Out& o) { return o("%.2f", 3.3); }, "3.29", 0},
        {"%.2f of 0.5", [](const Out& o) { return o("%.2f", 0.5); }, "0.50", 0},
        {"%.2f of 1500.0", [](const Out& o) { return o("%.2f", 1500.0); }, "1.50E3", 0},
        {"%.2f of 0.05", [](const Out& o) { return o("%.2f", 0.05); }, "0.50E-1", 0},
        {"%.2f of -2.5", [](const Out& o) { return o("%.2f", -2.5); }, "-2.50", 0},
        {"%+.2f of 2.5", [](const Out& o) { return o("%+.2f", 2.5); }, "+2.50", 0},
        {"%+.2f of -2.5", [](const Out& o) { return o("%+.2f", -2.5); }, "-2.50", 0},
        {"%+.2f of 0.0", [](const Out& o) { return o("%+.2f", 0.0); }, "+0.00", 0},
        {"%.0f of 12.7", [](const Out& o) { return o("%.0f", 12.7); }, "12", 0},
        {"%f of 0.25", [](const Out& o) { return o("%f", 0.25); }, "0.25", 0},
        {"%.3f of 1234.5 truncates", [](const Out& o) { return o("%.3f", 1234.5); }, "1.234E3", 0},
        {"%.2f of 999.0", [](const Out& o) { return o("%.2f", 999.0); }, "999.00", 0},
        {"%.2f of 1000.0", [](const Out& o) { return o("%.2f", 1000.0); }, "1.00E3", 0},
        {"%.2f of 1e6", [](const Out& o) { return o("%.2f", 1e6); }, "1.00E6", 0},
        {"%.2f of 1.0", [](const Out& o) { return o("%.2f", 1.0); }, "1.00", 0},
        {"%.2f of 0.0625", [](const Out& o) { return o("%.2f", 0.0625); }, "0.62E-1", 0},
        {"%.5f of 0.0625", [](const Out& o) { return o("%.5f", 0.0625); }, "0.62500E-1", 0},
        {"%03.1f of 1500.0", [](const Out& o) { return o("%03.1f", 1500.0); }, "001.5E3", 0},
        {"%06.2f of 1500.0", [](const Out& o) { return o("%06.2f", 1500.0); }, "001500.00", 0},
        {"%01.2f of 0.25", [](const Out& o) { return o("%01.2f", 0.25); }, "2.50E-1", 0},
        {"%.2f of minus zero", [](const Out& o) { return o("%.2f", -0.0); }, "0.00", 0},
        {"%+.2f of minus zero", [](const Out& o) { return o("%+.2f", -0.0); }, "+0.00", 0},
        {"%03.1f of 0.0", [](const Out& o) { return o("%03.1f", 0.0); }, "000.0", 0},
        {"%.0f of 0.0", [](const Out& o) { return o("%.0f", 0.0); }, "0", 0},
        {"%.2f of a negative subnormal",
         [](const Out& o) { return o("%.2f", -std::numeric_limits<double>::denorm_min()); }, "-0.00", 0},
        {"%+.2f of a positive subnormal", [](const Out& o) { return o("%+.2f", 1e-310); }, "+0.00", 0},
        {"%.2f of the smallest normal", [](const Out& o) { return o("%.2f", std::numeric_limits<double>::min()); },
         "0.22E-307", 0},
        {"%.2f of the largest double", [](const Out& o) { return o("%.2f", std::numeric_limits<double>::max()); },
         "179.76E306", 0},
        {"%03.2f of the smallest normal",
         [](const Out& o) { return o("%03.2f", std::numeric_limits<double>::min()); }, "222.50E-310", 0},
        {"%020.2f of 0.5: integer part past 64 bits",
         [](const Out& o) { return o("%020.2f", 0.5); }, "05000000000000000000.00E-19", 0},
        {"NaN", [](const Out& o) { return o("%f", std::nan("")); }, "NaN", 0},
        {"NaN never signed", [](const Out& o) { return o("%+f", -std::nan("")); }, "NaN", 0},
        {"inf", [](const Out& o) { return o("%f", std::numeric_limits<double>::infinity()); }, "inf", 0},
        {"%+f of inf", [](const Out& o) { return o("%+f", std::numeric_limits<double>::infinity()); }, "+inf", 0},
        {"-inf", [](const Out& o) { return o("%+f", -std::numeric_limits<double>::infinity()); }, "-inf", 0},
    };
    for (const auto& row : rows) {
        check(row);
    }
}

// Digits are those of the exact binary value, truncated: a double just
// above a decimal (0.01) shows it, one just below (1e-6, 1e39) shows the
// nines, and the mantissa never leaves its range.
TEST_F(PrintTest, FloatDigitsAreTheExactValueTruncated) {
    // 1e39 is stored slightly below its decimal value, so its digits are 999.99 with E36; rounding
    // them up would give a fourth integer digit.
    const FormatCase rows[] = {
        {"0.01", [](const Out& o) { return o("%.2f", 0.01); }, "0.10E-1", 0},
        {"1e-6 is just below", [](const Out& o) { return o("%.2f", 1e-6); }, "0.99E-6", 0},
        {"1e39 is just below", [](const Out& o) { return o("%.2f", 1e39); }, "999.99E36", 0},
        {"1e126 keeps three integer digits", [](const Out& o) { return o("%.2f", 1e126); }, "999.99E123", 0},
        {"1e-128 is just above", [](const Out& o) { return o("%.2f", 1e-128); }, "0.10E-127", 0},
        {"1e23 is just below", [](const Out& o) { return o("%.20f", 1e23); }, "99.99999999999999161139E21", 0},
        {"digits run out into zeros", [](const Out& o) { return o("%.12f", 0.5); }, "0.500000000000", 0},
    };
    for (const auto& row : rows) {
        check(row);
    }

    struct Sample {
        double value;
        const char* format;
        // These repeat in numbers what `format` says, because the reference function is given no
        // format to parse. Change both together.
        unsigned padding, fractional;
        bool sign;
    };
    std::vector<Sample> samples;
    for (int power = -128; power <= 125; ++power) {
        const double value = std::strtod(("1e" + std::to_string(power)).c_str(), nullptr);
        samples.push_back({value, "%.2f", 0, 2, false});
        samples.push_back({value, "%03.4f", 3, 4, false});
    }
    // Voltages as people type them, in millivolt steps.
    for (int millivolts = 1; millivolts <= 30000; millivolts += 7) {
        const double value = std::strtod((std::to_string(millivolts) + "e-3").c_str(), nullptr);
        samples.push_back({value, "%.2f", 0, 2, false});
        samples.push_back({-value, "%+.3f", 0, 3, true});
    }
    // Any normal double, from its bits.
    std::mt19937_64 random(11);
    // The generator has a fixed seed, so a failing sample comes up again in the next run.
    for (int n = 0; n < 3000; ++n) {
        uint64_t bits = random() & ~(uint64_t{1} << 63);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // Leaves out zero, subnormals, infinities and NaN, which have their own rows in
        // FloatConversions.
        if (!std::isnormal(value)) continue;
        samples.push_back({value, "%.6f", 0, 6, false});
        samples.push_back({value, "%.17f", 0, 17, false});
        // 25 integer digits are more than 64 bits hold, so zeros have to fill the front.
        samples.push_back({value, "%025.1f", 25, 1, false});
    }
    int wrong = 0;
    for (const Sample& sample : samples) {
        char buffer[128];
        fw::snprintf(buffer, sizeof buffer, sample.format, sample.value);
        const std::string expected =
            test_support::engineering_digits(sample.value, sample.padding, sample.fractional, sample.sign);
        // The count goes up only on a mismatch and just the first ten are printed, so a general
        // fault does not flood the log; the check after the loop still sees the total.
        if (buffer != expected && ++wrong <= 10) {
            // The hexadecimal form gives the exact value, from which the sample can be rebuilt;
            // the default six digits would not identify it.
            ADD_FAILURE() << sample.format << " of " << std::hexfloat << sample.value << ": " << buffer << ", not "
                          << expected;
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << samples.size();
}

// A padding beyond what 64 bits hold still ends, with the requested digit
// count in front of the fraction.
TEST_F(PrintTest, FloatWithHugePaddingEnds) {
    char buffer[128];
    // 1.5 is scaled up to 1.5*10^19, since ten times more would pass 2^64 (about 1.8*10^19). These
    // 20 digits follow 60 zeros, and the exponent is -19.
    const size_t length = fw::snprintf(buffer, sizeof buffer, "%080.1f", 1.5);
    const std::string text = buffer;
    ASSERT_EQ(length, text.size());
    const size_t dot = text.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(dot, 80u);
    // The integer part keeps 20 significant digits (below 2^64), the rest
    // of the padding is zeros, the excess went into the exponent.
    EXPECT_EQ(text.find_first_not_of('0'), 60u) << text;
    EXPECT_EQ(text[60], '1') << text;
    EXPECT_EQ(text.substr(dot + 2), "E-19") << text;
    EXPECT_EQ(fw::print_error, 0);
}

TEST_F(PrintTest, PrintfCountsInsertedCarriageReturns) {
    EXPECT_EQ(fw::printf("one\ntwo\n"), 10u);
    EXPECT_EQ(console, "one\r\ntwo\r\n");

    console.clear();
    // The line feed already has its carriage return, so nothing is added and the count stays 4.
    EXPECT_EQ(fw::printf("a\r\nb"), 4u);
    EXPECT_EQ(console, "a\r\nb");

    console.clear();
    // Line feeds that come from arguments are treated like those in the format: x and two pairs
    // make 5.
    EXPECT_EQ(fw::printf("%s%c", "x\n", '\n'), 5u);
    EXPECT_EQ(console, "x\r\n\r\n");

    // Into a buffer nothing is inserted.
    char buffer[16];
    EXPECT_EQ(fw::snprintf(buffer, sizeof buffer, "a\nb\n"), 4u);
    EXPECT_STREQ(buffer, "a\nb\n");
}

TEST_F(PrintTest, ErrorBitsAreClearedByEachCall) {
    fw::printf("%q");
    EXPECT_EQ(fw::print_error, CONVERSION);
    fw::printf("fine");
    EXPECT_EQ(fw::print_error, 0);
    char buffer[1];
    // One byte holds just the terminator, so the printed q is cut off and sets the truncation bit
    // besides the conversion bit.
    fw::snprintf(buffer, sizeof buffer, "%q");
    EXPECT_EQ(fw::print_error, CONVERSION | fw::PRINT_ERROR_TRUNCATED);
    fw::snprintf(buffer, sizeof buffer, "");
    EXPECT_EQ(fw::print_error, 0);
}

struct TruncationCase {
    // The size told to snprintf; the real buffer is larger, so that a write past this size shows.
    size_t size;
    const char* stored;  // null: the buffer stays untouched
    bool truncated;
};

// "hello" into buffers of every size around its length; the bytes past
// `size` must never be touched.
TEST_F(PrintTest, SnprintfTruncatesToTheBuffer) {
    // The terminator takes one byte of the size: 5 keeps "hell", and 6 is the first that holds all
    // of "hello". With size 0 there is no room even for the terminator, so no byte is written and
    // the text still counts as cut.
    const TruncationCase rows[] = {
        {0, nullptr, true}, {1, "", true}, {2, "h", true}, {4, "hel", true},
        {5, "hell", true},  {6, "hello", false}, {7, "hello", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(fw::snprintf(buffer, row.size, "hello"), 5u);
        EXPECT_EQ(fw::print_error, row.truncated ? fw::PRINT_ERROR_TRUNCATED : 0);
        size_t written = 0;
        if (row.stored != nullptr) {
            EXPECT_STREQ(buffer, row.stored);
            // The terminator counts as written. For the null row `written` stays 0, and the loop
            // below checks the whole buffer.
            written = std::strlen(row.stored) + 1;
        }
        for (size_t i = written; i < sizeof buffer; ++i) {
            EXPECT_EQ(buffer[i], '#') << "byte " << i;
        }
    }
    EXPECT_TRUE(console.empty());
}

TEST_F(PrintTest, SnprintfTruncatesInsideConversions) {
    char buffer[4];
    // The full text is "0b00000101", 10 characters; three fit, so the cut falls inside the
    // padding.
    EXPECT_EQ(fw::snprintf(buffer, sizeof buffer, "%+08b", 5u), 10u);
    EXPECT_STREQ(buffer, "0b0");
    EXPECT_EQ(fw::print_error, fw::PRINT_ERROR_TRUNCATED);

    EXPECT_EQ(fw::snprintf(buffer, sizeof buffer, "%.3f", 1234.5), 7u);
    EXPECT_STREQ(buffer, "1.2");

    // A stopped format still leaves a terminated buffer.
    std::memset(buffer, '#', sizeof buffer);
    // "ab" fits, so the only bit is that of the fault, and the count covers what came before it.
    EXPECT_EQ(fw::snprintf(buffer, sizeof buffer, "ab%"), 2u);
    EXPECT_STREQ(buffer, "ab");
    EXPECT_EQ(fw::print_error, FORMAT);
}

TEST_F(PrintTest, SnprintfWithoutBufferOnlyMeasures) {
    // "12 apples\n" is 10 characters: no carriage return is counted, as this is not the console.
    EXPECT_EQ(fw::snprintf(nullptr, 0, "%u apples\n", 12u), 10u);
    EXPECT_EQ(fw::print_error, fw::PRINT_ERROR_TRUNCATED);
    EXPECT_TRUE(console.empty());
}

// The count saturates at 4294967295 on every build. Padding runs into a full
// buffer are counted without storing, which keeps these cases quick.
TEST_F(PrintTest, CountSaturatesAt32Bits) {
    char buffer[8];
    // 4294967295 is 2^32 - 1, the largest padding accepted; one more is a fault in FormatFaults.
    // The count reaches the limit exactly, so the overflow bit stays clear.
    EXPECT_EQ(fw::snprintf(buffer, sizeof buffer, "%04294967295u", 0u), 4294967295u);
    EXPECT_STREQ(buffer, "0000000");
    EXPECT_EQ(fw::print_error, fw::PRINT_ERROR_TRUNCATED);

    // The five digits of 12345 no longer fit the count, so it stays at the limit and the overflow
    // bit says so.
    EXPECT_EQ(fw::snprintf(buffer, sizeof buffer, "%04294967295u%u", 0u, 12345u), 4294967295u);
    EXPECT_EQ(fw::print_error, fw::PRINT_ERROR_TRUNCATED | fw::PRINT_ERROR_COUNT_OVERFLOW);

    // The prefix and the digits push the count past the limit.
    EXPECT_EQ(fw::snprintf(buffer, sizeof buffer, "%+04294967295x", 0u), 4294967295u);
    EXPECT_EQ(fw::print_error, fw::PRINT_ERROR_TRUNCATED | fw::PRINT_ERROR_COUNT_OVERFLOW);

    EXPECT_EQ(fw::snprintf(buffer, sizeof buffer, "%04294967294u", 0u), 4294967294u);
    EXPECT_EQ(fw::print_error, fw::PRINT_ERROR_TRUNCATED);
}

}  // namespace
